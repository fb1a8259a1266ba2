/*
 * Opens, accepts and runs message streams over gRPC. OpenClientStream and AcceptServerStream trade
 * version and capabilities as metadata and yield a raw stream, which StreamPool::AddFromGRPCStream
 * wraps in a Stream and files under its purpose. Sends pick a stream of the wanted purpose in
 * turn, while a receive loop, started separately, passes incoming messages to the receive
 * callback. The streams of a pool share their fate: one loop that ends with an error closes them
 * all, and the end of any loop cancels the parent.
 */
#include "common/api/stream.h"

#include <algorithm>
#include <cctype>

#include "apipb/v1/api.pb.h"
#include "common/api/messages.h"
#include "common/sync/event.h"

namespace kelvo::common::api {

namespace {

// Keys of the stream-open exchange that connection metadata never overrides
// and the server never copies into a connection's metadata.
bool reservedKey(std::string_view k) {
  return k == "usage" || k == "purpose" || k == "version" || k == "features" || k == "capabilities" ||
         k == LocalIdentityMetadataKey;
}

// Keys that belong to HTTP/2 and gRPC themselves, not to the peer.
bool transportKey(std::string_view k) {
  static constexpr std::string_view keys[] = {":authority",   ":method",          ":path",
                                              ":scheme",      ":status",          "te",
                                              "user-agent",   "content-type",     "accept-encoding",
                                              "content-encoding"};
  // The prefix covers the whole family, such as grpc-timeout and grpc-encoding, so only the other
  // names need listing.
  if (k.starts_with("grpc-")) return true;
  return std::find(std::begin(keys), std::end(keys), k) != std::end(keys);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 127 have where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Gathers the values of a repeated key in arrival order; the match is exact, including case.
std::vector<std::string> values(const grpc::Metadata& md, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : md) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// An absent key and a key with an empty value look the same to the caller: both give an empty
// string.
std::string firstValue(const grpc::Metadata& md, std::string_view key) {
  for (const auto& [k, v] : md) {
    if (k == key) return v;
  }
  return {};
}

// "capabilities", or "features" when that key is absent or empty.
capability::Capabilities capabilitiesOf(const grpc::Metadata& md) {
  // The two keys are alternatives and never merged. appendCapabilities writes the same list under
  // both, so merging would yield each capability twice.
  std::vector<std::string> caps = values(md, "capabilities");
  if (caps.empty()) caps = values(md, "features");
  capability::Capabilities out;
  for (auto& c : caps) out.emplace_back(std::move(c));
  return out;
}

// Writes the full list under both keys that capabilitiesOf can read: two capabilities make four
// entries. An empty list adds no key at all.
void appendCapabilities(grpc::Metadata& md, const capability::Capabilities& caps) {
  if (caps.empty()) return;
  for (const auto& c : caps) md.emplace_back("capabilities", c.String());
  for (const auto& c : caps) md.emplace_back("features", c.String());
}

}  // namespace

// ---------------------------------------------------------------------------
// Stream

Stream::Stream(std::string id, Purpose purpose, std::shared_ptr<Limiter> limiter, std::unique_ptr<RPCStream> stream,
               ReceiveFunc receive, Hook before, Hook after, std::shared_ptr<sync::Semaphore> handling,
               RefuseFunc refuse)
    : id_(std::move(id)),
      purpose_(std::move(purpose)),
      limiter_(std::move(limiter)),
      stream_(std::move(stream)),
      receive_(std::move(receive)),
      before_(std::move(before)),
      after_(std::move(after)),
      handling_(std::move(handling)),
      refuse_(std::move(refuse)) {
  // The context derives from the transport stream's own, so it ends with that stream or through
  // Close(), whichever comes first.
  auto [ctx, cancel] = sync::WithCancel(stream_->Context());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  logger_ = slog::With("tag", "stream", purpose_);
}

Stream::~Stream() { cancel_(); }

// sendMu_ is held through the size check, the limiter wait and the write, so messages go out one
// at a time and a throttled send holds back those behind it. A message of exactly messageMaxBytes
// still passes; a larger one is refused before it uses any of the limiter's allowance.
errs::Status Stream::SendEncoded(grpc::Gathered bytes) {
  std::lock_guard lock(sendMu_);
  const size_t size = bytes.size();
  errs::Err refused;
  if (size > messageMaxBytes) {
    refused = errs::NewCode(ErrCodeMessageTooLarge, "message too large", "message_size_bytes", size,
                            "max_message_size_bytes", messageMaxBytes);
  } else if (limiter_) {
    // The wait is given ctx_, the context Close() cancels, rather than one belonging to the
    // caller.
    if (auto st = limiter_->WaitN(ctx_, size); !st) refused = errs::WrapMessage("stream limiter error", st.error());
  }
  if (refused) return std::unexpected(errs::WrapMessage("failed to throttle stream", refused));
  return stream_->SendEncoded(std::move(bytes));
}

namespace {

// Judges by the payload's type name alone, without unpacking the payload.
bool isCancel(const apipb::v1::Message& msg) {
  return msg.has_payload() && MessageName(msg.payload().type_url()) == "apipb.v1.CancelRequest";
}

}  // namespace

// Reads messages until the context ends or a read fails. Success means only that the context was
// done; every failed read is returned as an error, even an ordinary end of stream or a cancel, and
// StreamPool::runLoop closes the pool on that. A place in handling_ is taken before each read and
// belongs to this iteration until a handler thread takes it over.
errs::Status Stream::RecvLoop() {
  logger_.Debug("Starting receive loop", "stream_id", id_);
  sync::Defer exit([&] { logger_.Debug("Exiting receive loop", "stream_id", id_); });
  while (!ctx_.Done()) {
    // With every place taken, the stream reads nothing more until a
    // handler ends: flow control then holds the peer back.
    if (handling_ && receive_ && !handling_->Acquire(ctx_)) break;
    // Declared after Acquire, so it gives back only a place that was really taken. It runs on each
    // way out of the iteration, including the continues and the error return, unless dismissed.
    sync::Defer release([&] {
      if (handling_ && receive_) handling_->Release();
    });
    errs::Result<apipb::v1::Message> msg;
    {
      // Covers the read alone, so the lock is free again while the message is handled.
      std::lock_guard lock(recvMu_);
      msg = stream_->Recv();
    }
    if (!msg) {
      const errs::Err& err = msg.error();
      if (IsEndOfStream(err)) {
        logger_.Debug("Receive loop: stream closed", "stream_id", id_);
      } else if (IsCanceled(err)) {
        logger_.Debug("Receive loop: stream canceled", "stream_id", id_);
      } else {
        logger_.Error("Receive loop: failed to receive message", err, "stream_id", id_);
      }
      return std::unexpected(errs::WrapMessage("failed to receive message", err));
    }
    // Without a receiver, messages are still read but dropped, and no places are taken for them.
    if (!receive_) continue;
    if (!msg->request_id().empty() || isCancel(*msg)) {
      // A response only fills its request's slot and a cancel only ends a
      // running handler's context; neither waits. Both are taken here, in
      // arrival order: of two answers with one ID the first is the one
      // delivered, and a cancel never overtakes the request it was sent
      // before (which it must then leave alone).
      receive_(std::move(*msg));
      continue;
    }
    // Runs on the loop's thread before the handler starts, so it has happened before the next
    // message is read. Each call is matched by one after_, from the handler thread or from the
    // failure branch below. Messages taken inline above use neither hook.
    if (before_) before_();
    // Handled on a thread of its own: a slow handler never holds up
    // receiving, and envelopes of one stream are handled concurrently.
    auto m = std::make_shared<apipb::v1::Message>(std::move(*msg));
    // Captures copies of the callbacks and the semaphore instead of this, so a handler does not
    // depend on the Stream still existing. The message is shared because it is needed here again
    // if no thread starts.
    auto started = sync::TryGo([receive = receive_, after = after_, handling = handling_, m]() mutable {
      sync::Defer done([&] {
        // The hook runs before the place is given back, so a message that gets this place has its
        // before_ called only after this one's after_.
        if (after) after();
        if (handling) handling->Release();
      });
      receive(std::move(*m));
    });
    if (!started) {
      // The thread's own cleanup never ran, so the before_ call is balanced here.
      if (after_) after_();
      logger_.Error("Refusing message: no thread to handle it", started.error(), "stream_id", id_, "message_id",
                    m->message_id());
      if (refuse_) refuse_(*m, started.error());
      continue;  // the place is released by the Defer above
    }
    // The handler thread now owns the place; without this it would be released twice.
    release.Dismiss();
  }
  logger_.Debug("Receive loop: context done", "stream_id", id_);
  return {};
}

// Only cancels ctx_; neither the receive loop nor running handlers are waited for here.
void Stream::Close() { cancel_(); }

// ---------------------------------------------------------------------------
// StreamPool

StreamPool::StreamPool(std::function<void()> parent_cancel) : parentCancel_(std::move(parent_cancel)) {
  // Rooted in the background context, so the pool ends only through CloseAndRemoveAll() or its
  // destructor. The link to the parent runs the other way, through parentCancel_.
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

StreamPool::~StreamPool() { cancel_(); }

// Files the stream and returns its new ID but starts no receive loop; the ID can be given to
// StartAndWaitStreamRecvLoopByID.
std::string StreamPool::AddFromGRPCStream(std::unique_ptr<RPCStream> stream, Purpose purpose,
                                          std::shared_ptr<Limiter> limiter, ReceiveFunc receive, Hook before,
                                          Hook after) {
  std::string id = NewStreamID();
  std::unique_lock lock(mu_);
  auto s = std::make_shared<Stream>(id, purpose, std::move(limiter), std::move(stream), std::move(receive),
                                    std::move(before), std::move(after), handling_, refuse_);
  streams_[purpose].push_back(std::move(s));
  // Each event announces one join and is then replaced. The swap shares a lock with the insertion,
  // and PickOrWait reads both under that lock, so a waiter either sees the new stream or holds the
  // event about to fire. Firing after the unlock lets woken waiters take the lock.
  std::shared_ptr<sync::Event> joined = std::exchange(joined_, std::make_shared<sync::Event>());
  lock.unlock();
  joined->Fire();
  return id;
}

// Fails at once when the purpose has no stream; the overload below can wait for one.
errs::Status StreamPool::SendEncoded(const Purpose& purpose, grpc::Gathered bytes) {
  std::shared_ptr<Stream> s = Pick(purpose);
  if (!s) return std::unexpected(errs::New("no streams for purpose", purpose));
  return s->SendEncoded(std::move(bytes));
}

errs::Status StreamPool::SendEncoded(const Purpose& purpose, grpc::Gathered bytes,
                                     std::span<const sync::Context* const> until, Duration most, const Hook& waiting) {
  std::shared_ptr<Stream> s = PickOrWait(purpose, until, most, waiting);
  if (!s) return std::unexpected(errs::New("no streams for purpose", purpose));
  return s->SendEncoded(std::move(bytes));
}

std::shared_ptr<Stream> StreamPool::Pick(const Purpose& purpose) {
  // Exclusive although it looks like a read, because pickLocked reorders the list.
  std::unique_lock lock(mu_);
  return pickLocked(purpose);
}

// Loops because a join may be for another purpose. Returns null when the purpose is not on its
// way, the time is up, or the pool's context or one in until ends without a join.
std::shared_ptr<Stream> StreamPool::PickOrWait(const Purpose& purpose, std::span<const sync::Context* const> until,
                                               Duration most, const Hook& waiting) {
  using clock = std::chrono::steady_clock;
  const clock::time_point start = clock::now();
  // Guards the addition against overflow. With the largest possible duration and a start of 5 s,
  // most is not below max - 5 s, so the wait has no time limit.
  const bool bounded = most < clock::time_point::max() - start;
  const clock::time_point deadline = bounded ? start + most : clock::time_point::max();
  bool told = false;
  for (;;) {
    std::shared_ptr<sync::Event> joined;
    {
      std::unique_lock lock(mu_);
      if (auto s = pickLocked(purpose)) return s;
      joined = joined_;
      // A purpose the peer never opened has nothing to wait for.
      if (!onItsWayLocked(purpose)) return nullptr;
    }
    // Called at most once however often the loop turns, and outside the lock, so the hook may
    // itself use the pool.
    if (waiting && !told) {
      told = true;
      waiting();
    }
    // The joined event must stay at index 0, which the test after WaitAny relies on. The local
    // shared_ptr keeps it alive after AddFromGRPCStream has replaced joined_.
    std::vector<const sync::Event*> events{joined.get(), &ctx_.DoneEvent()};
    for (const sync::Context* c : until) events.push_back(&c->DoneEvent());
    std::optional<Duration> left;
    if (bounded) {
      // Measured from the fixed deadline, so joins for other purposes do not extend the wait: of
      // 10 s, a join after 4 s leaves 6 s.
      left = std::chrono::duration_cast<Duration>(deadline - clock::now());
      if (*left <= Duration::zero()) return nullptr;
    }
    // A stream that joined is taken even when the wait ended with it.
    if (sync::WaitAny(events, left) != 0u && !joined->Fired()) return nullptr;
  }
}

bool StreamPool::Has(const Purpose& purpose) const {
  std::shared_lock lock(mu_);
  auto it = streams_.find(purpose);
  return it != streams_.end() && !it->second.empty();
}

bool StreamPool::OnItsWay(const Purpose& purpose) const {
  std::shared_lock lock(mu_);
  return onItsWayLocked(purpose);
}

// Asks the transport under each pooled stream, whatever that stream's own purpose, for a stream
// with this purpose in its metadata. An empty pool therefore always answers false. The caller must
// hold mu_, shared or exclusive.
bool StreamPool::onItsWayLocked(const Purpose& purpose) const {
  for (const auto& [p, list] : streams_) {
    for (const auto& s : list) {
      if (s->Raw().TransportHasStream("purpose", purpose.Text())) return true;
    }
  }
  return false;
}

// Takes streams in turn: from [a, b, c] it returns a and leaves [b, c, a]. The caller must hold
// mu_ exclusively.
std::shared_ptr<Stream> StreamPool::pickLocked(const Purpose& purpose) {
  auto it = streams_.find(purpose);
  if (it == streams_.end() || it->second.empty()) return nullptr;
  auto& list = it->second;
  std::shared_ptr<Stream> s = list.front();
  std::rotate(list.begin(), list.begin() + 1, list.end());
  return s;
}

// On an error the pool is closed first and the parent cancelled after, since the Defer runs last.
// A clean end cancels the parent too. As RecvLoop reports an ordinary end of stream as an error, a
// peer that ends one stream brings down the whole pool.
errs::Status StreamPool::runLoop(const std::shared_ptr<Stream>& s) {
  sync::Defer parent([this] { CancelParent(); });
  auto st = s->RecvLoop();
  if (!st) std::call_once(errOnce_, [this] { CloseAndRemoveAll(); });
  return st;
}

// Works on a snapshot, so streams added later need StartAndWaitStreamRecvLoopByID. Blocks until
// every loop has returned.
errs::Status StreamPool::StartAndWaitRecvLoop() {
  std::vector<std::shared_ptr<Stream>> all = AllStreams();
  if (all.empty()) {
    return std::unexpected(errs::New("there must be at least one stream in stream pool before starting recv loop"));
  }
  sync::ErrGroup eg;
  for (auto& s : all) {
    eg.Go([this, s] { return runLoop(s); });
  }
  return eg.Wait();
}

errs::Status StreamPool::StartAndWaitStreamRecvLoopByID(const std::string& stream_id) {
  std::shared_ptr<Stream> found;
  {
    // The lock must be gone before runLoop: that may call CloseAndRemoveAll on this same thread,
    // which takes mu_ exclusively. The shared_ptr keeps the stream alive meanwhile.
    std::shared_lock lock(mu_);
    for (const auto& [purpose, list] : streams_) {
      for (const auto& s : list) {
        if (s->ID() == stream_id) found = s;
      }
    }
  }
  if (!found) return std::unexpected(errs::WrapMessage("could not retrieve stream", ErrStreamNotFound(), "stream_id", stream_id));
  return runLoop(found);
}

// Streams are cancelled before they are dropped, so anyone still holding one sees its context end.
// The pool's own context is cancelled last, which wakes callers waiting in PickOrWait.
void StreamPool::CloseAndRemoveAll() {
  {
    std::unique_lock lock(mu_);
    for (auto& [purpose, list] : streams_) {
      for (auto& s : list) s->Close();
    }
    streams_.clear();
  }
  cancel_();
}

std::vector<std::shared_ptr<Stream>> StreamPool::AllStreams() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Stream>> out;
  for (const auto& [purpose, list] : streams_) out.insert(out.end(), list.begin(), list.end());
  return out;
}

// Affects only streams added afterwards, since each takes its copy of the callback when
// constructed.
void StreamPool::SetRefuse(RefuseFunc refuse) {
  std::unique_lock lock(mu_);
  refuse_ = std::move(refuse);
}

// Every receive loop calls this as it ends, but parentCancel_ runs only once.
void StreamPool::CancelParent() {
  std::call_once(parentOnce_, [this] {
    if (parentCancel_) parentCancel_();
  });
}

// ---------------------------------------------------------------------------
// Stream opening

grpc::Metadata BuildStreamOpenMetadata(const Config& cfg, const std::string& usage, const Metadata& conn_md,
                                       const Purpose& purpose) {
  grpc::Metadata md;
  md.emplace_back("usage", usage);
  md.emplace_back("purpose", purpose.String());
  md.emplace_back("version", cfg.Version);
  appendCapabilities(md, cfg.Caps());
  if (conn_md) {
    for (const auto& [key, value] : *conn_md) {
      std::string k = lower(key);
      if (reservedKey(k)) continue;
      // All the keys set above are reserved, so this can only replace an earlier connection entry.
      // If "Foo" and "foo" both occur, they fold to one key and the one visited last stays.
      std::erase_if(md, [&](const auto& kv) { return kv.first == k; });
      md.emplace_back(std::move(k), value);
    }
  }
  return md;
}

// Only the first stream of a connection identifies the peer and waits for the server's header. For
// later ones just out.stream is filled, and the endpoint, version and conn_id fields keep their
// defaults.
errs::Result<OpenedClientStream> OpenClientStream(const sync::Context& dial_ctx, grpc::ClientConn& cc,
                                                  const Config& cfg, Mode mode, const std::string& usage,
                                                  const Metadata& conn_md, const Purpose& purpose, bool first,
                                                  const StreamOpenOptions& opts) {
  auto opened = cc.NewStream(dial_ctx, std::string(CreateStreamMethod),
                             BuildStreamOpenMetadata(cfg, usage, conn_md, purpose));
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<grpc::ClientStream> cs = std::move(*opened);

  OpenedClientStream out;
  if (first) {
    // Covers every early return until the header has been read, so a failed open does not leave
    // the stream running.
    sync::Defer cancelOnFailure([&] { cs->Cancel(); });
    grpc::PeerInfo peer = cs->Peer();
    if (peer.network.empty() && peer.address.empty()) {
      return std::unexpected(errs::New("cannot get peer from stream context"));
    }
    PeerEndpoint pe = opts.read_peer ? opts.read_peer(peer) : ReadEndpointFromPeer(peer);
    if (pe.Err) {
      // A missing certificate is tolerated outside authenticated TLS, and the peer then has an
      // empty endpoint ID. Any other error fails the open in every mode.
      const bool noCertificate = errs::Is(pe.Err, ErrNoPeerCertificate());
      if (mode == modeAuthenticatedTLS || !noCertificate) return std::unexpected(pe.Err);
      pe.EndpointID.clear();
    }

    // The header is read on a thread of its own so that the wait can be
    // bounded by the (replaceable) clock; a reader that loses the race
    // drops its result.
    struct headerWait {
      sync::Event done;
      std::mutex mu;
      errs::Result<grpc::Metadata> result;
    };
    // Shared with the reader thread, which may still be running after a timeout has made this
    // function return.
    auto wait = std::make_shared<headerWait>();
    auto [hctx, hcancel] = sync::WithCancel(dial_ctx);
    sync::Go([cs, wait, hctx] {
      auto r = cs->Header(hctx);
      {
        std::lock_guard lock(wait->mu);
        wait->result = std::move(r);
      }
      // Fired only once the result is stored, so whoever sees done finds the result in place.
      wait->done.Fire();
    });
    util::TimeProvider& clock = opts.clock ? *opts.clock : util::SystemTime();
    sync::EventRef timer = clock.At(clock.Now() + opts.header_timeout);
    const sync::Event* events[] = {&wait->done, timer.get()};
    std::optional<size_t> which = sync::WaitAny(events);
    // The header wins a tie: if the timer woke the wait but done has fired by now, the result is
    // still used.
    if (which != 0u && !wait->done.Fired()) {
      hcancel();
      return std::unexpected(errs::New("timed out reading stream header"));
    }
    hcancel();
    errs::Result<grpc::Metadata> header;
    {
      std::lock_guard lock(wait->mu);
      header = std::move(wait->result);
    }
    if (!header) {
      if (IsEndOfStream(header.error())) return std::unexpected(errs::New("stream closed without header"));
      return std::unexpected(errs::WrapMessage("error reading stream header", header.error()));
    }
    // The open has succeeded, so the stream must outlive this scope.
    cancelOnFailure.Dismiss();

    out.remote_endpoint_id = pe.EndpointID;
    out.remote_address = pe.Address;
    out.capabilities = capabilitiesOf(*header);
    out.version = firstValue(*header, "version");
    out.conn_id = MakeConnID(out.remote_endpoint_id, cfg.Usage, out.remote_address);
  }
  // Takes dial_ctx, not hctx, which is already cancelled by now on the first stream.
  out.stream = NewClientRPCStream(cs, dial_ctx);
  return out;
}

// Reads the client's metadata, settles who the peer is and only then answers with the header that
// a client's first stream waits for. A peer refused for its certificate therefore gets no header
// from here.
errs::Result<AcceptedServerStream> AcceptServerStream(grpc::ServerStream& ss, const Config& cfg,
                                                      const std::string& own_endpoint_id,
                                                      const PeerEndpointReader& read_peer) {
  grpc::PeerInfo peer = ss.Peer();
  if (peer.network.empty() && peer.address.empty()) {
    return std::unexpected(errs::New("no peer information in stream context"));
  }

  AcceptedServerStream out;
  const grpc::Metadata& in = ss.ClientMetadata();
  out.usage = firstValue(in, "usage");
  out.purpose = Purpose(firstValue(in, "purpose"));
  out.version = firstValue(in, "version");
  out.capabilities = capabilitiesOf(in);
  for (const auto& [k, v] : in) {
    // LocalIdentityMetadataKey is among the reserved keys, so a value sent by the client is
    // dropped and only the branch below can set it.
    if (reservedKey(k) || transportKey(k)) continue;
    // Created on demand, so metadata stays unset when the client sent nothing beyond reserved and
    // transport keys.
    if (!out.metadata) out.metadata.emplace();
    out.metadata->emplace(k, v);  // the first value of a repeated key wins
  }

  PeerEndpoint pe = read_peer ? read_peer(peer) : ReadEndpointFromPeer(peer);
  if (pe.Err) {
    // A peer without a certificate is let in with an empty endpoint ID; other errors refuse it.
    if (!errs::Is(pe.Err, ErrNoPeerCertificate())) return std::unexpected(pe.Err);
    pe.EndpointID.clear();
    // Needs both the setting and credentials on the connection. The peer then counts as this
    // endpoint itself, and the metadata entry records that the ID did not come from a certificate.
    if (cfg.AdmitLocalClientsByIdentity && peer.credentials) {
      pe.EndpointID = own_endpoint_id;
      if (!out.metadata) out.metadata.emplace();
      (*out.metadata)[std::string(LocalIdentityMetadataKey)] = "os";
    }
  }
  out.remote_endpoint_id = pe.EndpointID;
  out.remote_address = pe.Address;
  out.credentials = peer.credentials;

  grpc::Metadata header;
  header.emplace_back("version", cfg.Version);
  appendCapabilities(header, cfg.Caps());
  if (auto st = ss.SendHeader(header); !st) {
    return std::unexpected(errs::WrapMessage("error sending stream header", st.error()));
  }

  // Built from the usage the client sent, where OpenClientStream uses its own cfg.Usage.
  out.conn_id = MakeConnID(out.remote_endpoint_id, out.usage, out.remote_address);
  slog::With("tag", "api", "endpoint_id", own_endpoint_id)
      .Info("Server: New stream", "connection_id", out.conn_id, "remote_endpoint_id", out.remote_endpoint_id,
            "remote_endpoint_address", out.remote_address, "remote_endpoint_purpose", out.purpose.String(),
            "remote_endpoint_capabilities", out.capabilities.Strings(), "remote_endpoint_version", out.version);
  // Wrapped last, after every step that can fail, so the error returns above leave no adapter
  // behind.
  auto adapter = NewServerRPCStream(ss);
  out.stream = std::move(adapter.stream);
  out.lease = std::move(adapter.lease);
  return out;
}

}  // namespace kelvo::common::api
