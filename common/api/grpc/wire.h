// The byte-level pieces of the wire format, free of the error types so the
// fuzz target can build them with any compiler: the message deframer,
// grpc-timeout values, grpc-message percent-encoding and binary ("-bin")
// metadata values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::common::api::grpc {

// Per-message limit in both directions.
inline constexpr size_t kMaxMessageBytes = 16u << 20;
inline constexpr size_t kFrameHeaderBytes = 5;

// Splits a byte stream into messages (prefix: compressed flag, 32-bit
// big-endian length). A declared length above the limit is refused as soon
// as the prefix is complete, before any byte of the body is stored.
class RawDeframer {
 public:
  struct Message {
    bool compressed = false;
    std::string payload;
  };
  enum class Fault { kNone, kTooLarge, kBadFlag };
  explicit RawDeframer(size_t max_message) : max_(max_message) {}
  // Feeds bytes; stops at the first fault and stays failed.
  Fault Feed(std::string_view data, const std::function<void(Message&&)>& on_message);
  bool Partial() const { return have_ > 0 || in_body_; }
  size_t Buffered() const { return body_.size() + have_; }
  // The offending prefix after a fault.
  uint32_t declared() const { return need_; }
  unsigned flag() const { return hdr_[0]; }
  size_t max() const { return max_; }

 private:
  size_t max_;
  unsigned char hdr_[kFrameHeaderBytes] = {};
  size_t have_ = 0;
  bool in_body_ = false;
  bool compressed_ = false;
  uint32_t need_ = 0;
  std::string body_;
  Fault fault_ = Fault::kNone;
};

// grpc-timeout: at most 8 digits and a unit (H, M, S, m, u, n).
std::string FormatTimeout(std::chrono::nanoseconds d);
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view v);

// grpc-message: percent-encoding of bytes outside printable ASCII and '%'.
std::string PercentEncode(std::string_view s);
std::string PercentDecode(std::string_view s);

// Values of keys ending in "-bin" travel base64-encoded (unpadded on send,
// padded or not accepted on receive).
std::string Base64Encode(std::string_view s);
std::optional<std::string> Base64Decode(std::string_view s);

}  // namespace kelvo::common::api::grpc
