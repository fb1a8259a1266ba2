// Message compression: a process-wide registry of compressors by name, the
// names that grpc-encoding / grpc-accept-encoding carry. "identity" (no
// compression) is implicit and never registered.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"

namespace kelvo::common::api::grpc {

class Compressor {
 public:
  virtual ~Compressor() = default;
  virtual std::string Name() const = 0;
  virtual errs::Result<std::string> Compress(std::string_view in) = 0;
  // Must fail rather than produce more than max_out bytes (a small message
  // may expand enormously; the limit holds after decompression too).
  virtual errs::Result<std::string> Decompress(std::string_view in, size_t max_out) = 0;
};

// Registers (or replaces) the compressor under its name. Safe from any
// thread; meant for program start.
void RegisterCompressor(std::shared_ptr<Compressor> c);
// The compressor of that name, or none.
std::shared_ptr<Compressor> GetCompressor(std::string_view name);
// Registered names, sorted, for grpc-accept-encoding.
std::vector<std::string> CompressorNames();

}  // namespace kelvo::common::api::grpc
