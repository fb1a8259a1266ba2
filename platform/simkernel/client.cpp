#include "platform/simkernel/client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/simkernel/storage.h"

namespace kelvo::platform::simkernel {

namespace {

// Waits (bounded) for cond, checking every 10 ms.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<std::uint64_t> ping(const winsim::Machine& m) {
  auto c = Connection::Dial(SocketPath(m));
  if (!c) return std::nullopt;
  Reply r = (*c)->Call(Request{Op::Ping});
  if (r.status) return std::nullopt;
  return r.value;
}

}  // namespace

bool Running(const winsim::Machine& m) { return ping(m).has_value(); }

errs::Status PowerOn(const winsim::Machine& m, const std::string& daemonPath) {
  if (Running(m)) return std::unexpected(errs::Plain("the machine is already on"));
  // Named here: a program that cannot start leaves nothing in the log.
  if (::access(daemonPath.c_str(), X_OK) != 0) {
    return std::unexpected(errs::Errno(errno, "the simulated kernel's program " + daemonPath));
  }
  std::string log = m.File("disks/simd.log");
  ::mkdir(m.File("disks").c_str(), 0755);
  struct stat before {};
  off_t logStart = ::stat(log.c_str(), &before) == 0 ? before.st_size : 0;
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errs::Errno(errno, "fork"));
  if (pid == 0) {
    ::setsid();
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execl(daemonPath.c_str(), daemonPath.c_str(), "--root", m.Root().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool exited = false;
  bool up = waitFor(
      [&] {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
          exited = true;
          return true;
        }
        return Running(m);
      },
      std::chrono::seconds(20));
  if (exited) {
    // What the kernel said about it (a damaged state file, say), from
    // this start's part of its log.
    std::string said;
    if (int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buf[4096];
      ssize_t n = ::pread(fd, buf, sizeof buf, logStart);
      if (n > 0) said.assign(buf, static_cast<size_t>(n));
      ::close(fd);
    }
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    if (said.starts_with("kelvo-simd: ")) said.erase(0, 12);
    if (!said.empty()) return std::unexpected(errs::Plain("the simulated kernel did not start: " + said));
  }
  if (exited || !up) return std::unexpected(errs::Plain("the simulated kernel did not start (see " + log + ")"));
  return {};
}

errs::Status PowerOff(const winsim::Machine& m) {
  auto c = Connection::Dial(SocketPath(m));
  if (!c) return std::unexpected(errs::Plain("the machine is off"));
  Reply r = (*c)->Call(Request{Op::PowerOff});
  if (r.status) return std::unexpected(errs::Plain("power off failed"));
  if (!waitFor([&] { return !Running(m); }, std::chrono::seconds(20))) {
    return std::unexpected(errs::Plain("the simulated kernel did not stop"));
  }
  return {};
}

errs::Status Crash(const winsim::Machine& m) {
  auto pid = ping(m);
  if (!pid) return std::unexpected(errs::Plain("the machine is off"));
  if (::kill(static_cast<pid_t>(*pid), SIGKILL) != 0) return std::unexpected(errs::Errno(errno, "kill"));
  if (!waitFor([&] { return !Running(m); }, std::chrono::seconds(20))) {
    return std::unexpected(errs::Plain("the simulated kernel did not stop"));
  }
  return {};
}

errs::Result<nlohmann::json> Administer(const std::shared_ptr<const winsim::Machine>& m, const nlohmann::json& req) {
  auto c = Connection::Dial(SocketPath(*m));
  if (!c) {
    // Off, the tables are edited here; a kernel that runs but cannot be
    // reached (out of descriptors, say) still owns them.
    std::string lockPath = KernelLockPath(SocketPath(*m));
    ::mkdir(m->Root().c_str(), 0755);
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return std::unexpected(errs::Errno(errno, "open " + lockPath));
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(lock);
      if (e == EWOULDBLOCK) {
        return std::unexpected(errs::Plain("the machine is on but its simulated kernel does not answer: nothing changed"));
      }
      return std::unexpected(errs::Errno(e, "lock " + lockPath));
    }
    auto answer = Storage(m).Apply(req);
    ::close(lock);
    return answer;
  }
  std::string text = req.dump();
  Request r{Op::Admin};
  r.data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  Reply a = (*c)->Call(r);
  auto j = nlohmann::json::parse(a.data.begin(), a.data.end(), nullptr, false);
  if (a.status == kErrDeviceNotConnected || j.is_discarded()) return std::unexpected(errs::Plain("the simulated kernel did not answer"));
  if (a.status) return std::unexpected(errs::Plain(j.value("error", "request refused")));
  return j;
}

}  // namespace kelvo::platform::simkernel
