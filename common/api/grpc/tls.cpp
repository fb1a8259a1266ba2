#include "common/api/grpc/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "common/sync/sync.h"

namespace kelvo::common::api::grpc {
namespace {

std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

errs::Err SSLError(std::string_view what) { return errs::Plain("tls: " + std::string(what) + ": " + OpenSSLErrors()); }

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// The engine runs on memory BIOs: ciphertext moves between them and the raw
// stream outside the engine's lock, so a Read blocked on the network never
// holds up a Write (OpenSSL itself must not be entered by two threads at once).
class TLSStream final : public ByteStream {
 public:
  TLSStream(SSL* ssl, std::unique_ptr<ByteStream> raw) : ssl_(ssl), raw_(std::move(raw)) {}
  ~TLSStream() override { SSL_free(ssl_); }

  errs::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      {
        std::lock_guard l(mu_);
        ERR_clear_error();
        int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        if (r > 0) return static_cast<size_t>(r);
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
        if (e != SSL_ERROR_WANT_READ) return std::unexpected(SSLError("read"));
      }
      // Post-handshake messages may have produced records to send.
      if (auto st = FlushPending(); !st) return std::unexpected(st.error());
      auto got = raw_->Read(rbuf_, sizeof rbuf_);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return size_t{0};
      std::lock_guard l(mu_);
      BIO_write(SSL_get_rbio(ssl_), rbuf_, static_cast<int>(*got));
    }
  }

  errs::Status Write(const char* buf, size_t n) override {
    std::lock_guard wl(write_mu_);
    while (n > 0) {
      std::string out;
      {
        std::lock_guard l(mu_);
        ERR_clear_error();
        int chunk = static_cast<int>(std::min<size_t>(n, 1 << 20));
        int r = SSL_write(ssl_, buf, chunk);
        if (r <= 0) return std::unexpected(SSLError("write"));
        buf += r;
        n -= static_cast<size_t>(r);
        DrainLocked(out);
      }
      if (auto st = raw_->Write(out.data(), out.size()); !st) return st;
    }
    return {};
  }

  void Close() override { raw_->Close(); }
  PeerInfo Peer() const override { return peer_; }

  // Handshake (single-threaded: nothing else uses the stream yet).
  errs::Status Handshake(const sync::Context& ctx) {
    auto id = ctx.OnDone([this] { raw_->Close(); });
    sync::Defer undo([&] { ctx.RemoveOnDone(id); });
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      std::string out;
      DrainLocked(out);
      if (!out.empty()) {
        if (auto st = raw_->Write(out.data(), out.size()); !st) return ctx.Done() ? std::unexpected(ctx.Err()) : st;
      }
      if (r == 1) break;
      int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ) return std::unexpected(SSLError("handshake failed"));
      auto got = raw_->Read(rbuf_, sizeof rbuf_);
      if (ctx.Done()) return std::unexpected(ctx.Err());
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(errs::Plain("tls: handshake failed: connection closed by peer"));
      BIO_write(SSL_get_rbio(ssl_), rbuf_, static_cast<int>(*got));
    }
    peer_ = raw_->Peer();
    peer_.secure = true;
    peer_.tls_version = SSL_get_version(ssl_);
    if (X509* leaf = SSL_get0_peer_certificate(ssl_)) peer_.cert_chain_der.push_back(Der(leaf));
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
      // The client side's list starts with the leaf; the server side's does not.
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        std::string der = Der(sk_X509_value(chain, i));
        if (peer_.cert_chain_der.empty() || der != peer_.cert_chain_der.front()) peer_.cert_chain_der.push_back(der);
      }
    }
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
    if (alpn_len != 2 || std::string_view(reinterpret_cast<const char*>(alpn), 2) != "h2") {
      return std::unexpected(errs::Plain("tls: peer did not negotiate application protocol \"h2\""));
    }
    return {};
  }

 private:
  static std::string Der(X509* x) {
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    if (n <= 0) return "";
    std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return s;
  }
  void DrainLocked(std::string& out) {
    BIO* w = SSL_get_wbio(ssl_);
    char tmp[16384];
    int r;
    while ((r = BIO_read(w, tmp, sizeof tmp)) > 0) out.append(tmp, static_cast<size_t>(r));
  }
  errs::Status FlushPending() {
    {
      // Only post-handshake messages leave records here, and rarely; never
      // wait for a writer that is blocked on a slow peer without need.
      std::lock_guard l(mu_);
      if (BIO_ctrl_pending(SSL_get_wbio(ssl_)) == 0) return {};
    }
    std::lock_guard wl(write_mu_);
    std::string out;
    {
      std::lock_guard l(mu_);
      DrainLocked(out);
    }
    if (out.empty()) return {};
    return raw_->Write(out.data(), out.size());
  }

  SSL* ssl_;
  std::unique_ptr<ByteStream> raw_;
  std::mutex write_mu_;  // orders records on the wire; taken before mu_
  std::mutex mu_;        // the engine
  PeerInfo peer_;
  char rbuf_[65536];
};

int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kH2, sizeof kH2, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

class TLSContextImpl final : public TLSContext {
 public:
  TLSContextImpl(CtxPtr ctx, TLSConfig config, bool server)
      : ctx_(std::move(ctx)), config_(std::move(config)), server_(server) {}

  errs::Result<std::unique_ptr<ByteStream>> Handshake(const sync::Context& ctx,
                                                      std::unique_ptr<ByteStream> raw) override {
    SSL* ssl = SSL_new(ctx_.get());
    if (!ssl) return std::unexpected(SSLError("new session"));
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    if (server_) {
      SSL_set_accept_state(ssl);
    } else {
      SSL_set_connect_state(ssl);
      if (!config_.server_name.empty()) SSL_set_tlsext_host_name(ssl, config_.server_name.c_str());
    }
    auto stream = std::make_unique<TLSStream>(ssl, std::move(raw));
    if (auto st = stream->Handshake(ctx); !st) {
      stream->Close();
      return std::unexpected(st.error());
    }
    if (config_.verify) {
      if (auto st = config_.verify(stream->Peer().cert_chain_der); !st) {
        stream->Close();
        return std::unexpected(st.error());
      }
    }
    return stream;
  }

 private:
  CtxPtr ctx_;
  TLSConfig config_;
  bool server_;
};

errs::Status LoadOwn(SSL_CTX* ctx, const TLSConfig& c) {
  if (c.cert_pem.empty() && c.key_pem.empty()) return {};
  BIO* b = BIO_new_mem_buf(c.cert_pem.data(), static_cast<int>(c.cert_pem.size()));
  X509* leaf = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  if (!leaf) {
    BIO_free(b);
    return std::unexpected(SSLError("cannot parse certificate"));
  }
  int ok = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) X509_free(extra);
  }
  ERR_clear_error();  // the end of the PEM list
  BIO_free(b);
  if (ok != 1) return std::unexpected(SSLError("cannot use certificate"));
  b = BIO_new_mem_buf(c.key_pem.data(), static_cast<int>(c.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!key) return std::unexpected(SSLError("cannot parse private key"));
  ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) return std::unexpected(SSLError("private key does not match"));
  return {};
}

errs::Status LoadRoots(SSL_CTX* ctx, const std::string& pem) {
  if (pem.empty()) return {};
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, x);
    X509_free(x);
    ++n;
  }
  ERR_clear_error();
  BIO_free(b);
  if (n == 0) return std::unexpected(errs::Plain("tls: no certificate in trusted roots"));
  return {};
}

errs::Result<std::shared_ptr<TLSContext>> NewTLS(TLSConfig config, bool server) {
  CtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected(SSLError("new context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // HTTP/2 forbids renegotiation; tickets are off so every connection runs a
  // full handshake with certificate verification.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  if (auto st = LoadOwn(ctx.get(), config); !st) return std::unexpected(st.error());
  if (auto st = LoadRoots(ctx.get(), config.ca_pem); !st) return std::unexpected(st.error());
  int mode = SSL_VERIFY_NONE;
  if (server) {
    if (config.cert_pem.empty()) return std::unexpected(errs::Plain("tls: a server needs a certificate"));
    SSL_CTX_set_alpn_select_cb(ctx.get(), AlpnSelect, nullptr);
    if (config.request_client_cert || config.require_client_cert) {
      mode = SSL_VERIFY_PEER | (config.require_client_cert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
    }
    static const unsigned char kSid[] = "kelvo-grpc";
    SSL_CTX_set_session_id_context(ctx.get(), kSid, sizeof kSid - 1);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  } else {
    static const unsigned char kH2[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx.get(), kH2, sizeof kH2);
    if (!config.ca_pem.empty()) mode = SSL_VERIFY_PEER;
  }
  // Without roots the chain is not checked by OpenSSL (the callback decides);
  // with roots OpenSSL fails the handshake on an untrusted chain.
  if (config.ca_pem.empty() && mode != SSL_VERIFY_NONE) {
    SSL_CTX_set_verify(ctx.get(), mode, [](int, X509_STORE_CTX*) { return 1; });
  } else {
    SSL_CTX_set_verify(ctx.get(), mode, nullptr);
  }
  return std::make_shared<TLSContextImpl>(std::move(ctx), std::move(config), server);
}

}  // namespace

errs::Result<std::shared_ptr<TLSContext>> NewClientTLS(TLSConfig config) { return NewTLS(std::move(config), false); }
errs::Result<std::shared_ptr<TLSContext>> NewServerTLS(TLSConfig config) { return NewTLS(std::move(config), true); }

}  // namespace kelvo::common::api::grpc
