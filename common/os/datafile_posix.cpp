#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/os/datafile.h"
#include "common/os/os.h"
#include "platform/winsim/machine.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::common::os {

namespace winsim = platform::winsim;

namespace {

// The service's account: the process's user, and root, which stands for
// SYSTEM and the Administrators here.
bool serviceOwned(uid_t uid) { return uid == ::geteuid() || uid == 0; }

errs::Err refused(std::string msg, const std::string& path) {
  return errs::NewCode(kUntrustedCode, std::move(msg), "path", path);
}

// Owned by the service's account and writable by no other: what is judged
// of a file ("file") and of every folder on the way to it ("folder").
errs::Err judgeOwnerAndMode(const struct stat& st, const std::string& path, std::string_view what) {
  if (!serviceOwned(st.st_uid)) {
    return errs::NewCode(kUntrustedCode, fmt::format("{} is owned by another account", what), "path", path,
                         "owner_uid", static_cast<std::int64_t>(st.st_uid));
  }
  if ((st.st_mode & 022) != 0) {
    return errs::NewCode(kUntrustedCode, fmt::format("{} may be written by another account", what), "path", path,
                         "mode", fmt::format("{:04o}", st.st_mode & 07777));
  }
  return nullptr;
}

errs::Err judgeFile(const struct stat& st, const std::string& path) {
  if (!S_ISREG(st.st_mode)) return refused("not a plain file", path);
  return judgeOwnerAndMode(st, path, "file");
}

errs::Err judgeFolder(const struct stat& st, const std::string& path) {
  if (!S_ISDIR(st.st_mode)) return refused("not a folder", path);
  return judgeOwnerAndMode(st, path, "folder");
}

class fd {
 public:
  explicit fd(int n = -1) : n_(n) {}
  fd(fd&& o) noexcept : n_(std::exchange(o.n_, -1)) {}
  fd& operator=(fd&& o) noexcept {
    if (this != &o) {
      if (n_ >= 0) ::close(n_);
      n_ = std::exchange(o.n_, -1);
    }
    return *this;
  }
  ~fd() {
    if (n_ >= 0) ::close(n_);
  }
  int get() const { return n_; }

 private:
  int n_;
};

// What an open of the final name found that is not a file to read: a link
// (ELOOP), a socket (ENXIO), a device without a driver (ENODEV, ENXIO).
bool notAFile(int e) { return e == ELOOP || e == ENXIO || e == ENODEV || e == EOPNOTSUPP; }

// The file at path open for reading, judged on the handle. Never follows a
// link, never waits for a pipe's writer or a device. judged: judge even
// outside the vendor folder.
errs::Result<fd> openJudged(const std::string& path, bool judged) {
  // The machine's fault table answers as it does for every file open.
  if (winsim::IsWindowsPath(path)) {
    if (auto f = winsim::Machine::Default()->Faults().Check("OpenFile", path)) {
      return std::unexpected(errs::Errno(winsim::ErrnoFromWin32(f->code), "open " + path));
    }
  }
  auto native = NativePath(path);
  if (!native) return std::unexpected(native.error());
  constexpr int fileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  auto sysErr = [&](int e) { return std::unexpected(errs::Errno(e, "open " + path)); };

  fd file;
  if (!InDataVendorFolder(path)) {
    // An administrator's explicit path is read as it is: only a pipe or a
    // device does not hold the open.
    file = fd(::open(native->c_str(), judged ? fileFlags : (fileFlags & ~O_NOFOLLOW)));
    if (file.get() < 0) {
      int e = errno;
      if (judged && notAFile(e)) return std::unexpected(refused("not a plain file", path));
      return sysErr(e);
    }
  } else {
    // From the vendor folder down, each folder opened below the one judged
    // before it, so that nothing can be swapped in between.
    const std::string vendor = NativePath(DataVendorFolder()).value_or(DataVendorFolder());
    std::string rest = native->size() > vendor.size() ? native->substr(vendor.size() + 1) : std::string();
    std::vector<std::string> parts;
    for (size_t b = 0; b <= rest.size();) {
      size_t e = rest.find('/', b);
      if (e == std::string::npos) e = rest.size();
      if (e > b) parts.push_back(rest.substr(b, e - b));
      b = e + 1;
    }
    if (parts.empty()) return std::unexpected(refused("not a plain file", path));
    fd dir(::open(vendor.c_str(), folderFlags));
    std::string at = DataVendorFolder();
    for (size_t i = 0;; ++i) {
      if (dir.get() < 0) {
        int e = errno;
        if (e == ENOTDIR || e == ELOOP) return std::unexpected(refused("not a folder", at));
        return sysErr(e);
      }
      struct stat st{};
      if (::fstat(dir.get(), &st) != 0) return sysErr(errno);
      if (errs::Err bad = judgeFolder(st, at)) return std::unexpected(bad);
      if (i + 1 == parts.size()) break;
      at = Join({at, parts[i]});
      dir = fd(::openat(dir.get(), parts[i].c_str(), folderFlags));
    }
    file = fd(::openat(dir.get(), parts.back().c_str(), fileFlags));
    if (file.get() < 0) {
      int e = errno;
      if (notAFile(e)) return std::unexpected(refused("not a plain file", path));
      return sysErr(e);
    }
    judged = true;
  }
  if (judged) {
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(errs::Errno(errno, "stat " + path));
    if (errs::Err bad = judgeFile(st, path)) return std::unexpected(bad);
  }
  if (int fl = ::fcntl(file.get(), F_GETFL); fl >= 0) (void)::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK);
  return file;
}

}  // namespace

errs::Status CheckDataFile(const std::string& path) {
  auto f = openJudged(path, true);
  if (!f) return std::unexpected(f.error());
  return {};
}

namespace {

errs::Result<std::string> readFrom(const std::string& path, bool judged) {
  auto f = openJudged(path, judged);
  if (!f) return std::unexpected(f.error());
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errs::Errno(errno, "read " + path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

errs::Result<std::string> ReadDataFile(const std::string& path) { return readFrom(path, false); }
errs::Result<std::string> ReadJudgedFile(const std::string& path) { return readFrom(path, true); }

errs::Status SetAside(const std::string& path) {
  auto native = NativePath(path);
  if (!native) return std::unexpected(native.error());
  const std::string aside = SetAsideName(*native);
  struct stat st{};
  if (::lstat(aside.c_str(), &st) == 0) {
    // remove_all removes links themselves and never walks into them.
    std::error_code ec;
    std::filesystem::remove_all(aside, ec);
    if (ec) return std::unexpected(errs::Errno(ec.value(), "remove " + SetAsideName(path)));
  }
  if (::rename(native->c_str(), aside.c_str()) != 0) {
    return std::unexpected(errs::Errno(errno, "rename " + path + " " + SetAsideName(path)));
  }
  return {};
}

}  // namespace kelvo::common::os
