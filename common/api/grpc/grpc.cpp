#include "common/api/grpc/grpc.h"

#include <openssl/crypto.h>

#include <map>
#include <set>

#include "common/api/grpc/core.h"

namespace kelvo::common::api::grpc {

// ---- client ----

std::shared_ptr<ClientConn> ClientConn::New(std::unique_ptr<ByteStream> stream, ClientOptions options) {
  auto core = std::make_shared<detail::Core>(true, std::move(stream), options);
  core->SetClientOptions(std::move(options));
  core->Start();
  return std::shared_ptr<ClientConn>(new ClientConn(std::move(core)));
}

ClientConn::~ClientConn() { Close(); }

void ClientConn::Close() {
  core_->Fail(NewRPCError(Code::kUnavailable, "connection closed by the client"));
  core_->Wait();
}

bool ClientConn::Done() const { return core_->Done(); }
errs::Err ClientConn::Err() const { return core_->Err(); }
const sync::Event& ClientConn::DoneEvent() const { return core_->DoneEvent(); }
PeerInfo ClientConn::Peer() const { return core_->Peer(); }

errs::Result<std::unique_ptr<ClientStream>> ClientConn::NewStream(const sync::Context& ctx, const std::string& method,
                                                                  const Metadata& metadata) {
  if (ctx.Done()) return std::unexpected(NewRPCError(CodeOf(ctx.Err()), ctx.Err()->Text()));
  auto st = core_->OpenStream(ctx, method, metadata);
  if (!st) return std::unexpected(st.error());
  return std::unique_ptr<ClientStream>(new ClientStream(core_, *st, ctx));
}

ClientStream::ClientStream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Stream> st, sync::Context ctx)
    : core_(std::move(core)), st_(std::move(st)), ctx_(std::move(ctx)) {
  // The call lives as long as its context: its end resets the stream.
  std::weak_ptr<detail::Core> wc = core_;
  std::weak_ptr<detail::Stream> ws = st_;
  sync::Context c = ctx_;
  on_done_ = ctx_.OnDone([wc, ws, c] {
    auto core = wc.lock();
    auto st = ws.lock();
    if (core && st) core->CancelStream(st, NewRPCError(CodeOf(c.Err()), c.Err()->Text()));
  });
}

ClientStream::~ClientStream() {
  ctx_.RemoveOnDone(on_done_);
  core_->CancelStream(st_, NewRPCError(Code::kCanceled, "grpc: the client connection is closing"));
}

errs::Result<Metadata> ClientStream::Header(const sync::Context& ctx) { return core_->WaitHeader(ctx, st_); }
errs::Status ClientStream::Send(const sync::Context& ctx, std::string_view msg) { return core_->Send(ctx, st_, msg); }
errs::Result<std::string> ClientStream::Recv(const sync::Context& ctx) { return core_->Recv(ctx, st_); }
errs::Status ClientStream::CloseSend() { return core_->CloseSend(st_); }
void ClientStream::Cancel() { core_->CancelStream(st_, NewRPCError(Code::kCanceled, "context canceled")); }
Metadata ClientStream::Trailer() const { return core_->Trailer(st_); }
PeerInfo ClientStream::Peer() const { return core_->Peer(); }

errs::Result<std::shared_ptr<ClientConn>> Dial(const sync::Context& ctx, const std::string& network,
                                               const std::string& address, const std::shared_ptr<TLSContext>& tls,
                                               ClientOptions options) {
  errs::Result<std::unique_ptr<ByteStream>> raw;
  if (network == "tcp") {
    raw = DialTCP(ctx, address);
  } else if (network == "unix") {
    raw = DialUnix(ctx, address);
  } else if (network == "pipe") {
    raw = DialPipe(ctx, address);
  } else {
    return std::unexpected(errs::Plain("dial " + network + ": unknown network"));
  }
  if (!raw) return std::unexpected(raw.error());
  std::unique_ptr<ByteStream> stream = std::move(*raw);
  if (tls) {
    auto s = tls->Handshake(ctx, std::move(stream));
    if (!s) return std::unexpected(s.error());
    stream = std::move(*s);
  }
  if (options.authority.empty()) options.authority = network == "tcp" ? address : "localhost";
  return ClientConn::New(std::move(stream), std::move(options));
}

// ---- server ----

ServerStream::ServerStream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Stream> st)
    : core_(std::move(core)), st_(std::move(st)), ctx_(st_->ctx) {}
ServerStream::~ServerStream() = default;
const std::string& ServerStream::Method() const { return st_->method; }
const Metadata& ServerStream::ClientMetadata() const { return st_->request_md; }
PeerInfo ServerStream::Peer() const { return core_->Peer(); }
errs::Status ServerStream::SendHeader(const Metadata& md) { return core_->SendHeader(st_, md); }
void ServerStream::SetTrailer(Metadata md) { core_->SetTrailer(st_, std::move(md)); }

namespace {
// A wait ends with the caller's context or the call's own.
template <typename F>
auto WithCallCtx(const sync::Context& call, const sync::Context& ctx, F&& f) {
  // The handler mostly passes the call's own context: nothing to combine.
  if (&call.DoneEvent() == &ctx.DoneEvent()) return f(call);
  auto [c, cancel] = sync::WithCancel(ctx);
  auto id = call.OnDone(cancel);
  auto r = f(c);
  call.RemoveOnDone(id);
  cancel();
  return r;
}
}  // namespace

errs::Status ServerStream::Send(const sync::Context& ctx, std::string_view msg) {
  return WithCallCtx(ctx_, ctx, [&](const sync::Context& c) { return core_->Send(c, st_, msg); });
}

errs::Result<std::string> ServerStream::Recv(const sync::Context& ctx) {
  return WithCallCtx(ctx_, ctx, [&](const sync::Context& c) { return core_->Recv(c, st_); });
}

struct Server::State {
  ServerOptions options;
  std::shared_mutex handlers_mu;
  std::map<std::string, Handler, std::less<>> handlers;
  std::mutex mu;
  bool stopped = false;
  std::set<Listener*> listeners;
  std::set<std::shared_ptr<detail::Core>> conns;
  sync::WaitGroup handlers_wg;
  sync::WaitGroup conns_wg;
  // Ends pending TLS handshakes on Stop.
  std::pair<sync::Context, sync::CancelFunc> stop = sync::WithCancel(sync::Context::Background());
};

Server::Server(ServerOptions options) : s_(std::make_shared<State>()) { s_->options = std::move(options); }

Server::~Server() { Stop(); }

void Server::Handle(const std::string& method, Handler handler) {
  std::unique_lock l(s_->handlers_mu);
  s_->handlers[method] = std::move(handler);
}

errs::Status Server::Serve(Listener& listener, std::shared_ptr<TLSContext> tls) {
  {
    std::lock_guard l(s_->mu);
    if (s_->stopped) return std::unexpected(errs::Plain("grpc: the server has been stopped"));
    s_->listeners.insert(&listener);
  }
  sync::Defer forget([&] {
    std::lock_guard l(s_->mu);
    s_->listeners.erase(&listener);
  });
  for (;;) {
    auto c = listener.Accept();
    if (!c) {
      std::lock_guard l(s_->mu);
      if (s_->stopped) return {};
      return std::unexpected(c.error());
    }
    if (!tls) {
      ServeConn(std::move(*c));
      continue;
    }
    // The handshake runs on its own thread so a slow client cannot hold up
    // the accept loop; a bounded context keeps it from hanging forever.
    auto raw = std::make_shared<std::unique_ptr<ByteStream>>(std::move(*c));
    s_->conns_wg.Go([this, raw, tls]() mutable {
      auto [ctx, cancel] = sync::WithTimeout(s_->stop.first, std::chrono::seconds(20));
      auto s = tls->Handshake(ctx, std::move(*raw));
      cancel();
      if (s) ServeConn(std::move(*s));
      raw.reset();
      tls.reset();
      OPENSSL_thread_stop();
    });
  }
}

void Server::ServeConn(std::unique_ptr<ByteStream> stream) {
  auto state = s_;
  auto core = std::make_shared<detail::Core>(false, std::move(stream), state->options);
  std::weak_ptr<State> ws = state;
  core->SetServerOptions(
      state->options,
      [ws](std::shared_ptr<detail::Core> c, std::shared_ptr<detail::Stream> st) {
        auto s = ws.lock();
        if (!s) return;
        Handler h;
        {
          std::shared_lock l(s->handlers_mu);
          auto it = s->handlers.find(st->method);
          if (it != s->handlers.end()) h = it->second;
        }
        s->handlers_wg.Go([c, st, h]() mutable {
          {
            ServerStream ss(c, st);
            errs::Status r;
            try {
              r = h(ss);
            } catch (const std::exception& e) {
              r = std::unexpected(NewRPCError(Code::kUnknown, std::string("handler failed: ") + e.what()));
            }
            errs::Err status;
            if (!r) status = errs::As<RPCError>(r.error()) ? r.error() : NewRPCError(Code::kUnknown, r.error()->Text());
            // Past the call's grpc-timeout the status is the deadline's,
            // whatever the handler made of its ended context.
            if (errs::Is(ss.Context().Err(), sync::DeadlineExceeded())) {
              status = NewRPCError(Code::kDeadlineExceeded, "context deadline exceeded");
            }
            c->Finish(st, status);
            if (st->cancel) st->cancel();
          }
          // Released before the handler counts as done (see Stop).
          h = nullptr;
          st.reset();
          c.reset();
        });
      },
      [ws](const std::string& method) {
        auto s = ws.lock();
        if (!s) return false;
        std::shared_lock l(s->handlers_mu);
        return s->handlers.contains(method);
      });
  {
    std::lock_guard l(state->mu);
    if (state->stopped) {
      core->Fail(NewRPCError(Code::kUnavailable, "server stopped"));
      return;
    }
    state->conns.insert(core);
  }
  core->Start();
  state->conns_wg.Go([state, core]() mutable {
    core->DoneEvent().Wait();
    core->Wait();
    {
      std::lock_guard l(state->mu);
      state->conns.erase(core);
    }
    core.reset();
    state.reset();
  });
}

void Server::Stop() {
  std::vector<std::shared_ptr<detail::Core>> conns;
  {
    std::lock_guard l(s_->mu);
    s_->stopped = true;
    s_->stop.second();
    for (auto* li : s_->listeners) li->Close();
    conns.assign(s_->conns.begin(), s_->conns.end());
  }
  for (auto& c : conns) c->Fail(NewRPCError(Code::kUnavailable, "server stopped"));
  s_->conns_wg.Wait();
  s_->handlers_wg.Wait();
}

}  // namespace kelvo::common::api::grpc
