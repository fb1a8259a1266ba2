/*
 * Runs QUIC connections over one UDP socket on a single loop thread, with ngtcp2 for the protocol
 * and GnuTLS for the handshake. Calls from other threads that need the library are queued to the
 * loop, which in each round runs the queue, reads packets, fires timers and then flushes every
 * connection. Stream users meet the loop in QStream's buffers: Write fills chunks that Flush
 * drains, and received data waits there for Read, which hands window back. A connection reaches
 * its user once the handshake has passed the certificate and protocol checks. Terminate is the
 * common end: it wakes all waiters with one reason and frees the library objects, after which a
 * null conn_ tells queued work to do nothing.
 */
#include "common/api/quic/endpoint.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/sync/event.h"
#include "common/sync/sync.h"

namespace kelvo::common::api::quic::detail {
namespace {

// Every connection ID issued here has this one length. A short-header packet does not carry the
// length of its destination ID, so Dispatch has to tell the decoder how many bytes to take; IDs of
// mixed lengths could not be looked up.
constexpr size_t kCIDLen = 18;
// Large enough for the library's largest UDP payload (1452 by default).
constexpr size_t kPacketBuf = 1500;
// No UDP payload is longer than 65535 bytes, so a datagram is not cut short on reading.
constexpr size_t kRecvBuf = 65536;
// Reads per wake-up before timers and sending get their turn.
constexpr int kReadBurst = 64;
// A write smaller than this joins the previous chunk while that one is
// still untouched by the library, so small HTTP/2 frames do not each cost a
// chunk.
constexpr size_t kChunkMerge = 16 << 10;
// Upper bound of one chunk. With enough room in the send buffer, a 200 KiB write becomes chunks of
// 64, 64, 64 and 8 KiB, and acknowledged memory is freed piece by piece.
constexpr size_t kChunkMax = 64 << 10;

// TLS 1.3 only, as QUIC requires, with the AEADs the QUIC crypto back end
// supports.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1";

// The library wants nanoseconds from a clock that does not run backwards, hence steady_clock. Run
// compares expiry times with this same clock, so the two must change together.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void Random(uint8_t* p, size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

// Allocated once and not freed, so the reference stays good even for threads still running while
// static objects are destroyed.
const errs::Err& ClosedErr() {
  static const errs::Err& e = *new errs::Err(errs::Plain("use of closed network connection"));
  return e;
}

errs::Err LibErr(std::string_view what, int rv) {
  return errs::Plain("quic: " + std::string(what) + ": " + ngtcp2_strerror(rv));
}

errs::Err TLSErr(std::string_view what, int rv) {
  return errs::Plain("tls: " + std::string(what) + ": " + gnutls_strerror(rv));
}

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Makes a map key from raw ID bytes. The length is passed along because an ID may contain zero
// bytes.
std::string Key(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The result points into a, so a must outlive every use of it. The const_cast is there because the
// library's address type has no const form.
ngtcp2_addr Addr(const SockAddr& a) {
  return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(const_cast<std::byte*>(a.storage.data())),
                     static_cast<ngtcp2_socklen>(a.len)};
}

}  // namespace

class EndpointImpl;
class QConnImpl;

// One stream's buffers, shared by the loop (which feeds and drains them) and
// the ByteStream's user. The loop-only fields are marked.
class QStream {
 public:
  // Both limits are at least 1. With a send buffer of 0, the condition in Write (unacknowledged
  // bytes below the limit) could not become true and the writer would wait for ever. The credit
  // batch is an eighth of the window: a 1 MiB window gives 128 KiB.
  QStream(std::shared_ptr<QConnImpl> conn, int64_t id, const Settings& s)
      : conn_(std::move(conn)),
        id_(id),
        send_cap_(std::max<size_t>(s.stream_send_buffer, 1)),
        credit_batch_(std::max<uint64_t>(s.stream_receive_window / 8, 1)) {}

  int64_t id() const { return id_; }
  const std::shared_ptr<QConnImpl>& conn() const { return conn_; }

  // --- user side ---

  errs::Result<size_t> Read(char* buf, size_t n);
  errs::Status Write(const char* buf, size_t n);
  void Close();

  // --- loop side ---

  // Stores received bytes; false when the reader is gone (the bytes are
  // dropped and their window is handed back at once).
  bool OnData(const uint8_t* data, size_t n, bool fin) {
    // Appends under the lock and wakes Read. The stream's window is not handed back here but when
    // Read takes the bytes, so an idle reader holds up its own peer's stream and nothing else.
    std::lock_guard l(mu_);
    if (local_closed_) return false;
    rbuf_.append(reinterpret_cast<const char*>(data), n);
    if (fin) rfin_ = true;
    cv_.notify_all();
    return true;
  }
  // Acknowledgements arrive as a growing prefix of the stream. A chunk is freed once it is covered
  // entirely: with chunks [0,100) and [100,250), an acknowledgement up to 150 frees the first and
  // keeps the second whole, since the library may still resend from it. The lower total_ - acked_
  // is what lets a waiting Write go on.
  void OnAcked(uint64_t offset, uint64_t len) {
    std::lock_guard l(mu_);
    acked_ = std::max(acked_, offset + len);
    while (!chunks_.empty() && chunks_.front().off + chunks_.front().data.size() <= acked_) chunks_.pop_front();
    cv_.notify_all();
  }
  // Touches the receiving side alone. A reset after the FIN is ignored, because the data is
  // already complete. Bytes that are in rbuf_ can still be read, as Read looks at the buffer
  // before the error.
  void OnReset(uint64_t code) {
    std::lock_guard l(mu_);
    if (!rfin_ && !rerr_) rerr_ = errs::Plain("quic: stream reset by peer (error code " + Hex(code) + ")");
    cv_.notify_all();
  }
  // The stream is gone from the connection: nothing more arrives or leaves.
  void OnGone(const errs::Err& why) {
    // An error that is already set stays, so users see the first cause. When the FIN has arrived
    // no read error is set, and a slow reader can still empty the buffer and see a normal end.
    std::lock_guard l(mu_);
    gone_ = true;
    if (!rfin_ && !rerr_) rerr_ = why;
    if (!werr_) werr_ = why;
    chunks_.clear();
    cv_.notify_all();
  }
  // Ends the sending side while reading goes on. Setting werr_ also makes HasPending and Peek
  // return false, so Flush does not offer this stream again.
  void FailWrite(const errs::Err& why) {
    std::lock_guard l(mu_);
    if (!werr_) werr_ = why;
    chunks_.clear();
    cv_.notify_all();
  }
  // A stream with no bytes left still counts while its FIN is unsent; otherwise closing an idle
  // stream would not reach the peer.
  bool HasPending() {
    std::lock_guard l(mu_);
    return !werr_ && (sent_ < total_ || (fin_wanted_ && !fin_sent_));
  }
  // The next bytes to send (they stay valid until acknowledged) and whether
  // the FIN goes with them.
  bool Peek(ngtcp2_vec& v, bool& fin) {
    std::lock_guard l(mu_);
    v = {nullptr, 0};
    fin = false;
    if (werr_) return false;
    if (sent_ < total_) {
      // Finds the chunk that holds sent_. With chunks [0,100) and [100,250) and sent_ at 120, the
      // first is passed over, skip is 20 and 130 bytes are offered. If total_ is 250 and Close was
      // called, the FIN goes with them.
      for (auto& c : chunks_) {
        if (c.off + c.data.size() <= sent_) continue;
        size_t skip = static_cast<size_t>(sent_ - c.off);
        v = {reinterpret_cast<uint8_t*>(c.data.data()) + skip, c.data.size() - skip};
        // The library reads these bytes after the lock is gone: from now
        // on the chunk never changes.
        exposed_ = std::max(exposed_, c.off + c.data.size());
        break;
      }
      fin = fin_wanted_ && sent_ + v.len == total_;
      return true;
    }
    if (fin_wanted_ && !fin_sent_) {
      fin = true;
      return true;
    }
    return false;
  }
  // Called with what the library really put into a packet, which may be less than Peek offered.
  // The next Peek then resumes at the new sent_, and the FIN is marked sent only if the whole
  // offer went out.
  void OnSent(size_t n, bool fin) {
    std::lock_guard l(mu_);
    sent_ += n;
    if (fin) fin_sent_ = true;
  }

 private:
  struct Chunk {
    uint64_t off;
    std::string data;
  };

  std::shared_ptr<QConnImpl> conn_;
  const int64_t id_;
  const size_t send_cap_;
  const uint64_t credit_batch_;

  // Guards all the fields below. The loop and the user's threads both take it, and it is not held
  // during calls into ngtcp2.
  std::mutex mu_;
  std::condition_variable cv_;
  bool local_closed_ = false;
  bool gone_ = false;
  // Receiving.
  std::string rbuf_;
  // Bytes of rbuf_ before this index have been read. It never exceeds the size of rbuf_, and both
  // go back to zero together.
  size_t rpos_ = 0;
  bool rfin_ = false;
  errs::Err rerr_;
  uint64_t credit_ = 0;  // read but not yet handed back to the peer's window
  // Sending: chunks_ cover [acked_, total_). The library holds pointers into
  // every chunk that Peek has handed out (it reads them outside the lock and
  // again for retransmissions), so only a chunk wholly beyond exposed_ may
  // still grow.
  std::deque<Chunk> chunks_;
  // Stream offsets with acked_ <= sent_ <= total_. What counts against the send buffer is total_ -
  // acked_, so sent but unacknowledged bytes still take room.
  uint64_t total_ = 0, sent_ = 0, acked_ = 0, exposed_ = 0;
  bool fin_wanted_ = false, fin_sent_ = false;
  errs::Err werr_;
};

// One connection, split by thread: the fields marked loop only are used without a lock, and the
// private ones are shared with callers under mu_. Its streams point back to it and it holds them
// in streams_; Terminate empties that map, which breaks the cycle so that both can be freed.
class QConnImpl final : public Conn, public std::enable_shared_from_this<QConnImpl> {
 public:
  QConnImpl(std::shared_ptr<EndpointImpl> ep, bool server, const SockAddr& local, const SockAddr& remote)
      : ep_(std::move(ep)), server_(server), local_(local), remote_(remote) {
    local_text_ = local.Text();
    remote_text_ = remote.Text();
    // The crypto helper finds the connection from a TLS session through ref_. It reads conn_ at
    // the time of the call, so SetUpTLS can register ref_ before the ngtcp2 object exists. The
    // session keeps the address of ref_, so this object must not move.
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<QConnImpl*>(r->user_data)->conn_; };
    ref_.user_data = this;
  }
  // Covers connections that did not reach Terminate, such as one whose TLS set-up failed halfway.
  // After Terminate the pointers are null and nothing happens.
  ~QConnImpl() override { ReleaseLib(); }

  std::string LocalAddress() const override { return local_text_; }
  std::string RemoteAddress() const override { return remote_text_; }
  grpc::PeerInfo Peer() const override {
    std::lock_guard l(mu_);
    return peer_;
  }
  errs::Result<std::unique_ptr<grpc::ByteStream>> AcceptStream(const sync::Context& ctx) override;
  errs::Result<std::unique_ptr<grpc::ByteStream>> OpenStream(const sync::Context& ctx) override;
  errs::Status Close(uint64_t code) override;

  // Asks the loop to send what the streams hold; one wake-up covers any
  // number of writes until the loop has run.
  void RequestFlush();

  // --- loop only ---
  std::shared_ptr<EndpointImpl> ep_;
  const bool server_;
  const SockAddr local_, remote_;
  std::string local_text_, remote_text_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::vector<std::string> cids_;
  std::map<int64_t, std::shared_ptr<QStream>> streams_;
  bool verified_ = false;
  errs::Err verify_err_;
  bool close_soon_ = false;  // handshake done after the listener stopped accepting
  bool dead_ = false;
  // True while a wake-up for this connection sits in the loop's queue; see RequestFlush.
  std::atomic<bool> flush_posted_{false};

  // Clearing the pointers makes a second call harmless. It also marks the end of the connection:
  // work queued earlier tests conn_ before it calls the library. It must not run inside a library
  // callback, which would return into a freed object.
  void ReleaseLib() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    conn_ = nullptr;
    tls_ = nullptr;
  }
  bool RunVerify();
  int OnHandshakeCompleted();
  void OnConfirmed() {
    std::lock_guard l(mu_);
    confirmed_ = true;
    cv_.notify_all();
  }
  void OnPeerStream(std::shared_ptr<QStream> s) {
    std::lock_guard l(mu_);
    incoming_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Counts grants instead of setting a flag, so that several callers blocked in OpenStream each
  // notice a change since their own attempt.
  void OnMoreStreams() {
    std::lock_guard l(mu_);
    ++bidi_gen_;
    cv_.notify_all();
  }
  // The first reason is kept. Streams that nobody accepted are dropped, so AcceptStream fails at
  // once and does not hand out dead ones.
  void MarkClosed(const errs::Err& why) {
    std::lock_guard l(mu_);
    closed_ = true;
    if (!closed_err_) closed_err_ = why;
    incoming_.clear();
    cv_.notify_all();
  }
  // Waits until the handshake is confirmed or the connection is closed.
  errs::Status WaitConfirmed(const sync::Context& ctx) {
    // Confirmed is later than completed. In TLS 1.3 a client finishes its side before the server
    // has judged the client's certificate, so a client that stopped waiting at completion could
    // report success for a connection about to be refused.
    std::unique_lock l(mu_);
    if (!sync::WaitCond(l, cv_, ctx, [&] { return confirmed_ || closed_; })) return std::unexpected(ctx.Err());
    if (closed_) return std::unexpected(closed_err_);
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<QStream>> incoming_;
  bool confirmed_ = false;
  bool closed_ = false;
  errs::Err closed_err_;
  uint64_t bidi_gen_ = 0;
  grpc::PeerInfo peer_{.network = std::string(kNetwork), .secure = true};
  friend class EndpointImpl;
};

// Owns the loop thread, the socket and the connections. Three sets of state stay apart: the queue
// under qmu_, the accept list under amu_, and the rest, marked loop only, which needs no lock
// because one thread uses it.
class EndpointImpl final : public Endpoint, public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(std::shared_ptr<UDPSocket> sock, bool server, TLSConfig tls, Settings settings)
      : server_(server), tls_(std::move(tls)), settings_(settings), sock_(std::move(sock)) {
    local_ = sock_->LocalAddr();
    Random(reset_secret_.data(), reset_secret_.size());
  }
  ~EndpointImpl() override {
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }

  errs::Status Init();
  // Separate from the constructor because shared_from_this needs an owner first. The thread keeps
  // a reference to the endpoint, so the endpoint lives until the loop ends, and dropping the last
  // outside pointer does not end it: that takes Stop.
  void StartLoop() {
    auto self = shared_from_this();
    loop_wg_.Go([self] { self->Run(); });
  }

  std::string LocalAddress() const override { return local_.Text(); }
  errs::Result<std::shared_ptr<Conn>> AcceptConn(const sync::Context& ctx) override {
    std::unique_lock l(amu_);
    if (!sync::WaitCond(l, acv_, ctx, [&] { return accept_closed_ || !accepted_.empty(); })) {
      return std::unexpected(ctx.Err());
    }
    if (accept_closed_) return std::unexpected(ClosedErr());
    auto c = std::move(accepted_.front());
    accepted_.pop_front();
    return c;
  }
  // Waiters in AcceptConn fail at once, while the loop learns of it through the queue because
  // accepting_ belongs to it. A handshake that completes in between is turned away by Enqueue and
  // closed by Run. Connections already handed out go on.
  void StopAccepting() override {
    CloseAcceptQueue();
    Post([this] { accepting_ = false; });
  }
  errs::Result<std::shared_ptr<Conn>> Connect(const sync::Context& ctx, const SockAddr& remote) override;
  void Stop() override {
    {
      std::lock_guard l(qmu_);
      if (stopping_) return;
      stopping_ = true;
      // Setting stopping_ and queuing this under one lock makes it the last entry. All that was
      // posted before still runs, so a caller waiting in RunOnLoop gets its event.
      queue_.push_back([this] { quit_ = true; });
      sock_->Wake();
    }
    loop_wg_.Wait();
  }
  errs::Status CloseSocket() override {
    // The same lock covers the Wake calls in Post and Stop, so none of them runs while the socket
    // is being closed.
    std::lock_guard l(qmu_);
    return sock_->Close();
  }

  // Queues fn for the loop; false once the loop is stopping.
  bool Post(std::function<void()> fn) {
    std::lock_guard l(qmu_);
    if (stopping_) return false;
    queue_.push_back(std::move(fn));
    sock_->Wake();
    return true;
  }
  // Runs fn on the loop and waits for it (or for ctx). The loop never waits
  // for another thread, so the wait is bounded by its progress.
  errs::Status RunOnLoop(const sync::Context& ctx, std::function<void()> fn) {
    // The event is shared because the caller may leave when ctx ends, before fn has run. For the
    // same reason fn must own or share all that it captures. Calling this on the loop thread would
    // wait for itself.
    auto done = std::make_shared<sync::Event>();
    if (!Post([fn = std::move(fn), done] {
          fn();
          done->Fire();
        })) {
      return std::unexpected(ClosedErr());
    }
    const sync::Event* evs[] = {done.get(), &ctx.DoneEvent()};
    sync::WaitAny(evs);
    // A finished fn wins even if ctx ended at the same moment, so a result that exists is not
    // reported as cancelled.
    if (!done->Fired()) return std::unexpected(ctx.Err());
    return {};
  }

  // --- loop only ---
  void AddCID(QConnImpl* c, const std::string& key) {
    // One connection has several IDs, each leading to it in by_cid_. The list in cids_ lets
    // Terminate remove them all without searching the whole map.
    by_cid_[key] = c->shared_from_this();
    c->cids_.push_back(key);
  }
  void RemoveCID(QConnImpl* c, const std::string& key) {
    by_cid_.erase(key);
    std::erase(c->cids_, key);
  }
  void ResetToken(uint8_t* token, const ngtcp2_cid* cid) {
    (void)ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), cid);
  }
  // Hands a connection whose handshake completed to AcceptConn; false when
  // nobody accepts any more.
  bool Enqueue(std::shared_ptr<QConnImpl> c) {
    std::lock_guard l(amu_);
    if (accept_closed_) return false;
    accepted_.push_back(std::move(c));
    acv_.notify_all();
    return true;
  }
  // Sends CONNECTION_CLOSE with code and forgets the connection.
  errs::Status CloseConn(const std::shared_ptr<QConnImpl>& c, uint64_t code, const errs::Err& why);

  const bool server_;
  const TLSConfig tls_;
  const Settings settings_;

 private:
  void Run();
  void RunQueue();
  void ReadPackets(std::vector<uint8_t>& buf);
  void Dispatch(const uint8_t* data, size_t n, const SockAddr& from);
  std::shared_ptr<QConnImpl> NewServerConn(const ngtcp2_pkt_hd& hd, const SockAddr& from);
  void ReadConn(const std::shared_ptr<QConnImpl>& c, const uint8_t* data, size_t n, const SockAddr& from);
  void HandleError(const std::shared_ptr<QConnImpl>& c, int rv);
  void HandleExpiry();
  void Flush(const std::shared_ptr<QConnImpl>& c);
  errs::Status SendClose(const std::shared_ptr<QConnImpl>& c, const ngtcp2_connection_close_error& ccerr);
  // Forgets the connection: its streams and waiters fail with why.
  void Terminate(const std::shared_ptr<QConnImpl>& c, const errs::Err& why);
  errs::Status SetUpTLS(QConnImpl& c);
  void FillSettings(ngtcp2_settings& st, ngtcp2_transport_params& params);
  void CloseAcceptQueue() {
    std::lock_guard l(amu_);
    accept_closed_ = true;
    accepted_.clear();
    acv_.notify_all();
  }

  std::shared_ptr<UDPSocket> sock_;
  SockAddr local_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::array<uint8_t, 32> reset_secret_{};
  sync::WaitGroup loop_wg_;

  std::mutex qmu_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;

  std::mutex amu_;
  std::condition_variable acv_;
  std::deque<std::shared_ptr<QConnImpl>> accepted_;
  bool accept_closed_ = false;

  // Loop only.
  bool quit_ = false;
  bool accepting_ = true;
  std::unordered_map<std::string, std::shared_ptr<QConnImpl>> by_cid_;
  // Entries of ended connections stay, marked dead_, until the end of a round. This is why the
  // loops over conns_ can go by index while a connection ends under them.
  std::vector<std::shared_ptr<QConnImpl>> conns_;
};

// ---------------------------------------------------------------------------
// Byte streams

namespace {

// What callers hold. Destroying it closes the stream, so a dropped stream still sends its FIN. The
// peer details are a copy taken when the stream was handed out.
class StreamByteStream final : public grpc::ByteStream {
 public:
  StreamByteStream(std::shared_ptr<QStream> s, grpc::PeerInfo peer) : s_(std::move(s)), peer_(std::move(peer)) {}
  ~StreamByteStream() override { s_->Close(); }
  errs::Result<size_t> Read(char* buf, size_t n) override { return s_->Read(buf, n); }
  errs::Status Write(const char* buf, size_t n) override { return s_->Write(buf, n); }
  void Close() override { s_->Close(); }
  grpc::PeerInfo Peer() const override { return peer_; }

 private:
  std::shared_ptr<QStream> s_;
  grpc::PeerInfo peer_;
};

}  // namespace

errs::Result<size_t> QStream::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  std::unique_lock l(mu_);
  // The order of the tests below matters: a local close gives 0, then buffered bytes are
  // delivered, and only an empty buffer shows the FIN (0 again) or the error. Data that came
  // before a reset or a lost connection is therefore not lost.
  cv_.wait(l, [&] { return rpos_ < rbuf_.size() || rfin_ || rerr_ || local_closed_; });
  if (local_closed_) return 0;
  if (rpos_ < rbuf_.size()) {
    size_t m = std::min(n, rbuf_.size() - rpos_);
    std::memcpy(buf, rbuf_.data() + rpos_, m);
    rpos_ += m;
    if (rpos_ == rbuf_.size()) {
      rbuf_.clear();
      rpos_ = 0;
    } else if (rpos_ >= credit_batch_ && rpos_ >= rbuf_.size() / 2) {
      // A reader that never quite catches up would otherwise keep every
      // byte the stream ever carried: drop what was read once it is at
      // least half the buffer, which keeps the copying linear.
      rbuf_.erase(0, rpos_);
      rpos_ = 0;
    }
    // The window goes back to the peer in batches; whatever is held back is
    // less than a batch, so the peer always keeps most of its window.
    credit_ += m;
    // With a batch of 128 KiB and reads of 50 KiB, the third read brings credit_ to 150 KiB and
    // returns all of it in one go. After the FIN the peer has no use for more window. The call
    // goes through the loop since the library object belongs to that thread, and conn_ is tested
    // there because the connection may have ended meanwhile.
    if (credit_ >= credit_batch_ && !rfin_ && !gone_) {
      uint64_t credit = std::exchange(credit_, 0);
      l.unlock();
      auto c = conn_;
      int64_t id = id_;
      c->ep_->Post([c, id, credit] {
        if (c->conn_) (void)ngtcp2_conn_extend_max_stream_offset(c->conn_, id, credit);
      });
    }
    return m;
  }
  if (rfin_) return 0;
  return std::unexpected(rerr_);
}

// Returns once the bytes are buffered, not when they are sent or acknowledged. After an error,
// earlier parts of buf may already have reached the peer. The lock is released between chunks, so
// two writers at once could mix their data. An empty write succeeds without looking at the state.
errs::Status QStream::Write(const char* buf, size_t n) {
  std::unique_lock l(mu_);
  while (n > 0) {
    cv_.wait(l, [&] { return local_closed_ || werr_ || total_ - acked_ < send_cap_; });
    if (local_closed_) return std::unexpected(ClosedErr());
    if (werr_) return std::unexpected(werr_);
    // With a 256 KiB send buffer of which 200 KiB are unacknowledged, a 100 KiB write stores 56
    // KiB, asks for a flush and waits for acknowledgements before it goes on.
    size_t m = std::min({n, static_cast<size_t>(send_cap_ - (total_ - acked_)), kChunkMax});
    // Appending can move the string's bytes, so the chunk must lie wholly beyond exposed_. A last
    // chunk at [100,150) may grow while exposed_ is 100; once Peek has offered it, exposed_ is 150
    // and the next write starts a new chunk.
    if (!chunks_.empty() && chunks_.back().off >= exposed_ && chunks_.back().data.size() + m <= kChunkMerge) {
      chunks_.back().data.append(buf, m);
    } else {
      chunks_.push_back(Chunk{total_, std::string(buf, m)});
    }
    total_ += m;
    buf += m;
    n -= m;
    l.unlock();
    conn_->RequestFlush();
    l.lock();
  }
  return {};
}

// Stops reading (STOP_SENDING with NoError) and ends the sending side with a
// FIN after the data already written: a clean end for the peer. The
// connection and its other streams stay open.
void QStream::Close() {
  {
    // Only the first call does the work, so an explicit Close followed by the wrapper's destructor
    // is harmless. Unread data is dropped, but chunks_ is kept: what was written before is still
    // delivered ahead of the FIN.
    std::lock_guard l(mu_);
    if (local_closed_) return;
    local_closed_ = true;
    fin_wanted_ = true;
    rbuf_.clear();
    rpos_ = 0;
    cv_.notify_all();
  }
  auto c = conn_;
  int64_t id = id_;
  c->ep_->Post([c, id] {
    // The stream may have ended before this ran. Its absence from streams_ shows that, and then
    // there is nothing left to shut down.
    auto it = c->streams_.find(id);
    if (!c->conn_ || it == c->streams_.end()) return;
    (void)ngtcp2_conn_shutdown_stream_read(c->conn_, id, NoError);
  });
  c->RequestFlush();
}

void QConnImpl::RequestFlush() {
  // The queued function sends nothing itself; it wakes the loop, which flushes all connections
  // later in the same round. It clears the flag before that flush, so a write that comes too late
  // for it finds the flag down and posts again. If the loop refuses the post, the flag is put
  // back.
  if (flush_posted_.exchange(true)) return;
  auto self = shared_from_this();
  if (!ep_->Post([self] { self->flush_posted_ = false; })) flush_posted_ = false;
}

// ---------------------------------------------------------------------------
// Connections

errs::Result<std::unique_ptr<grpc::ByteStream>> QConnImpl::AcceptStream(const sync::Context& ctx) {
  // Once the connection is closed this fails with its reason; streams still in the queue were
  // dropped by MarkClosed.
  std::unique_lock l(mu_);
  if (!sync::WaitCond(l, cv_, ctx, [&] { return closed_ || !incoming_.empty(); })) return std::unexpected(ctx.Err());
  if (closed_) return std::unexpected(closed_err_);
  auto s = std::move(incoming_.front());
  incoming_.pop_front();
  auto peer = peer_;
  l.unlock();
  return std::make_unique<StreamByteStream>(std::move(s), std::move(peer));
}

errs::Result<std::unique_ptr<grpc::ByteStream>> QConnImpl::OpenStream(const sync::Context& ctx) {
  for (;;) {
    uint64_t gen;
    {
      std::lock_guard l(mu_);
      if (closed_) return std::unexpected(closed_err_);
      // Read before the attempt. If the peer raises its limit between the blocked attempt and the
      // wait below, bidi_gen_ already differs and the wait returns at once; read afterwards, that
      // grant could be missed.
      gen = bidi_gen_;
    }
    struct Out {
      std::mutex mu;  // the caller may give up while the loop runs the open
      bool abandoned = false;
      std::shared_ptr<QStream> s;
      bool blocked = false;
      errs::Err err;
    };
    auto out = std::make_shared<Out>();
    auto self = shared_from_this();
    auto st = ep_->RunOnLoop(ctx, [self, out] {
      // The lock settles the race with a caller that gives up. If it left first, abandoned is set
      // and no stream is opened; if this ran first, the caller finds the stream in s and closes
      // it.
      std::lock_guard l(out->mu);
      if (out->abandoned) return;
      if (!self->conn_) {
        out->err = ClosedErr();
        return;
      }
      int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(self->conn_, &id, nullptr);
      if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
        out->blocked = true;
        return;
      }
      if (rv != 0) {
        out->err = LibErr("open stream", rv);
        return;
      }
      out->s = std::make_shared<QStream>(self, id, self->ep_->settings_);
      (void)ngtcp2_conn_set_stream_user_data(self->conn_, id, out->s.get());
      // The library gets a bare pointer as user data, and this map entry keeps the stream alive
      // behind it. The entry must stay until the library reports the stream closed or the
      // connection is terminated.
      self->streams_[id] = out->s;
    });
    if (!st) {
      // ctx ended first: the open may still run (or have run) on the loop.
      // A stream nobody will own would hold one of the peer's stream slots
      // for the life of the connection, so it is ended at once.
      std::shared_ptr<QStream> orphan;
      {
        std::lock_guard l(out->mu);
        out->abandoned = true;
        orphan = std::move(out->s);
      }
      if (orphan) orphan->Close();
      return std::unexpected(st.error());
    }
    std::shared_ptr<QStream> opened;
    errs::Err err;
    {
      std::lock_guard l(out->mu);
      opened = std::move(out->s);
      err = out->err;
    }
    if (err) return std::unexpected(err);
    if (opened) return std::make_unique<StreamByteStream>(std::move(opened), Peer());
    // The peer's stream limit: wait until it grants more.
    std::unique_lock l(mu_);
    if (!sync::WaitCond(l, cv_, ctx, [&] { return closed_ || bidi_gen_ != gen; })) return std::unexpected(ctx.Err());
  }
}

// Waits without a time limit for the loop, so it must not be called on the loop thread. Closing
// again succeeds and does nothing, as conn_ is null by then.
errs::Status QConnImpl::Close(uint64_t code) {
  auto result = std::make_shared<errs::Err>();
  auto self = shared_from_this();
  auto st = ep_->RunOnLoop(sync::Context::Background(), [self, code, result] {
    if (!self->conn_) return;
    auto r = self->ep_->CloseConn(self, code, ClosedErr());
    if (!r) *result = r.error();
  });
  // A stopped loop has closed every connection already.
  if (!st) return {};
  if (*result) return std::unexpected(*result);
  return {};
}

bool QConnImpl::RunVerify() {
  // Set first so that the check runs once per connection, either from the TLS hook or, when that
  // was not called, from OnHandshakeCompleted. With no certificate from the peer the chain is
  // empty and the configured check decides whether that will do.
  verified_ = true;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls_, &n);
  std::vector<std::string> chain;
  for (unsigned i = 0; certs && i < n; ++i)
    chain.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  {
    std::lock_guard l(mu_);
    peer_.cert_chain_der = chain;
  }
  // This runs below frames of C libraries, which an exception must not pass through, so it is
  // turned into an ordinary refusal.
  try {
    auto st = ep_->tls_.verify(chain);
    if (!st) verify_err_ = st.error();
  } catch (const std::exception& e) {
    verify_err_ = errs::Plain(std::string("tls: certificate check failed: ") + e.what());
  }
  return !verify_err_;
}

int QConnImpl::OnHandshakeCompleted() {
  if (!verified_ && !RunVerify()) return NGTCP2_ERR_CALLBACK_FAILURE;
  const std::string& want = server_ ? std::string(kALPN) : ep_->tls_.alpn;
  gnutls_datum_t proto{};
  // The agreed protocol is checked on both sides. The reason goes into verify_err_ because the
  // return code cannot carry it; HandleError then reports it in place of the library's general
  // message.
  if (gnutls_alpn_get_selected_protocol(tls_, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != want) {
    verify_err_ = errs::Plain("tls: no application protocol");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  {
    std::lock_guard l(mu_);
    auto v = gnutls_protocol_get_version(tls_);
    peer_.tls_version = v == GNUTLS_TLS1_3 ? "TLSv1.3" : gnutls_protocol_get_name(v);
    peer_.address = remote_text_;
  }
  // Comes last, so that AcceptConn hands out a connection whose peer details are complete. If
  // nobody accepts, a flag is set for Run to close it later, because closing frees the library
  // object whose callback is running now.
  if (server_ && !ep_->Enqueue(shared_from_this())) close_soon_ = true;
  return 0;
}

// ---------------------------------------------------------------------------
// Library callbacks (all on the loop thread)

namespace {

QConnImpl* Self(void* user_data) { return static_cast<QConnImpl*>(user_data); }

int OnRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                     size_t datalen, void*, void* stream_user_data) {
  // The connection window goes back at once: memory is bounded by the
  // per-stream windows, and one stalled reader must not starve the others.
  ngtcp2_conn_extend_max_offset(conn, datalen);
  // The stream's own window grows as the user reads. If there is no reader any more, nobody would
  // hand it back, so that is done here at once.
  auto* s = static_cast<QStream*>(stream_user_data);
  if (!s || !s->OnData(data, datalen, flags & NGTCP2_STREAM_DATA_FLAG_FIN)) {
    (void)ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
  }
  return 0;
}

int OnAckedStreamData(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t datalen, void*, void* stream_user_data) {
  if (auto* s = static_cast<QStream*>(stream_user_data)) s->OnAcked(offset, datalen);
  return 0;
}

// The library calls this before it delivers the stream's first data, so the user data set here is
// in place for OnRecvStreamData. Unidirectional streams are passed over; the transport parameters
// allow none.
int OnStreamOpen(ngtcp2_conn* conn, int64_t stream_id, void* user_data) {
  auto* c = Self(user_data);
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  auto s = std::make_shared<QStream>(c->shared_from_this(), stream_id, c->ep_->settings_);
  (void)ngtcp2_conn_set_stream_user_data(conn, stream_id, s.get());
  c->streams_[stream_id] = s;
  c->OnPeerStream(std::move(s));
  return 0;
}

int OnStreamClose(ngtcp2_conn* conn, uint32_t, int64_t stream_id, uint64_t, void* user_data, void*) {
  auto* c = Self(user_data);
  auto it = c->streams_.find(stream_id);
  if (it != c->streams_.end()) {
    // The stream is moved out before the entry is erased, so it is still alive for OnGone. The
    // user's ByteStream may hold it longer and read what is buffered.
    auto s = std::move(it->second);
    c->streams_.erase(it);
    s->OnGone(errs::Plain("quic: stream closed"));
  }
  // Peer-opened streams free a slot of the peer's stream limit.
  if (c->server_ && !ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id)) {
    // The limit counts streams over the whole life of the connection. With 100 allowed and all
    // used, one that closes raises the total to 101; without this the client would run out for
    // good.
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  return 0;
}

int OnStreamReset(ngtcp2_conn*, int64_t, uint64_t, uint64_t app_error_code, void*, void* stream_user_data) {
  if (auto* s = static_cast<QStream*>(stream_user_data)) s->OnReset(app_error_code);
  return 0;
}

int OnHandshakeCompleted(ngtcp2_conn*, void* user_data) { return Self(user_data)->OnHandshakeCompleted(); }

int OnHandshakeConfirmed(ngtcp2_conn*, void* user_data) {
  Self(user_data)->OnConfirmed();
  return 0;
}

int OnExtendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t, void* user_data) {
  Self(user_data)->OnMoreStreams();
  return 0;
}

void OnRand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) { Random(dest, destlen); }

// Each new ID is registered before the peer can learn of it, so the first packet that uses it
// finds its connection. The reset token follows from the endpoint's secret and the ID, so it need
// not be stored.
int OnGetNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  auto* c = Self(user_data);
  Random(cid->data, cidlen);
  cid->datalen = cidlen;
  c->ep_->ResetToken(token, cid);
  c->ep_->AddCID(c, Key(cid->data, cid->datalen));
  return 0;
}

int OnRemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = Self(user_data);
  c->ep_->RemoveCID(c, Key(cid->data, cid->datalen));
  return 0;
}

// The peer's chain arrives during the handshake: the configured check runs
// there, so a refused peer fails the handshake itself.
int OnVerifyPeer(gnutls_session_t session) {
  // The session pointer is the ref_ that SetUpTLS stored, not the connection itself. A non-zero
  // result makes GnuTLS fail the handshake.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return Self(ref->user_data)->RunVerify() ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

// Server: refuse a client that did not offer our protocol.
int CheckALPN(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != kALPN) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

// Key handling and packet protection go to ngtcp2's crypto helper; streams, IDs and handshake
// events come to the functions above. Only a client is told of new stream grants, as only a client
// is given any.
ngtcp2_callbacks Callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.extend_max_local_streams_bidi = OnExtendMaxLocalStreamsBidi;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.handshake_confirmed = OnHandshakeConfirmed;
  cb.recv_stream_data = OnRecvStreamData;
  cb.acked_stream_data_offset = OnAckedStreamData;
  cb.stream_open = OnStreamOpen;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;
  cb.rand = OnRand;
  cb.get_new_connection_id = OnGetNewConnectionID;
  cb.remove_connection_id = OnRemoveConnectionID;
  return cb;
}

}  // namespace

// ---------------------------------------------------------------------------
// The endpoint

errs::Status EndpointImpl::Init() {
  // Failed steps below leave cred_ set and the destructor frees it. A client may go without a
  // certificate, but if either PEM text is given both are loaded as a pair. An endpoint without a
  // peer check does not start.
  int rv = gnutls_certificate_allocate_credentials(&cred_);
  if (rv != 0) return std::unexpected(TLSErr("credentials", rv));
  if (!tls_.cert_pem.empty() || !tls_.key_pem.empty()) {
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(tls_.cert_pem.data())),
                        static_cast<unsigned>(tls_.cert_pem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(tls_.key_pem.data())),
                       static_cast<unsigned>(tls_.key_pem.size())};
    rv = gnutls_certificate_set_x509_key_mem(cred_, &cert, &key, GNUTLS_X509_FMT_PEM);
    if (rv < 0) return std::unexpected(TLSErr("load certificate and key", rv));
  } else if (server_) {
    return std::unexpected(errs::Plain("tls: a listener needs a certificate and key"));
  }
  if (!tls_.verify) return std::unexpected(errs::Plain("tls: no peer certificate check configured"));
  gnutls_certificate_set_verify_function(cred_, OnVerifyPeer);
  return {};
}

errs::Status EndpointImpl::SetUpTLS(QConnImpl& c) {
  // Without session tickets there is no resumption, so each connection makes a full handshake and
  // the certificate check has a chain to look at.
  unsigned flags = (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  int rv = gnutls_init(&c.tls_, flags);
  if (rv != 0) return std::unexpected(TLSErr("session", rv));
  rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(c.tls_)
               : ngtcp2_crypto_gnutls_configure_client_session(c.tls_);
  if (rv != 0) return std::unexpected(errs::Plain("tls: unable to configure the QUIC session"));
  rv = gnutls_priority_set_direct(c.tls_, kPriority, nullptr);
  if (rv != 0) return std::unexpected(TLSErr("priority", rv));
  rv = gnutls_credentials_set(c.tls_, GNUTLS_CRD_CERTIFICATE, cred_);
  if (rv != 0) return std::unexpected(TLSErr("credentials", rv));
  const std::string& alpn = server_ ? std::string(kALPN) : tls_.alpn;
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  rv = gnutls_alpn_set_protocols(c.tls_, &proto, 1, server_ ? GNUTLS_ALPN_MANDATORY : 0);
  if (rv != 0) return std::unexpected(TLSErr("alpn", rv));
  if (server_) {
    gnutls_handshake_set_hook_function(c.tls_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, CheckALPN);
    // Asks for a client certificate without demanding one at the TLS level. A client that sends
    // none reaches the configured check with an empty chain.
    if (tls_.request_client_cert) gnutls_certificate_server_set_request(c.tls_, GNUTLS_CERT_REQUEST);
  }
  // Both the crypto helper and OnVerifyPeer read this pointer, so it has to be set before the
  // first handshake bytes arrive.
  gnutls_session_set_ptr(c.tls_, &c.ref_);
  return {};
}

void EndpointImpl::FillSettings(ngtcp2_settings& st, ngtcp2_transport_params& params) {
  ngtcp2_settings_default(&st);
  st.initial_ts = Now();
  // A fixed stream window: a reader that does not read holds at most this
  // much, however fast the peer is.
  st.max_stream_window = settings_.stream_receive_window;
  // Four stream windows, but at least 16 MiB: a stream window of 1 MiB gives 16 MiB, one of 8 MiB
  // gives 32 MiB. Several streams can thus fill their windows before the connection's limit is
  // felt.
  uint64_t conn_window = std::max<uint64_t>(settings_.stream_receive_window * 4, 16 << 20);
  st.max_window = conn_window;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = settings_.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = settings_.stream_receive_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = conn_window;
  // A client grants no streams, so streams are opened from the client's side alone; a server that
  // calls OpenStream waits for a grant.
  params.initial_max_streams_bidi = server_ ? settings_.max_incoming_streams : 0;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(settings_.idle_timeout.count());
  params.active_connection_id_limit = 7;
}

std::shared_ptr<QConnImpl> EndpointImpl::NewServerConn(const ngtcp2_pkt_hd& hd, const SockAddr& from) {
  auto c = std::make_shared<QConnImpl>(shared_from_this(), true, local_, from);
  // On failure the partly made session is freed with c, and Dispatch drops the packet. Nothing has
  // been registered in by_cid_ or conns_ yet.
  if (!SetUpTLS(*c)) return nullptr;
  ngtcp2_cid scid;
  scid.datalen = kCIDLen;
  Random(scid.data, kCIDLen);
  ngtcp2_settings st;
  ngtcp2_transport_params params;
  FillSettings(st, params);
  // The client checks that the server returns the destination ID it first chose, so it must be the
  // one from this very packet and not our new scid.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  ResetToken(params.stateless_reset_token, &scid);
  ngtcp2_path path{Addr(local_), Addr(c->remote_), nullptr};
  ngtcp2_callbacks cb = Callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &cb, &st, &params, nullptr, c.get()) != 0) {
    c->ReleaseLib();
    return nullptr;
  }
  // Ties the TLS session to the connection. It must happen before the first packet is read, since
  // that packet carries handshake data for this session.
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
  if (settings_.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(c->conn_, static_cast<ngtcp2_duration>(settings_.keep_alive.count()));
  }
  AddCID(c.get(), Key(scid.data, scid.datalen));
  // The client keeps using the destination it chose until it hears from us.
  AddCID(c.get(), Key(hd.dcid.data, hd.dcid.datalen));
  conns_.push_back(c);
  return c;
}

errs::Result<std::shared_ptr<Conn>> EndpointImpl::Connect(const sync::Context& ctx, const SockAddr& remote) {
  struct Out {
    std::shared_ptr<QConnImpl> c;
    errs::Err err;
  };
  auto out = std::make_shared<Out>();
  auto self = shared_from_this();
  auto st = RunOnLoop(ctx, [self, out, remote] {
    auto c = std::make_shared<QConnImpl>(self, false, self->local_, remote);
    if (auto s = self->SetUpTLS(*c); !s) {
      out->err = s.error();
      return;
    }
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = kCIDLen;
    Random(dcid.data, kCIDLen);
    Random(scid.data, kCIDLen);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    self->FillSettings(settings, params);
    ngtcp2_path path{Addr(self->local_), Addr(c->remote_), nullptr};
    ngtcp2_callbacks cb = Callbacks(false);
    int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, c.get());
    if (rv != 0) {
      c->ReleaseLib();
      out->err = LibErr("new connection", rv);
      return;
    }
    ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
    if (self->settings_.keep_alive.count() > 0) {
      ngtcp2_conn_set_keep_alive_timeout(c->conn_, static_cast<ngtcp2_duration>(self->settings_.keep_alive.count()));
    }
    self->AddCID(c.get(), Key(scid.data, scid.datalen));
    // From here on Run flushes the connection, and later in this same round the first handshake
    // packet goes out.
    self->conns_.push_back(c);
    out->c = c;
  });
  if (!st) return std::unexpected(st.error());
  if (out->err) return std::unexpected(out->err);
  auto c = out->c;
  if (!c) return std::unexpected(ClosedErr());
  // Fails either because the connection closed, when nothing is left to clean up, or because ctx
  // ended first. In the second case the handshake is still under way and would go on without an
  // owner, so it is closed.
  if (auto s = c->WaitConfirmed(ctx); !s) {
    if (ctx.Done()) (void)c->Close(NoError);
    return std::unexpected(s.error());
  }
  return c;
}

void EndpointImpl::Run() {
  std::vector<uint8_t> buf(kRecvBuf);
  while (!quit_) {
    std::optional<std::chrono::nanoseconds> timeout;
    ngtcp2_tstamp now = Now();
    for (auto& c : conns_) {
      if (!c->conn_) continue;
      ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(c->conn_);
      if (exp == UINT64_MAX) continue;
      // Expiry times are unsigned, so one that has passed must not be subtracted: with now at
      // 1000, an expiry of 1500 gives a wait of 500 ns and one of 900 gives 0. The earliest over
      // all connections wins, and with no timer set the timeout stays empty.
      auto t = std::chrono::nanoseconds(exp > now ? exp - now : 0);
      if (!timeout || t < *timeout) timeout = t;
    }
    sock_->Wait(timeout);
    // The order of a round matters: queued work and packets come first, then timers, and flushing
    // is last, so that acknowledgements, window updates, retransmissions and new data caused by
    // the earlier steps leave in the same round.
    RunQueue();
    if (quit_) break;
    ReadPackets(buf);
    HandleExpiry();
    for (size_t i = 0; i < conns_.size(); ++i) {
      // The copy keeps the connection alive through the body, where CloseConn or Flush may
      // terminate it.
      auto c = conns_[i];
      if (c->close_soon_ && c->conn_) (void)CloseConn(c, NoError, ClosedErr());
      Flush(c);
    }
    std::erase_if(conns_, [](const auto& c) { return c->dead_; });
  }
  // Whatever is still open ends with NoError, so peers need not wait for
  // their idle time-out.
  RunQueue();
  for (auto c : std::vector(conns_)) {
    if (c->conn_) (void)CloseConn(c, NoError, ClosedErr());
  }
  conns_.clear();
  by_cid_.clear();
  // Wakes callers still waiting in AcceptConn and drops connections that nobody took.
  CloseAcceptQueue();
}

void EndpointImpl::RunQueue() {
  std::deque<std::function<void()>> q;
  {
    std::lock_guard l(qmu_);
    // The functions run without the lock, so they may call Post themselves. What they add waits
    // for the next round, and its Wake keeps that round from sleeping.
    q.swap(queue_);
  }
  for (auto& fn : q) fn();
}

void EndpointImpl::ReadPackets(std::vector<uint8_t>& buf) {
  for (int i = 0; i < kReadBurst; ++i) {
    SockAddr from;
    auto r = sock_->RecvFrom(buf.data(), buf.size(), from);
    // Stops on an error as well as when no packet is waiting; both leave the rest of the round to
    // run.
    if (!r || !*r) return;
    Dispatch(buf.data(), **r, from);
  }
}

void EndpointImpl::Dispatch(const uint8_t* data, size_t n, const SockAddr& from) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kCIDLen) != 0) return;
  auto it = by_cid_.find(Key(vc.dcid, vc.dcidlen));
  if (it != by_cid_.end()) {
    // A copy and not a reference: ReadConn may terminate the connection, which erases this very
    // map entry.
    auto c = it->second;
    ReadConn(c, data, n, from);
    return;
  }
  // Reached only by packets for unknown IDs, so connections that exist go on after accepting has
  // stopped. A client endpoint drops such packets, and a server starts a connection only for one
  // that ngtcp2_accept takes as a valid first packet.
  if (!server_ || !accepting_) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  auto c = NewServerConn(hd, from);
  if (c) ReadConn(c, data, n, from);
}

void EndpointImpl::ReadConn(const std::shared_ptr<QConnImpl>& c, const uint8_t* data, size_t n, const SockAddr& from) {
  if (!c->conn_) return;
  ngtcp2_path path{Addr(local_), Addr(from), nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c->conn_, &path, &pi, data, n, Now());
  if (rv != 0) HandleError(c, rv);
}

void EndpointImpl::HandleError(const std::shared_ptr<QConnImpl>& c, int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // The cases that return tell the peer nothing: it has closed already, is taken to be silent, or
  // the library wants the connection dropped. Those that break choose a close code, which is sent
  // before Terminate because sending needs the live library object.
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      // The peer closed the connection.
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(c->conn_, &peer);
      // An application close with code 0 and no reason reads "quic: connection closed by peer
      // (application error 0x0)".
      std::string text = peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                             ? "quic: connection closed by peer (application error " + Hex(peer.error_code) + ")"
                             : "quic: connection closed by peer (transport error " + Hex(peer.error_code) + ")";
      if (peer.reasonlen > 0) text += ": " + Key(peer.reason, peer.reasonlen);
      Terminate(c, errs::Plain(text));
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      Terminate(c, errs::Plain("quic: idle timeout: no recent network activity"));
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      Terminate(c, errs::Plain("quic: handshake timeout"));
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      Terminate(c, LibErr("connection dropped", rv));
      return;
    case NGTCP2_ERR_CRYPTO:
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c->conn_), nullptr,
                                                                  0);
      break;
    case NGTCP2_ERR_CALLBACK_FAILURE:
      // Our own check refused the handshake: a TLS-level refusal for the peer.
      ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CRYPTO_ERROR | 0x2a /* bad_certificate */,
                                                        nullptr, 0);
      break;
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      break;
  }
  (void)SendClose(c, ccerr);
  // A refusal by our own checks is more use to the caller than the library's error, so it comes
  // first.
  Terminate(c, c->verify_err_ ? c->verify_err_ : LibErr("connection failed", rv));
}

// Covers idle and handshake time-outs, which come back as errors and end the connection, and loss
// recovery, whose packets are written by the Flush that follows in the same round.
void EndpointImpl::HandleExpiry() {
  ngtcp2_tstamp now = Now();
  for (size_t i = 0; i < conns_.size(); ++i) {
    auto c = conns_[i];
    if (!c->conn_ || ngtcp2_conn_get_expiry(c->conn_) > now) continue;
    int rv = ngtcp2_conn_handle_expiry(c->conn_, now);
    if (rv != 0) HandleError(c, rv);
  }
}

void EndpointImpl::Flush(const std::shared_ptr<QConnImpl>& c) {
  if (!c->conn_) return;
  // The streams are collected up front as shared pointers, because library calls below can close a
  // stream and change streams_.
  std::vector<std::shared_ptr<QStream>> ready;
  for (auto& [id, s] : c->streams_) {
    if (s->HasPending()) ready.push_back(s);
  }
  uint8_t buf[kPacketBuf];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = Now();
  size_t next = 0;
  for (;;) {
    QStream* s = nullptr;
    ngtcp2_vec vec{nullptr, 0};
    bool fin = false;
    // Stays on one stream until it has nothing more to offer or is refused, then moves to the
    // next. When none is left s is null and stream -1 is passed, which still writes
    // acknowledgements and other control frames.
    while (next < ready.size() && !s) {
      if (ready[next]->Peek(vec, fin)) {
        s = ready[next].get();
      } else {
        ++next;
      }
    }
    uint32_t flags = fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE;
    ngtcp2_ssize datalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c->conn_, &ps.path, &pi, buf, sizeof buf, &datalen, flags,
                                               s ? s->id() : -1, vec.len ? &vec : nullptr, vec.len ? 1 : 0, ts);
    if (n < 0) {
      if (s &&
          (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // Blocked by the peer's window: it resumes when the peer grants
        // more. Shut or gone: the peer stopped it; writers must not wait.
        if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) s->FailWrite(errs::Plain("quic: stream stopped by peer"));
        ++next;
        continue;
      }
      HandleError(c, static_cast<int>(n));
      return;
    }
    // A packet may go out without the offered data, and then datalen stays -1 and the offer is
    // repeated. For a FIN alone datalen and vec.len are both 0, which counts as sent. Of 1000
    // bytes with a FIN, a packet that takes 600 leaves the FIN for later.
    if (s && datalen >= 0) s->OnSent(static_cast<size_t>(datalen), fin && static_cast<size_t>(datalen) == vec.len);
    if (n == 0) break;  // congestion limited, or nothing to send
    if (auto r = sock_->SendTo(buf, static_cast<size_t>(n), c->remote_); !r) {
      // The socket itself failed: nothing more can leave.
      break;
    }
  }
  // Gives the library the time of this burst so that it can pace the next one; its expiry time
  // then tells Run when to come back.
  ngtcp2_conn_update_pkt_tx_time(c->conn_, ts);
}

errs::Status EndpointImpl::SendClose(const std::shared_ptr<QConnImpl>& c, const ngtcp2_connection_close_error& ccerr) {
  // A connection that is closing or draining must not start a second close, so this counts as
  // success. The same holds below when the library has nothing it could send in its present state.
  if (!c->conn_ || ngtcp2_conn_is_in_closing_period(c->conn_) || ngtcp2_conn_is_in_draining_period(c->conn_)) {
    return {};
  }
  uint8_t buf[kPacketBuf];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c->conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, Now());
  if (n < 0) {
    if (n == NGTCP2_ERR_INVALID_STATE) return {};
    return std::unexpected(LibErr("close connection", static_cast<int>(n)));
  }
  if (n == 0) return {};
  return sock_->SendTo(buf, static_cast<size_t>(n), c->remote_);
}

// The close packet is sent once and the state is freed at once, even if sending failed. A peer
// that misses the packet finds out by its own time-out. The caller gets the result of sending.
errs::Status EndpointImpl::CloseConn(const std::shared_ptr<QConnImpl>& c, uint64_t code, const errs::Err& why) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
  auto st = SendClose(c, ccerr);
  Terminate(c, why);
  return st;
}

void EndpointImpl::Terminate(const std::shared_ptr<QConnImpl>& c, const errs::Err& why) {
  // Makes a second call harmless, so the first reason stands. Must not be reached from within a
  // library callback, since the connection is freed below.
  if (!c->conn_) return;
  for (auto& key : std::vector(c->cids_)) by_cid_.erase(key);
  c->cids_.clear();
  // The map is emptied before the streams are told, which also ends the cycle between connection
  // and streams. MarkClosed comes last, so callers woken by it find the connection already taken
  // apart. The entry in conns_ is left for Run to remove.
  auto streams = std::move(c->streams_);
  c->streams_.clear();
  for (auto& [id, s] : streams) s->OnGone(why);
  c->ReleaseLib();
  c->dead_ = true;
  c->MarkClosed(why);
}

errs::Result<std::shared_ptr<Endpoint>> Endpoint::Start(std::shared_ptr<UDPSocket> socket, bool server,
                                                        const TLSConfig& tls, const Settings& settings) {
  auto ep = std::make_shared<EndpointImpl>(std::move(socket), server, tls, settings);
  // Certificates and the peer check are settled before the thread exists, so a bad configuration
  // fails here with no loop to stop.
  if (auto st = ep->Init(); !st) return std::unexpected(st.error());
  ep->StartLoop();
  return ep;
}

}  // namespace kelvo::common::api::quic::detail
