// libFuzzer target for the byte-level wire format: the deframer under any
// chunking, and the header values a peer controls (grpc-timeout,
// grpc-message, binary metadata). Built only with clang (see CMakeLists.txt).
#include <cstdlib>

#include "common/api/grpc/wire.h"

using namespace kelvo::common::api::grpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // First byte: chunk size for the deframer; a small limit makes the limit
  // path reachable.
  size_t step = 1 + data[0] % 17;
  RawDeframer d(1 << 12);
  size_t total = 0;
  for (size_t i = 1; i < size; i += step) {
    auto f = d.Feed(in.substr(i, step), [&](RawDeframer::Message&& m) { total += m.payload.size() + 5; });
    if (f != RawDeframer::Fault::kNone) break;
    if (d.Buffered() > (1 << 12) + 5) std::abort();  // never more than one message held
  }
  if (total > size) std::abort();

  (void)ParseTimeout(in);
  std::string decoded = PercentDecode(in);
  if (PercentDecode(PercentEncode(in)) != in) std::abort();
  if (auto b = Base64Decode(in)) {
    if (b->size() > size) std::abort();
  }
  if (Base64Decode(Base64Encode(in)) != std::string(in)) std::abort();
  return 0;
}
