// Linux: the restore folders of the simulated machine's drives. Drives that
// are host folders go through a directory descriptor and the *at calls (a
// symbolic link stands for a reparse point; (st_dev, st_ino) for the volume
// serial number and the file index). Drives whose volume holds NTFS in a
// disk image go to the machine's kernel, through its calls relative to a
// folder handle.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agent/push/push_posix.h"
#include "common/disk/device/device_posix.h"
#include "common/fs/volumes_posix.h"
#include "platform/winsim/machine.h"

namespace kelvo::agent::push {

namespace {

// A descriptor closed exactly once: by close(), which reports a failure, or
// else when its owner goes.
class ownedFD {
 public:
  explicit ownedFD(int fd) : fd_(fd) {}
  ~ownedFD() {
    // After close() the field is -1, so the destructor leaves the number alone; by then the kernel
    // may have given it to another open file.
    if (fd_ >= 0) ::close(fd_);
  }
  ownedFD(const ownedFD&) = delete;
  ownedFD& operator=(const ownedFD&) = delete;
  int get() const { return fd_; }
  errs::Status close() {
    int fd = fd_;
    // Cleared before the call, so that even a failed close isn't repeated by the destructor.
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(errs::Errno(errno, "close"));
    return {};
  }

 private:
  int fd_;
};

// Owns the descriptor it is given and asks the kernel for the identity at each call. It serves
// both OpenSelf and OpenNoFollow, so a caller can compare the folder it holds with what the path
// names.
class fdHandle final : public Handle {
 public:
  explicit fdHandle(int fd) : fd_(fd) {}
  errs::Result<FileIdentity> Identity() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(errs::Errno(errno, "fstat"));
    auto ino = static_cast<std::uint64_t>(st.st_ino);
    // The 64-bit inode number is split to fit the two index halves: 0x100000002 becomes high 1 and
    // low 2. The link flag can be true only for a descriptor from OpenNoFollow, as OpenSelf
    // insists on a directory.
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint32_t>(ino >> 32),
                        static_cast<std::uint32_t>(ino), S_ISLNK(st.st_mode)};
  }

 private:
  ownedFD fd_;
};

class fdFile final : public RestoreFile {
 public:
  explicit fdFile(int fd) : fd_(fd) {}
  errs::Status Truncate(std::int64_t size) override {
    // Sets the length in both directions. Bytes added by growing read as zeros, so a range that no
    // later write covers stays zero in the file.
    if (::ftruncate(fd_.get(), size) != 0) return std::unexpected(errs::Errno(errno, "truncate"));
    return {};
  }
  errs::Status WriteAt(std::span<const char> data, std::int64_t offset) override {
    size_t done = 0;
    // pwrite may take fewer bytes than asked, so the loop moves buffer and offset on together:
    // after 3 of 10 bytes at offset 100, the next call writes 7 at 103. Empty data makes no call
    // and succeeds.
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_.get(), data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
      if (n < 0) {
        // A signal arrived before anything was written, so the same range is tried again.
        if (errno == EINTR) continue;
        return std::unexpected(errs::Errno(errno, "write"));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }
  errs::Status Close() override { return fd_.close(); }

 private:
  ownedFD fd_;
};

// What Windows refuses in a file name, so that the stand-in refuses it too.
bool validName(const std::string& name) {
  // The empty check comes first because back() needs at least one character. Refusing "." and
  // "..", and separators below, keeps each name directly inside the folder the descriptor holds.
  if (name.empty() || name == "." || name == ".." || name.back() == ' ' || name.back() == '.') return false;
  // Read as unsigned, so that UTF-8 bytes from 0x80 up don't turn negative and count as control
  // characters.
  for (unsigned char c : name) {
    if (c < 32 || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

class fdDir final : public AnchoredDir {
 public:
  explicit fdDir(int fd) : fd_(fd) {}
  errs::Result<std::unique_ptr<Handle>> OpenSelf() override {
    // "." is resolved from the held descriptor and not from a path, so this is the same folder
    // even if its path has since been renamed or replaced. The handle gets a descriptor of its own
    // and outlives a Close of this object.
    int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errs::Errno(errno, "open ."));
    return std::make_unique<fdHandle>(fd);
  }
  errs::Result<std::unique_ptr<RestoreFile>> CreateExclusive(const std::string& name, std::uint32_t perm) override {
    if (!validName(name)) return std::unexpected(errs::Errno(EINVAL, "open " + name));
    // O_EXCL makes an existing name, even a dangling link, fail with EEXIST, so a leftover file is
    // never opened or emptied. The process's umask still applies to perm.
    int fd = ::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
    if (fd < 0) return std::unexpected(errs::Errno(errno, "open " + name));
    return std::make_unique<fdFile>(fd);
  }
  errs::Status LinkNoReplace(const std::string& oldName, const std::string& newName) override {
    if (!validName(oldName) || !validName(newName)) {
      return std::unexpected(errs::Errno(EINVAL, "link " + oldName + " " + newName));
    }
    // A hard link fails if the new name exists, where a plain rename would replace it. The old
    // name remains as a second name of the same file until Unlink removes it.
    if (::linkat(fd_.get(), oldName.c_str(), fd_.get(), newName.c_str(), 0) != 0) {
      // Reported as an error of its own, so that a caller can tell a taken name, where another may
      // be tried, from a real failure.
      if (errno == EEXIST) return std::unexpected(errRenameTargetExists());
      return std::unexpected(errs::Errno(errno, "link " + oldName + " " + newName));
    }
    return {};
  }
  errs::Status Unlink(const std::string& name) override {
    if (!validName(name)) return std::unexpected(errs::Errno(EINVAL, "remove " + name));
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return std::unexpected(errs::Errno(errno, "remove " + name));
    return {};
  }
  errs::Status Close() override { return fd_.close(); }

 private:
  ownedFD fd_;
};

// The file ID as the two halves of the file index.
FileIdentity identityOf(const common::fs::internal::VolumeFileFacts& f) {
  constexpr std::uint32_t reparsePoint = 0x400;
  return FileIdentity{f.volumeSerial, static_cast<std::uint32_t>(f.fileId >> 32), static_cast<std::uint32_t>(f.fileId),
                      (f.attributes & reparsePoint) != 0};
}

// Holds facts read when the handle was made, so Identity cannot fail and doesn't show later
// changes to the file.
class factsHandle final : public Handle {
 public:
  explicit factsHandle(common::fs::internal::VolumeFileFacts f) : f_(f) {}
  errs::Result<FileIdentity> Identity() override { return identityOf(f_); }

 private:
  common::fs::internal::VolumeFileFacts f_;
};

class volumeRestoreFile final : public RestoreFile {
 public:
  explicit volumeRestoreFile(std::unique_ptr<common::fs::File> f) : f_(std::move(f)) {}
  errs::Status Truncate(std::int64_t size) override { return f_->Truncate(size); }
  errs::Status WriteAt(std::span<const char> data, std::int64_t offset) override {
    auto n = f_->WriteAt(data, offset);
    if (!n) return std::unexpected(n.error());
    return {};
  }
  errs::Status Close() override { return f_->Close(); }

 private:
  std::unique_ptr<common::fs::File> f_;
};

// A restore folder on a volume the machine's kernel serves: the calls go
// to the kernel relative to its handle of the folder.
class volumeDir final : public AnchoredDir {
 public:
  explicit volumeDir(std::unique_ptr<common::fs::internal::VolumeDir> d) : d_(std::move(d)) {}
  errs::Result<std::unique_ptr<Handle>> OpenSelf() override {
    auto f = d_->Facts();
    if (!f) return std::unexpected(f.error());
    return std::make_unique<factsHandle>(*f);
  }
  errs::Result<std::unique_ptr<RestoreFile>> CreateExclusive(const std::string& name, std::uint32_t perm) override {
    (void)perm;  // NTFS keeps no permission bits
    if (!validName(name)) return std::unexpected(errs::Errno(EINVAL, "open " + name));
    auto f = d_->CreateExclusive(name);
    if (!f) return std::unexpected(f.error());
    return std::make_unique<volumeRestoreFile>(std::move(*f));
  }
  errs::Status LinkNoReplace(const std::string& oldName, const std::string& newName) override {
    if (!validName(oldName) || !validName(newName)) {
      return std::unexpected(errs::Errno(EINVAL, "link " + oldName + " " + newName));
    }
    auto st = d_->Link(oldName, newName);
    // The kernel's EEXIST becomes the same error that fdDir gives, so callers needn't know which
    // kind of drive they are on. Other results pass through unchanged.
    if (!st && errs::SysCode(st.error()) == EEXIST) return std::unexpected(errRenameTargetExists());
    return st;
  }
  errs::Status Unlink(const std::string& name) override {
    if (!validName(name)) return std::unexpected(errs::Errno(EINVAL, "remove " + name));
    return d_->Remove(name);
  }
  errs::Status Close() override { return d_->Close(); }

 private:
  std::unique_ptr<common::fs::internal::VolumeDir> d_;
};

// Each call taking a path first asks volumes_ whether the kernel serves that drive, and otherwise
// maps the path to the host. Errors made here name the caller's path, not the host's.
class posixRestoreFS final : public RestoreFS {
 public:
  // volumes_ is built from m_, as the parameter m has already been moved from. This relies on m_
  // being declared before volumes_, since members are initialised in declaration order.
  explicit posixRestoreFS(std::shared_ptr<const platform::winsim::Machine> m) : m_(std::move(m)), volumes_(m_) {}

  errs::Status MkdirAll(const std::string& path, std::uint32_t perm) override {
    if (volumes_.Routed(path)) return mkdirAllOnVolume(path);
    auto host = hostPath(path);
    if (!host) return std::unexpected(host.error());
    std::error_code ec;
    // Folders that already exist are no error, so repeated calls succeed.
    std::filesystem::create_directories(*host, ec);
    if (ec) return std::unexpected(errs::Errno(ec.value(), "mkdir " + path));
    (void)perm;  // the folder keeps the process's default permissions
    return {};
  }
  errs::Result<std::unique_ptr<AnchoredDir>> OpenDir(const std::string& path) override {
    if (volumes_.Routed(path)) {
      auto d = volumes_.OpenDir(path);
      if (!d) return std::unexpected(d.error());
      return std::make_unique<volumeDir>(std::move(*d));
    }
    auto host = hostPath(path);
    if (!host) return std::unexpected(host.error());
    // A link at the end of the path is followed here. Whether the path itself is a link is learned
    // from OpenNoFollow.
    int fd = ::open(host->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errs::Errno(errno, "open " + path));
    return std::make_unique<fdDir>(fd);
  }
  errs::Result<std::unique_ptr<Handle>> OpenNoFollow(const std::string& path) override {
    if (volumes_.Routed(path)) {
      auto f = volumes_.FactsNoFollow(path);
      if (!f) return std::unexpected(f.error());
      return std::make_unique<factsHandle>(*f);
    }
    auto host = hostPath(path);
    if (!host) return std::unexpected(host.error());
    // O_PATH together with O_NOFOLLOW yields a descriptor of the link itself; without O_PATH the
    // open would fail on a link with ELOOP. Such a descriptor can't read or write, but fstat needs
    // no more.
    int fd = ::open(host->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errs::Errno(errno, "open " + path));
    return std::make_unique<fdHandle>(fd);
  }
  bool IsNotExist(const errs::Err& err) override { return errs::SysCode(err) == ENOENT; }
  // A drive of the machine's kernel answers as Windows would; a host
  // folder's drive from the host's file system.
  errs::Result<std::uint64_t> FreeBytes(const std::string& path) override {
    if (volumes_.Routed(path)) {
      // The first three characters are the drive's root: "E:\KelvoRestore" gives "E:\".
      auto space = common::disk::device::NewOnMachine(m_)->GetDiskFreeSpaceExW(path.substr(0, 3));
      if (!space) return std::unexpected(space.error());
      return space->freeBytesAvailableToCaller;
    }
    auto host = hostPath(path);
    if (!host) return std::unexpected(host.error());
    struct statvfs st {};
    if (::statvfs(host->c_str(), &st) != 0) return std::unexpected(errs::Errno(errno, "statvfs " + path));
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Widening before
    // the multiplication keeps the product in 64 bits: 1024 blocks of 4096 bytes give 4194304.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

 private:
  // Each missing folder from the volume's root down; one made meanwhile by
  // another is as good.
  errs::Status mkdirAllOnVolume(const std::string& path) {
    // The search starts at 3 to pass the root's own backslash. For "E:\A\B" the prefixes are
    // "E:\A" and then, with no backslash left, the whole path, since substr accepts npos as a
    // length. The return below ends the loop before npos could be advanced.
    for (size_t at = path.find('\\', 3);; at = path.find('\\', at + 1)) {
      std::string prefix = path.substr(0, at);
      // Any failure of Stat leads to Mkdir, whose own error then decides the outcome.
      if (!volumes_.Stat(prefix, false)) {
        auto st = volumes_.Mkdir(prefix);
        if (!st && errs::SysCode(st.error()) != EEXIST) return st;
      }
      if (at == std::string::npos) return {};
    }
  }
  errs::Result<std::string> hostPath(const std::string& path) { return m_->MapPath(path); }

  std::shared_ptr<const platform::winsim::Machine> m_;
  common::fs::internal::Volumes volumes_;
};

}  // namespace

std::shared_ptr<RestoreFS> NewRestoreFS() {
  return std::make_shared<posixRestoreFS>(platform::winsim::Machine::Default());
}

std::shared_ptr<RestoreFS> NewRestoreFSOnMachine(std::shared_ptr<const platform::winsim::Machine> m) {
  return std::make_shared<posixRestoreFS>(std::move(m));
}

}  // namespace kelvo::agent::push
