// The daemon side of the simulated kernel: serves one Kernel on the
// machine's Unix socket, one thread per client connection. A connection is
// a session: when the client goes (also when it is killed mid-request) its
// handles are closed.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/simkernel/kernel.h"

namespace kelvo::platform::simkernel {

class Server {
 public:
  Server(std::shared_ptr<Kernel> kernel, std::string socketPath);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the socket (a stale socket file of a crashed daemon is replaced;
  // a live one is refused).
  errs::Status Listen();
  // Serves until Stop or a power-off request; then ends every connection,
  // removes the socket and returns.
  void Serve();
  void Stop();

 private:
  void serveConnection(int fd);
  bool answer(int fd, std::uint64_t session, std::span<const std::uint8_t> body);

  std::shared_ptr<Kernel> kernel_;
  std::string path_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::map<int, std::thread> conns_;
  std::vector<std::thread> finished_;
};

}  // namespace kelvo::platform::simkernel
