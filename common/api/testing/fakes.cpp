/*
 * Makes certificates, runs scripted TLS peers and records connection events for tests. An
 * authority signs its own certificate first and then issues leaf key pairs; a peer serves under
 * one of these and demands client certificates that chain to the CA it is given. Each accepted
 * stream gets its own receive loop, which logs an envelope, looks its type up in the script and
 * may answer, while test threads send, wait or disconnect through the shared client list. One
 * mutex guards the script and that list, and another in each client guards its stream and lease;
 * no path holds both at once.
 */
#include "common/api/testing/fakes.h"

#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "apipb/v1/api.pb.h"
#include "murlopb/any/v1/murlo_any.pb.h"
#include "common/api/api.h"
#include "common/api/grpc/grpc.h"
#include "common/api/rpc_stream.h"
#include "common/api/stream.h"
#include "common/sync/sync.h"

namespace kelvo::common::api::testing {

namespace {

template <typename W, typename T>
std::string pem(W write, T* obj) {
  // The memory BIO owns the bytes that p will point to, so the text is copied into the returned
  // string before the BIO is freed.
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  write(b.get(), obj);
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// value uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// Call this before X509_sign, because the signature covers the extensions. For a self-signed
// certificate, cert and issuer are the same object.
errs::Status addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return std::unexpected(errs::New("cannot make certificate extension"));
  // Position -1 appends. X509_add_ext stores a copy, so the original still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return {};
}

// Replaces a file of the same name. Binary mode keeps the PEM line ends as they are in memory, and
// the one check after the write also catches a failed open, which leaves the stream in a failed
// state.
errs::Status writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) return std::unexpected(errs::New("cannot write test file", "path", path));
  return {};
}

}  // namespace

// Both free functions accept null, so an authority that fails halfway through New can still be
// destroyed.
struct TestAuthority::Keys {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Defined here because destroying the unique_ptr needs the complete Keys type, which the header
// only declares.
TestAuthority::~TestAuthority() = default;

errs::Result<std::unique_ptr<TestAuthority>> TestAuthority::New(std::string dir) {
  std::unique_ptr<TestAuthority> a(new TestAuthority());
  a->dir_ = std::move(dir);
  a->keys_ = std::make_unique<Keys>();
  std::error_code ec;
  std::filesystem::create_directories(a->CADir(), ec);
  if (ec) return std::unexpected(errs::New("cannot make the authority's folder", "error", ec.message()));

  Keys& k = *a->keys_;
  k.key = EVP_EC_gen("P-256");
  k.cert = X509_new();
  // The version field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(k.cert, 2);
  // The authority takes serial 1, so the first issued leaf gets 2 and no two certificates of one
  // authority share a number.
  ASN1_INTEGER_set(X509_get_serialNumber(k.cert), a->serial_++);
  // Valid from one hour ago, which tolerates small clock differences, until 30 days ahead (3600 *
  // 24 * 30 = 2,592,000 seconds).
  X509_gmtime_adj(X509_getm_notBefore(k.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(k.cert), 3600L * 24 * 30);
  X509_set_pubkey(k.cert, k.key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(k.cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kelvo test authority"), -1, -1, 0);
  // Issuer and subject are equal, as a self-signed root needs.
  X509_set_issuer_name(k.cert, X509_get_subject_name(k.cert));
  if (auto st = addExt(k.cert, k.cert, NID_basic_constraints, "critical,CA:TRUE"); !st) return std::unexpected(st.error());
  if (auto st = addExt(k.cert, k.cert, NID_key_usage, "critical,keyCertSign,cRLSign"); !st) {
    return std::unexpected(st.error());
  }
  X509_sign(k.cert, k.key, EVP_sha256());
  a->caCertPEM_ = pem([](BIO* b, X509* x) { PEM_write_bio_X509(b, x); }, k.cert);
  if (auto st = writeFile(a->CADir() + "/ca.crt", a->caCertPEM_); !st) return std::unexpected(st.error());
  return a;
}

// Each call makes a new key and takes the next serial from a plain counter, so calls on one
// authority must not overlap. Reusing a file_stem overwrites the earlier pair on disk, while the
// PEM text already returned stays valid.
errs::Result<TestAuthority::Issued> TestAuthority::Issue(const std::string& cn, const std::string& file_stem,
                                                         const std::string& ext_key_usage) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial_++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(keys_->cert));
  // After a failed extension the later ones are skipped, but control still runs on to the two
  // frees below; the error is returned only then, so neither object leaks.
  auto ext = addExt(x, keys_->cert, NID_basic_constraints, "CA:FALSE");
  // Lets a client that checks the host name accept a peer on the loopback address.
  if (ext) ext = addExt(x, keys_->cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (ext && !ext_key_usage.empty()) ext = addExt(x, keys_->cert, NID_ext_key_usage, ext_key_usage.c_str());
  X509_sign(x, keys_->key, EVP_sha256());
  Issued out;
  out.cert_pem = pem([](BIO* b, X509* c) { PEM_write_bio_X509(b, c); }, x);
  out.key_pem = pem([](BIO* b, EVP_PKEY* k) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); },
                    key);
  X509_free(x);
  EVP_PKEY_free(key);
  if (!ext) return std::unexpected(ext.error());
  out.cert_file = dir_ + "/" + file_stem + ".crt";
  out.key_file = dir_ + "/" + file_stem + ".key";
  if (auto st = writeFile(out.cert_file, out.cert_pem); !st) return std::unexpected(st.error());
  if (auto st = writeFile(out.key_file, out.key_pem); !st) return std::unexpected(st.error());
  return out;
}

// ---------------------------------------------------------------------------

namespace {

// One stream being served. Both pointers are borrowed from serve and become null when it ends, so
// they must be tested and used under sendMu, which also keeps replies and pushed messages from
// interleaving.
struct client {
  std::mutex sendMu;
  RPCStream* stream = nullptr;
  ServerStreamLease* lease = nullptr;
};

}  // namespace

// Handlers and the serving thread reach this through a raw pointer, so it must outlive them;
// FakePeer::Stop waits for the serving thread before the state can go.
struct FakePeer::State {
  std::string endpointID;
  LineWriter writer;
  grpc::Server server;
  std::unique_ptr<grpc::Listener> listener;
  sync::WaitGroup threads;
  Config config;

  std::mutex mu;
  // A null response selects the error reply, built from error and codes.
  struct reply {
    std::shared_ptr<const google::protobuf::Message> response;
    std::string error;
    std::vector<std::string> codes;
  };
  std::map<std::string, reply> script;
  std::vector<std::shared_ptr<client>> clients;
  std::condition_variable clientsChanged;
  std::mutex writeMu;

  // A message that cannot be turned into JSON, for example because its payload type is unknown to
  // the program, still yields one line. The conversion runs outside writeMu, which only keeps
  // parallel streams from calling the writer at the same time.
  void log(const apipb::v1::Message& msg) {
    std::string line;
    google::protobuf::util::JsonPrintOptions opts;
    if (!google::protobuf::util::MessageToJsonString(msg, &line, opts).ok()) line = R"({"unprintable":true})";
    std::lock_guard lock(writeMu);
    if (writer) writer(line);
  }

  // Handles one stream from acceptance to its end and returns the status of the call. A normal end
  // of stream counts as success; a failed receive or send is passed on.
  errs::Status serve(grpc::ServerStream& ss) {
    auto accepted = AcceptServerStream(ss, config, endpointID);
    if (!accepted) return std::unexpected(accepted.error());
    auto c = std::make_shared<client>();
    c->stream = accepted->stream.get();
    c->lease = accepted->lease.get();
    {
      std::lock_guard lock(mu);
      clients.push_back(c);
      clientsChanged.notify_all();
    }
    // Runs on every return below. The client leaves the list first, so later snapshots miss it;
    // taking sendMu then waits for a send that is already under way.
    sync::Defer forget([&] {
      {
        std::lock_guard lock(mu);
        std::erase(clients, c);
      }
      // No one else may touch the stream once the lease is gone.
      std::lock_guard lock(c->sendMu);
      accepted->lease.reset();
      c->lease = nullptr;  // DropClients may still hold c
      c->stream = nullptr;
    });
    for (;;) {
      auto msg = accepted->stream->Recv();
      if (!msg) return IsEndOfStream(msg.error()) ? errs::Ok() : std::unexpected(msg.error());
      log(*msg);
      if (!msg->request_id().empty()) continue;  // a response to one of ours
      std::string type = msg->payload().type_url();
      // Keeps what follows the last slash: "type.googleapis.com/murlopb.any.v1.LogRequest" becomes
      // "murlopb.any.v1.LogRequest". Without a slash, rfind gives npos, adding 1 wraps to 0 and
      // the whole string stays.
      type = type.substr(type.rfind('/') + 1);
      // The reply is copied under the lock, so a test may change the script while this answer is
      // being sent.
      std::optional<reply> r;
      {
        std::lock_guard lock(mu);
        if (auto it = script.find(type); it != script.end()) r = it->second;
      }
      // An unscripted request is logged but gets no answer.
      if (!r) continue;
      apipb::v1::Message out;
      out.set_message_id(NewMessageID());
      out.set_request_id(msg->message_id());
      out.set_purpose(msg->purpose());
      if (r->response) {
        out.mutable_payload()->PackFrom(*r->response);
      } else {
        apipb::v1::Error e;
        e.set_message(r->error);
        for (const auto& code : r->codes) e.add_codes(code);
        out.mutable_payload()->PackFrom(e);
      }
      // Scoped to the loop body, so it is released before the deferred cleanup locks the same
      // mutex, even when a failed send returns from here.
      std::lock_guard lock(c->sendMu);
      if (auto st = c->stream->Send(out); !st) return std::unexpected(st.error());
    }
  }
};

FakePeer::~FakePeer() { Stop(); }

// The key is the full type name without the URL prefix. An entry replaces the earlier one for that
// type and answers every later request until replaced in turn.
void FakePeer::Script(const std::string& request_full_name, std::shared_ptr<const google::protobuf::Message> response) {
  std::lock_guard lock(s_->mu);
  s_->script[request_full_name] = {std::move(response), "", {}};
}

void FakePeer::ScriptError(const std::string& request_full_name, std::string message, std::vector<std::string> codes) {
  std::lock_guard lock(s_->mu);
  s_->script[request_full_name] = {nullptr, std::move(message), std::move(codes)};
}

// Works on a snapshot, so a slow client does not block the script or new streams. A stream that
// ended after the snapshot has a null pointer and is not counted; all clients get the same message
// ID.
size_t FakePeer::Send(const google::protobuf::Message& msg) {
  std::vector<std::shared_ptr<client>> all;
  {
    std::lock_guard lock(s_->mu);
    all = s_->clients;
  }
  apipb::v1::Message out;
  out.set_message_id(NewMessageID());
  out.mutable_payload()->PackFrom(msg);
  size_t reached = 0;
  for (const auto& c : all) {
    std::lock_guard lock(c->sendMu);
    if (c->stream && c->stream->Send(out)) ++reached;
  }
  return reached;
}

// Counts streams, not distinct peers: one client with two open streams satisfies n = 2. Streams
// already registered count too.
bool FakePeer::WaitForClients(size_t n, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(s_->mu);
  return s_->clientsChanged.wait_for(lock, timeout, [&] { return s_->clients.size() >= n; });
}

// Only releases the leases; clearing the pointers and the list entry is left to each stream's own
// cleanup in serve.
void FakePeer::DropClients() {
  std::vector<std::shared_ptr<client>> all;
  {
    std::lock_guard lock(s_->mu);
    all = s_->clients;
  }
  for (const auto& c : all) {
    std::lock_guard lock(c->sendMu);
    if (c->lease) c->lease->Release();
  }
}

// The server must stop first, since the wait lasts until Serve returns. The destructor calls this
// again after an explicit Stop, so both steps have to bear repetition.
void FakePeer::Stop() {
  if (!s_) return;
  s_->server.Stop();
  s_->threads.Wait();
}

errs::Result<std::unique_ptr<FakePeer>> StartFakePeer(const TestAuthority::Issued& identity,
                                                      const std::string& endpoint_id, const std::string& ca_pem,
                                                      LineWriter writer, std::string listen) {
  std::unique_ptr<FakePeer> p(new FakePeer());
  p->s_ = std::make_shared<FakePeer::State>();
  auto& s = *p->s_;
  s.endpointID = endpoint_id;
  s.writer = std::move(writer);
  auto tls = grpc::NewServerTLS({.cert_pem = identity.cert_pem,
                                 .key_pem = identity.key_pem,
                                 .ca_pem = ca_pem,
                                 .request_client_cert = true,
                                 .require_client_cert = true});
  if (!tls) return std::unexpected(tls.error());
  auto l = grpc::ListenTCP(listen);
  if (!l) return std::unexpected(l.error());
  s.listener = std::move(*l);
  p->address_ = s.listener->Address();
  p->endpointID_ = endpoint_id;
  // A shared_ptr captured by a handler that the state's own server holds would form a cycle and
  // keep the state alive.
  FakePeer::State* raw = &s;
  // Registered before the serving thread starts, so the first call already finds its handler.
  s.server.Handle(std::string(CreateStreamMethod), [raw](grpc::ServerStream& ss) { return raw->serve(ss); });
  s.threads.Go([raw, t = *tls] { (void)raw->server.Serve(*raw->listener, t); });
  return p;
}

// The common name equals the endpoint ID, which is what DialerCommonNameRule compares.
errs::Result<std::unique_ptr<FakePeer>> StartFakeCloud(TestAuthority& ca, LineWriter writer) {
  auto id = ca.Issue("cloud", "cloud");
  if (!id) return std::unexpected(id.error());
  return StartFakePeer(*id, "cloud", ca.CertPEM(), std::move(writer));
}

// Every device uses the file stem "device", so a second one overwrites the files of the first;
// running peers are unaffected, as they were given the PEM text.
errs::Result<std::unique_ptr<FakePeer>> StartFakeDevice(TestAuthority& ca, const std::string& device_id,
                                                        LineWriter writer) {
  auto id = ca.Issue(device_id, "device");
  if (!id) return std::unexpected(id.error());
  return StartFakePeer(*id, device_id, ca.CertPEM(), std::move(writer));
}

errs::Result<std::unique_ptr<FakePeer>> StartFakeMurlo(TestAuthority& ca, LineWriter writer, std::string listen) {
  auto id = ca.Issue("murlo", "murlo");
  if (!id) return std::unexpected(id.error());
  auto peer = StartFakePeer(*id, "murlo", ca.CertPEM(), std::move(writer), std::move(listen));
  // The script belongs to the new peer, so a service restarted on the same address begins with
  // this answer, whatever an earlier one was told.
  if (peer) (*peer)->Script("murlopb.any.v1.LogRequest", std::make_shared<murlopb::any::v1::LogResponse>());
  return peer;
}

// The limit counts only the sleeps, 2000 times 10 ms; time spent in pred comes on top.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// ---------------------------------------------------------------------------

errs::Status RecordingBus::DisableNotifications() { return std::unexpected(errs::New("notifications cannot be disabled")); }

void RecordingBus::Notify(event::EventPtr event) { NotifyWithCtx(sync::Context::Background(), std::move(event)); }

// Other event types, and a null event, are ignored. The event is copied, and the clock is read
// under the lock so that times are taken in the order of the entries; without a clock the time is
// a default TimePoint.
void RecordingBus::NotifyWithCtx(const sync::Context&, event::EventPtr event) {
  const auto* e = dynamic_cast<const ConnStateChangeEvent*>(event.get());
  if (!e) return;
  std::lock_guard lock(mu_);
  entries_.push_back({*e, clock_ ? clock_->Now() : errs::TimePoint{}});
  cv_.notify_all();
}

std::vector<RecordingBus::Entry> RecordingBus::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<std::string> RecordingBus::States() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.event.State);
  return out;
}

// pred runs with mu_ held, so it must not call back into this bus. It is tested before the first
// wait, so entries already recorded can satisfy it.
bool RecordingBus::WaitFor(const std::function<bool(const std::vector<Entry>&)>& pred, Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(entries_); });
}

// Counts from the creation of the bus, not from this call, and accepts more than n: to await a
// third occurrence after two, pass 3.
bool RecordingBus::WaitForCount(std::string_view state, size_t n, Duration timeout) const {
  return WaitFor(
      [&](const std::vector<Entry>& all) {
        return static_cast<size_t>(std::count_if(all.begin(), all.end(),
                                                 [&](const Entry& e) { return e.event.State == state; })) >= n;
      },
      timeout);
}

}  // namespace kelvo::common::api::testing
