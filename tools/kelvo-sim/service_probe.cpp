// A service's program for the black-box tests of the service manager: it
// connects to the manager's socket named by its argument, reports itself
// running (status 4, accepting stop) and waits to be ended.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || std::strlen(argv[1]) >= sizeof addr.sun_path) return 1;
  std::strcpy(addr.sun_path, argv[1]);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  constexpr std::string_view report = "status 4 1 0 0\n";
  if (::write(fd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) return 1;
  for (;;) ::pause();
}
