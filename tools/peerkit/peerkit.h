// What the test peers (kelvo-cloud, kelvo-box) share: the small certificate
// authority kept in a folder, the JSON-lines conversation log, the control
// socket of a running peer and the description of an envelope for the log.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errs/errors.h"

namespace apipb::v1 {
class Message;
}

namespace kelvo::tools::peerkit {

namespace errs = common::errs;

// A certificate authority whose certificate is <dir>/ca/ca.crt (alone in
// that folder, so a CA directory setting can point at it) and whose key is
// <dir>/ca.key. Open makes both on first use and loads them afterwards, so
// one peer can issue the other's certificate from the same folder.
class Authority {
 public:
  static errs::Result<std::unique_ptr<Authority>> Open(const std::string& dir);
  ~Authority();

  std::string CADir() const { return dir_ + "/ca"; }
  // A leaf certificate (ECDSA P-256) with common name cn, written to
  // <dir>/<stem>.crt and <dir>/<stem>.key.
  errs::Status Issue(const std::string& cn, const std::string& stem);
  // A certificate's validity period, in seconds from now.
  struct Validity {
    long notBefore = -3600;
    long notAfter = 3600L * 24 * 365;
  };
  // A certificate with common name cn for the key in key_pem, valid over
  // validity, written to <dir>/<stem>.crt.
  errs::Status IssueFor(const std::string& cn, std::string_view key_pem, const std::string& stem, Validity validity);
  // Signs the PEM certificate request under the common name cn (whatever
  // names the request carries), valid over validity; the request must
  // parse, verify and hold a P-256 key.
  errs::Result<std::string> SignCSR(std::string_view csr_pem, const std::string& cn, Validity validity);
  errs::Result<std::string> SignCSR(std::string_view csr_pem, const std::string& cn) {
    return SignCSR(csr_pem, cn, Validity{});
  }

 private:
  Authority() = default;
  struct Keys;
  std::string dir_;
  std::unique_ptr<Keys> keys_;
  std::mutex mu_;
};

// One JSON object a line, flushed at once, safe for concurrent writers.
class JSONLog {
 public:
  static errs::Result<std::unique_ptr<JSONLog>> Open(const std::string& path);
  ~JSONLog();
  void Write(nlohmann::json line);

 private:
  std::mutex mu_;
  std::FILE* f_ = nullptr;
};

// What is logged of an envelope: identifiers, purpose, metadata, the payload
// as JSON with every bytes field replaced by its length, and the lengths of
// the data list.
nlohmann::json EnvelopeJSON(const apipb::v1::Message& msg);

// A line-based control socket (a Unix socket at path): each connection sends
// one command line and gets one reply line. Destruction waits for the
// commands in progress, so the owner ends their waits first.
class ControlServer {
 public:
  using Handler = std::function<std::string(const std::string& line)>;
  static errs::Result<std::unique_ptr<ControlServer>> Listen(const std::string& path, Handler handler);
  ~ControlServer();

 private:
  ControlServer() = default;
  int fd_ = -1;
  std::string path_;
  Handler handler_;
  std::thread thread_;
  struct Command {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Command> conns_;
};
// Sends one command line and returns the reply line.
errs::Result<std::string> ControlCall(const std::string& path, const std::string& line);

// Blocks until SIGTERM or SIGINT arrives (the signals are blocked in every
// thread made afterwards); call BlockStopSignals first thing in main.
void BlockStopSignals();
int WaitStopSignal();

// Writes text to path atomically (temporary file, then rename).
errs::Status WriteFileAtomic(const std::string& path, const std::string& text);

// n random characters of [a-z0-9], the alphabet of the system's identifiers
// and short codes.
std::string RandomText(size_t n);

}  // namespace kelvo::tools::peerkit
