/*
 * Writes a message in its length-prefixed form and turns faults of the byte-level deframer into
 * RPC statuses.
 */
#include "common/api/grpc/frame.h"


#include "common/api/grpc/status.h"

namespace kelvo::common::api::grpc {

void AppendFrame(std::string& out, std::string_view payload, bool compressed) {
  auto n = static_cast<uint32_t>(payload.size());
  // A compressed payload of 70000 bytes (0x11170) gets the prefix 01 00 01 11 70. The length is
  // cut to 32 bits, so a payload must stay below 4 GiB.
  char hdr[kFrameHeaderBytes] = {static_cast<char>(compressed ? 1 : 0), static_cast<char>(n >> 24),
                                 static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(hdr, sizeof hdr);
  out.append(payload);
}

errs::Status Deframer::Feed(std::string_view data, const std::function<void(Message&&)>& on_message) {
  // The first fault sticks: after a bad prefix the next message boundary is unknown, so later
  // bytes are not looked at.
  if (failed_) return std::unexpected(failed_);
  switch (raw_.Feed(data, on_message)) {
    case RawDeframer::Fault::kNone: return {};
    case RawDeframer::Fault::kBadFlag:
      failed_ = NewRPCError(Code::kInternal, "grpc: invalid message compression flag " + std::to_string(raw_.flag()));
      break;
    case RawDeframer::Fault::kTooLarge:
      failed_ = NewRPCError(Code::kResourceExhausted, "grpc: received message larger than max (" +
                                                          std::to_string(raw_.declared()) + " vs. " +
                                                          std::to_string(raw_.max()) + ")");
      break;
  }
  return std::unexpected(failed_);
}

}  // namespace kelvo::common::api::grpc
