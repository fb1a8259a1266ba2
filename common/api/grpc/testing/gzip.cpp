#include "common/api/grpc/testing/gzip.h"

#include <zlib.h>

namespace kelvo::common::api::grpc::testing {
namespace {

class Gzip final : public Compressor {
 public:
  std::string Name() const override { return "gzip"; }
  errs::Result<std::string> Compress(std::string_view in) override {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return std::unexpected(errs::Plain("gzip: init failed"));
    }
    std::string out(deflateBound(&z, in.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int r = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (r != Z_STREAM_END) return std::unexpected(errs::Plain("gzip: compress failed"));
    return out;
  }
  errs::Result<std::string> Decompress(std::string_view in, size_t max_out) override {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::unexpected(errs::Plain("gzip: init failed"));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[65536];
    int r = Z_OK;
    while (r != Z_STREAM_END) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      r = inflate(&z, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END) {
        inflateEnd(&z);
        return std::unexpected(errs::Plain("gzip: corrupt input"));
      }
      size_t got = sizeof buf - z.avail_out;
      if (out.size() + got > max_out) {
        inflateEnd(&z);
        return std::unexpected(errs::Plain("gzip: decompressed message larger than " + std::to_string(max_out) + " bytes"));
      }
      out.append(buf, got);
      if (got == 0 && z.avail_in == 0 && r != Z_STREAM_END) {
        inflateEnd(&z);
        return std::unexpected(errs::Plain("gzip: truncated input"));
      }
    }
    inflateEnd(&z);
    return out;
  }
};

}  // namespace

std::shared_ptr<Compressor> NewGzip() { return std::make_shared<Gzip>(); }

}  // namespace kelvo::common::api::grpc::testing
