// The service's own folders in the vendor folder (ProgramData\kelvo), held
// open: every item in them is reached through its folder's handle, never by
// a path that could be resolved anew, and no link is followed at any step.
//
// A folder is the service's only when it is a real folder (not a link or a
// junction), owned by the service's account (here the process's user or
// root; on Windows SYSTEM or the Administrators) and writable by no other
// account. Whatever else lies at the name of one the service makes is set
// aside whole, in one rename to a fresh name, and is never walked, salvaged
// or deleted; a new folder is then made with its protected rights from its
// creation. What another account planted therefore costs one rename,
// whatever it holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errs/errors.h"

namespace kelvo::common::os {

// A native handle (a descriptor, or a HANDLE on Windows) that closes itself.
class OwnedHandle {
 public:
  using Native = std::intptr_t;
  static constexpr Native kNone = -1;

  OwnedHandle() = default;
  explicit OwnedHandle(Native h) : h_(h) {}
  OwnedHandle(OwnedHandle&& o) noexcept : h_(o.Release()) {}
  OwnedHandle& operator=(OwnedHandle&& o) noexcept;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle();

  Native Get() const { return h_; }
  bool Valid() const { return h_ != kNone; }
  Native Release() {
    Native h = h_;
    h_ = kNone;
    return h;
  }

 private:
  Native h_ = kNone;
};

// How an item in a folder is opened.
enum class ItemOpen {
  Read,          // an existing file, for reading
  Append,        // write-only, appending; made when missing
  CreateNew,     // read-write, a new file; fails when anything is at the name
};

// An item set aside: where it lay, the fresh name it now has (both as
// paths), and why it was not the service's.
struct SetAsideItem {
  std::string path;
  std::string as;
  errs::Err reason;
};
using SetAsides = std::vector<SetAsideItem>;

// The modes of the service's folders here (on Windows their protected
// descriptors play the part): the vendor and the data folder are entered by
// every account, which the tray needs to reach the certificate, and listed
// by none; a subfolder is the service's alone unless a reader of another
// account needs more.
inline constexpr std::uint32_t kServiceFolderMode = 0711;
inline constexpr std::uint32_t kSubFolderMode = 0700;

// The folder that holds path ("C:\\ProgramData" for "C:\\ProgramData\\kelvo",
// "/a" for "/a/b") and path's last name.
std::pair<std::string, std::string> FolderAndName(const std::string& path);

// The names of the folders from the vendor folder (not included) down to
// path, which lies in it.
std::vector<std::string> FoldersBelowVendor(const std::string& path);

class Folder {
 public:
  Folder() = default;
  Folder(Folder&&) noexcept = default;
  Folder& operator=(Folder&&) noexcept = default;

  // The service's start: the vendor folder and the folder at path in it (the
  // data folder), each judged on its handle and made when missing. Whatever
  // else lies at either name is set aside whole (SetAsideFresh) and the
  // folder made anew, with its protected rights from its creation. A path
  // outside the vendor folder (an administrator's explicit choice) is made
  // when missing and judged the same way, never set aside: a refusal is
  // returned (IsUntrusted).
  // Each item set aside is added to setAside when given.
  static errs::Result<Folder> MakeService(const std::string& path, SetAsides* setAside = nullptr);
  // MakeService with the vendor folder given (the vendor folder's parent,
  // ProgramData, is opened by its path): for tests, which make their own.
  static errs::Result<Folder> MakeServiceIn(const std::string& vendor, const std::string& path,
                                            SetAsides* setAside = nullptr);

  // The client commands and the tray: the folder at path when it and every
  // folder from the vendor folder down is the service's; nothing is made or
  // changed. A folder that is not the service's is a refusal (IsUntrusted);
  // a missing one the system's not-found error.
  static errs::Result<Folder> OpenService(const std::string& path);
  static errs::Result<Folder> OpenServiceIn(const std::string& vendor, const std::string& path);

  // The folder at path as it is, links followed, nothing judged: the folder
  // of a file an administrator named outside the vendor folder, whose item
  // alone is judged (Open).
  static errs::Result<Folder> OpenAsIs(const std::string& path);

  // The subfolder name, judged on its handle. With make, a missing one is
  // made (mode 0700 here; on Windows a protected descriptor of SYSTEM and
  // the Administrators, given at its creation), and one that is not the
  // service's is set aside whole and made anew; without, that is a
  // refusal. With make, a folder of the service's gets no wider rights than
  // mode (0755 lets every account list and read it, on Windows too). Each
  // item set aside is added to setAside when given.
  errs::Result<Folder> Sub(std::string_view name, bool make, std::uint32_t mode = kSubFolderMode,
                           SetAsides* setAside = nullptr) const;

  // The names in this folder, "." and ".." left out, in no order.
  errs::Result<std::vector<std::string>> Names() const;

  // The bytes of the item name, opened as Open(name, ItemOpen::Read) opens
  // it and read from the file that was judged. A read that another's
  // opportunistic lock holds up longer than a second fails IsInUse.
  errs::Result<std::string> Read(std::string_view name) const;

  // The item name opened through this folder and judged on its handle: a
  // plain file, owned by the service's account, writable by no other
  // account, with one link. A link, a pipe or a device at the name is
  // refused without blocking. The item's own access list does not decide
  // the judgement (on Windows the judging open runs with the backup and the
  // restore privilege where the process holds them); an item that refuses
  // it all the same is not the service's (a refusal). What another open holds (a sharing mode, a
  // lock, a lease) is judged on a handle that none of them refuses (on
  // Windows the file's security and attributes alone, every sharing
  // allowed), and no open waits for another's opportunistic lock. A
  // refusal is IsUntrusted; a file of the service's that another open
  // holds is IsInUse once tried again for about a second (never a
  // refusal: it is not to be set aside); a missing file (Read) the
  // system's not-found error. Files made here get perm (0600 unless a
  // reader of another account needs more).
  errs::Result<OwnedHandle> Open(std::string_view name, ItemOpen how, std::uint32_t perm = 0600) const;

  // Narrows the rights of the file open as h, judged by Open, to perm
  // when it has wider ones (here fchmod; on Windows a protected list of
  // SYSTEM and the Administrators, with read for local users when perm
  // gives others read). name is for messages.
  errs::Status Narrow(const OwnedHandle& h, std::string_view name, std::uint32_t perm = 0600) const;
  // Whether the file open as h, judged by Open, lets another account do
  // more than perm allows (here mode bits beyond perm; on Windows an entry
  // of another account than SYSTEM and the Administrators, beyond reading
  // when perm gives others read). name is for messages.
  errs::Result<bool> Wider(const OwnedHandle& h, std::string_view name, std::uint32_t perm = 0600) const;
  // Gives the file open as h, judged by Open, exactly the rights perm (the
  // same forms as Narrow), wider or narrower than it has.
  errs::Status SetRights(const OwnedHandle& h, std::string_view name, std::uint32_t perm) const;

  // Renames whatever is at name (a file, a folder, a link itself, a pipe) to
  // a fresh name beside it, "<name>.untrusted-<random>", which no one could
  // have made beforehand (the rename never replaces anything); returns that
  // name. Nothing is walked or deleted.
  errs::Result<std::string> SetAsideFresh(std::string_view name) const;

  // name with a fresh suffix (".untrusted-<random>"), for a set-aside whose
  // items share one suffix (the store and its companions).
  static std::string FreshName(std::string_view name);

  // Renames from to to in this folder, replacing a file at to, also one
  // that other handles hold where the system can (on Windows 10 1709 and
  // later the rename with POSIX semantics: the holders keep the old file;
  // elsewhere a held target fails it). On Windows written through: see
  // Flush.
  errs::Status Rename(std::string_view from, std::string_view to) const;
  // Renames from to to in this folder, never replacing anything: anything
  // at to fails it with the system's already-exists error.
  errs::Status RenameNew(std::string_view from, std::string_view to) const;
  // Removes the file (never a folder) at name.
  errs::Status Remove(std::string_view name) const;

  // For the copies other accounts read, and so may hold. On Windows a
  // rename over a file or its removal waits for a reader's handle-caching
  // opportunistic lock until the holder acknowledges the break, which
  // another account's program need never do. There these open the file
  // sharing nothing first (through ntOpen, which never waits): a file
  // another open holds fails IsInUse at once, and while no other open
  // exists no lock can (a lock lives on its holder's handle). The copy is
  // then written in place: a crash can leave it cut short until the next
  // write, and no reader meets it half written. Here (no reader's lease
  // holds a rename) a temporary is renamed over it.
  // Gives the file name exactly the bytes data, made with perm when
  // missing; on Windows anything but a plain file of the service's at name
  // is a refusal.
  errs::Status Overwrite(std::string_view name, std::string_view data, std::uint32_t perm) const;
  // Removes the file at name.
  errs::Status RemoveUnheld(std::string_view name) const;
  // Whether no other open holds the file at name: on Windows an open that
  // shares nothing, closed at once, so that a file whose holder caches it
  // under an opportunistic lock (which a sharing open never sees, and
  // whose break an open that does not complete at once would wait for) is
  // in use at once. Here the plain open already meets a lease.
  errs::Status ProbeUnheld(std::string_view name) const;
  // Makes the renames and removals done in this folder so far last through
  // a power cut: an fsync of the folder. Windows flushes no folder: there
  // Rename, RenameNew and Remove write their change through (on a
  // write-through handle), and this does nothing.
  errs::Status Flush() const;

  // The path this folder was opened at, for messages and for the few
  // callers (SQLite) that open by name once the folder was judged.
  const std::string& Path() const { return path_; }
  std::string PathOf(std::string_view name) const;
  OwnedHandle::Native Handle() const { return h_.Get(); }

 private:
  Folder(std::string path, OwnedHandle h) : path_(std::move(path)), h_(std::move(h)) {}
  std::string path_;
  OwnedHandle h_;
};

}  // namespace kelvo::common::os
