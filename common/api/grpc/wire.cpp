#include "common/api/grpc/wire.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kelvo::common::api::grpc {

namespace {

// The most a message's prefix alone makes the deframer reserve: a stream's
// default flow-control window (ConnOptions::stream_window), which a peer can
// fill with bytes anyway.
constexpr size_t kBodyReserveLimit = size_t{8} << 20;

}  // namespace

RawDeframer::Fault RawDeframer::Feed(std::string_view data, const std::function<void(Message&&)>& on_message) {
  if (fault_ != Fault::kNone) return fault_;
  while (!data.empty()) {
    if (!in_body_) {
      size_t take = std::min(kFrameHeaderBytes - have_, data.size());
      std::memcpy(hdr_ + have_, data.data(), take);
      have_ += take;
      data.remove_prefix(take);
      if (have_ < kFrameHeaderBytes) break;
      have_ = 0;
      if (hdr_[0] > 1) {
        return fault_ = Fault::kBadFlag;
      }
      compressed_ = hdr_[0] == 1;
      need_ = (uint32_t{hdr_[1]} << 24) | (uint32_t{hdr_[2]} << 16) | (uint32_t{hdr_[3]} << 8) | uint32_t{hdr_[4]};
      if (need_ > max_) {
        return fault_ = Fault::kTooLarge;
      }
      in_body_ = true;
      // Room for the whole body at once. Grown by doubling as frames came, a
      // 4 MiB message was copied about twice more on its way in and ended
      // in an 8 MiB block. Reserved pages are faulted in only as bytes come.
      body_.reserve(std::min<size_t>(need_, kBodyReserveLimit));
    }
    size_t take = std::min<size_t>(need_ - body_.size(), data.size());
    body_.append(data.data(), take);
    data.remove_prefix(take);
    if (body_.size() == need_) {
      Message m{compressed_, std::move(body_)};
      body_.clear();
      in_body_ = false;
      on_message(std::move(m));
    }
  }
  return Fault::kNone;
}

std::string FormatTimeout(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d <= nanoseconds::zero()) return "1n";
  constexpr int64_t kMax = 99'999'999;
  struct Unit {
    int64_t ns;
    char c;
  };
  static constexpr std::array<Unit, 6> kUnits = {{{1, 'n'},
                                                  {1'000, 'u'},
                                                  {1'000'000, 'm'},
                                                  {1'000'000'000, 'S'},
                                                  {60'000'000'000, 'M'},
                                                  {3'600'000'000'000, 'H'}}};
  int64_t ns = d.count();
  for (const auto& u : kUnits) {
    // Round up so the peer never sees a shorter time than we wait (without
    // adding to ns, which may be close to its largest value).
    int64_t v = ns / u.ns + (ns % u.ns != 0);
    if (v <= kMax) return std::to_string(v) + u.c;
  }
  return std::to_string(kMax) + "H";
}

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view v) {
  if (v.size() < 2 || v.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : v.substr(0, v.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  int64_t unit = 0;
  switch (v.back()) {
    case 'n': unit = 1; break;
    case 'u': unit = 1'000; break;
    case 'm': unit = 1'000'000; break;
    case 'S': unit = 1'000'000'000; break;
    case 'M': unit = 60'000'000'000; break;
    case 'H': unit = 3'600'000'000'000; break;
    default: return std::nullopt;
  }
  // Eight digits of hours do not fit in nanoseconds: such a time is as good
  // as none, so it saturates rather than wrapping round to the past.
  using std::chrono::nanoseconds;
  if (n > nanoseconds::max().count() / unit) return nanoseconds::max();
  return nanoseconds(n * unit);
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view s) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(s[i])) << 16) | (uint32_t(uint8_t(s[i + 1])) << 8) | uint8_t(s[i + 2]);
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
  }
  if (s.size() - i == 1) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63]};
  } else if (s.size() - i == 2) {
    uint32_t v = (uint32_t(uint8_t(s[i])) << 16) | (uint32_t(uint8_t(s[i + 1])) << 8);
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63]};
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const char* p = c ? std::char_traits<char>::find(kB64, 64, c) : nullptr;
    if (!p) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace kelvo::common::api::grpc
