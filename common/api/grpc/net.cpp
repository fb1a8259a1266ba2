/*
 * Wraps a byte stream so that it reports peer information supplied by the caller. Reads, writes
 * and Close go straight to the inner stream, which the wrapper owns, while Peer answers from the
 * stored value and never asks the inner stream.
 */
#include "common/api/grpc/net.h"

namespace kelvo::common::api::grpc {
namespace {
class AuthenticatedStream final : public ByteStream {
 public:
  AuthenticatedStream(std::unique_ptr<ByteStream> inner, PeerInfo peer)
      : inner_(std::move(inner)), peer_(std::move(peer)) {}
  errs::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  errs::Status Write(const char* buf, size_t n) override { return inner_->Write(buf, n); }
  void Close() override { inner_->Close(); }
  PeerInfo Peer() const override { return peer_; }

 private:
  std::unique_ptr<ByteStream> inner_;
  PeerInfo peer_;
};
}  // namespace

std::unique_ptr<ByteStream> Authenticated(std::unique_ptr<ByteStream> inner, PeerInfo peer) {
  return std::make_unique<AuthenticatedStream>(std::move(inner), std::move(peer));
}

}  // namespace kelvo::common::api::grpc
