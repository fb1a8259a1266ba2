/*
 * Adapts gRPC client and server streams, which carry bytes, to RPCStream, which carries message
 * envelopes. The client adapter shares ownership of its stream and ends the call when destroyed.
 * The server adapter only borrows its stream by reference, so it comes with a lease: both share a
 * state that counts the calls now inside the stream. Releasing the lease cancels the context,
 * refuses new calls and waits for the running ones, after which the adapter no longer touches the
 * stream.
 */
#include "common/api/rpc_stream.h"

#include "apipb/v1/api.pb.h"
#include "common/api/grpc/status.h"
#include "common/api/messages.h"

#include <condition_variable>
#include <mutex>

namespace kelvo::common::api {

namespace {

// A receive error passes through unchanged, so IsEndOfStream and IsCanceled can still recognise it
// in what Recv returns.
errs::Result<apipb::v1::Message> decode(const errs::Result<std::string>& raw) {
  if (!raw) return std::unexpected(raw.error());
  apipb::v1::Message msg;
  if (!msg.ParseFromString(*raw)) return std::unexpected(errs::New("failed to decode message"));
  return msg;
}

class clientRPCStream final : public RPCStream {
 public:
  clientRPCStream(std::shared_ptr<grpc::ClientStream> s, const sync::Context& parent) : s_(std::move(s)) {
    auto [ctx, cancel] = sync::WithCancel(parent);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~clientRPCStream() override {
    s_->Cancel();
    cancel_();
  }

  errs::Status Send(const apipb::v1::Message& msg) override {
    std::string bytes;
    if (!SerializeInto(msg, bytes)) return std::unexpected(errs::New("failed to encode message"));
    return SendEncoded(std::move(bytes));
  }
  errs::Status SendEncoded(grpc::Gathered bytes) override { return s_->SendOwned(ctx_, std::move(bytes)); }

  errs::Result<apipb::v1::Message> Recv() override {
    // Bytes that do not parse end the stream too: decode's error cancels the context just as a
    // transport error does.
    auto r = decode(s_->Recv(ctx_));
    // The stream is over for whatever reason: its context ends with it.
    if (!r) cancel_();
    return r;
  }

  const sync::Context& Context() const override { return ctx_; }
  grpc::PeerInfo Peer() const override { return s_->Peer(); }
  bool TransportHasStream(std::string_view key, std::string_view value) const override {
    return s_->ConnHasCall(key, value);
  }

 private:
  std::shared_ptr<grpc::ClientStream> s_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
};

// Shared by a server adapter and its lease.
struct serverShared {
  std::mutex mu;
  std::condition_variable cv;
  int inflight = 0;
  bool released = false;
  sync::Context ctx;
  sync::CancelFunc cancel;

  // The test and the count share one lock hold, so a call is either counted before released is
  // set, and waited for, or refused. Each successful enter() needs exactly one leave(), or Release
  // would wait forever.
  bool enter() {
    std::lock_guard lock(mu);
    if (released) return false;
    ++inflight;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu);
    if (--inflight == 0) cv.notify_all();
  }
};

const errs::Err& streamClosed() {
  static const errs::Err& e = *new errs::Err(errs::Plain("stream closed"));
  return e;
}

class serverRPCStream final : public RPCStream {
 public:
  // The peer is read up front, so Peer() needs no enter() and still answers after the release.
  serverRPCStream(grpc::ServerStream& s, std::shared_ptr<serverShared> sh) : s_(s), sh_(std::move(sh)), peer_(s.Peer()) {}

  errs::Status Send(const apipb::v1::Message& msg) override {
    std::string bytes;
    if (!SerializeInto(msg, bytes)) return std::unexpected(errs::New("failed to encode message"));
    return SendEncoded(std::move(bytes));
  }
  errs::Status SendEncoded(grpc::Gathered bytes) override {
    if (!sh_->enter()) return std::unexpected(streamClosed());
    auto st = s_.SendOwned(sh_->ctx, std::move(bytes));
    sh_->leave();
    return st;
  }

  errs::Result<apipb::v1::Message> Recv() override {
    // The code lets IsCanceled recognise a receive after the release as a cancellation.
    if (!sh_->enter()) return std::unexpected(grpc::NewRPCError(grpc::Code::kCanceled, "stream closed"));
    auto raw = s_.Recv(sh_->ctx);
    // Leaves before decoding: raw owns its bytes, so Release need not wait for the parsing.
    sh_->leave();
    return decode(raw);
  }

  const sync::Context& Context() const override { return sh_->ctx; }
  grpc::PeerInfo Peer() const override { return peer_; }
  bool TransportHasStream(std::string_view key, std::string_view value) const override {
    if (!sh_->enter()) return false;
    const bool has = s_.ConnHasCall(key, value);
    sh_->leave();
    return has;
  }

 private:
  grpc::ServerStream& s_;
  std::shared_ptr<serverShared> sh_;
  grpc::PeerInfo peer_;
};

class serverLease final : public ServerStreamLease {
 public:
  explicit serverLease(std::shared_ptr<serverShared> sh) : sh_(std::move(sh)) {}
  ~serverLease() override { Release(); }
  void Release() override {
    // Cancelling comes before the wait, so that calls blocked on this context can return;
    // otherwise a Recv could hold up Release for as long as the peer stays silent. A call that
    // enters before released is set is counted and waited for as well.
    sh_->cancel();
    std::unique_lock lock(sh_->mu);
    sh_->released = true;
    sh_->cv.wait(lock, [&] { return sh_->inflight == 0; });
  }

 private:
  std::shared_ptr<serverShared> sh_;
};

}  // namespace

// Fallback for streams without an encoded path of their own: the bytes are parsed back into a
// message, which Send then handles.
errs::Status RPCStream::SendEncoded(grpc::Gathered bytes) {
  apipb::v1::Message msg;
  if (!msg.ParseFromString(std::move(bytes).Flatten())) return std::unexpected(errs::New("failed to decode message"));
  return Send(msg);
}

bool RPCStream::TransportHasStream(std::string_view, std::string_view) const { return false; }

bool IsEndOfStream(const errs::Err& err) { return err && errs::Is(err, grpc::EndOfStream()); }

bool IsCanceled(const errs::Err& err) { return err && grpc::CodeOf(err) == grpc::Code::kCanceled; }

std::unique_ptr<RPCStream> NewClientRPCStream(std::shared_ptr<grpc::ClientStream> stream, const sync::Context& ctx) {
  return std::make_unique<clientRPCStream>(std::move(stream), ctx);
}

// The stream must stay alive until the lease is released or destroyed. The context derives from
// the stream's own, and is set before either half gets the shared state, so both read it without
// the lock.
ServerRPCStream NewServerRPCStream(grpc::ServerStream& stream) {
  auto sh = std::make_shared<serverShared>();
  auto [ctx, cancel] = sync::WithCancel(stream.Context());
  sh->ctx = std::move(ctx);
  sh->cancel = std::move(cancel);
  return ServerRPCStream{std::make_unique<serverRPCStream>(stream, sh), std::make_unique<serverLease>(sh)};
}

}  // namespace kelvo::common::api
