// A message to send made of bytes of its own and spans of memory it
// borrows, so that a message carrying large buffers (a backup's batch of
// volume data) goes from those buffers into the connection's write buffer
// without first being copied into a buffer of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::common::api::grpc {

struct Gathered {
  // The next `owned` bytes of `bytes`, then `borrowed`.
  struct Part {
    size_t owned = 0;
    std::string_view borrowed;
  };

  Gathered() = default;
  // A message of its own bytes alone (what every plain message is).
  Gathered(std::string b) : bytes(std::move(b)) {}  // NOLINT(google-explicit-constructor)
  Gathered(const char* b) : bytes(b) {}             // NOLINT(google-explicit-constructor)

  // The message is the parts in order, then whatever of `bytes` no part
  // took; without parts it is `bytes` alone.
  std::string bytes;
  std::vector<Part> parts;
  // Keeps the borrowed memory valid. The sender holds it until the last
  // borrowed byte has been copied out or the message is dropped, which may
  // be after the call that handed it over has returned.
  std::shared_ptr<const void> keep;

  size_t size() const {
    size_t n = bytes.size();
    for (const auto& p : parts) n += p.borrowed.size();
    return n;
  }
  // The spans of the message in order, empty ones left out (pointing into
  // bytes, which must then not change).
  std::vector<std::string_view> Spans() const {
    std::vector<std::string_view> out;
    size_t at = 0;
    auto own = [&](size_t n) {
      if (n > 0) out.emplace_back(bytes.data() + at, n);
      at += n;
    };
    for (const auto& p : parts) {
      own(p.owned);
      if (!p.borrowed.empty()) out.push_back(p.borrowed);
    }
    own(bytes.size() - at);
    return out;
  }
  // The message in one buffer of its own.
  std::string Flatten() && {
    if (parts.empty()) return std::move(bytes);
    std::string out;
    out.reserve(size());
    for (auto s : Spans()) out.append(s);
    return out;
  }
};

}  // namespace kelvo::common::api::grpc
