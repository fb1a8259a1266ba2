// Message framing with the package's error values: the 5-byte message
// prefix (compressed flag, 32-bit big-endian length) and the deframer whose
// faults are RPC statuses. The byte-level pieces live in wire.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/api/grpc/wire.h"
#include "common/errs/errors.h"

namespace kelvo::common::api::grpc {

// Appends the prefix and the payload to out.
void AppendFrame(std::string& out, std::string_view payload, bool compressed);

// RawDeframer with faults reported as RPC statuses: a declared length above
// the limit is ResourceExhausted, a bad flag Internal.
class Deframer {
 public:
  using Message = RawDeframer::Message;
  explicit Deframer(size_t max_message = kMaxMessageBytes) : raw_(max_message) {}

  // Feeds bytes; calls on_message for every completed message. Fails (and
  // stays failed) on an oversized declared length or a bad flag byte; the
  // error is an RPCError with the status to report.
  errs::Status Feed(std::string_view data, const std::function<void(Message&&)>& on_message);
  // True while a message is partly received (end of stream here is an error).
  bool Partial() const { return raw_.Partial(); }
  size_t Buffered() const { return raw_.Buffered(); }

 private:
  RawDeframer raw_;
  errs::Err failed_;
};

}  // namespace kelvo::common::api::grpc
