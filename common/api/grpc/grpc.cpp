/*
 * Puts the client and server API on top of the shared connection core. On the client, Dial opens a
 * transport, runs TLS over it if asked, and wraps it in a connection whose streams forward to the
 * core. On the server, Serve takes a place for each accepted connection, does TLS handshakes on
 * separate threads and passes the stream to ServeAdmitted, which wires up the handler lookup and a
 * watcher that gives the place back. Server::State is shared by these threads: handlers_mu guards
 * the handler table, mu the listeners, connections, counters and the stopped flag.
 */
#include "common/api/grpc/grpc.h"

#include <openssl/crypto.h>

#include <map>
#include <set>

#include "common/api/grpc/core.h"
#include "common/slog/slog.h"

namespace kelvo::common::api::grpc {

// ---- client ----

std::shared_ptr<ClientConn> ClientConn::New(std::unique_ptr<ByteStream> stream, ClientOptions options) {
  // The core gets its connection options from a copy here, so this must come before the move on
  // the next line.
  auto core = std::make_shared<detail::Core>(true, std::move(stream), options);
  core->SetClientOptions(std::move(options));
  // A connection whose threads cannot be had is failed: its calls report it.
  (void)core->Start();
  return std::shared_ptr<ClientConn>(new ClientConn(std::move(core)));
}

ClientConn::~ClientConn() { Close(); }

// Fail comes first because Wait returns once the connection's threads have ended. Streams share
// ownership of the core, so they may outlive this object and then find the connection failed.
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
  // Held weakly, so that a long-lived context does not keep the connection and the stream in
  // memory; the callback does nothing when either is gone.
  std::weak_ptr<detail::Stream> ws = st_;
  sync::Context c = ctx_;
  on_done_ = ctx_.OnDone([wc, ws, c] {
    auto core = wc.lock();
    auto st = ws.lock();
    if (core && st) core->CancelStream(st, NewRPCError(CodeOf(c.Err()), c.Err()->Text()));
  });
}

// Dropping the stream object cancels its call. The callback is unregistered first, so the context
// no longer refers to this call afterwards.
ClientStream::~ClientStream() {
  ctx_.RemoveOnDone(on_done_);
  core_->CancelStream(st_, NewRPCError(Code::kCanceled, "grpc: the client connection is closing"));
}

errs::Result<Metadata> ClientStream::Header(const sync::Context& ctx) { return core_->WaitHeader(ctx, st_); }
errs::Status ClientStream::Send(const sync::Context& ctx, std::string_view msg) { return core_->Send(ctx, st_, msg); }
errs::Status ClientStream::SendOwned(const sync::Context& ctx, Gathered msg) {
  return core_->SendOwned(ctx, st_, std::move(msg));
}
errs::Result<std::string> ClientStream::Recv(const sync::Context& ctx) { return core_->Recv(ctx, st_); }
errs::Status ClientStream::CloseSend() { return core_->CloseSend(st_); }
void ClientStream::Cancel() { core_->CancelStream(st_, NewRPCError(Code::kCanceled, "context canceled")); }
Metadata ClientStream::Trailer() const { return core_->Trailer(st_); }
PeerInfo ClientStream::Peer() const { return core_->Peer(); }
bool ClientStream::ConnHasCall(std::string_view key, std::string_view value) const {
  return core_->HasCall(key, value);
}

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
  // An authority set by the caller is kept. Otherwise tcp uses the dialled address, while unix and
  // pipe use "localhost", because their addresses are not host names.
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
bool ServerStream::ConnHasCall(std::string_view key, std::string_view value) const {
  return core_->HasCall(key, value);
}
errs::Status ServerStream::SendHeader(const Metadata& md) { return core_->SendHeader(st_, md); }
void ServerStream::SetTrailer(Metadata md) { core_->SetTrailer(st_, std::move(md)); }

namespace {
// A wait ends with the caller's context or the call's own.
template <typename F>
auto WithCallCtx(const sync::Context& call, const sync::Context& ctx, F&& f) {
  // The handler mostly passes the call's own context: nothing to combine.
  if (&call.DoneEvent() == &ctx.DoneEvent()) return f(call);
  // f needs a single context to wait on, so c is a child of the caller's context that the end of
  // the call cancels as well.
  auto [c, cancel] = sync::WithCancel(ctx);
  auto id = call.OnDone(cancel);
  auto r = f(c);
  // Unregistered before returning, or each Send and Recv with a foreign context would leave one
  // more callback on the call's context.
  call.RemoveOnDone(id);
  cancel();
  return r;
}
}  // namespace

errs::Status ServerStream::Send(const sync::Context& ctx, std::string_view msg) {
  return WithCallCtx(ctx_, ctx, [&](const sync::Context& c) { return core_->Send(c, st_, msg); });
}

errs::Status ServerStream::SendOwned(const sync::Context& ctx, Gathered msg) {
  // Moving msg out of a captured reference works because WithCallCtx runs f exactly once on either
  // of its paths.
  return WithCallCtx(ctx_, ctx, [&](const sync::Context& c) { return core_->SendOwned(c, st_, std::move(msg)); });
}

errs::Result<std::string> ServerStream::Recv(const sync::Context& ctx) {
  return WithCallCtx(ctx_, ctx, [&](const sync::Context& c) { return core_->Recv(c, st_); });
}

// Handshake and watcher threads share ownership of this. The callbacks stored in each core hold it
// weakly, because conns owns the cores and strong pointers would form a cycle. The options are set
// in the constructor and read without a lock.
struct Server::State {
  ServerOptions options;
  std::shared_mutex handlers_mu;
  std::map<std::string, Handler, std::less<>> handlers;
  std::mutex mu;
  bool stopped = false;
  std::set<Listener*> listeners;
  std::set<std::shared_ptr<detail::Core>> conns;
  size_t admitted = 0;    // connections held, handshakes included
  size_t handshakes = 0;  // TLS handshakes in progress
  sync::WaitGroup handlers_wg;
  sync::WaitGroup conns_wg;
  // Ends pending TLS handshakes on Stop.
  std::pair<sync::Context, sync::CancelFunc> stop = sync::WithCancel(sync::Context::Background());
  slog::Logger log = slog::With("tag", "grpc");
};

namespace {

// Takes one of the server's connection places; false when all are held.
bool Admit(Server::State& s) {
  // Each successful call must be matched by exactly one decrement of admitted, whichever way the
  // connection ends; a missed one would lower the server's capacity for good.
  std::lock_guard l(s.mu);
  if (s.admitted >= s.options.max_connections) return false;
  ++s.admitted;
  return true;
}

void Leave(Server::State& s) {
  std::lock_guard l(s.mu);
  --s.admitted;
}

// Over the connection limit: a plaintext peer gets the server's SETTINGS and
// a GOAWAY that says why (never waiting for a peer that does not read); a
// TLS peer sees its connection closed before the handshake.
void Refuse(std::unique_ptr<ByteStream> stream, bool tls) {
  if (!tls) {
    static const char kWhy[] = "too many connections";
    // The length is given explicitly because the frame header contains zero bytes, at which a
    // plain C string would end.
    std::string out("\0\0\0\x04\0\0\0\0\0", 9);  // empty SETTINGS
    // The payload is the last stream ID and the error code, four bytes each, and the text without
    // its terminating zero: 8 + 21 - 1 = 28. The header below fills one length byte only, so the
    // text must keep this under 256.
    const uint32_t len = 8 + sizeof kWhy - 1;
    const char hd[] = {0, 0, static_cast<char>(len), 0x07, 0, 0, 0, 0, 0,  // GOAWAY on stream 0
                       0, 0, 0, 0,                                             // last stream ID
                       0, 0, 0, static_cast<char>(NGHTTP2_ENHANCE_YOUR_CALM)};
    out.append(hd, sizeof hd);
    out.append(kWhy, sizeof kWhy - 1);
    // This runs on the accepting thread, so it must not block. The notice is best effort: a
    // transport without NoWaitWriter is just closed, and bytes not taken are dropped.
    if (auto* nw = dynamic_cast<detail::NoWaitWriter*>(stream.get())) (void)nw->WriteNoWait(out.data(), out.size());
  }
  stream->Close();
}

// The text every listener of ours reports once it is closed.
bool ListenerClosed(const errs::Err& err) { return err && err->Text() == "use of closed network connection"; }

}  // namespace

Server::Server(ServerOptions options) : s_(std::make_shared<State>()) { s_->options = std::move(options); }

Server::~Server() { Stop(); }

// Replaces an earlier handler of the same method. Calls already dispatched keep the copy they
// took.
void Server::Handle(const std::string& method, Handler handler) {
  std::unique_lock l(s_->handlers_mu);
  s_->handlers[method] = std::move(handler);
}

errs::Status Server::Serve(Listener& listener, std::shared_ptr<TLSContext> tls) {
  {
    // The check and the insert share one lock with Stop, so either Stop sees this listener and
    // closes it, or Serve sees stopped. The raw pointer means the listener must outlive this call.
    std::lock_guard l(s_->mu);
    if (s_->stopped) return std::unexpected(errs::Plain("grpc: the server has been stopped"));
    s_->listeners.insert(&listener);
  }
  sync::Defer forget([&] {
    std::lock_guard l(s_->mu);
    s_->listeners.erase(&listener);
  });
  // Accept failures that pass (no descriptor, no memory, a client that left
  // before its accept) are waited out with a growing pause; only closing
  // ends the loop.
  constexpr sync::Duration kFirstPause = std::chrono::milliseconds(5);
  constexpr sync::Duration kLastPause = std::chrono::seconds(1);
  sync::Duration pause{};
  uint64_t refused = 0;
  for (;;) {
    auto c = listener.Accept();
    if (!c) {
      {
        std::lock_guard l(s_->mu);
        // Stop sets the flag before it closes the listeners, so a failure it caused ends the loop
        // as a success.
        if (s_->stopped) return {};
      }
      if (ListenerClosed(c.error())) return {};
      // The pauses run 5, 10, 20 and so on to 640 ms, then stay at 1 s until an Accept succeeds
      // and resets them.
      pause = pause == sync::Duration{} ? kFirstPause : std::min(pause * 2, kLastPause);
      s_->log.Warn("Accept failed, retrying after delay", c.error(), "address", listener.Address(),
                   "retry_delay_seconds", std::chrono::duration<double>(pause).count());
      // The sleep is tied to the stop context, so Stop need not wait for the pause to run out.
      if (!s_->stop.first.Sleep(pause)) return {};
      continue;
    }
    pause = {};
    if (!Admit(*s_)) {
      // Logged once per power of two, so a flood cannot flood the log.
      if ((refused += 1, (refused & (refused - 1)) == 0)) {
        s_->log.Warn("Refusing connection: too many connections", "address", listener.Address(), "max_connections",
                     s_->options.max_connections, "refused", refused);
      }
      Refuse(std::move(*c), tls != nullptr);
      continue;
    }
    if (!tls) {
      ServeAdmitted(s_, std::move(*c));
      continue;
    }
    {
      std::lock_guard l(s_->mu);
      if (s_->handshakes >= s_->options.max_handshakes) {
        // Decremented in place, since Leave would lock mu a second time on this thread.
        --s_->admitted;
        // The counter is shared with the connection limit above, so the logged number covers both
        // kinds of refusal in this Serve call.
        if ((refused += 1, (refused & (refused - 1)) == 0)) {
          s_->log.Warn("Refusing connection: too many TLS handshakes in progress", "address", listener.Address(),
                       "max_handshakes", s_->options.max_handshakes, "refused", refused);
        }
        (*c)->Close();
        continue;
      }
      ++s_->handshakes;
    }
    // The handshake runs on its own thread so a slow client cannot hold up
    // the accept loop; a bounded context keeps it from hanging forever.
    auto raw = std::make_shared<std::unique_ptr<ByteStream>>(std::move(*c));
    auto state = s_;
    // A preface_timeout of zero or less does not lift the limit here; the handshake then gets 20
    // seconds.
    auto limit = s_->options.preface_timeout.count() > 0 ? s_->options.preface_timeout : std::chrono::seconds(20);
    // The stream sits in a shared holder because the code after this call must still be able to
    // close it when no thread can be had.
    auto st = s_->conns_wg.TryGo([state, raw, tls, limit]() mutable {
      auto [ctx, cancel] = sync::WithTimeout(state->stop.first, std::chrono::duration_cast<sync::Duration>(limit));
      auto s = tls->Handshake(ctx, std::move(*raw));
      cancel();
      {
        std::lock_guard l(state->mu);
        // The handshake place is freed on success and failure alike, before serving starts; the
        // connection place is kept on success.
        --state->handshakes;
      }
      if (s) {
        ServeAdmitted(state, std::move(*s));
      } else {
        Leave(*state);
      }
      // The captures are dropped by hand so that they are gone before conns_wg counts this thread
      // as done. OpenSSL's per-thread state goes last, since releasing TLS objects may use the
      // library again.
      raw.reset();
      tls.reset();
      state.reset();
      OPENSSL_thread_stop();
    });
    if (!st) {
      {
        std::lock_guard l(s_->mu);
        // The thread never ran, so the two decrements it would have led to are made here.
        --s_->handshakes;
        --s_->admitted;
      }
      s_->log.Warn("Refusing connection: no thread for its TLS handshake", st.error(), "address", listener.Address());
      (*raw)->Close();
    }
  }
}

// Serves a stream the caller already has, without TLS. A stopped server is noticed later, in
// ServeAdmitted.
void Server::ServeConn(std::unique_ptr<ByteStream> stream) {
  if (!Admit(*s_)) {
    s_->log.Warn("Refusing connection: too many connections", "max_connections", s_->options.max_connections);
    Refuse(std::move(stream), false);
    return;
  }
  ServeAdmitted(s_, std::move(stream));
}

// The caller must already hold a connection place from Admit; from here on it is given back by
// this function or by the watcher it starts.
void Server::ServeAdmitted(const std::shared_ptr<State>& state, std::unique_ptr<ByteStream> stream) {
  auto core = std::make_shared<detail::Core>(false, std::move(stream), state->options);
  std::weak_ptr<Server::State> ws = state;
  core->SetServerOptions(
      state->options,
      [ws](std::shared_ptr<detail::Core> c, std::shared_ptr<detail::Stream> st) -> errs::Status {
        auto s = ws.lock();
        if (!s) return std::unexpected(errs::Plain("server stopped"));
        // The handler is copied so that it runs without handlers_mu; a long call would otherwise
        // block Handle.
        Handler h;
        {
          std::shared_lock l(s->handlers_mu);
          auto it = s->handlers.find(st->method);
          if (it != s->handlers.end()) h = it->second;
        }
        return s->handlers_wg.TryGo([c, st, h]() mutable {
          {
            // The inner block destroys ss, which has its own references to the core and the
            // stream, before the captures are released below.
            ServerStream ss(c, st);
            errs::Status r;
            try {
              r = h(ss);
            } catch (const std::exception& e) {
              r = std::unexpected(NewRPCError(Code::kUnknown, std::string("handler failed: ") + e.what()));
            }
            errs::Err status;
            // An RPCError from the handler keeps its code, any other error becomes Unknown with
            // its text, and success leaves status null, meaning OK.
            if (!r) status = errs::As<RPCError>(r.error()) ? r.error() : NewRPCError(Code::kUnknown, r.error()->Text());
            // Past the call's grpc-timeout the status is the deadline's,
            // whatever the handler made of its ended context.
            if (errs::Is(ss.Context().Err(), sync::DeadlineExceeded())) {
              status = NewRPCError(Code::kDeadlineExceeded, "context deadline exceeded");
            }
            c->EndHandler(st, status);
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
    // Checking stopped and inserting under one lock keeps a connection from slipping in after Stop
    // has copied conns. A refused core has not been started, so there are no threads to wait for.
    std::lock_guard l(state->mu);
    if (state->stopped) {
      --state->admitted;
      core->Fail(NewRPCError(Code::kUnavailable, "server stopped"));
      return;
    }
    state->conns.insert(core);
  }
  auto forget = [](const std::shared_ptr<Server::State>& s, const std::shared_ptr<detail::Core>& c) {
    std::lock_guard l(s->mu);
    s->conns.erase(c);
    --s->admitted;
  };
  // The watcher first: once it runs, every way the connection ends (its
  // own threads failing to start included) is cleaned up by it.
  auto st = state->conns_wg.TryGo([s = state, core, forget]() mutable {
    // The place is held until the connection's threads have ended, not just until it failed, so
    // max_connections also bounds those threads. The wait needs a thread outside the core, as a
    // core thread would wait for itself.
    core->DoneEvent().Wait();
    core->Wait();
    forget(s, core);
    core.reset();
    s.reset();
  });
  if (!st) {
    state->log.Warn("Refusing connection: cannot start it", st.error());
    // Without a watcher nobody else would release the connection, so it is failed and forgotten
    // here, before Start has run.
    core->Fail(NewRPCError(Code::kUnavailable, "cannot serve connection: " + st.error()->Text()));
    forget(state, core);
    return;
  }
  // Logging is enough: a failed Start also fails the connection, which wakes the watcher to clean
  // up.
  if (auto started = core->Start(); !started) {
    state->log.Warn("Refusing connection: cannot start it", started.error());
  }
}

// Must not be called from a handler, because the last wait would then include the caller itself.
void Server::Stop() {
  std::vector<std::shared_ptr<detail::Core>> conns;
  {
    std::lock_guard l(s_->mu);
    s_->stopped = true;
    // Ends pending handshakes and a Serve loop sleeping between retries.
    s_->stop.second();
    for (auto* li : s_->listeners) li->Close();
    // Copied so that Fail runs without mu, which the watchers need to remove their connections.
    conns.assign(s_->conns.begin(), s_->conns.end());
  }
  for (auto& c : conns) c->Fail(NewRPCError(Code::kUnavailable, "server stopped"));
  // Connections are waited for first because they start the handlers; once they are gone, no new
  // handler can join the second wait.
  s_->conns_wg.Wait();
  s_->handlers_wg.Wait();
}

}  // namespace kelvo::common::api::grpc
