// Misbehaving peers, driven frame by frame with a bare HTTP/2 client: the
// server must stay bounded and fail only the offending stream or connection.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstring>
#include <map>

#include "common/api/grpc/grpc.h"
#include "common/sync/sync.h"

namespace kelvo::common::api::grpc {
namespace {

using namespace std::chrono_literals;
constexpr char kMethod[] = "/apipb.v1.StreamService/CreateStream";

sync::Context Guard() {
  static auto c = sync::WithTimeout(sync::Context::Background(), 60s).first;
  return c;
}

class RawPeer {
 public:
  struct StreamResult {
    std::map<std::string, std::string> headers;  // response headers and trailers together
    std::string data;
    bool closed = false;
    uint32_t rst = 0;
  };

  explicit RawPeer(const std::string& address) : io_(std::move(*DialTCP(Guard(), address))) {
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
      if (f->hd.type == NGHTTP2_GOAWAY) static_cast<RawPeer*>(u)->goaway_code_ = static_cast<int>(f->goaway.error_code);
      return 0;
    });
    nghttp2_session_client_new(&s_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~RawPeer() {
    io_->Close();
    nghttp2_session_del(s_);
  }

  int32_t Open() {
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", "POST"}, {":scheme", "http"}, {":path", kMethod}, {":authority", "x"},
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
      if (!Flush()) return pred();
      auto r = io_->Read(buf, sizeof buf);
      if (!r || *r == 0) return pred();
      if (nghttp2_session_mem_recv(s_, reinterpret_cast<const uint8_t*>(buf), *r) < 0) return pred();
    }
    return true;
  }
  StreamResult& Result(int32_t id) { return results_[id]; }
  int goaway_code() const { return goaway_code_; }

 private:
  std::unique_ptr<ByteStream> io_;
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, std::string> outgoing_;
  std::map<int32_t, StreamResult> results_;
  int goaway_code_ = -1;
};

std::string Framed(std::string_view payload) {
  std::string out;
  AppendFrame(out, payload, false);
  return out;
}

class AbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = *ListenTCP("127.0.0.1:0");
    server_.Handle(kMethod, [this](ServerStream& s) -> errs::Status {
      started_.Fire();
      for (;;) {
        auto m = s.Recv(Guard());
        if (!m) {
          last_code_ = CodeOf(errs::Is(m.error(), EndOfStream()) ? nullptr : m.error());
          ended_.Fire();
          return errs::Is(m.error(), EndOfStream()) ? errs::Ok() : std::unexpected(m.error());
        }
        if (auto st = s.Send(Guard(), *m); !st) return st;
      }
    });
    wg_.Go([this] { (void)server_.Serve(*listener_, nullptr); });
  }
  void TearDown() override {
    server_.Stop();
    wg_.Wait();
  }
  // The connection still serves a well-behaved stream.
  void ExpectStillServes(RawPeer& p) {
    int32_t id = p.Open();
    p.Data(id, Framed("fine"));
    ASSERT_TRUE(p.Until([&] { return p.Result(id).data.size() >= 9; }));
    EXPECT_EQ(p.Result(id).data, Framed("fine"));
    p.Reset(id);
    p.Flush();
  }

  std::unique_ptr<Listener> listener_;
  Server server_;
  sync::WaitGroup wg_;
  sync::Event started_, ended_;
  std::atomic<Code> last_code_{Code::kOK};
};

TEST_F(AbuseTest, FourGiBDeclarationFailsOnlyThatStream) {
  RawPeer p(listener_->Address());
  int32_t id = p.Open();
  p.Data(id, std::string("\0\xff\xff\xff\xff", 5));
  ASSERT_TRUE(p.Until([&] { return p.Result(id).headers.contains("grpc-status"); }));
  EXPECT_EQ(p.Result(id).headers["grpc-status"], "8");
  EXPECT_NE(p.Result(id).headers["grpc-message"].find("larger than max"), std::string::npos);
  ended_.Wait();
  EXPECT_EQ(last_code_.load(), Code::kResourceExhausted);
  ExpectStillServes(p);
}

TEST_F(AbuseTest, ResetMidMessageEndsHandler) {
  RawPeer p(listener_->Address());
  int32_t id = p.Open();
  std::string half = Framed(std::string(100000, 'h')).substr(0, 50000);
  p.Data(id, half);
  ASSERT_TRUE(p.Flush());
  // A stream reset before its handler started never gets one.
  started_.Wait();
  p.Reset(id);
  ASSERT_TRUE(p.Flush());
  ended_.Wait();
  EXPECT_EQ(last_code_.load(), Code::kCanceled);
  ExpectStillServes(p);
}

TEST_F(AbuseTest, GoAwayAndDisconnectMidStreamEndsHandler) {
  {
    RawPeer p(listener_->Address());
    int32_t id = p.Open();
    p.Data(id, Framed("x"));
    ASSERT_TRUE(p.Until([&] { return !p.Result(id).data.empty(); }));
    p.GoAway();
    ASSERT_TRUE(p.Flush());
  }  // the connection drops with the stream open
  ended_.Wait();
  EXPECT_NE(last_code_.load(), Code::kOK);
}

TEST_F(AbuseTest, PingFloodGetsEnhanceYourCalm) {
  RawPeer p(listener_->Address());
  for (int i = 0; i < 50; ++i) p.Ping();
  p.Until([&] { return p.goaway_code() >= 0; });
  EXPECT_EQ(p.goaway_code(), NGHTTP2_ENHANCE_YOUR_CALM);
}

// A peer that grants unlimited windows and then never reads its socket: the
// handler's sends fill the socket and our send buffer, then block, and must
// still end with their own context instead of hanging; Stop must return.
TEST(AbusePeerTest, PeerThatStopsReadingCannotHoldSendsPastTheirContext) {
  auto listener = *ListenTCP("127.0.0.1:0");
  Server server;
  sync::Event ended;
  errs::Err send_err;
  size_t sent = 0;
  server.Handle(kMethod, [&](ServerStream& s) -> errs::Status {
    const std::string chunk(256 << 10, 'z');
    for (;;) {
      auto [ctx, cancel] = sync::WithTimeout(s.Context(), 300ms);
      if (auto st = s.Send(ctx, chunk); !st) {
        send_err = st.error();
        ended.Fire();
        return st;
      }
      sent += chunk.size();
    }
  });
  sync::WaitGroup wg;
  wg.Go([&] { (void)server.Serve(*listener, nullptr); });
  {
    RawPeer p(listener->Address());
    p.HugeWindows();
    p.Open();
    ASSERT_TRUE(p.Flush());
    // The peer is still connected and still not reading.
    EXPECT_TRUE(ended.WaitFor(60s));
    server.Stop();
  }
  wg.Wait();
  ASSERT_NE(send_err, nullptr);
  EXPECT_TRUE(errs::Is(send_err, sync::DeadlineExceeded())) << send_err->Text();
  EXPECT_GT(sent, size_t{0});
}

}  // namespace
}  // namespace kelvo::common::api::grpc
