#include "common/api/grpc/tls.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/api/grpc/core.h"
#include "common/cert/cert.h"
#include "common/sync/sync.h"

namespace kelvo::common::api::grpc {
namespace {

std::string OpenSSLErrors() {
  std::string out = cert::DrainOpenSSLErrors();
  return out.empty() ? "unknown error" : out;
}

errs::Err SSLError(std::string_view what) { return errs::Plain("tls: " + std::string(what) + ": " + OpenSSLErrors()); }

bool IsAlert(unsigned long e, int reason) {
  return e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == reason;
}

// SSLError, which keeps the peer's alerts about our certificate
// recognisable (errs::Is) for those who act on them.
errs::Err SSLFailure(std::string_view what) {
  const unsigned long first = ERR_peek_error(), last = ERR_peek_last_error();
  const errs::Err* alert = nullptr;
  for (unsigned long e : {first, last}) {
    if (IsAlert(e, SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED)) alert = &ErrPeerCertificateExpired();
    if (IsAlert(e, SSL_R_SSLV3_ALERT_BAD_CERTIFICATE)) alert = &ErrPeerBadCertificate();
  }
  errs::Err err = SSLError(what);
  return alert ? errs::WrapMessage(err->Text(), *alert) : err;
}

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// The engine's two ends in memory, under the engine's lock: received
// ciphertext is read straight from the network buffer and records are
// appended straight to a string. OpenSSL's memory BIO would copy both ways
// and zero every byte it grows by.
struct EngineIO {
  const char* in = nullptr;  // received, not yet taken by the engine
  size_t in_len = 0;
  std::string out;  // records made, not yet taken by the writer
};

long EngineCtrl(BIO* b, int cmd, long, void*) {
  auto* io = static_cast<EngineIO*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_PENDING: return static_cast<long>(io->in_len);
    case BIO_CTRL_WPENDING: return static_cast<long>(io->out.size());
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

const BIO_METHOD* EngineMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelvo engine io");
    BIO_meth_set_write_ex(bm, [](BIO* b, const char* data, size_t n, size_t* written) -> int {
      static_cast<EngineIO*>(BIO_get_data(b))->out.append(data, n);
      *written = n;
      return 1;
    });
    BIO_meth_set_read_ex(bm, [](BIO* b, char* data, size_t n, size_t* got) -> int {
      auto* io = static_cast<EngineIO*>(BIO_get_data(b));
      BIO_clear_retry_flags(b);
      if (io->in_len == 0) {
        BIO_set_retry_read(b);
        *got = 0;
        return 0;
      }
      size_t k = std::min(n, io->in_len);
      std::memcpy(data, io->in, k);
      io->in += k;
      io->in_len -= k;
      *got = k;
      return 1;
    });
    BIO_meth_set_ctrl(bm, EngineCtrl);
    BIO_meth_set_create(bm, [](BIO* b) -> int {
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

// The engine runs on memory (EngineIO): ciphertext moves between it and the
// raw stream outside the engine's lock, so a Read blocked on the network
// never holds up a Write (OpenSSL itself must not be entered by two threads
// at once). Besides blocking writes it offers the connection a write that
// never waits (detail::NoWaitWriter).
class TLSStream final : public ByteStream, public detail::NoWaitWriter {
 public:
  TLSStream(SSL* ssl, std::unique_ptr<ByteStream> raw)
      : ssl_(ssl), raw_(std::move(raw)), raw_nowait_(dynamic_cast<detail::NoWaitWriter*>(raw_.get())) {
    BIO* rb = BIO_new(EngineMethod());
    BIO* wb = BIO_new(EngineMethod());
    BIO_set_data(rb, &io_);
    BIO_set_data(wb, &io_);
    SSL_set_bio(ssl_, rb, wb);
  }
  ~TLSStream() override { SSL_free(ssl_); }

  // The peer's chain is judged inside the handshake (see CheckChain); its
  // outcome is kept here for the handshake's result.
  bool chain_checked = false;
  errs::Err chain_err;

  errs::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      {
        // Every complete record already received, not just the first: one
        // record is at most 16 KiB, and each return costs the caller a
        // round through its session.
        std::lock_guard l(mu_);
        size_t got = 0;
        while (got < n) {
          ERR_clear_error();
          size_t r = 0;
          if (SSL_read_ex(ssl_, buf + got, n - got, &r) == 1) {
            got += r;
            continue;
          }
          if (got > 0) break;  // a failure shows again on the next call
          int e = SSL_get_error(ssl_, 0);
          if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
          if (e != SSL_ERROR_WANT_READ) return std::unexpected(SSLFailure("read"));
          break;
        }
        if (got > 0) return got;
      }
      // Post-handshake messages may have produced records to send.
      if (auto st = FlushPending(); !st) return std::unexpected(st.error());
      auto got = ReadRaw();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return size_t{0};
    }
  }

  errs::Status Write(const char* buf, size_t n) override {
    std::lock_guard wl(write_mu_);
    if (auto st = WriteHeld(); !st) return st;
    while (n > 0) {
      size_t chunk = std::min<size_t>(n, 1 << 20);
      if (auto st = Encrypt(buf, chunk); !st) return st;
      buf += chunk;
      n -= chunk;
      if (auto st = WriteHeld(); !st) return st;
    }
    return {};
  }

  // Encrypts all of buf (the engine's output buffer never refuses) and
  // writes what the network takes now; the rest of the records is held for
  // the next Write or Flush.
  errs::Result<Outcome> WriteNoWait(const char* buf, size_t n) override {
    Outcome out;
    if (!raw_nowait_) return out;
    std::unique_lock wl(write_mu_, std::try_to_lock);
    if (!wl.owns_lock()) return out;  // a blocking write is under way
    if (!held_.empty()) {
      // Earlier records first; while they wait, take nothing new.
      if (auto st = SendHeldNoWait(out); !st) return std::unexpected(st.error());
      if (out.holding) return out;
    }
    if (auto st = Encrypt(buf, n); !st) return std::unexpected(st.error());
    out.taken = n;
    if (auto st = SendHeldNoWait(out); !st) return std::unexpected(st.error());
    return out;
  }

  errs::Status Flush() override {
    std::lock_guard wl(write_mu_);
    if (auto st = WriteHeld(); !st) return st;
    return raw_nowait_ ? raw_nowait_->Flush() : errs::Status{};
  }

  void Close() override { raw_->Close(); }
  PeerInfo Peer() const override { return peer_; }

  // Handshake (single-threaded: nothing else uses the stream yet).
  errs::Status Handshake(const sync::Context& ctx) {
    // The context's end closes the transport from another thread; a close
    // already running when the handshake returns must finish before the
    // stream (and its transport) may go.
    struct Closer {
      std::mutex mu;
      ByteStream* raw;
    };
    auto closer = std::make_shared<Closer>();
    closer->raw = raw_.get();
    auto id = ctx.OnDone([closer] {
      std::lock_guard l(closer->mu);
      if (closer->raw) closer->raw->Close();
    });
    sync::Defer undo([&] {
      ctx.RemoveOnDone(id);
      std::lock_guard l(closer->mu);
      closer->raw = nullptr;
    });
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
      if (chain_err) {
        ERR_clear_error();
        return std::unexpected(chain_err);
      }
      if (e != SSL_ERROR_WANT_READ) return std::unexpected(SSLFailure("handshake failed"));
      auto got = ReadRaw();
      if (ctx.Done()) return std::unexpected(ctx.Err());
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(errs::Plain("tls: handshake failed: connection closed by peer"));
    }
    peer_ = raw_->Peer();
    peer_.secure = true;
    peer_.tls_version = SSL_get_version(ssl_);
    if (SSL_is_server(ssl_)) {
      if (const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) peer_.server_name = name;
    }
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
  static std::string Der(const X509* x) {
    unsigned char* p = nullptr;
    int n = i2d_X509(const_cast<X509*>(x), &p);
    if (n <= 0) return "";
    std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return s;
  }
public:
  static std::string DerOf(const X509* x) { return Der(x); }

 private:
  // Reads ciphertext from the network (without the engine's lock) behind
  // what the engine has not taken yet. The engine asks for more only once
  // it has taken everything, so the kept part is normally empty.
  errs::Result<size_t> ReadRaw() {
    size_t keep;
    {
      std::lock_guard l(mu_);
      keep = io_.in_len;
      if (keep > 0 && io_.in != rbuf_) std::memmove(rbuf_, io_.in, keep);
      io_.in = rbuf_;
    }
    if (keep == sizeof rbuf_) return std::unexpected(errs::Plain("tls: read: record does not fit the buffer"));
    auto got = raw_->Read(rbuf_ + keep, sizeof rbuf_ - keep);
    if (got && *got > 0) {
      std::lock_guard l(mu_);
      io_.in_len += *got;
    }
    return got;
  }
  // Moves the engine's output to out; no copy when out is empty.
  void DrainLocked(std::string& out) {
    if (out.empty()) {
      out.swap(io_.out);
    } else {
      out.append(io_.out);
    }
    io_.out.clear();
  }
  // Encrypts into held_ (write_mu_ held).
  errs::Status Encrypt(const char* buf, size_t n) {
    std::lock_guard l(mu_);
    // Room for the records' headers and tags, so the string grows once.
    io_.out.reserve(io_.out.size() + n + n / 256 + 512);
    while (n > 0) {
      ERR_clear_error();
      size_t done = 0;
      if (SSL_write_ex(ssl_, buf, n, &done) != 1) return std::unexpected(SSLError("write"));
      buf += done;
      n -= done;
    }
    DrainLocked(held_);
    return {};
  }
  // write_mu_ held.
  errs::Status WriteHeld() {
    if (held_.empty()) return {};
    auto st = raw_->Write(held_.data(), held_.size());
    held_.clear();
    return st;
  }
  errs::Status SendHeldNoWait(Outcome& out) {
    auto r = raw_nowait_->WriteNoWait(held_.data(), held_.size());
    if (!r) return std::unexpected(r.error());
    held_.erase(0, r->taken);
    out.holding = !held_.empty() || r->holding;
    return {};
  }
  errs::Status FlushPending() {
    {
      // Only post-handshake messages leave records here, and rarely; never
      // wait for a writer that is blocked on a slow peer without need.
      std::lock_guard l(mu_);
      if (io_.out.empty()) return {};
    }
    std::lock_guard wl(write_mu_);
    {
      std::lock_guard l(mu_);
      DrainLocked(held_);  // after any records held back earlier
    }
    return WriteHeld();
  }

  SSL* ssl_;
  std::unique_ptr<ByteStream> raw_;
  detail::NoWaitWriter* raw_nowait_;  // null when raw_ can only block
  std::mutex write_mu_;  // orders records on the wire; taken before mu_
  std::mutex mu_;        // the engine
  std::string held_;     // records not yet written (write_mu_)
  EngineIO io_;          // mu_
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
    if (server_) {
      SSL_set_accept_state(ssl);
    } else {
      SSL_set_connect_state(ssl);
      if (!config_.server_name.empty()) SSL_set_tlsext_host_name(ssl, config_.server_name.c_str());
    }
    auto stream = std::make_unique<TLSStream>(ssl, std::move(raw));
    SSL_set_app_data(ssl, stream.get());
    if (auto st = stream->Handshake(ctx); !st) {
      stream->Close();
      return std::unexpected(st.error());
    }
    // A peer that sent no certificate (a client may) was not judged in the
    // handshake: the callback decides whether that is acceptable.
    if (config_.verify && !stream->chain_checked) {
      if (auto st = config_.verify(stream->Peer().cert_chain_der); !st) {
        stream->Close();
        return std::unexpected(st.error());
      }
    }
    return stream;
  }

  // OpenSSL's certificate step of the handshake: the chain against the
  // roots (when there are any), then the callback, before the handshake
  // goes on. So a client never sends its own certificate to, nor completes
  // a handshake with, a server it does not trust.
  static int CheckChain(X509_STORE_CTX* x, void* arg) {
    auto* self = static_cast<TLSContextImpl*>(arg);
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* stream = ssl ? static_cast<TLSStream*>(SSL_get_app_data(ssl)) : nullptr;
    if (!stream) return 0;
    stream->chain_checked = true;
    if (self->roots_ && X509_verify_cert(x) != 1) {
      stream->chain_err = errs::Plain(std::string("tls: certificate verify failed: ") +
                                      X509_verify_cert_error_string(X509_STORE_CTX_get_error(x)));
      return 0;
    }
    if (!self->config_.verify) return 1;
    std::vector<std::string> chain;
    if (const X509* leaf = X509_STORE_CTX_get0_cert(x)) chain.push_back(TLSStream::DerOf(leaf));
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(x)) {
      for (int i = 0; i < sk_X509_num(sent); ++i) {
        std::string der = TLSStream::DerOf(sk_X509_value(sent, i));
        if (chain.empty() || der != chain.front()) chain.push_back(std::move(der));
      }
    }
    if (auto st = self->config_.verify(chain); !st) {
      stream->chain_err = st.error();
      X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    return 1;
  }

  bool roots_ = false;

 private:
  CtxPtr ctx_;
  TLSConfig config_;
  bool server_;
};

}  // namespace

const errs::Err& ErrKeyEncrypted() { return cert::ErrKeyEncrypted(); }

const errs::Err& ErrPeerCertificateExpired() {
  static const errs::Err& e = *new errs::Err(errs::Plain("tls: the peer finds our certificate expired"));
  return e;
}

const errs::Err& ErrPeerBadCertificate() {
  static const errs::Err& e = *new errs::Err(errs::Plain("tls: the peer finds our certificate bad"));
  return e;
}

errs::Result<EVP_PKEY*> ReadPrivateKey(std::string_view pem) {
  auto key = cert::ReadPrivateKey(pem);
  if (!key && !errs::Is(key.error(), ErrKeyEncrypted())) {
    return std::unexpected(errs::Plain("tls: " + key.error()->Text()));
  }
  return key;
}

namespace {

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
  auto read = ReadPrivateKey(c.key_pem);
  if (!read) return std::unexpected(read.error());
  EVP_PKEY* key = *read;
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
  // A thread that did TLS work holds the library's per-thread state until
  // it ends. The library's clean-up at exit drops the hook that frees it, so
  // a thread ending after that leaves it behind: the clean-up first stops
  // idle threads from ending (live ones keep their state reachable).
  static std::once_flag keepIdle;
  std::call_once(keepIdle, [] { OPENSSL_atexit(sync::KeepIdleThreads); });
  CtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected(SSLError("new context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // HTTP/2 forbids renegotiation; tickets are off so every connection runs a
  // full handshake with certificate verification.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  if (auto st = LoadOwn(ctx.get(), config); !st) return std::unexpected(st.error());
  const bool roots = config.ca_store || !config.ca_pem.empty();
  if (config.ca_store) {
    SSL_CTX_set1_cert_store(ctx.get(), config.ca_store.get());
  } else if (auto st = LoadRoots(ctx.get(), config.ca_pem); !st) {
    return std::unexpected(st.error());
  }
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
    if (roots || config.verify) mode = SSL_VERIFY_PEER;
  }
  // The chain is judged in the handshake by CheckChain: against the roots
  // when there are any (else the callback alone decides), then the callback.
  SSL_CTX_set_verify(ctx.get(), mode, nullptr);
  SSL_CTX* raw = ctx.get();
  auto impl = std::make_shared<TLSContextImpl>(std::move(ctx), std::move(config), server);
  impl->roots_ = roots;
  SSL_CTX_set_cert_verify_callback(raw, TLSContextImpl::CheckChain, impl.get());
  return impl;
}

}  // namespace

errs::Result<std::shared_ptr<TLSContext>> NewClientTLS(TLSConfig config) { return NewTLS(std::move(config), false); }
errs::Result<std::shared_ptr<TLSContext>> NewServerTLS(TLSConfig config) { return NewTLS(std::move(config), true); }

}  // namespace kelvo::common::api::grpc
