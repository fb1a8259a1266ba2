// A bare HTTP/2 client driven frame by frame, for tests that play a
// misbehaving peer: it opens streams, sends data, resets, pings and reads
// the server's answers without any of the rules a well-behaved client keeps.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/api/grpc/grpc.h"
#include "common/api/grpc/testing/guard.h"

namespace kelvo::common::api::grpc::testing {

class RawPeer {
 public:
  struct StreamResult {
    std::map<std::string, std::string> headers;  // response headers and trailers together
    std::string data;
    bool closed = false;
    uint32_t rst = 0;
  };

  explicit RawPeer(const std::string& address, std::vector<nghttp2_settings_entry> settings = {},
                   std::string method = kStreamMethod)
      : io_(std::move(*DialTCP(sync::Context::Background(), address))), method_(std::move(method)) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
               uint8_t, void* u) {
          static_cast<RawPeer*>(u)->results_[f->hd.stream_id].headers[std::string((const char*)n, nl)] =
              std::string((const char*)v, vl);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t l, void* u) {
          static_cast<RawPeer*>(u)->results_[id].data.append((const char*)d, l);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, int32_t id, uint32_t code, void* u) {
          auto& r = static_cast<RawPeer*>(u)->results_[id];
          r.closed = true;
          r.rst = code;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      auto* self = static_cast<RawPeer*>(u);
      if (f->hd.type == NGHTTP2_GOAWAY) {
        self->goaway_code_ = static_cast<int>(f->goaway.error_code);
        self->goaway_debug_.assign(reinterpret_cast<const char*>(f->goaway.opaque_data), f->goaway.opaque_data_len);
      }
      if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK)) ++self->pings_acked_;
      return 0;
    });
    nghttp2_session_client_new(&s_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  ~RawPeer() {
    io_->Close();
    nghttp2_session_del(s_);
  }

  // A stream on the peer's method, or on method when given.
  int32_t Open(const std::string& method = "") {
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", "POST"}, {":scheme", "http"}, {":path", method.empty() ? method_ : method}, {":authority", "x"},
        {"te", "trailers"},  {"content-type", "application/grpc"}};
    std::vector<nghttp2_nv> nv;
    for (auto& [k, v] : h) nv.push_back({(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(), 0});
    nghttp2_data_provider prd{};
    prd.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t*, nghttp2_data_source*,
                           void* u) -> ssize_t {
      auto& out = static_cast<RawPeer*>(u)->outgoing_[id];
      if (out.empty()) return NGHTTP2_ERR_DEFERRED;
      size_t n = std::min(len, out.size());
      std::memcpy(buf, out.data(), n);
      out.erase(0, n);
      static_cast<RawPeer*>(u)->data_sent_ += n;
      return static_cast<ssize_t>(n);
    };
    return nghttp2_submit_request(s_, nullptr, nv.data(), nv.size(), &prd, nullptr);
  }
  void Data(int32_t id, std::string bytes) {
    outgoing_[id] += bytes;
    nghttp2_session_resume_data(s_, id);
  }
  void Reset(int32_t id) { nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  void Ping() { nghttp2_submit_ping(s_, NGHTTP2_FLAG_NONE, nullptr); }
  // Sends what flow control lets out, then a PING: once its answer is here,
  // the server has read everything before it and answered with whatever
  // window it gives back. True while bytes went out.
  bool Round() {
    size_t before = data_sent_;
    int acked = pings_acked_;
    if (!Flush()) return false;
    Ping();
    if (!Until([&] { return pings_acked_ > acked; })) return false;
    return data_sent_ != before;
  }
  ByteStream& io() { return *io_; }
  // Announces the largest windows HTTP/2 allows, so that only the socket
  // (and never flow control) can hold the other side's writes back.
  void HugeWindows() {
    nghttp2_settings_entry iv{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, NGHTTP2_MAX_WINDOW_SIZE};
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, &iv, 1);
    nghttp2_submit_window_update(s_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_MAX_WINDOW_SIZE - 65535);
  }
  void GoAway() { nghttp2_submit_goaway(s_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0); }
  // Writes what is queued.
  bool Flush() {
    const uint8_t* d;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(s_, &d)) > 0) {
      if (!io_->Write(reinterpret_cast<const char*>(d), static_cast<size_t>(n))) return false;
    }
    return true;
  }
  // Exchanges frames until pred holds or the connection ends.
  bool Until(const std::function<bool()>& pred) {
    char buf[65536];
    while (!pred()) {
      // A peer that closed on us may still have said why: read on.
      (void)Flush();
      auto r = io_->Read(buf, sizeof buf);
      if (!r || *r == 0) return pred();
      if (nghttp2_session_mem_recv(s_, reinterpret_cast<const uint8_t*>(buf), *r) < 0) return pred();
    }
    return true;
  }
  StreamResult& Result(int32_t id) { return results_[id]; }
  int goaway_code() const { return goaway_code_; }
  std::string goaway_debug() const { return goaway_debug_; }
  // Bytes of DATA the session has sent on all streams.
  size_t data_sent() const { return data_sent_; }
  int pings_acked() const { return pings_acked_; }
  nghttp2_session* session() { return s_; }

 private:
  std::unique_ptr<ByteStream> io_;
  std::string method_;
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, std::string> outgoing_;
  std::map<int32_t, StreamResult> results_;
  int goaway_code_ = -1;
  std::string goaway_debug_;
  size_t data_sent_ = 0;
  int pings_acked_ = 0;
};


inline std::string Framed(std::string_view payload) {
  std::string out;
  AppendFrame(out, payload, false);
  return out;
}

}  // namespace kelvo::common::api::grpc::testing
