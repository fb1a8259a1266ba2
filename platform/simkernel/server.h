// The daemon side of the simulated kernel: serves one Kernel on the
// machine's Unix socket, one thread per client connection. A connection is
// a session: when the client goes (also when it is killed mid-request) its
// handles are closed. The daemon's process ignores SIGPIPE: a reader gone
// from a data pipe must not end it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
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

  // How long a client may stay silent: in the middle of a frame (the rest
  // never comes), and between frames while its session holds no handle
  // (nothing is lost by closing it: a client dials again). A connection
  // whose session holds handles is the client's handles and is never timed
  // out between frames. Set before Serve.
  struct Timeouts {
    std::chrono::milliseconds frame{60000};
    std::chrono::milliseconds idle{60000};
  };
  void SetTimeouts(Timeouts t) { timeouts_ = t; }

  // Binds the socket (a stale socket file of a crashed daemon is replaced;
  // a live one is refused). The daemon's process holds the machine's
  // kernel lock from here on (see KernelLockPath).
  errs::Status Listen();
  // Serves until Stop or a power-off request; then ends every connection,
  // removes the socket and returns.
  void Serve();
  void Stop();

 private:
  void serveConnection(int fd);
  struct Conn {
    int fd = -1;
    std::uint64_t session = 0;
    int pipeW = -1;  // the data pipe's write end, once asked for
    size_t pipeSize = 0;
    // Headers of answers whose bytes are in the pipe, held back while the
    // client has more requests waiting, and the pipe slots those bytes may
    // take at most.
    std::vector<std::uint8_t> heldHeads;
    size_t heldSlots = 0;
    // What a receive brought past the frame it was for (the requests a
    // client sent ahead), from inAt on.
    std::vector<std::uint8_t> in;
    size_t inAt = 0;
    // The bytes a read copies under the kernel's lock, reused read to read.
    CopyBuffer copied;
  };
  // Sends the held headers; every other answer goes after them.
  static bool flushHeld(Conn& c);
  static bool requestWaiting(const Conn& c);
  bool answer(Conn& c, std::span<const std::uint8_t> body);
  bool sendPipe(Conn& c);
  bool sendRead(Conn& c, const std::vector<Segment>& segs, const Reply& r, bool viaPipe);

  // Reads a frame's n bytes into body as they arrive: false when the client
  // goes, or stays silent longer than the frame time-out.
  // Between frames (idle given) the wait is the idle time-out, and idle
  // says whether the connection may go when it expires.
  bool readBody(Conn& c, std::vector<std::uint8_t>& body, size_t n, const std::function<bool()>* idle);

  std::shared_ptr<Kernel> kernel_;
  std::string path_;
  Timeouts timeouts_;
  int listenFd_ = -1;
  int lockFd_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::map<int, std::thread> conns_;
  std::vector<std::thread> finished_;
};

}  // namespace kelvo::platform::simkernel
