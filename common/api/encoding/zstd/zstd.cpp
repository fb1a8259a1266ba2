#include "common/api/encoding/zstd/zstd.h"

#include <zstd.h>

#include <algorithm>
#include <cstdint>

namespace kelvo::common::api::encoding::zstd {

namespace {

errs::Err ZstdError(std::string_view what, size_t code) {
  return errs::Plain("zstd: " + std::string(what) + ": " + ZSTD_getErrorName(code));
}

// Output grows in steps of at most this much, so a small message that
// decompresses to a lot is refused long before max_out is allocated.
constexpr size_t kMaxGrowStep = 1 << 20;

}  // namespace

compressor::~compressor() {
  for (auto* c : poolCompressor.idle) ZSTD_freeCCtx(c);
  for (auto* d : poolDecompressor.idle) ZSTD_freeDCtx(d);
}

std::string compressor::Name() const { return std::string(zstd::Name); }

size_t compressor::IdleEncoders() const {
  std::lock_guard l(poolCompressor.mu);
  return poolCompressor.idle.size();
}

size_t compressor::IdleDecoders() const {
  std::lock_guard l(poolDecompressor.mu);
  return poolDecompressor.idle.size();
}

errs::Result<std::string> compressor::Compress(std::string_view in) {
  ZSTD_CCtx* cctx = nullptr;
  {
    std::lock_guard l(poolCompressor.mu);
    if (!poolCompressor.idle.empty()) {
      cctx = poolCompressor.idle.back();
      poolCompressor.idle.pop_back();
    }
  }
  if (cctx == nullptr) {
    // A fresh context uses the library's default level and no dictionary.
    cctx = ZSTD_createCCtx();
    if (cctx == nullptr) return std::unexpected(errs::Plain("zstd: cannot create encoder"));
  }
  // The encoder goes back to the pool whatever happens below: the reset at
  // the start of the next message clears any error state.
  auto release = [&] {
    std::lock_guard l(poolCompressor.mu);
    poolCompressor.idle.push_back(cctx);
  };

  // Start a new frame; the parameters (default level) stay.
  size_t r = ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setPledgedSrcSize(cctx, in.size());
  if (ZSTD_isError(r)) {
    release();
    return std::unexpected(ZstdError("resetting encoder", r));
  }

  std::string out(ZSTD_compressBound(in.size()), '\0');
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  for (;;) {
    r = ZSTD_compressStream2(cctx, &dst, &src, ZSTD_e_end);
    if (ZSTD_isError(r)) {
      release();
      return std::unexpected(ZstdError("compressing", r));
    }
    if (r == 0) break;  // frame finished and flushed
    // The bound is normally enough in one pass; grow if the library wants more.
    out.resize(out.size() + std::max<size_t>(r, ZSTD_CStreamOutSize()));
    dst.dst = out.data();
    dst.size = out.size();
  }
  out.resize(dst.pos);
  release();
  return out;
}

errs::Result<std::string> compressor::Decompress(std::string_view in, size_t max_out) {
  // A zstd stream holds at least one frame.
  if (in.empty()) return std::unexpected(errs::Plain("zstd: empty input"));

  constexpr int kMaxWindowLog = 24;
  ZSTD_DCtx* dctx = nullptr;
  {
    std::lock_guard l(poolDecompressor.mu);
    if (!poolDecompressor.idle.empty()) {
      dctx = poolDecompressor.idle.back();
      poolDecompressor.idle.pop_back();
    }
  }
  if (dctx == nullptr) {
    dctx = ZSTD_createDCtx();
    if (dctx == nullptr) return std::unexpected(errs::Plain("zstd: cannot create decoder"));
    // A frame may declare a window far larger than its content, and the
    // decoder reserves the window up front. No message exceeds 16 MiB, so
    // no honest frame needs more: refuse larger ones instead of letting a
    // peer make us reserve 128 MiB per stream.
    ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kMaxWindowLog);
  }
  auto release = [&] {
    std::lock_guard l(poolDecompressor.mu);
    poolDecompressor.idle.push_back(dctx);
  };

  size_t r = ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  if (ZSTD_isError(r)) {
    // Nothing was read with it; it is as good as before.
    release();
    return std::unexpected(ZstdError("resetting decoder", r));
  }

  // A decoder stopped in the middle of a frame (corrupt, truncated or over
  // the limit) is freed rather than pooled: only a clean end proves its
  // state is reusable.
  auto fail = [&](errs::Err err) -> errs::Result<std::string> {
    ZSTD_freeDCtx(dctx);
    return std::unexpected(std::move(err));
  };

  std::string out;
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  size_t produced = 0;
  for (;;) {
    // Room for one byte beyond the limit, so that crossing it is seen.
    size_t room = max_out - produced;
    if (room < SIZE_MAX) ++room;
    size_t step = std::min({room, kMaxGrowStep, std::max<size_t>(ZSTD_DStreamOutSize(), out.size())});
    out.resize(produced + step);
    ZSTD_outBuffer dst{out.data() + produced, step, 0};
    r = ZSTD_decompressStream(dctx, &dst, &src);
    produced += dst.pos;
    if (ZSTD_isError(r)) return fail(ZstdError("decompressing", r));
    if (produced > max_out) {
      return fail(errs::Plain("zstd: decompressed message larger than " + std::to_string(max_out) + " bytes"));
    }
    if (r == 0 && src.pos == src.size) break;  // last frame ended cleanly
    // All input taken and the decoder had room left, yet the frame is not
    // finished: the input stops mid-frame.
    if (src.pos == src.size && dst.pos < dst.size) return fail(errs::Plain("zstd: unexpected end of frame"));
  }
  out.resize(produced);
  release();
  return out;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { grpc::RegisterCompressor(std::make_shared<compressor>()); });
}

}  // namespace kelvo::common::api::encoding::zstd
