/*
 * Reads and replaces the simulated machine's JSON files, with a few helpers for names, XML text
 * and descriptors. StateFile::Read takes no lock: it relies on WriteFileAtomic swapping in a
 * finished file by rename. Update is the path for changes, running lock, read, parse, callback and
 * atomic write in that order, and Write is an Update whose callback ignores the old content.
 */
#include "platform/winsim/state_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelvo::platform::winsim {

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test comes first because strncasecmp gets one length for both views, which need not
  // end in a NUL.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Text that is already escaped is escaped again: "&lt;" becomes "&amp;lt;". Callers should pass
// raw text, once.
std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

UniqueFd::~UniqueFd() {
  if (fd >= 0) ::close(fd);
}

namespace {

errs::Result<std::string> readAll(const std::string& path) {
  UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(errs::Errno(errno, "open " + path));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errs::Errno(errno, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

errs::Result<nlohmann::json> parse(const std::string& path, const std::string& text) {
  // Without exceptions a parse failure gives a discarded value. An empty file counts as malformed,
  // not as missing.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(errs::Plain("malformed state file " + path));
  return j;
}

}  // namespace

errs::Status WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  static std::atomic<unsigned> seq{0};
  // The process id and counter keep concurrent writers apart, as in "services.json.412.0.tmp". The
  // name stays in the target's directory so that rename does not cross file systems.
  std::string tmp = fmt::format("{}.{}.{}.tmp", path, ::getpid(), seq.fetch_add(1));
  UniqueFd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
  if (f.fd < 0) return std::unexpected(errs::Errno(errno, "create " + tmp));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved because unlink may overwrite it.
      int e = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(errs::Errno(e, "write " + tmp));
    }
    done += static_cast<size_t>(n);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errs::Errno(e, "rename " + tmp));
  }
  return {};
}

errs::Result<nlohmann::json> StateFile::Read() const {
  auto text = readAll(path_);
  if (!text) return std::unexpected(text.error());
  return parse(path_, *text);
}

errs::Status StateFile::Update(const std::function<errs::Status(nlohmann::json&)>& fn) const {
  // The lock sits on a file of its own because rename gives path_ a new inode, and a lock on the
  // old one would no longer exclude later writers. fn must not call Update on the same path: the
  // second flock would wait for the first for ever.
  std::string lockPath = path_ + ".lock";
  UniqueFd lock{::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
  if (lock.fd < 0) return std::unexpected(errs::Errno(errno, "open " + lockPath));
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(errs::Errno(errno, "flock " + lockPath));
  }
  nlohmann::json content;  // null when the file does not exist yet
  if (auto text = readAll(path_)) {
    auto j = parse(path_, *text);
    if (!j) return std::unexpected(j.error());
    content = std::move(*j);
  } else if (auto se = errs::As<errs::SysError>(text.error()); !se || se->code() != ENOENT) {
    return std::unexpected(text.error());
  }
  // fn works on a copy in memory, so returning here leaves the file untouched.
  if (auto st = fn(content); !st) return st;
  return WriteFileAtomic(path_, content.dump(2) + "\n");
  // The lock is released when lock.fd closes.
}

errs::Status StateFile::Write(const nlohmann::json& content) const {
  return Update([&](nlohmann::json& j) {
    j = content;
    return errs::Ok();
  });
}

}  // namespace kelvo::platform::winsim
