// Test peers that stand in for the cloud and a backup device, and the small
// certificate authority they and the tests need: a fake listens on TCP with
// mutual TLS under a certificate of the authority, writes every envelope it
// receives as one JSON line to a writer, and answers scripted requests
// (message type -> response or error reply). It is built on the wire layer
// and the stream-opening halves only, not on the server under test.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/api/api.h"
#include "common/errs/errors.h"
#include "common/event/event.h"
#include "common/util/clock.h"

namespace google::protobuf {
class Message;
}

namespace kelvo::common::api::testing {

// A throw-away certificate authority whose certificate sits alone in
// CADir() as "ca.crt", so Config::CADirectory = CADir() trusts it (and only
// it: issued certificates go beside that folder, not into it).
class TestAuthority {
 public:
  struct Issued {
    std::string cert_file;
    std::string key_file;
    std::string cert_pem;
    std::string key_pem;
  };

  // dir must exist; the authority writes its files there.
  static errs::Result<std::unique_ptr<TestAuthority>> New(std::string dir);
  ~TestAuthority();

  std::string CADir() const { return dir_ + "/ca"; }
  const std::string& CertPEM() const { return caCertPEM_; }
  // A leaf certificate (ECDSA P-256, no extended key usage unless one is
  // given, such as "serverAuth") with the common name cn, written to
  // <dir>/<file_stem>.crt and .key.
  errs::Result<Issued> Issue(const std::string& cn, const std::string& file_stem,
                             const std::string& ext_key_usage = "");

 private:
  TestAuthority() = default;
  struct Keys;
  std::string dir_;
  std::string caCertPEM_;
  std::unique_ptr<Keys> keys_;
  long serial_ = 1;
};

// Gets each received envelope as one line of JSON (no trailing newline).
using LineWriter = std::function<void(std::string_view line)>;

class FakePeer {
 public:
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // host:port it listens on.
  const std::string& Address() const { return address_; }
  const std::string& EndpointID() const { return endpointID_; }
  // Answers every request of type request_full_name with response.
  void Script(const std::string& request_full_name, std::shared_ptr<const google::protobuf::Message> response);
  // Answers it with an error reply carrying message and codes.
  void ScriptError(const std::string& request_full_name, std::string message, std::vector<std::string> codes = {});
  // A one-way message to every client connected now; the number reached.
  size_t Send(const google::protobuf::Message& msg);
  // Waits (real time, at most timeout) until n client streams are being
  // served; a client counts as connected on its side slightly earlier.
  bool WaitForClients(size_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(20));
  // Ends every client's streams (the peer "goes away") but keeps listening.
  void DropClients();
  // Stops listening and ends every stream.
  void Stop();

 private:
  friend errs::Result<std::unique_ptr<FakePeer>> StartFakePeer(const TestAuthority::Issued&, const std::string&,
                                                               const std::string&, LineWriter, std::string);
  FakePeer() = default;
  struct State;
  std::shared_ptr<State> s_;
  std::string address_;
  std::string endpointID_;
};

// A fake listening on listen ("127.0.0.1:0" picks a port) with the identity
// of issued; clients must present a certificate of the CA in ca_pem.
errs::Result<std::unique_ptr<FakePeer>> StartFakePeer(const TestAuthority::Issued& identity,
                                                      const std::string& endpoint_id, const std::string& ca_pem,
                                                      LineWriter writer, std::string listen = "127.0.0.1:0");
// The cloud ("cloud") and a backup device (a device-style ID) under ca.
errs::Result<std::unique_ptr<FakePeer>> StartFakeCloud(TestAuthority& ca, LineWriter writer);
errs::Result<std::unique_ptr<FakePeer>> StartFakeDevice(TestAuthority& ca, const std::string& device_id,
                                                        LineWriter writer);

// The log service ("murlo"): accepts every LogRequest with an empty
// LogResponse until told otherwise (ScriptError makes it refuse them).
// listen: as for StartFakePeer; a fixed address lets a test bring the
// service back where its clients expect it.
errs::Result<std::unique_ptr<FakePeer>> StartFakeMurlo(TestAuthority& ca, LineWriter writer,
                                                       std::string listen = "127.0.0.1:0");

// Polls pred every 10 ms (real time) for up to 20 s; whether it came true.
// For states that other threads reach with no event to wait on.
bool Eventually(const std::function<bool()>& pred);

// An event bus that records every ConnStateChangeEvent on the publisher's
// thread, so tests see the states in the order they were published (a real
// bus runs observers on threads of their own, in no order). Observers are
// not run.
class RecordingBus final : public event::Bus {
 public:
  struct Entry {
    ConnStateChangeEvent event;
    errs::TimePoint at;  // on the clock given, if any
  };
  explicit RecordingBus(util::TimeProvider* clock = nullptr) : clock_(clock) {}

  errs::Status DisableNotifications() override;
  void Notify(event::EventPtr event) override;
  void NotifyWithCtx(const sync::Context& ctx, event::EventPtr event) override;
  void Observe(const event::Event&, event::Notifier) override {}
  void ObserveWithCtx(const event::Event&, event::NotifierWithCtx) override {}
  event::ObserverHandle ObserveWithCtxReturningHandle(const event::Event&, event::NotifierWithCtx) override { return 0; }
  errs::Status Shutdown(const sync::Context&) override { return {}; }
  void UnobserveWithCtx(event::ObserverHandle) override {}

  std::vector<Entry> Entries() const;
  // The states recorded so far, in order.
  std::vector<std::string> States() const;
  // Waits (real time, bounded by timeout) until pred holds for the entries.
  bool WaitFor(const std::function<bool(const std::vector<Entry>&)>& pred,
               Duration timeout = std::chrono::seconds(20)) const;
  // Waits until n entries have the state.
  bool WaitForCount(std::string_view state, size_t n, Duration timeout = std::chrono::seconds(20)) const;

 private:
  util::TimeProvider* clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Entry> entries_;
};

}  // namespace kelvo::common::api::testing
