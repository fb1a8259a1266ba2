// zstd message compression for the RPC layer: one compressor registered
// under the message encoding "zstd". Messages are standard zstd frames with
// no header of our own, so any zstd implementation on the other end can read
// them.
//
// Encoder and decoder contexts are expensive to make, so idle ones are kept
// in two pools and reset per message; once the pools are warm no context is
// made per message.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/api/grpc/compressor.h"
#include "common/errs/errors.h"

// libzstd's context types, kept opaque here.
struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace kelvo::common::api::encoding::zstd {

// The message-encoding name.
inline constexpr std::string_view Name = "zstd";

class compressor final : public grpc::Compressor {
 public:
  compressor() = default;
  ~compressor() override;
  compressor(const compressor&) = delete;
  compressor& operator=(const compressor&) = delete;

  std::string Name() const override;
  // One frame at the default level holding in, content size included.
  errs::Result<std::string> Compress(std::string_view in) override;
  // Every frame of in, concatenated; fails once the output would exceed
  // max_out bytes, on a corrupt or truncated frame, and on empty input.
  errs::Result<std::string> Decompress(std::string_view in, size_t max_out) override;

  // Idle contexts waiting for reuse (for tests and diagnostics).
  size_t IdleEncoders() const;
  size_t IdleDecoders() const;

 private:
  // Idle encoders; when empty a new one is made.
  struct encoderPool {
    mutable std::mutex mu;
    std::vector<ZSTD_CCtx_s*> idle;
  };
  // Idle decoders; when empty a new one is made by the caller.
  struct decoderPool {
    mutable std::mutex mu;
    std::vector<ZSTD_DCtx_s*> idle;
  };

  encoderPool poolCompressor;
  decoderPool poolDecompressor;
};

// Registers the process's zstd compressor with the RPC layer. Call at program
// start; later calls do nothing (the same compressor stays registered).
void Register();

}  // namespace kelvo::common::api::encoding::zstd
