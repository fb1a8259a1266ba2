/*
 * Runs one gRPC connection, client or server, by driving an nghttp2 session over a byte stream.
 * The reader thread feeds received bytes to the session, whose callbacks update streams, queue
 * messages and wake waiting callers; Send, Recv and the other calls change the same state and
 * queue frames. Session, stream table and counters are shared under mu_, while the right to write
 * to the transport passes between threads through writing_. Reads, writes, cancel functions and
 * handler starts run outside the lock. Start launches the threads; the first failure ends all open
 * streams and lets the threads run out.
 */
#include "common/api/grpc/core.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace kelvo::common::api::grpc::detail {
namespace {

// Announced in SETTINGS and enforced again by OnHeader, because the setting is only advisory for
// the peer.
constexpr size_t kMaxHeaderListBytes = 64 << 10;
// CollectLocked stops gathering once the write buffer holds this much. The last frame may carry it
// past the mark, by up to one frame of the same size.
constexpr size_t kWriteChunk = 256 << 10;
// A stream keeps a drained message buffer up to this size for the next
// message it must copy: enough for the block transfer's batches (4 MiB and
// their envelope), so that they do not map a new one each time.
constexpr size_t kKeptSendBuffer = 12u << 20;
// Drained buffers from this size on are freed outside the connection's lock
// (returning them to the system may take a system call).
constexpr size_t kFreeUnlocked = 64u << 10;

Core* Self(void* user_data) { return static_cast<Core*>(user_data); }

// The entry points into both strings, so they must outlive it. The const is cast away only because
// nghttp2's struct has non-const pointers.
nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// nghttp2 copies names and values on submit; this only keeps them alive
// until then.
struct NvList {
  std::vector<std::pair<std::string, std::string>> kv;
  // The entries point into kv. Adding to kv afterwards could move the strings, so fill the list
  // first, build last, and submit while the list is in scope.
  std::vector<nghttp2_nv> Build() {
    std::vector<nghttp2_nv> out;
    out.reserve(kv.size());
    for (auto& [k, v] : kv) out.push_back(Nv(k, v));
    return out;
  }
  void Add(std::string k, std::string v) { kv.emplace_back(std::move(k), std::move(v)); }
  // HTTP/2 requires lower-case names, so keys are lowered before they are checked: "Content-Type"
  // is dropped like "content-type". Keys that belong to the protocol are skipped silently, and
  // values of "-bin" keys go out in base64, since raw bytes are not legal header text.
  void AddUser(const Metadata& md) {
    for (const auto& [k, v] : md) {
      std::string key = k;
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      if (key.empty() || key[0] == ':' || key == "content-type" || key == "te" || key.starts_with("grpc-")) continue;
      kv.emplace_back(key, key.ends_with("-bin") ? Base64Encode(v) : v);
    }
  }
};

// True for keys that belong to the protocol. ":authority" is the one pseudo-header that passes as
// user metadata.
bool ReservedKey(std::string_view k) {
  return (k.starts_with(":") && k != ":authority") || k == "content-type" || k == "te" || k.starts_with("grpc-");
}

std::string AcceptEncoding() {
  std::string out = "identity";
  for (const auto& n : CompressorNames()) out += "," + n;
  return out;
}

// Returns the first match. A missing key and an empty value look the same here; use Has where the
// difference matters.
std::string Get(const Metadata& md, std::string_view key) {
  for (const auto& [k, v] : md)
    if (k == key) return v;
  return "";
}
bool Has(const Metadata& md, std::string_view key) {
  return std::any_of(md.begin(), md.end(), [&](const auto& kv) { return kv.first == key; });
}

// The inverse of AddUser for received fields: protocol keys are removed and "-bin" values decoded.
// A value that is not valid base64 is dropped without an error; repeated keys are kept in order.
Metadata UserMetadata(const Metadata& raw) {
  Metadata out;
  for (const auto& [k, v] : raw) {
    if (ReservedKey(k)) continue;
    if (k.ends_with("-bin")) {
      if (auto d = Base64Decode(v)) out.emplace_back(k, *d);
    } else {
      out.emplace_back(k, v);
    }
  }
  return out;
}

errs::Err TooLarge(size_t size, size_t max) {
  return NewRPCError(Code::kResourceExhausted, "grpc: trying to send message larger than max (" + std::to_string(size) +
                                                   " vs. " + std::to_string(max) + ")");
}

// Applies to responses whose :status is not 200, such as those of a proxy that does not speak
// gRPC. A missing status arrives as 0 and becomes kUnknown.
Code CodeFromHTTP(int status) {
  switch (status) {
    case 400: return Code::kInternal;
    case 401: return Code::kUnauthenticated;
    case 403: return Code::kPermissionDenied;
    case 404: return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return Code::kUnavailable;
    default: return Code::kUnknown;
  }
}

// Null stands for success, here and wherever a stream's status is kept.
errs::Err StatusFromTrailers(const Metadata& md) {
  std::string s = Get(md, "grpc-status");
  // At most two digits are accepted, which also keeps stoi within range: "14" passes, while "-1",
  // "014" or an empty value count as no status at all.
  if (s.empty() || s.size() > 2 || !std::all_of(s.begin(), s.end(), ::isdigit)) {
    return NewRPCError(Code::kInternal, "server closed the stream without sending trailers");
  }
  int code = std::stoi(s);
  if (code == 0) return nullptr;
  return NewRPCError(static_cast<Code>(code), PercentDecode(Get(md, "grpc-message")));
}

// REFUSED_STREAM maps to kUnavailable because HTTP/2 defines it as sent before any processing, so
// a caller may try again. CANCEL keeps its own code; codes without a case become kInternal.
errs::Err StatusFromReset(uint32_t code) {
  switch (code) {
    case NGHTTP2_NO_ERROR:
    case NGHTTP2_INTERNAL_ERROR:
    case NGHTTP2_PROTOCOL_ERROR: return NewRPCError(Code::kInternal, "stream terminated by RST_STREAM with error code: " + std::to_string(code));
    case NGHTTP2_REFUSED_STREAM: return NewRPCError(Code::kUnavailable, "stream refused by the server");
    case NGHTTP2_CANCEL: return NewRPCError(Code::kCanceled, "stream terminated by RST_STREAM with error code: CANCEL");
    case NGHTTP2_ENHANCE_YOUR_CALM: return NewRPCError(Code::kResourceExhausted, "stream terminated by RST_STREAM with error code: ENHANCE_YOUR_CALM");
    case NGHTTP2_INADEQUATE_SECURITY: return NewRPCError(Code::kPermissionDenied, "stream terminated by RST_STREAM with error code: INADEQUATE_SECURITY");
    default: return NewRPCError(Code::kInternal, "stream terminated by RST_STREAM with error code: " + std::to_string(code));
  }
}

// The data source holds a bare Stream pointer. streams_ keeps that stream alive until
// OnStreamClose erases it, and the session asks for no data of a closed stream.
ssize_t ReadDataCb(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source* src,
                   void* user_data) {
  return Self(user_data)->ReadData(static_cast<Stream*>(src->ptr), buf, len, flags);
}

int SendDataCb(nghttp2_session*, nghttp2_frame*, const uint8_t* framehd, size_t len, nghttp2_data_source* src,
               void* user_data) {
  return Self(user_data)->SendData(static_cast<Stream*>(src->ptr), framehd, len);
}

}  // namespace

// Builds the session and routes its callbacks to the members through the user pointer. The
// callbacks run inside nghttp2 calls made with mu_ held, so none of them may lock it again or run
// a cancel function directly.
Core::Core(bool client, std::unique_ptr<ByteStream> io, ConnOptions options)
    : client_(client), io_(std::move(io)), peer_(io_->Peer()), opts_(options),
      clock_(options.clock ? options.clock : &util::SystemTime()) {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) { return Self(u)->OnBeginHeaders(f); });
  nghttp2_session_callbacks_set_on_header_callback(
      cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
             uint8_t, void* u) {
        return Self(u)->OnHeader(f, {reinterpret_cast<const char*>(n), nl}, {reinterpret_cast<const char*>(v), vl});
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) { return Self(u)->OnFrameRecv(f); });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t l, void* u) {
        return Self(u)->OnDataChunk(id, d, l);
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cb, [](nghttp2_session*, int32_t id, uint32_t code, void* u) { return Self(u)->OnStreamClose(id, code); });
  nghttp2_session_callbacks_set_on_frame_send_callback(
      cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) { return Self(u)->OnFrameSend(f); });
  // DATA payloads go straight from the stream's buffer into the write
  // buffer (one copy instead of two).
  nghttp2_session_callbacks_set_send_data_callback(cb, SendDataCb);
  // Frames larger than nghttp2's 16 KiB default where the peer accepts them:
  // fewer frames, fewer copies and wake-ups per message.
  nghttp2_session_callbacks_set_data_source_read_length_callback(
      cb, [](nghttp2_session*, uint8_t, int32_t, int32_t session_window, int32_t stream_window, uint32_t peer_max,
             void*) -> ssize_t {
        // The smallest of both windows, the peer's frame limit and 256 KiB wins: with windows of 1
        // MiB and 100000 bytes and a peer limit of 16384, the frame gets 16384. The floor of 1 is
        // needed because nghttp2 treats a length of zero as a callback failure.
        int64_t n = std::min<int64_t>({session_window, stream_window, peer_max, 256 << 10});
        return static_cast<ssize_t>(std::max<int64_t>(n, 1));
      });
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows are returned only when the application has taken the bytes
  // (see Recv): that is what bounds memory under a slow reader.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Bounds the acknowledgements queued for a peer that keeps sending PING or SETTINGS but does not
  // read; beyond it nghttp2 reports the session as flooded.
  nghttp2_option_set_max_outbound_ack(opt, 1000);
  nghttp2_option_set_max_settings(opt, 32);
  // gRPC metadata values may begin or end with blanks (the official
  // implementations send and accept them); the strict field-value rule of
  // HTTP/2 would reset such a stream in either role.
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
  if (client_) {
    nghttp2_session_client_new2(&session_, cb, this, opt);
  } else {
    nghttp2_session_server_new2(&session_, cb, this, opt);
  }
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  // Null when the transport has no non-blocking write. FlushLocked then leaves all output to the
  // writer thread.
  nowait_ = dynamic_cast<NoWaitWriter*>(io_.get());
}

Core::~Core() { nghttp2_session_del(session_); }

// Queues the first SETTINGS and starts the writer, the reader and, on a client with keepalive, the
// ping thread. If any start fails the connection is failed, so threads already running stop by
// themselves, and the error is returned.
errs::Status Core::Start() {
  {
    std::lock_guard l(mu_);
    started_ = idle_since_ = std::chrono::steady_clock::now();
    std::vector<nghttp2_settings_entry> iv = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(opts_.stream_window)},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 1 << 20},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListBytes},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    // Limits the streams open at once as the protocol counts them. TakeStartsLocked separately
    // limits running handlers, which can outlast their streams.
    if (!client_) iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, server_opts_.max_concurrent_streams});
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
    // Stream 0 means the whole connection. Its window cannot be set through SETTINGS, so nghttp2
    // makes up the difference with a WINDOW_UPDATE.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, opts_.conn_window);
  }
  // Each thread drops OpenSSL's per-thread state before it counts itself
  // done, and its reference to the connection only after: when the owner
  // let go without waiting, a thread's reference is the last one, and
  // dropping it first would free the group it then counts itself out of.
  // Whoever waits holds a reference of its own, so nothing of the connection
  // outlives its Wait().
  auto self = shared_from_this();
  auto start = [this, self](void (Core::*loop)(), bool tls) -> errs::Status {
    // Counted before the thread exists, so that a Wait running at the same time cannot see zero
    // and return too soon; a failed start takes the count back.
    threads_.Add(1);
    auto st = sync::TryGo([self, loop, tls]() mutable {
      ((*self).*loop)();
      if (tls) OPENSSL_thread_stop();
      auto keep = std::move(self);
      keep->threads_.Done();
    });
    if (!st) threads_.Done();
    return st;
  };
  // The writer first: a reader without it could not end the connection.
  // Once a thread runs, Fail ends it; Wait then returns.
  auto st = start(&Core::WriteLoop, true);
  if (st) st = start(&Core::ReadLoop, true);
  if (st && client_ && client_opts_.keepalive.time.count() > 0) st = start(&Core::KeepaliveLoop, false);
  if (!st) Fail(NewRPCError(Code::kUnavailable, "cannot start connection: " + st.error()->Text()));
  return st;
}

bool Core::Done() const {
  std::lock_guard l(mu_);
  return dead_;
}

// Searches the open streams only. Keys are compared exactly: on a server they are the received
// names with "-bin" values already decoded, on a client they are just what the caller passed to
// OpenStream.
bool Core::HasCall(std::string_view key, std::string_view value) const {
  std::lock_guard l(mu_);
  for (const auto& [id, st] : streams_) {
    if (st->closed) continue;
    for (const auto& [k, v] : st->request_md) {
      if (k == key && v == value) return true;
    }
  }
  return false;
}

errs::Err Core::Err() const {
  std::lock_guard l(mu_);
  return err_;
}

// The cancel functions are gathered under the lock and called after it is released, because a
// context callback may need the same lock.
void Core::Fail(errs::Err err) {
  std::vector<sync::CancelFunc> cancels;
  {
    std::lock_guard l(mu_);
    FailLocked(std::move(err), cancels);
  }
  for (auto& c : cancels) c();
}

// The single place where the connection dies. The caller must run the collected cancels once it
// has let go of mu_. Only the first failure counts: later calls return at once, so err_ keeps the
// first cause.
void Core::FailLocked(errs::Err err, std::vector<sync::CancelFunc>& cancels) {
  if (dead_) return;
  dead_ = true;
  err_ = err;
  for (auto& [id, st] : streams_) {
    // A call that already has its status keeps it; only unfinished ones take the connection's
    // error, always as kUnavailable.
    if (!st->finished) {
      st->finished = true;
      st->status = NewRPCError(Code::kUnavailable, MessageOf(err));
    }
    st->closed = true;
    if (st->cancel) cancels.push_back(st->cancel);
  }
  // Must come before the table is cleared, since the wake-up walks it. Waiters hold their own
  // references to their streams and find them finished and closed.
  WakeAllLocked();
  streams_.clear();
  io_->Close();
  done_.Fire();
}

void Core::WakeAllLocked() {
  for (auto& [id, st] : streams_) st->cv.notify_all();
  writer_cv_.notify_all();
}

std::shared_ptr<Stream> Core::Find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Each round reads without the lock, lets the session handle the bytes under it, then runs cancels
// and starts handlers without it again. Callbacks only record what is to be done, in
// pending_cancels_ and to_start_, which this loop collects.
void Core::ReadLoop() {
  std::vector<char> buf(256 << 10);
  for (;;) {
    bool l_failed = false;
    auto r = io_->Read(buf.data(), buf.size());
    std::vector<sync::CancelFunc> cancels;
    std::vector<std::shared_ptr<Stream>> starts;
    {
      std::unique_lock l(mu_);
      // Another thread may have failed the connection during the read. The session must not be fed
      // after that, and whoever failed it has taken care of the cancels.
      if (dead_) return;
      // A read of zero bytes is the peer's orderly close; both cases end the connection with
      // kUnavailable and differ only in the text.
      if (!r || *r == 0) {
        FailLocked(NewRPCError(Code::kUnavailable, r ? "connection closed by peer" : "connection error: " + r.error()->Text()), cancels);
      } else {
        activity_ = true;
        ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()), *r);
        if (rv < 0) {
          FailLocked(NewRPCError(Code::kUnavailable, std::string("connection error: ") + nghttp2_strerror(static_cast<int>(rv))), cancels);
        } else {
          if (!to_start_.empty()) starts = TakeStartsLocked();
          // Acknowledgements and window updates go out from here when the
          // transport takes them at once; the reader never waits to write.
          FlushLocked(l, 1);
        }
      }
      // Remembered under the lock. The cancels and the starts below still have to run before the
      // thread leaves.
      bool failed = dead_;
      cancels.insert(cancels.end(), pending_cancels_.begin(), pending_cancels_.end());
      pending_cancels_.clear();
      if (failed) {
        l_failed = true;
      }
    }
    for (auto& c : cancels) c();
    // Started only now, after the whole read: a stream the same bytes
    // reset, or that lies beyond a GOAWAY, never costs a thread.
    if (!starts.empty()) {
      auto self = shared_from_this();
      for (auto& st : starts) {
        if (auto s = on_stream_(self, st); !s) RefuseHandler(st, s.error());
      }
    }
    if (l_failed) return;
  }
}

// Picks the requests of the last read that deserve a handler and counts each one. What it returns
// must later pass through EndHandler, which gives the place back. The list is emptied even when
// requests are skipped.
std::vector<std::shared_ptr<Stream>> Core::TakeStartsLocked() {
  std::vector<std::shared_ptr<Stream>> out;
  // A session that sent (or queued) its GOAWAY and wants no more reads
  // serves nothing new.
  bool closing = !nghttp2_session_want_read(session_) || close_after_flush_;
  for (auto& st : to_start_) {
    // Closed covers a stream whose request and reset came in the same read: it takes no place and
    // no thread.
    if (st->closed || dead_ || closing) continue;
    // The GOAWAY told the client that streams above this id were not processed, so it may repeat
    // them elsewhere; running one here could execute the call twice.
    if (goaway_sent_ && st->id > goaway_last_) continue;
    // A handler keeps its place after its stream closes, until it returns. With a limit of 8 and
    // eight handlers still running for reset streams, the ninth request is refused although the
    // session sees no open stream.
    if (handlers_ >= static_cast<int>(server_opts_.max_concurrent_streams)) {
      st->finished = true;
      st->status = NewRPCError(Code::kUnavailable, "stream refused by the server");
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
      if (st->cancel) pending_cancels_.push_back(st->cancel);
      continue;
    }
    ++handlers_;
    st->handler = true;
    out.push_back(st);
  }
  to_start_.clear();
  return out;
}

// Ends a stream whose handler could not be started. The client gets a proper gRPC status, and the
// place taken in TakeStartsLocked is given back.
void Core::RefuseHandler(const std::shared_ptr<Stream>& st, const errs::Err& why) {
  auto status = NewRPCError(Code::kResourceExhausted, "cannot start handler: " + why->Text());
  EndHandler(st, status);
  if (st->cancel) st->cancel();
}

// Finish takes and releases the lock itself, so it has to come before the lock here.
void Core::EndHandler(const std::shared_ptr<Stream>& st, const errs::Err& status) {
  Finish(st, status);
  std::lock_guard l(mu_);
  // The flag makes the release happen once: a second call for the same stream does not lower the
  // count again.
  if (!st->handler) return;
  st->handler = false;
  --handlers_;
  if (IdleLocked()) BecameIdleLocked();
}

// Restarts the idle period, on servers with an idle limit only. The caller has already checked
// that the connection is idle.
void Core::BecameIdleLocked() {
  if (client_ || server_opts_.idle_timeout.count() <= 0) return;
  idle_since_ = std::chrono::steady_clock::now();
  // The writer thread keeps the time: it learns of its new limit.
  writer_cv_.notify_all();
}

// The next moment at which the writer must act without being asked, or time_point::max() for none.
// Waiting for the first frame takes precedence over idleness, and a connection already closing has
// no idle limit.
std::chrono::steady_clock::time_point Core::TimerDeadlineLocked() const {
  auto none = std::chrono::steady_clock::time_point::max();
  if (client_) return none;
  if (!got_frame_ && server_opts_.preface_timeout.count() > 0) {
    return started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(server_opts_.preface_timeout);
  }
  if (IdleLocked() && !close_after_flush_ && server_opts_.idle_timeout.count() > 0) {
    return idle_since_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(server_opts_.idle_timeout);
  }
  return none;
}

// Checks the clock again, because the deadline may have moved while the writer slept. A peer that
// sent no frame is cut off; an idle one gets a GOAWAY first and is closed once that has been
// written.
void Core::CheckTimersLocked(std::vector<sync::CancelFunc>& cancels) {
  if (std::chrono::steady_clock::now() < TimerDeadlineLocked()) return;
  if (!got_frame_) {
    FailLocked(NewRPCError(Code::kUnavailable, "connection closed: no HTTP/2 preface within the time limit"), cancels);
    return;
  }
  static const char kDebug[] = "idle";
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, reinterpret_cast<const uint8_t*>(kDebug), sizeof kDebug - 1);
  // Set here and not left to OnFrameSend, which runs only when the frame is serialized: a request
  // arriving in between must already be measured against this GOAWAY.
  goaway_sent_ = true;
  goaway_last_ = nghttp2_session_get_last_proc_stream_id(session_);
  // Kept as the reason the writer passes to FailLocked once the GOAWAY is out.
  err_ = NewRPCError(Code::kUnavailable, "connection closed: idle");
  close_after_flush_ = true;
  writer_wanted_ = true;
}

// Does the writing that may block, runs cancels left by callbacks, and keeps the server's timers.
// It sleeps until one of these needs it and returns only when the connection is dead or has been
// closed in good order.
void Core::WriteLoop() {
  std::unique_lock l(mu_);
  for (;;) {
    // While another thread holds the write role in FlushLocked, writer_wanted_ alone is not
    // enough; that thread signals again after it has let go if work remains.
    auto ready = [&] { return dead_ || !pending_cancels_.empty() || (writer_wanted_ && !writing_); };
    while (!ready()) {
      // Worked out anew on each turn, so a wake-up from BecameIdleLocked is enough to adopt a new
      // limit.
      auto deadline = TimerDeadlineLocked();
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        writer_cv_.wait(l);
      } else if (writer_cv_.wait_until(l, deadline) == std::cv_status::timeout) {
        std::vector<sync::CancelFunc> cancels;
        CheckTimersLocked(cancels);
        if (!cancels.empty()) {
          l.unlock();
          for (auto& c : cancels) c();
          l.lock();
        }
      }
    }
    if (dead_) return;
    if (!pending_cancels_.empty()) {
      // Context callbacks may take the lock: run them without it.
      auto cancels = std::move(pending_cancels_);
      pending_cancels_.clear();
      l.unlock();
      for (auto& c : cancels) c();
      l.lock();
      continue;
    }
    writer_wanted_ = false;
    // Takes the write role. From here until it is cleared only this thread touches wbuf_, which is
    // why the buffer can be written with the lock released.
    writing_ = true;
    bool flush_held = handoff_;  // bytes held inside the transport
    handoff_ = false;
    std::vector<sync::CancelFunc> cancels;
    bool failed = false;
    // Gathers and writes in turns until the session has nothing left. Frames queued by others
    // during a write are picked up by the next turn, so they need no signal of their own.
    for (;;) {
      // Bytes FlushLocked could not place are still at the front of wbuf_; new frames are appended
      // behind them, which keeps the order on the wire.
      if (!CollectLocked(cancels)) {
        failed = true;
        break;
      }
      if (wbuf_.empty() && !flush_held) break;
      // Moved out under the lock and destroyed after it is released, so freeing large buffers or
      // letting go of borrowed memory does not hold up other threads.
      auto drained = std::move(drained_);
      auto unkept = std::move(unkept_);
      drained_.clear();
      unkept_.clear();
      l.unlock();
      drained.clear();
      unkept.clear();
      // An empty buffer means the transport itself still holds bytes it accepted earlier, and
      // those must be pushed out. That state arises only through WriteNoWait, so nowait_ is not
      // null here.
      auto st = wbuf_.empty() ? nowait_->Flush() : io_->Write(wbuf_.data(), wbuf_.size());
      l.lock();
      flush_held = false;
      wbuf_.clear();
      if (!st) {
        FailLocked(NewRPCError(Code::kUnavailable, "connection error: " + st.error()->Text()), cancels);
        failed = true;
        break;
      }
      // The connection may have been failed by another thread during the write; the session is not
      // to be used again.
      if (dead_) {
        failed = true;
        break;
      }
    }
    writing_ = false;
    // Everything queued has been written by now, so a GOAWAY sent before closing has had its
    // chance to leave. A session that wants neither to read nor to write is finished as well.
    if (!failed && (close_after_flush_ ||
                    (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)))) {
      FailLocked(err_ ? err_ : NewRPCError(Code::kUnavailable, "connection closed"), cancels);
      failed = true;
    }
    if (failed) {
      l.unlock();
      for (auto& c : cancels) c();
      return;
    }
    // Up to 512 KiB is normal, one chunk just short of full plus one more frame; only what a
    // larger burst left behind is given back.
    if (wbuf_.capacity() > 2 * kWriteChunk) wbuf_.shrink_to_fit();
  }
}

// Needs the write role as well as the lock. DATA frames reach wbuf_ through SendData during the
// call, other frames through the returned pointer. False means the connection has been failed and
// the caller still has to run the cancels.
bool Core::CollectLocked(std::vector<sync::CancelFunc>& cancels) {
  while (wbuf_.size() < kWriteChunk) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      FailLocked(NewRPCError(Code::kInternal, std::string("connection error: ") + nghttp2_strerror(static_cast<int>(n))), cancels);
      return false;
    }
    if (n == 0) {
      // A full buffer pauses the session (see SendData); anything else
      // means there is nothing more to send.
      break;
    }
    wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return true;
}

// Tries to send from the calling thread, saving a switch to the writer, and never waits for the
// transport. It may release and retake the lock, so callers must not rely on state they read
// before it. max_chunks limits how many writes the caller makes.
void Core::FlushLocked(std::unique_lock<std::mutex>& l, int max_chunks) {
  if (dead_ || writing_) return;  // the role holder sends what is queued before it lets go
  // With handoff_ set, earlier bytes still wait for the writer thread; writing here would overtake
  // them.
  if (nowait_ && !handoff_ && nghttp2_session_want_write(session_)) {
    writing_ = true;
    std::vector<sync::CancelFunc> cancels;
    for (int i = 0; i < max_chunks; ++i) {
      if (!CollectLocked(cancels) || wbuf_.empty()) break;
      auto drained = std::move(drained_);
      auto unkept = std::move(unkept_);
      drained_.clear();
      unkept_.clear();
      l.unlock();
      drained.clear();
      unkept.clear();
      auto r = nowait_->WriteNoWait(wbuf_.data(), wbuf_.size());
      l.lock();
      if (!r) {
        FailLocked(NewRPCError(Code::kUnavailable, "connection error: " + r.error()->Text()), cancels);
        break;
      }
      // The rest stays at the front: of 300 KiB with 200 KiB taken, the last 100 KiB wait in wbuf_
      // for the writer thread.
      wbuf_.erase(0, r->taken);
      if (!wbuf_.empty() || r->holding) {
        // The transport is full: the writer thread waits for it.
        handoff_ = true;
        break;
      }
      if (dead_) break;
    }
    writing_ = false;
    if (!cancels.empty()) {
      l.unlock();
      for (auto& c : cancels) c();
      l.lock();
    }
  }
  if (dead_) return;
  // Whatever this thread could not finish goes to the writer: unsent bytes, a pending close,
  // cancels, further frames, or a session that is over and needs its closing step.
  if (handoff_ || close_after_flush_ || !pending_cancels_.empty() || nghttp2_session_want_write(session_) ||
      !nghttp2_session_want_read(session_)) {
    writer_wanted_ = true;
    writer_cv_.notify_one();
  }
}

// Sends a PING after each interval in which nothing was received, and fails the connection if the
// answer does not come in time. Each round measures from its own start, so the check comes at
// fixed intervals and not exactly one interval after the last byte.
void Core::KeepaliveLoop() {
  auto& ka = client_opts_.keepalive;
  for (;;) {
    auto tick = clock_->At(clock_->Now() + ka.time);
    const sync::Event* evs[] = {tick.get(), &done_};
    // Index 1 is done_, so the thread leaves promptly when the connection ends.
    if (sync::WaitAny(evs) == 1u) return;
    {
      std::unique_lock l(mu_);
      if (dead_) return;
      // Any bytes read since the last tick prove the peer alive, whatever they carried. The flag
      // is cleared for the next interval.
      bool idle = !activity_;
      activity_ = false;
      if (!idle) continue;
      // Without calls a server may count pings as misuse, as OnPing does, so by default of this
      // check none are sent unless the option allows them.
      if (streams_.empty() && !ka.permit_without_stream) continue;
      ping_outstanding_ = true;
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      FlushLocked(l);
    }
    auto limit = clock_->At(clock_->Now() + ka.timeout);
    const sync::Event* evs2[] = {limit.get(), &done_};
    for (;;) {
      // The arrival of the answer fires no event, so the flag is looked at every 50 ms. It is
      // tested before the limit: an answer that came just in time still counts.
      if (sync::WaitAny(evs2, std::chrono::milliseconds(50)) == 1u) return;
      std::lock_guard l(mu_);
      if (!ping_outstanding_) break;
      if (limit->Fired()) {
        std::vector<sync::CancelFunc> cancels;
        FailLocked(NewRPCError(Code::kUnavailable, "keepalive ping failed to receive ACK within timeout"), cancels);
        return;  // client streams carry no cancel functions
      }
    }
  }
}

// A client only notes that its ping was answered. A server judges the client's pings and sends the
// connection away after too many bad ones; nghttp2 itself writes the answers.
void Core::OnPing(bool ack) {
  if (client_) {
    if (ack) ping_outstanding_ = false;
    return;
  }
  if (ack) return;
  const auto& pol = server_opts_.keepalive;
  auto now = clock_->Now();
  // The first ping is never early, since there is none before it to measure from.
  bool early = last_ping_ && now - *last_ping_ < pol.min_time;
  bool idle = streams_.empty() && !pol.permit_without_stream;
  last_ping_ = now;
  // A ping adds one strike at most, even when it is both early and idle. With max_ping_strikes at
  // 2 the third strike sends the GOAWAY; sending HEADERS or DATA resets the count in OnFrameSend.
  if ((early || idle) && ++ping_strikes_ > pol.max_ping_strikes) {
    static const char kDebug[] = "too_many_pings";
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_ENHANCE_YOUR_CALM, reinterpret_cast<const uint8_t*>(kDebug), sizeof kDebug - 1);
    goaway_sent_ = true;
    goaway_last_ = nghttp2_session_get_last_proc_stream_id(session_);
    err_ = NewRPCError(Code::kUnavailable, "too_many_pings");
    close_after_flush_ = true;
  }
}

// A server creates its stream here, so that OnHeader has somewhere to collect the fields. A
// client's stream was already entered by OpenStream, and trailers reuse the existing one.
int Core::OnBeginHeaders(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (!client_ && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto st = std::make_shared<Stream>(opts_.max_recv_message);
    st->id = frame->hd.stream_id;
    streams_[st->id] = st;
  }
  return 0;
}

int Core::OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  auto st = Find(frame->hd.stream_id);
  if (!st) return 0;
  // Each field costs 32 bytes on top of name and value, the way HTTP/2 measures header lists: "a:
  // b" counts 34. Many tiny fields are thereby bounded too.
  st->collecting_bytes += name.size() + value.size() + 32;
  // This return value makes nghttp2 reset the one stream and carry on with the connection.
  if (st->collecting_bytes > kMaxHeaderListBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  st->collecting.emplace_back(std::string(name), std::string(value));
  return 0;
}

int Core::OnFrameRecv(const nghttp2_frame* frame) {
  // Any complete frame proves that the peer speaks HTTP/2 and ends the preface time limit.
  got_frame_ = true;
  switch (frame->hd.type) {
    case NGHTTP2_PING: OnPing(frame->hd.flags & NGHTTP2_FLAG_ACK); return 0;
    case NGHTTP2_GOAWAY: goaway_received_ = true; return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: break;
    default: return 0;
  }
  auto st = Find(frame->hd.stream_id);
  if (!st) return 0;
  bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    if (client_) {
      ClientHeaders(*st, end);
    } else if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // Set before ServerRequest, so the state is complete for a request that arrives without a
      // body.
      if (end) st->remote_done = true;
      ServerRequest(st);
    } else {
      // Request trailers carry nothing for gRPC.
      st->collecting.clear();
      if (end) st->remote_done = true;
    }
  } else if (end) {
    st->remote_done = true;
    // The peer closed its side with part of a message still in the deframer; the rest can no
    // longer come. A stream that already failed or finished keeps its first status.
    if (st->deframer.Partial() && !st->deframe_failed && !st->finished) {
      StreamFailedLocked(st, NewRPCError(Code::kInternal, "stream ended in the middle of a message"));
    }
  }
  if (end && client_ && !st->finished && !st->trailers_only) {
    // END_STREAM on DATA without trailers.
    if (frame->hd.type == NGHTTP2_DATA) {
      st->finished = true;
      st->status = NewRPCError(Code::kInternal, "server closed the stream without sending trailers");
    }
  }
  // A DATA frame is news to waiters only when it ends the stream: complete
  // messages are announced by OnDataChunk.
  if (frame->hd.type != NGHTTP2_DATA || end) st->cv.notify_all();
  return 0;
}

// The first header block of a response is the headers, or a trailers-only answer; a later one is
// the trailers. Every refusal also resets the stream, so the server stops sending for a call that
// already has its status.
void Core::ClientHeaders(Stream& st, bool end_stream) {
  Metadata md = std::move(st.collecting);
  st.collecting.clear();
  st.collecting_bytes = 0;
  if (!st.got_headers) {
    st.got_headers = true;
    std::string status = Get(md, ":status");
    if (status != "200") {
      int code = status.empty() ? 0 : std::atoi(status.c_str());
      FinishLocked(st, NewRPCError(CodeFromHTTP(code), "unexpected HTTP status code received from server: " + status));
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
      return;
    }
    if (!Get(md, "content-type").starts_with("application/grpc")) {
      FinishLocked(st, NewRPCError(Code::kUnknown, "unexpected content-type \"" + Get(md, "content-type") + "\""));
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
      return;
    }
    // A response that fails at once carries its status in the first block. It is kept as trailers,
    // and WaitHeader then reports the status in place of headers.
    if (Has(md, "grpc-status") || end_stream) {
      st.trailers_only = true;
      st.trailers = UserMetadata(md);
      st.remote_done = true;
      FinishLocked(st, StatusFromTrailers(md));
      return;
    }
    std::string enc = Get(md, "grpc-encoding");
    if (!enc.empty() && enc != "identity") {
      // Looked up once per stream; Recv uses it only for messages whose compressed flag is set.
      st.recv_codec = GetCompressor(enc);
      if (!st.recv_codec) {
        FinishLocked(st, NewRPCError(Code::kInternal, "grpc: Decompressor is not installed for grpc-encoding \"" + enc + "\""));
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
        return;
      }
    }
    st.headers = UserMetadata(md);
    return;
  }
  st.trailers = UserMetadata(md);
  st.remote_done = true;
  if (!st.finished) FinishLocked(st, StatusFromTrailers(md));
}

// The first status wins. Later ones, such as a reset following the trailers, change nothing;
// callers must wake the waiters themselves.
void Core::FinishLocked(Stream& st, const errs::Err& status) {
  if (st.finished) return;
  st.finished = true;
  st.status = status;
}

// Answers with a single header block that also ends the stream, for calls that end before any
// response headers went out. Metadata set through SetTrailer is included.
void Core::RespondTrailersOnly(Stream& st, Code code, const std::string& message) {
  NvList nv;
  nv.Add(":status", "200");
  nv.Add("content-type", "application/grpc");
  nv.Add("grpc-status", std::to_string(static_cast<int>(code)));
  if (!message.empty()) nv.Add("grpc-message", PercentEncode(message));
  if (code == Code::kUnimplemented) nv.Add("grpc-accept-encoding", AcceptEncoding());
  nv.AddUser(st.trailers_to_send);
  auto v = nv.Build();
  // With no data provider nghttp2 puts END_STREAM on the headers.
  nghttp2_submit_response(session_, st.id, v.data(), v.size(), nullptr);
  // Both flags keep later calls from submitting a second response: SendHeaderLocked refuses, and
  // Finish returns at once.
  st.headers_sent = true;
  st.send_eof = true;
}

// Checks a complete request header block, prepares the stream's context and metadata, and queues
// the stream for TakeStartsLocked. A rejected request is answered here and never takes a handler
// place. The context is made after the checks, so a rejected stream has no cancel function, which
// is why other code tests for one.
void Core::ServerRequest(const std::shared_ptr<Stream>& stp) {
  Stream& st = *stp;
  Metadata md = std::move(st.collecting);
  st.collecting.clear();
  st.collecting_bytes = 0;
  st.method = Get(md, ":path");
  auto fail = [&](Code code, const std::string& msg) {
    st.finished = true;
    st.status = NewRPCError(code, msg);
    RespondTrailersOnly(st, code, msg);
  };
  if (Get(md, ":method") != "POST") {
    fail(Code::kInternal, "grpc: unexpected method \"" + Get(md, ":method") + "\"");
    return;
  }
  if (!Get(md, "content-type").starts_with("application/grpc")) {
    // A peer that does not send a gRPC content type gets a plain HTTP answer, without gRPC fields.
    NvList nv;
    nv.Add(":status", "415");
    auto v = nv.Build();
    st.finished = true;
    nghttp2_submit_response(session_, st.id, v.data(), v.size(), nullptr);
    return;
  }
  std::string enc = Get(md, "grpc-encoding");
  if (!enc.empty() && enc != "identity") {
    st.recv_codec = GetCompressor(enc);
    if (!st.recv_codec) {
      fail(Code::kUnimplemented, "grpc: Decompressor is not installed for grpc-encoding \"" + enc + "\"");
      return;
    }
    // Answer in the client's encoding when we have it.
    st.send_codec = st.recv_codec;
  }
  // Tested before queueing, so unknown methods cost no thread. The message names only the part
  // after the last slash: "/pkg.Service/Get" gives "Get".
  if (!known_method_(st.method)) {
    auto slash = st.method.rfind('/');
    std::string name = slash == std::string::npos ? st.method : st.method.substr(slash + 1);
    fail(Code::kUnimplemented, "method " + name + " not implemented");
    return;
  }
  sync::Context base = sync::Context::Background();
  auto [ctx, cancel] = sync::WithCancel(base);
  if (auto t = ParseTimeout(Get(md, "grpc-timeout"))) {
    // A legal time-out may reach past the end of the steady clock: the
    // deadline saturates there instead of overflowing into the past.
    const auto now = std::chrono::steady_clock::now();
    // The comparison subtracts from the maximum and does not add to now, so the test itself cannot
    // overflow.
    const auto deadline = *t < sync::SteadyTime::max() - now ? now + *t : sync::SteadyTime::max();
    auto [dctx, dcancel_] = sync::WithDeadline(ctx, deadline);
    auto outer = cancel;
    auto dcancel = dcancel_;
    st.ctx = dctx;
    // Ends the inner deadline context before the one it was derived from.
    st.cancel = [outer, dcancel] {
      dcancel();
      outer();
    };
  } else {
    st.ctx = ctx;
    st.cancel = cancel;
  }
  Metadata user;
  for (const auto& [k, v] : md) {
    if (k == ":authority" || !ReservedKey(k)) {
      if (k.ends_with("-bin")) {
        if (auto d = Base64Decode(v)) user.emplace_back(k, *d);
      } else {
        user.emplace_back(k, v);
      }
    }
  }
  // Stored before the stream is queued, as the handler may read it as soon as it starts.
  st.request_md = std::move(user);
  to_start_.push_back(stp);
}

// Fails one stream and leaves the connection running. Setting deframe_failed makes OnDataChunk
// discard what the peer still sends, and messages not yet taken are dropped with their window
// returned.
void Core::StreamFailedLocked(const std::shared_ptr<Stream>& st, errs::Err status) {
  st->deframe_failed = true;
  st->messages.clear();
  ReleaseStreamLocked(*st);
  if (client_) {
    FinishLocked(*st, status);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
  } else if (!st->finished) {
    // The handler learns it from Recv; the client from the trailers.
    DropSendLocked(*st);
    FinishLocked(*st, status);
    if (!st->headers_sent) {
      RespondTrailersOnly(*st, CodeOf(status), MessageOf(status));
    } else {
      // The data provider submits the trailers (made from the status) once
      // it reaches the end.
      st->trailers_to_send = {};
      st->send_eof = true;
      if (st->data_deferred) {
        st->data_deferred = false;
        nghttp2_session_resume_data(session_, st->id);
      }
    }
  }
  st->cv.notify_all();
}

// Feeds the bytes to the deframer, which may complete no message, one or several, and then decides
// whether the peer may send more now.
int Core::OnDataChunk(int32_t id, const uint8_t* data, size_t len) {
  auto st = Find(id);
  // After the call's end (our trailers sent, or its status known) the
  // peer's further bytes are dropped and their window returned at once.
  if (!st || st->deframe_failed || st->finished || st->closed) {
    nghttp2_session_consume(session_, id, len);
    return 0;
  }
  // While the application waits for a message that is still arriving, its
  // bytes are let in at once; bytes behind complete, untaken messages hold
  // the window closed until the application takes them.
  bool waiting = st->messages.empty();
  size_t before = st->messages.size();
  auto r = st->deframer.Feed({reinterpret_cast<const char*>(data), len},
                             [&](Deframer::Message&& m) { st->messages.push_back(std::move(m)); });
  // Counted before the error check, so that StreamFailedLocked returns the window of these bytes
  // as well.
  st->unconsumed += len;
  if (!r) {
    StreamFailedLocked(st, r.error());
    return 0;
  }
  // The room of recv_budget bounds what all waiting streams together hold
  // beyond the connection's window.
  if (waiting) ReturnWindowLocked(*st);
  // Only a complete message is news to Recv.
  if (st->messages.size() != before) st->cv.notify_all();
  return 0;
}

// Called by the session once the stream is gone for both sides. Handlers and callers may still
// hold the Stream, so it is left in a final state: closed, with a status, and with nothing queued
// for sending. Messages already received stay for Recv.
int Core::OnStreamClose(int32_t id, uint32_t code) {
  auto st = Find(id);
  if (!st) return 0;
  streams_.erase(id);
  // Must precede ReleaseStreamLocked, which returns window only to the connection when the stream
  // is closed.
  st->closed = true;
  // What the peer sent and nobody will take goes back to the connection's
  // window (the stream's own window is gone with it); its unsent bytes can
  // never go.
  ReleaseStreamLocked(*st);
  DropSendLocked(*st);
  if (!client_ && IdleLocked()) BecameIdleLocked();
  if (!st->remote_done || !st->finished) {
    // A client without a status derives it from the reset code, except that a refusal after a
    // GOAWAY is reported as draining. On a server an early close means the client gave up.
    if (client_) {
      if (!st->finished) FinishLocked(*st, goaway_received_ && code == NGHTTP2_REFUSED_STREAM
                                               ? NewRPCError(Code::kUnavailable, "the connection is draining")
                                               : StatusFromReset(code));
    } else if (!st->finished || !st->remote_done) {
      if (!st->finished) FinishLocked(*st, NewRPCError(Code::kCanceled, "client canceled the call"));
    }
  }
  // Runs after the lock is released (context callbacks may wait on it).
  if (st->cancel) pending_cancels_.push_back(st->cancel);
  st->cv.notify_all();
  return 0;
}

int Core::OnFrameSend(const nghttp2_frame* frame) {
  // Real answers show the connection is in use, so earlier ping strikes are forgiven.
  if (!client_ && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) ping_strikes_ = 0;
  if (client_ && frame->hd.type == NGHTTP2_HEADERS) {
    if (auto st = Find(frame->hd.stream_id); st && !st->headers_out) {
      st->headers_out = true;
      // Carries out a cancel that CancelStream put off because the stream's HEADERS had not left
      // yet.
      if (st->reset_after_headers) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    }
  }
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    // The last accepted stream id may only go down from one GOAWAY to the next, hence the minimum.
    goaway_last_ = goaway_sent_ ? std::min(goaway_last_, frame->goaway.last_stream_id) : frame->goaway.last_stream_id;
    goaway_sent_ = true;
  }
  return 0;
}

// Tells the session how much of the stream can go into the next DATA frame. Queued bytes come
// first, then the end of the stream, and with neither the stream is parked until someone resumes
// it. Finish and CloseSend can therefore set send_eof while messages are queued without losing
// them.
ssize_t Core::ReadData(Stream* st, uint8_t*, size_t len, uint32_t* flags) {
  size_t avail = st->queued;
  if (avail > 0) {
    // SendData, called next by the session, copies the bytes.
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(std::min(avail, len));
  }
  if (st->send_eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    // A server does not end the stream with DATA, because the trailers that follow carry
    // END_STREAM. A client has no trailers, so its empty last frame ends the stream.
    if (!client_) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      NvList nv;
      nv.kv = st->trailers_to_send;
      // Trailers that already contain a status are sent as they are; otherwise it is made from the
      // stream's status, with user metadata behind it.
      if (!Has(st->trailers_to_send, "grpc-status")) {
        nv.kv.clear();
        nv.Add("grpc-status", std::to_string(static_cast<int>(CodeOf(st->status))));
        if (st->status) nv.Add("grpc-message", PercentEncode(MessageOf(st->status)));
        nv.AddUser(st->trailers_to_send);
      }
      auto v = nv.Build();
      nghttp2_submit_trailer(session_, st->id, v.data(), v.size());
    }
    return 0;
  }
  // The session will not ask again by itself. Whoever adds data or sets send_eof must clear the
  // flag and call nghttp2_session_resume_data, or the stream stalls.
  st->data_deferred = true;
  return NGHTTP2_ERR_DEFERRED;
}

// Copies exactly the len bytes that ReadData promised into the write buffer. One frame may hold
// several small messages, and a large message spreads over many frames: with 10 payload bytes, 15
// framed, a frame of 8 takes the 5 prefix bytes and 3 of the payload, and the next takes the other
// 7.
int Core::SendData(Stream* st, const uint8_t* framehd, size_t len) {
  // No padding is ever asked for, so the frame is its header and the bytes.
  wbuf_.append(reinterpret_cast<const char*>(framehd), 9);
  st->queued -= len;
  unsent_ -= len;
  while (len > 0) {
    Stream::Outgoing& m = st->sendq.front();
    size_t take;
    // off counts prefix and payload together, while span and spanOff locate the next payload byte
    // among the message's pieces.
    if (m.off < kFrameHeaderBytes) {
      take = std::min(len, kFrameHeaderBytes - m.off);
      wbuf_.append(m.prefix + m.off, take);
    } else {
      const std::string_view s = m.spans[m.span];
      take = std::min(len, s.size() - m.spanOff);
      wbuf_.append(s.data() + m.spanOff, take);
      m.spanOff += take;
      if (m.spanOff == s.size()) ++m.span, m.spanOff = 0;
    }
    m.off += take;
    len -= take;
    if (m.off == m.size()) {
      // The largest drained buffer is kept for the next copied message; the
      // others are freed once the lock is released, as is the hold on the
      // memory the message borrowed.
      std::string& body = m.msg.bytes;
      if (body.capacity() <= kKeptSendBuffer && body.capacity() > st->spare.capacity()) std::swap(body, st->spare);
      st->spare.clear();
      if (body.capacity() >= kFreeUnlocked) drained_.push_back(std::move(body));
      if (m.msg.keep) unkept_.push_back(std::move(m.msg.keep));
      st->sendq.pop_front();
    }
  }
  // A blocked Send is woken only when it could now pass (one per frame
  // would wake it a dozen times for each large message), and its stream's
  // Recv waiters with it.
  if (send_waiters_ > 0) {
    for (auto& [sid, other] : streams_) {
      if (other->send_waiting > 0 && SendRoomLocked(*other, other->send_need)) other->cv.notify_all();
    }
  }
  // Pausing makes mem_send return 0 with the frame already in place, which ends the loop in
  // CollectLocked at a full chunk.
  return wbuf_.size() >= kWriteChunk ? NGHTTP2_ERR_PAUSE : 0;
}

// Lets the peer send more on a stream before the application has taken the bytes, as far as the
// shared room allows. With 300 bytes unconsumed and room for 100, 100 are returned and booked as
// early, and 200 keep the window closed.
void Core::ReturnWindowLocked(Stream& st) {
  if (st.unconsumed == 0 || dead_) return;
  size_t give = std::min(st.unconsumed, RecvRoomLocked());
  if (give < st.unconsumed && st.messages.empty()) starving_ = true;
  if (give == 0) return;
  nghttp2_session_consume(session_, st.id, give);
  st.unconsumed -= give;
  st.early += give;
  early_ += give;
}

// Spends room that came free on streams still waiting for their first complete message, in table
// order. Streams with complete messages waiting are passed over, since their readers have
// something to take.
void Core::RefillLocked() {
  starving_ = false;
  for (auto& [id, st] : streams_) {
    if (st->messages.empty() && !st->finished) ReturnWindowLocked(*st);
    if (RecvRoomLocked() == 0) break;
  }
}

// Settles the receive accounts of a stream whose bytes nobody will take. Without it the
// connection's window would shrink with every abandoned stream until all others stood still.
void Core::ReleaseStreamLocked(Stream& st) {
  // An open stream (its call failed, the peer may go on sending) gets its
  // own window back too; a closed one has none left.
  if (!dead_ && st.unconsumed > 0) {
    if (st.closed) {
      nghttp2_session_consume_connection(session_, st.unconsumed);
    } else {
      nghttp2_session_consume(session_, st.id, st.unconsumed);
    }
  }
  st.unconsumed = 0;
  // The stream's share of the budget is free again and may let other streams continue.
  early_ -= st.early;
  bool freed = st.early > 0;
  st.early = 0;
  if (freed && starving_) RefillLocked();
}

// Discards everything not yet handed to the session's frames. All streams are woken because the
// freed room counts for the whole connection, so a Send blocked elsewhere may now pass.
void Core::DropSendLocked(Stream& st) {
  unsent_ -= st.queued;
  st.queued = 0;
  st.sendq.clear();
  if (send_waiters_ > 0) {
    for (auto& [id, other] : streams_) other->cv.notify_all();
  }
}

// ---- client side ----

errs::Result<std::shared_ptr<Stream>> Core::OpenStream(const sync::Context& ctx, const std::string& method,
                                                       const Metadata& md) {
  // The header list is built before the lock is taken; only the submission and the entry in the
  // table need it.
  auto st = std::make_shared<Stream>(opts_.max_recv_message);
  NvList nv;
  nv.Add(":method", "POST");
  nv.Add(":scheme", peer_.secure ? "https" : "http");
  nv.Add(":path", method);
  nv.Add(":authority", client_opts_.authority.empty() ? "localhost" : client_opts_.authority);
  nv.Add("te", "trailers");
  nv.Add("content-type", "application/grpc");
  nv.Add("user-agent", client_opts_.user_agent);
  // The server receives the time that remains and not a point in time, as the two clocks are
  // unrelated.
  if (auto d = ctx.Deadline()) nv.Add("grpc-timeout", FormatTimeout(*d - std::chrono::steady_clock::now()));
  if (!client_opts_.compressor.empty() && client_opts_.compressor != "identity") {
    st->send_codec = GetCompressor(client_opts_.compressor);
    if (!st->send_codec) {
      return std::unexpected(NewRPCError(Code::kInternal, "grpc: Compressor is not installed for requested grpc-encoding \"" + client_opts_.compressor + "\""));
    }
    nv.Add("grpc-encoding", client_opts_.compressor);
  }
  nv.Add("grpc-accept-encoding", AcceptEncoding());
  nv.AddUser(md);
  auto v = nv.Build();
  std::unique_lock l(mu_);
  if (dead_) return std::unexpected(NewRPCError(Code::kUnavailable, MessageOf(err_)));
  // After a GOAWAY the server takes no new streams. Existing ones go on, and the caller has to use
  // another connection.
  if (goaway_received_) return std::unexpected(NewRPCError(Code::kUnavailable, "the connection is draining"));
  nghttp2_data_provider prd{};
  prd.source.ptr = st.get();
  prd.read_callback = ReadDataCb;
  int32_t id = nghttp2_submit_request(session_, nullptr, v.data(), v.size(), &prd, nullptr);
  if (id < 0) return std::unexpected(NewRPCError(Code::kUnavailable, std::string("cannot open stream: ") + nghttp2_strerror(id)));
  st->id = id;
  st->has_provider = true;
  st->headers_sent = true;
  st->request_md = md;
  // Entered under the same lock as the submission, so no callback can meet the id before the
  // stream is known.
  streams_[id] = st;
  FlushLocked(l);
  return st;
}

// Ends a call from this side. The first status is kept, the peer is told by a reset, and both
// directions release what they hold. Bytes that arrive afterwards are discarded by OnDataChunk
// because the stream is finished.
void Core::CancelStream(const std::shared_ptr<Stream>& st, errs::Err status) {
  std::unique_lock l(mu_);
  if (st->finished && st->closed) return;
  FinishLocked(*st, status);
  if (!st->closed && !dead_) {
    // A RST_STREAM may leave before the stream's HEADERS (nghttp2 sends
    // queued control frames before new streams): the server would take it
    // for a stream that does not exist yet and end the whole connection.
    if (st->headers_out) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    } else {
      st->reset_after_headers = true;
    }
  }
  st->messages.clear();
  ReleaseStreamLocked(*st);
  DropSendLocked(*st);
  st->cv.notify_all();
  FlushLocked(l);
}

// Headers that arrived are returned even if the call has ended since. A trailers-only answer has
// none, so its status is reported, or EndOfStream when that status is success.
errs::Result<Metadata> Core::WaitHeader(const sync::Context& ctx, const std::shared_ptr<Stream>& st) {
  std::unique_lock l(mu_);
  sync::WaitCond(l, st->cv, ctx, [&] { return st->got_headers || st->finished; });
  if (st->got_headers && !st->trailers_only) return st->headers;
  if (st->finished) return std::unexpected(st->status ? st->status : EndOfStream());
  return std::unexpected(ctx.Err());
}

// Ends the sending side only; queued messages still go out first and receiving goes on. Calling it
// again, or after the call has ended, does nothing and is no error.
errs::Status Core::CloseSend(const std::shared_ptr<Stream>& st) {
  std::unique_lock l(mu_);
  if (st->send_eof || st->finished) return {};
  st->send_eof = true;
  if (st->data_deferred && !st->closed) {
    st->data_deferred = false;
    nghttp2_session_resume_data(session_, st->id);
  }
  st->cv.notify_all();
  FlushLocked(l);
  return {};
}

// ---- both sides ----

errs::Status Core::Send(const sync::Context& ctx, const std::shared_ptr<Stream>& st, std::string_view msg) {
  if (msg.size() > opts_.max_send_message) return std::unexpected(TooLarge(msg.size(), opts_.max_send_message));
  if (st->send_codec) return SendCompressed(ctx, st, msg);
  // The copy is made before the connection's lock is taken (a large message
  // copied under it would stall the writer and the reader), into the buffer
  // a drained message of the stream left behind.
  std::string body;
  {
    std::lock_guard l(mu_);
    body.swap(st->spare);
  }
  body.assign(msg);
  return Enqueue(ctx, st, std::move(body), false);
}

// Like Send, but takes over the caller's message and makes no copy unless it must be compressed,
// which needs the bytes in one piece.
errs::Status Core::SendOwned(const sync::Context& ctx, const std::shared_ptr<Stream>& st, Gathered msg) {
  if (msg.size() > opts_.max_send_message) return std::unexpected(TooLarge(msg.size(), opts_.max_send_message));
  if (st->send_codec) return SendCompressed(ctx, st, std::move(msg).Flatten());
  return Enqueue(ctx, st, std::move(msg), false);
}

// The size limit was applied to the message before compression. Compressing happens without the
// lock, so it does not hold up other streams.
errs::Status Core::SendCompressed(const sync::Context& ctx, const std::shared_ptr<Stream>& st, std::string_view msg) {
  auto c = st->send_codec->Compress(msg);
  if (!c) return std::unexpected(NewRPCError(Code::kInternal, "grpc: error while compressing: " + c.error()->Text()));
  return Enqueue(ctx, st, std::move(*c), true);
}

errs::Status Core::Enqueue(const sync::Context& ctx, const std::shared_ptr<Stream>& st, Gathered body,
                           bool compressed) {
  // The prefix counts towards the room, so even an empty message needs some.
  const size_t framed = body.size() + kFrameHeaderBytes;
  std::unique_lock l(mu_);
  auto gone = [&] { return st->finished || st->closed || st->send_eof || dead_; };
  auto room = [&] { return SendRoomLocked(*st, framed); };
  ++send_waiters_;
  ++st->send_waiting;
  // Keeps the smallest need among the stream's blocked senders: with 5000 and 1000 waiting,
  // SendData wakes them once 1000 would fit, and each checks its own size again. It is reset when
  // the last one leaves.
  st->send_need = std::min(st->send_need, framed);
  sync::WaitCond(l, st->cv, ctx, [&] { return gone() || room(); });
  if (--st->send_waiting == 0) st->send_need = SIZE_MAX;
  --send_waiters_;
  // Checked before the context, so a call that ended reports that even if the context expired at
  // the same time.
  if (gone()) {
    if (st->send_eof && !st->finished) return std::unexpected(NewRPCError(Code::kInternal, "send after close"));
    // The call's status comes from Recv, as with any gRPC stream.
    return std::unexpected(EndOfStream());
  }
  // An expired context sends nothing, even when there is room.
  if (ctx.Done()) return std::unexpected(ctx.Err());
  // The first message brings the response headers with it if the handler did not send them itself.
  if (!st->headers_sent) {
    if (auto s = SendHeaderLocked(*st, {}); !s) return s;
  }
  Stream::Outgoing& out = st->sendq.emplace_back();
  const auto n = static_cast<uint32_t>(body.size());
  // The gRPC message prefix is one flag byte and the length with the highest byte first: 300
  // payload bytes give 0, 0, 0, 1, 44.
  out.prefix[0] = static_cast<char>(compressed ? 1 : 0);
  out.prefix[1] = static_cast<char>(n >> 24);
  out.prefix[2] = static_cast<char>(n >> 16);
  out.prefix[3] = static_cast<char>(n >> 8);
  out.prefix[4] = static_cast<char>(n);
  out.msg = std::move(body);
  // In place in the queue, whose elements stay where they are: the spans
  // into the message's own bytes stay valid.
  out.spans = out.msg.Spans();
  out.total = n;
  st->queued += framed;
  unsent_ += framed;
  if (st->data_deferred) {
    st->data_deferred = false;
    nghttp2_session_resume_data(session_, st->id);
  }
  FlushLocked(l);
  return {};
}

// Messages already received are delivered before any status, also after the call has ended or the
// context has expired. Taking one releases its share of the budget, and decompression follows
// outside the lock.
errs::Result<std::string> Core::Recv(const sync::Context& ctx, const std::shared_ptr<Stream>& st) {
  std::unique_lock l(mu_);
  sync::WaitCond(l, st->cv, ctx, [&] {
    return !st->messages.empty() || st->finished || st->remote_done || st->closed;
  });
  if (st->messages.empty()) {
    if (client_) {
      if (st->finished) return std::unexpected(st->status ? st->status : EndOfStream());
      if (ctx.Done()) return std::unexpected(ctx.Err());
      // remote_done without the status yet: the trailers are being parsed.
      return std::unexpected(NewRPCError(Code::kInternal, "server closed the stream without sending trailers"));
    }
    // The order decides the answer: a failure comes before the client's normal end, that end
    // before a cancelled stream, and only when none applies was it the context that ended the
    // wait.
    if (st->deframe_failed || (st->finished && st->status)) return std::unexpected(st->status);
    if (st->remote_done) return std::unexpected(EndOfStream());
    if (st->closed) return std::unexpected(NewRPCError(Code::kCanceled, "client canceled the call"));
    return std::unexpected(ctx.Err());
  }
  auto m = std::move(st->messages.front());
  st->messages.pop_front();
  // The message is the application's now: its bytes leave the budget, and
  // the bytes behind it get their window back (as far as the budget lets).
  size_t taken = std::min(st->early, m.payload.size() + 5);
  st->early -= taken;
  early_ -= taken;
  bool consumed = false;
  if (!st->closed && !dead_) {
    size_t before = st->unconsumed;
    ReturnWindowLocked(*st);
    consumed = st->unconsumed != before;
    if (taken > 0 && starving_) {
      RefillLocked();
      consumed = true;
    }
  }
  auto codec = st->recv_codec;
  // Window updates are only queued so far; they leave now, and only if something changed.
  if (consumed) FlushLocked(l);
  l.unlock();
  if (!m.compressed) return std::move(m.payload);
  errs::Err failure;
  if (!codec) {
    failure = NewRPCError(Code::kInternal, "grpc: compressed flag set with identity or empty encoding");
  } else {
    // The limit is handed to the decompressor because the size before expansion says nothing about
    // the size after it.
    auto d = codec->Decompress(m.payload, opts_.max_recv_message);
    if (d) return std::move(*d);
    failure = NewRPCError(Code::kResourceExhausted, "grpc: failed to decompress the received message: " + d.error()->Text());
  }
  // A message that cannot be read ends the whole call. The client resets the stream, while the
  // server answers with the failure as its status.
  if (client_) {
    CancelStream(st, failure);
  } else {
    std::unique_lock g(mu_);
    StreamFailedLocked(st, failure);
    FlushLocked(g);
  }
  return std::unexpected(failure);
}

Metadata Core::Trailer(const std::shared_ptr<Stream>& st) {
  std::lock_guard l(mu_);
  return st->trailers;
}

// ---- server side ----

errs::Status Core::SendHeader(const std::shared_ptr<Stream>& st, const Metadata& md) {
  std::unique_lock l(mu_);
  auto s = SendHeaderLocked(*st, md);
  if (s) FlushLocked(l);
  return s;
}

// Submits the response headers with the data provider that will later deliver messages and
// trailers. It works once per stream; the caller flushes.
errs::Status Core::SendHeaderLocked(Stream& st, const Metadata& md) {
  if (st.headers_sent) return std::unexpected(NewRPCError(Code::kInternal, "transport: the stream is done or WriteHeader was already called"));
  if (st.closed || dead_) return std::unexpected(EndOfStream());
  NvList nv;
  nv.Add(":status", "200");
  nv.Add("content-type", "application/grpc");
  if (st.send_codec) nv.Add("grpc-encoding", st.send_codec->Name());
  nv.Add("grpc-accept-encoding", AcceptEncoding());
  nv.AddUser(md);
  auto v = nv.Build();
  nghttp2_data_provider prd{};
  // As in OpenStream, the session keeps a bare pointer, valid while streams_ holds the stream.
  prd.source.ptr = &st;
  prd.read_callback = ReadDataCb;
  int rv = nghttp2_submit_response(session_, st.id, v.data(), v.size(), &prd);
  if (rv != 0) return std::unexpected(NewRPCError(Code::kInternal, std::string("cannot send header: ") + nghttp2_strerror(rv)));
  st.headers_sent = true;
  st.has_provider = true;
  return {};
}

// Has no effect once the end of the stream is set, as the trailers may already have been built. A
// later call replaces the earlier metadata.
void Core::SetTrailer(const std::shared_ptr<Stream>& st, Metadata md) {
  std::lock_guard l(mu_);
  if (!st->send_eof) st->trailers_to_send = std::move(md);
}

// Ends a server call with its status, null for success. Messages still queued go out before the
// trailers, and a second call returns at once. The stream is finished for Recv from here on,
// though the peer may not have closed its side.
void Core::Finish(const std::shared_ptr<Stream>& st, const errs::Err& status) {
  std::unique_lock l(mu_);
  if (st->send_eof || st->closed || dead_) return;
  FinishLocked(*st, status);
  if (!st->headers_sent) {
    RespondTrailersOnly(*st, CodeOf(status), status ? MessageOf(status) : "");
  } else {
    st->send_eof = true;
    if (st->data_deferred) {
      st->data_deferred = false;
      nghttp2_session_resume_data(session_, st->id);
    }
  }
  st->cv.notify_all();
  FlushLocked(l);
}

}  // namespace kelvo::common::api::grpc::detail
