// The client side of the simulated kernel: a connection to the machine's
// daemon, and the power states (start the daemon, orderly stop, kill).
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/simkernel/protocol.h"

namespace kelvo::platform::simkernel {

class Connection {
 public:
  // Fails at once (no waiting) when no daemon listens on the socket.
  static errs::Result<std::unique_ptr<Connection>> Dial(const std::string& socketPath);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One request and its answer; a broken connection answers
  // ERROR_DEVICE_NOT_CONNECTED. Calls on one connection are serialised.
  Reply Call(const Request& r);
  // Asks for the connection's data pipe; later reads take it.
  errs::Status UseDataPipe();
  // A read whose bytes land in out; value = bytes read.
  Reply ReadInto(std::uint64_t handle, std::int64_t offset, std::span<std::uint8_t> out);

 private:
  explicit Connection(int fd) : fd_(fd) {}
  bool readReplyHead(Reply& r, std::uint32_t& dataLength);
  std::mutex mu_;
  int fd_;
  int pipe_ = -1;
  bool broken_ = false;
};

// Whether the machine's daemon answers.
bool Running(const winsim::Machine& m);
// Starts the daemon (the program at daemonPath) for the machine and waits
// until it answers; fails when it is on already or does not come up.
errs::Status PowerOn(const winsim::Machine& m, const std::string& daemonPath);
// Orderly shutdown: the filters' shutdown notifications, then the daemon
// exits; waits until it is gone.
errs::Status PowerOff(const winsim::Machine& m);
// Kills the daemon without any shutdown handling.
errs::Status Crash(const winsim::Machine& m);
// A change of the disk tables: sent to the daemon when the machine is on,
// else made here.
errs::Result<nlohmann::json> Administer(const std::shared_ptr<const winsim::Machine>& m, const nlohmann::json& req);

}  // namespace kelvo::platform::simkernel
