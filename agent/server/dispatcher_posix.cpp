// The simulated machine's service control manager holds, for a service it
// started, a Unix socket at <root>/scm/<name>.sock (see kelvo-sim service
// start). The dispatcher connects to it, sends every status report as the
// line "status STATE ACCEPTS CHECKPOINT WAITHINT" and receives controls as
// "control N". The manager refuses any report after the stopped state.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "agent/server/service.h"
#include "platform/winsim/machine.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::agent::server {

namespace winsim = ::kelvo::platform::winsim;

namespace {

int connectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the manager is gone; the service goes on
    done += static_cast<size_t>(n);
  }
}

}  // namespace

errs::Status RunServiceDispatcher(std::string_view name, ServiceHandler& handler) {
  auto machine = winsim::Machine::Default();
  int fd = connectTo(machine->File(fmt::format("scm/{}.sock", name)));
  if (fd < 0) return std::unexpected(winsim::Win32Error(winsim::kErrorFailedServiceControllerConnect));

  std::mutex mu;
  ServiceStatus last;  // under mu
  ChangeRequests requests;
  StatusReporter report = [&](const ServiceStatus& s) {
    std::lock_guard lock(mu);
    last = s;
    writeAll(fd, fmt::format("status {} {} {} {}\n", s.State, s.Accepts, s.CheckPoint, s.WaitHint));
  };
  std::thread reader([&] {
    std::string buf;
    char chunk[256];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        std::istringstream line(buf.substr(0, nl));
        std::string word;
        std::uint32_t cmd = 0;
        if (!(line >> word >> cmd) || word != "control") continue;
        ChangeRequest r{.Cmd = cmd};
        {
          std::lock_guard lock(mu);
          r.CurrentStatus = last;
        }
        requests.Push(r);
      }
    }
  });

  // As the real dispatcher does: the stop is reported here, once.
  handler.Execute({std::string(name)}, requests, report);
  report({.State = StateStopped});
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
  return {};
}

}  // namespace kelvo::agent::server
