// Internal: the HTTP/2 session of one connection, shared by the client and
// the server side. Not part of the package's API.
#pragma once

#include <nghttp2/nghttp2.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "common/api/grpc/compressor.h"
#include "common/api/grpc/grpc.h"
#include "common/sync/sync.h"

namespace kelvo::common::api::grpc::detail {

struct Stream {
  int32_t id = -1;
  // Request (server side).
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
  std::shared_ptr<Compressor> recv_codec;
  bool remote_done = false;  // END_STREAM received
  bool closed = false;       // the HTTP/2 stream is gone
  bool finished = false;     // the call has its final status
  errs::Err status;          // final status (null = OK) once finished
  // Sending.
  std::string sendbuf;
  size_t sendoff = 0;
  bool send_eof = false;
  bool data_deferred = false;
  bool headers_sent = false;
  bool has_provider = false;
  Metadata trailers_to_send;
  std::shared_ptr<Compressor> send_codec;
  // Server side: the handler's context.
  sync::Context ctx;
  sync::CancelFunc cancel;

  explicit Stream(size_t max_message) : deframer(max_message) {}
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  using OnStream = std::function<void(std::shared_ptr<Core>, std::shared_ptr<Stream>)>;

  Core(bool client, std::unique_ptr<ByteStream> io, ConnOptions options);
  ~Core();
  void SetClientOptions(ClientOptions o) { client_opts_ = std::move(o); }
  void SetServerOptions(ServerOptions o, OnStream on_stream, std::function<bool(const std::string&)> known) {
    server_opts_ = std::move(o);
    on_stream_ = std::move(on_stream);
    known_method_ = std::move(known);
  }
  void Start();
  void Fail(errs::Err err);
  bool Done() const;
  errs::Err Err() const;
  const sync::Event& DoneEvent() const { return done_; }
  PeerInfo Peer() const { return peer_; }
  void Wait() { threads_.Wait(); }

  // Client side.
  errs::Result<std::shared_ptr<Stream>> OpenStream(const sync::Context& ctx, const std::string& method,
                                                   const Metadata& md);
  void CancelStream(const std::shared_ptr<Stream>& st, errs::Err status);
  errs::Result<Metadata> WaitHeader(const sync::Context& ctx, const std::shared_ptr<Stream>& st);
  errs::Status CloseSend(const std::shared_ptr<Stream>& st);

  // Both sides.
  errs::Status Send(const sync::Context& ctx, const std::shared_ptr<Stream>& st, std::string_view msg);
  errs::Result<std::string> Recv(const sync::Context& ctx, const std::shared_ptr<Stream>& st);
  Metadata Trailer(const std::shared_ptr<Stream>& st);

  // Server side.
  errs::Status SendHeader(const std::shared_ptr<Stream>& st, const Metadata& md);
  void SetTrailer(const std::shared_ptr<Stream>& st, Metadata md);
  void Finish(const std::shared_ptr<Stream>& st, const errs::Err& status);

  // nghttp2 callbacks.
  int OnBeginHeaders(const nghttp2_frame* frame);
  int OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int OnFrameRecv(const nghttp2_frame* frame);
  int OnDataChunk(int32_t id, const uint8_t* data, size_t len);
  int OnStreamClose(int32_t id, uint32_t code);
  int OnFrameSend(const nghttp2_frame* frame);
  ssize_t ReadData(Stream* st, uint8_t* buf, size_t len, uint32_t* flags);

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
  void Kick() { cv_.notify_all(); }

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
  std::condition_variable cv_;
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
};

}  // namespace kelvo::common::api::grpc::detail
