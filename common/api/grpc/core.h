// Internal: the HTTP/2 session of one connection, shared by the client and
// the server side. Not part of the package's API.
#pragma once

#include <nghttp2/nghttp2.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "common/api/grpc/compressor.h"
#include "common/api/grpc/gathered.h"
#include "common/api/grpc/grpc.h"
#include "common/sync/sync.h"

namespace kelvo::common::api::grpc::detail {

// What a byte stream may offer besides ByteStream: a write that never waits
// for the network. The connection uses it to let the thread that produced
// frames write them itself when no other thread is writing, which saves a
// hand-off per message; what the transport cannot take at once goes to the
// connection's writer thread, so no caller ever blocks on a slow peer.
class NoWaitWriter {
 public:
  struct Outcome {
    size_t taken = 0;      // bytes of the buffer the transport took
    bool holding = false;  // some of them wait inside the transport
  };
  virtual ~NoWaitWriter() = default;
  // Takes what it can without waiting. Bytes beyond `taken` are the caller's
  // to write later with Write; bytes held inside go out first on the next
  // Write or Flush.
  virtual errs::Result<Outcome> WriteNoWait(const char* buf, size_t n) = 0;
  // Writes out held bytes, waiting as long as needed.
  virtual errs::Status Flush() = 0;
};

struct Stream {
  int32_t id = -1;
  // Request (server side); request_md also on the client side (what we
  // sent).
  std::string method;
  Metadata request_md;
  // Headers being collected for the frame in progress.
  Metadata collecting;
  size_t collecting_bytes = 0;
  // Receiving.
  bool got_headers = false;
  bool trailers_only = false;
  Metadata headers;
  Metadata trailers;
  Deframer deframer;
  bool deframe_failed = false;
  std::deque<Deframer::Message> messages;
  size_t unconsumed = 0;  // received bytes whose window we have not yet returned
  size_t early = 0;       // bytes held whose window we returned (counted in recv_budget)
  bool handler = false;   // server: its handler holds one of the connection's places
  std::shared_ptr<Compressor> recv_codec;
  bool remote_done = false;  // END_STREAM received
  bool closed = false;       // the HTTP/2 stream is gone
  bool finished = false;     // the call has its final status
  errs::Err status;          // final status (null = OK) once finished
  // Sending: whole messages, each its prefix and the buffers it was handed
  // in as (its own bytes and the memory it borrows), so that a message
  // queued by its owner is never copied before it goes into the write
  // buffer (see SendData).
  struct Outgoing {
    char prefix[kFrameHeaderBytes] = {};
    Gathered msg;
    std::vector<std::string_view> spans;  // msg's spans, in order
    size_t total = 0;                     // their bytes
    size_t off = 0;                       // bytes of prefix and body already sent
    size_t span = 0, spanOff = 0;         // where in spans the next byte is
    size_t size() const { return kFrameHeaderBytes + total; }
  };
  std::deque<Outgoing> sendq;
  size_t queued = 0;  // unsent bytes in sendq
  // A drained buffer kept for the next message that must be copied, so that
  // a stream of large messages does not fault in fresh pages for each.
  std::string spare;
  // Sends waiting for room, and the smallest message among them: SendData
  // wakes them only once that one could pass.
  int send_waiting = 0;
  size_t send_need = SIZE_MAX;
  bool send_eof = false;
  bool data_deferred = false;
  bool headers_sent = false;
  bool headers_out = false;          // client: our HEADERS left the session
  bool reset_after_headers = false;  // client: cancelled before they did
  bool has_provider = false;
  Metadata trailers_to_send;
  std::shared_ptr<Compressor> send_codec;
  // Server side: the handler's context.
  sync::Context ctx;
  sync::CancelFunc cancel;
  // Waiters in Recv, Send and Header (under the connection's lock): each
  // stream has its own, so data for one stream wakes only its callers.
  std::condition_variable cv;

  explicit Stream(size_t max_message) : deframer(max_message) {}
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  // Starts the stream's handler; a failure refuses the stream.
  using OnStream = std::function<errs::Status(std::shared_ptr<Core>, std::shared_ptr<Stream>)>;

  Core(bool client, std::unique_ptr<ByteStream> io, ConnOptions options);
  ~Core();
  void SetClientOptions(ClientOptions o) { client_opts_ = std::move(o); }
  void SetServerOptions(ServerOptions o, OnStream on_stream, std::function<bool(const std::string&)> known) {
    server_opts_ = std::move(o);
    on_stream_ = std::move(on_stream);
    known_method_ = std::move(known);
  }
  // Starts the connection's threads; when one cannot be had the connection
  // is failed and the error returned.
  errs::Status Start();
  void Fail(errs::Err err);
  bool Done() const;
  errs::Err Err() const;
  const sync::Event& DoneEvent() const { return done_; }
  PeerInfo Peer() const { return peer_; }
  void Wait() { threads_.Wait(); }
  // Whether a call is open on the connection whose request metadata holds
  // key = value.
  bool HasCall(std::string_view key, std::string_view value) const;

  // Client side.
  errs::Result<std::shared_ptr<Stream>> OpenStream(const sync::Context& ctx, const std::string& method,
                                                   const Metadata& md);
  void CancelStream(const std::shared_ptr<Stream>& st, errs::Err status);
  errs::Result<Metadata> WaitHeader(const sync::Context& ctx, const std::shared_ptr<Stream>& st);
  errs::Status CloseSend(const std::shared_ptr<Stream>& st);

  // Both sides.
  errs::Status Send(const sync::Context& ctx, const std::shared_ptr<Stream>& st, std::string_view msg);
  // The same for a message whose buffers the caller hands over: queued as
  // they are, without a copy (a compressed stream compresses it whole).
  errs::Status SendOwned(const sync::Context& ctx, const std::shared_ptr<Stream>& st, Gathered msg);
  errs::Result<std::string> Recv(const sync::Context& ctx, const std::shared_ptr<Stream>& st);
  Metadata Trailer(const std::shared_ptr<Stream>& st);

  // Server side.
  errs::Status SendHeader(const std::shared_ptr<Stream>& st, const Metadata& md);
  void SetTrailer(const std::shared_ptr<Stream>& st, Metadata md);
  void Finish(const std::shared_ptr<Stream>& st, const errs::Err& status);
  // The handler returned: Finish, and its place is free for another stream.
  void EndHandler(const std::shared_ptr<Stream>& st, const errs::Err& status);

  // nghttp2 callbacks.
  int OnBeginHeaders(const nghttp2_frame* frame);
  int OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int OnFrameRecv(const nghttp2_frame* frame);
  int OnDataChunk(int32_t id, const uint8_t* data, size_t len);
  int OnStreamClose(int32_t id, uint32_t code);
  int OnFrameSend(const nghttp2_frame* frame);
  ssize_t ReadData(Stream* st, uint8_t* buf, size_t len, uint32_t* flags);
  int SendData(Stream* st, const uint8_t* framehd, size_t len);

 private:
  void ReadLoop();
  void WriteLoop();
  void KeepaliveLoop();
  void FailLocked(errs::Err err, std::vector<sync::CancelFunc>& cancels);
  std::shared_ptr<Stream> Find(int32_t id);
  void ClientHeaders(Stream& st, bool end_stream);
  void ServerRequest(const std::shared_ptr<Stream>& st);
  void FinishLocked(Stream& st, const errs::Err& status);
  void RespondTrailersOnly(Stream& st, Code code, const std::string& message);
  void StreamFailedLocked(const std::shared_ptr<Stream>& st, errs::Err status);
  void OnPing(bool ack);
  // Writes pending frames on the calling thread when nobody holds the write
  // role; what the transport cannot take at once goes to the writer thread.
  // At most max_chunks chunks; may release the lock for the write.
  void FlushLocked(std::unique_lock<std::mutex>& l, int max_chunks = 1 << 20);
  // Moves frames out of the session into wbuf_ (write role held).
  bool CollectLocked(std::vector<sync::CancelFunc>& cancels);
  errs::Status SendHeaderLocked(Stream& st, const Metadata& md);
  void WakeAllLocked();
  // Server: handlers for the requests of the last read, unless their stream
  // is gone already, lies beyond a GOAWAY, or the connection's places are
  // taken (then REFUSED_STREAM).
  std::vector<std::shared_ptr<Stream>> TakeStartsLocked();
  void RefuseHandler(const std::shared_ptr<Stream>& st, const errs::Err& why);
  bool IdleLocked() const { return streams_.empty() && handlers_ == 0; }
  void BecameIdleLocked();
  // Server: the time the writer thread must look at the time limits again.
  std::chrono::steady_clock::time_point TimerDeadlineLocked() const;
  void CheckTimersLocked(std::vector<sync::CancelFunc>& cancels);
  // Window accounting (see ConnOptions::recv_budget and send_budget).
  size_t RecvRoomLocked() const { return early_ < opts_.recv_budget ? opts_.recv_budget - early_ : 0; }
  // Returns up to the room left of the stream's unconsumed bytes.
  void ReturnWindowLocked(Stream& st);
  // The stream is over: its unreturned bytes go back to the connection's
  // window, its counted bytes and unsent bytes leave the budgets.
  void ReleaseStreamLocked(Stream& st);
  void RefillLocked();
  void DropSendLocked(Stream& st);
  // The stream's own limit, then the connection's: one message always
  // passes when nothing of the connection waits unsent.
  bool SendRoomLocked(const Stream& st, size_t framed) const {
    return st.queued < opts_.send_buffer && (unsent_ == 0 || unsent_ + framed <= opts_.send_budget);
  }
  errs::Status SendCompressed(const sync::Context& ctx, const std::shared_ptr<Stream>& st, std::string_view msg);
  errs::Status Enqueue(const sync::Context& ctx, const std::shared_ptr<Stream>& st, Gathered body, bool compressed);

  const bool client_;
  std::unique_ptr<ByteStream> io_;
  PeerInfo peer_;
  ConnOptions opts_;
  ClientOptions client_opts_;
  ServerOptions server_opts_;
  OnStream on_stream_;
  std::function<bool(const std::string&)> known_method_;
  util::TimeProvider* clock_;

  mutable std::mutex mu_;
  // The writer thread waits here; stream waiters use their stream's own.
  std::condition_variable writer_cv_;
  // One thread at a time holds the write role: it takes frames out of the
  // session and writes them, the lock released during the write.
  bool writing_ = false;
  // The last direct write left bytes (in wbuf_ or inside the transport) that
  // only the writer thread's blocking write may push out.
  bool handoff_ = false;
  // Someone asked the writer thread for a round (see FlushLocked).
  bool writer_wanted_ = true;
  std::string wbuf_;  // the role holder's buffer
  // Message buffers SendData drained, freed by the role holder once it has
  // let go of the lock.
  std::vector<std::string> drained_;
  // The same for what kept the borrowed memory of drained messages valid
  // (letting go of it may free a large buffer).
  std::vector<std::shared_ptr<const void>> unkept_;
  NoWaitWriter* nowait_ = nullptr;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  bool dead_ = false;
  bool goaway_received_ = false;
  bool close_after_flush_ = false;
  errs::Err err_;
  std::vector<sync::CancelFunc> pending_cancels_;
  sync::Event done_;
  sync::WaitGroup threads_;
  // Keepalive (client) and ping policy (server).
  bool ping_outstanding_ = false;
  bool activity_ = false;
  std::optional<util::TimePoint> last_ping_;
  int ping_strikes_ = 0;
  // Server: requests received in the current read, started after it.
  std::vector<std::shared_ptr<Stream>> to_start_;
  int handlers_ = 0;  // handlers running (each holds a place)
  bool goaway_sent_ = false;
  int32_t goaway_last_ = 0;
  bool got_frame_ = false;
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::time_point idle_since_{};
  // Window accounting.
  size_t early_ = 0;   // sum of the streams' early bytes
  bool starving_ = false;  // a waiting stream got less room than it had bytes
  size_t unsent_ = 0;  // bytes in all streams' send buffers
  int send_waiters_ = 0;  // Sends waiting for room in send_budget
};

}  // namespace kelvo::common::api::grpc::detail
