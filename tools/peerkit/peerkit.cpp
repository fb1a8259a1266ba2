/*
 * Issues short certificate chains for test peers, turns protobuf messages into JSON for a log, and
 * carries one-line commands over a Unix socket. Open loads or makes the authority's key pair, and
 * the three issuing methods then pass through newLeaf, which signs with that pair while the caller
 * holds the authority's mutex. EnvelopeJSON walks a message by reflection, and a JSONLog can write
 * the result as one line. ControlServer accepts on one thread and answers each connection on
 * another, with ControlCall as its client. BlockStopSignals has to run before other threads start,
 * since WaitStopSignal relies on the mask they inherit.
 */
#include "tools/peerkit/peerkit.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "apipb/v1/api.pb.h"

namespace kelvo::tools::peerkit {

namespace {

namespace pb = google::protobuf;

// A file that cannot be opened reads as empty text, which the PEM parsing in Open then refuses.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pointer leads into the BIO's own buffer, so the text is copied out before the caller frees
// the BIO.
std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string certPEM(X509* x) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(b.get(), x);
  return bioText(b.get());
}

std::string keyPEM(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  // The null cipher writes the key unencrypted, which lets Open read it back without a passphrase.
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b.get());
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value)) {
    // X509_add_ext stores a duplicate, so the extension made here is still ours to free; -1
    // appends it after those already present.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

long randomSerial() {
  std::random_device rd;
  // The shift binds tighter than the xor: the first 32-bit draw fills bits 20 to 51 and overlaps
  // the second by 12 bits. The mask keeps the number from going negative, and adding 2 makes 2 the
  // lowest serial, so zero never occurs.
  return static_cast<long>((static_cast<uint64_t>(rd()) << 20 ^ rd()) & 0x7fffffffffffL) + 2;
}

// A leaf of the authority: subject cn, the given public key.
X509* newLeaf(X509* issuer, EVP_PKEY* issuer_key, EVP_PKEY* pub, const std::string& cn,
              Authority::Validity validity = {}) {
  X509* x = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that permits the extensions added
  // below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), randomSerial());
  // Both bounds are offsets in seconds from now. The default start of -3600 lets a verifier whose
  // clock runs up to an hour behind accept a fresh certificate.
  X509_gmtime_adj(X509_getm_notBefore(x), validity.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(x), validity.notAfter);
  // The certificate takes its own reference, so the caller keeps ownership of pub and still has to
  // free it where it owns it.
  X509_set_pubkey(x, pub);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A verifier finds the issuer by name, so this has to equal the authority's subject exactly.
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  addExt(x, issuer, NID_basic_constraints, "CA:FALSE");
  // TLS clients match the host against these names, so a leaf serves loopback connections whatever
  // cn says.
  addExt(x, issuer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // The signature covers the fields set above, so signing comes last; a later change would
  // invalidate it. The caller frees the result.
  X509_sign(x, issuer_key, EVP_sha256());
  return x;
}

}  // namespace

// Owns both OpenSSL handles. The free functions accept null, so a pair that was only half loaded
// is destroyed correctly on Open's error path.
struct Authority::Keys {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Defined here because destroying the unique_ptr needs the complete Keys type, which the header
// only declares.
Authority::~Authority() = default;

errs::Result<std::unique_ptr<Authority>> Authority::Open(const std::string& dir) {
  std::unique_ptr<Authority> a(new Authority());
  a->dir_ = dir;
  a->keys_ = std::make_unique<Keys>();
  Keys& k = *a->keys_;
  std::error_code ec;
  // Makes dir as well, being the parent of the ca folder; folders that already exist are no error.
  std::filesystem::create_directories(a->CADir(), ec);
  if (ec) return std::unexpected(errs::New("cannot make the authority's folder", "error", ec.message()));
  const std::string certFile = a->CADir() + "/ca.crt", keyFile = dir + "/ca.key";
  // Both files must be there to be loaded. If either is missing, a new pair is made below and
  // certificates issued under the old one no longer verify against ca.crt.
  if (std::filesystem::exists(certFile) && std::filesystem::exists(keyFile)) {
    std::string c = readFile(certFile), kp = readFile(keyFile);
    // These BIOs read the strings in place, so c and kp must outlive them.
    std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(c.data(), static_cast<int>(c.size())), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(kp.data(), static_cast<int>(kp.size())), BIO_free);
    k.cert = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
    k.key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
    // A pair that does not parse is reported rather than replaced, which leaves the files as they
    // were.
    if (!k.cert || !k.key) return std::unexpected(errs::New("cannot load the authority", "dir", dir));
    return a;
  }
  k.key = EVP_EC_gen("P-256");
  k.cert = X509_new();
  X509_set_version(k.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(k.cert), randomSerial());
  X509_gmtime_adj(X509_getm_notBefore(k.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(k.cert), 3600L * 24 * 365);
  X509_set_pubkey(k.cert, k.key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(k.cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kelvo test peers authority"), -1, -1, 0);
  // Issuer and subject are the same name and the key signs its own certificate: this is a
  // self-signed root.
  X509_set_issuer_name(k.cert, X509_get_subject_name(k.cert));
  addExt(k.cert, k.cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(k.cert, k.cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(k.cert, k.key, EVP_sha256());
  // The key goes first. In a new folder, a stop between the two writes leaves no ca.crt, so the
  // next Open makes a fresh pair instead of loading half of one.
  if (auto st = WriteFileAtomic(keyFile, keyPEM(k.key)); !st) return std::unexpected(st.error());
  if (auto st = WriteFileAtomic(certFile, certPEM(k.cert)); !st) return std::unexpected(st.error());
  return a;
}

errs::Status Authority::IssueFor(const std::string& cn, std::string_view key_pem, const std::string& stem,
                                 Validity validity) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                              BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return std::unexpected(errs::New("cannot read the key"));
  // Taken only once the key has parsed, so bad input never waits for the lock.
  std::lock_guard lock(mu_);
  X509* x = newLeaf(keys_->cert, keys_->key, key.get(), cn, validity);
  std::string c = certPEM(x);
  X509_free(x);
  return WriteFileAtomic(dir_ + "/" + stem + ".crt", c);
}

errs::Status Authority::Issue(const std::string& cn, const std::string& stem) {
  std::lock_guard lock(mu_);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // No validity is passed, so the leaf runs from an hour ago to 365 days ahead.
  X509* x = newLeaf(keys_->cert, keys_->key, key, cn);
  std::string c = certPEM(x), k = keyPEM(key);
  X509_free(x);
  EVP_PKEY_free(key);
  // The certificate is written last, so for a new stem whoever sees the .crt finds its .key too.
  if (auto st = WriteFileAtomic(dir_ + "/" + stem + ".key", k); !st) return st;
  return WriteFileAtomic(dir_ + "/" + stem + ".crt", c);
}

errs::Result<std::string> Authority::SignCSR(std::string_view csr_pem, const std::string& cn, Validity validity) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())),
                                              BIO_free);
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(PEM_read_bio_X509_REQ(b.get(), nullptr, nullptr, nullptr),
                                                          X509_REQ_free);
  if (!req) return std::unexpected(errs::New("cannot parse certificate request"));
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());  // owned by req
  // The request is signed with the private half of the key it carries, so this check proves that
  // the requester holds that key.
  if (!pub || X509_REQ_verify(req.get(), pub) != 1) {
    return std::unexpected(errs::New("certificate request signature does not verify"));
  }
  char group[64] = {0};
  size_t glen = 0;
  // The type is tested first, so the group name is asked of EC keys only. OpenSSL calls P-256
  // "prime256v1".
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &glen) != 1 ||
      std::string_view(group, glen) != "prime256v1") {
    return std::unexpected(errs::New("certificate request holds no P-256 key"));
  }
  std::lock_guard lock(mu_);
  // Only the public key is taken from the request; its subject and requested extensions are not
  // carried over.
  X509* x = newLeaf(keys_->cert, keys_->key, pub, cn, validity);
  std::string out = certPEM(x);
  X509_free(x);
  return out;
}

// ---------------------------------------------------------------------------

errs::Result<std::unique_ptr<JSONLog>> JSONLog::Open(const std::string& path) {
  auto l = std::make_unique<JSONLog>();
  // Append mode keeps the lines of earlier runs.
  l->f_ = std::fopen(path.c_str(), "a");
  if (!l->f_) return std::unexpected(errs::New("cannot open log", "path", path));
  return l;
}

JSONLog::~JSONLog() {
  if (f_) std::fclose(f_);
}

void JSONLog::Write(nlohmann::json line) {
  // Serialised before the lock, so writers wait only for the output itself. Indent -1 gives a
  // single line, with newlines inside strings escaped, and the replace handler substitutes invalid
  // UTF-8 where the default would throw.
  std::string s = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(mu_);
  std::fprintf(f_, "%s\n", s.c_str());
  // Flushed per line so that another process following the file sees the entry at once.
  std::fflush(f_);
}

namespace {

// Declared ahead because fieldValue and messageJSON call each other for nested messages.
nlohmann::json fieldValue(const pb::Message& m, const pb::FieldDescriptor* f, int i);

nlohmann::json messageJSON(const pb::Message& m) {
  nlohmann::json out = nlohmann::json::object();
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields returns only fields that are set, so an empty list or an unset field has no entry
  // in the JSON.
  r->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->is_repeated()) {
      nlohmann::json arr = nlohmann::json::array();
      for (int i = 0; i < r->FieldSize(m, f); ++i) arr.push_back(fieldValue(m, f, i));
      out[f->name()] = std::move(arr);
    } else {
      // Index -1 tells fieldValue that the field is singular; reflection has separate getters for
      // repeated fields and the wrong kind is a fatal error.
      out[f->name()] = fieldValue(m, f, -1);
    }
  }
  return out;
}

// Bytes fields are logged as their lengths; an Any as its type and content.
nlohmann::json fieldValue(const pb::Message& m, const pb::FieldDescriptor* f, int i) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = i >= 0;
  using T = pb::FieldDescriptor;
  switch (f->cpp_type()) {
    case T::CPPTYPE_INT32: return rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f);
    case T::CPPTYPE_INT64: return rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f);
    case T::CPPTYPE_UINT32: return rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f);
    case T::CPPTYPE_UINT64: return rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f);
    case T::CPPTYPE_DOUBLE: return rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f);
    case T::CPPTYPE_FLOAT: return rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f);
    case T::CPPTYPE_BOOL: return rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f);
    case T::CPPTYPE_ENUM: return rep ? r->GetRepeatedEnum(m, f, i)->name() : r->GetEnum(m, f)->name();
    case T::CPPTYPE_STRING: {
      // By reference: a data entry of several MiB is logged as its length,
      // not copied first.
      std::string scratch;
      const std::string& s =
          rep ? r->GetRepeatedStringReference(m, f, i, &scratch) : r->GetStringReference(m, f, &scratch);
      // Three bytes of content become {"len": 3}; text fields are logged in full.
      if (f->type() == T::TYPE_BYTES) return nlohmann::json{{"len", s.size()}};
      return s;
    }
    case T::CPPTYPE_MESSAGE: {
      const pb::Message& sub = rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f);
      if (sub.GetDescriptor()->full_name() == "google.protobuf.Any") {
        const pb::Descriptor* sd = sub.GetDescriptor();
        std::string url = sub.GetReflection()->GetString(sub, sd->FindFieldByName("type_url"));
        std::string scratch;
        const std::string& value =
            sub.GetReflection()->GetStringReference(sub, sd->FindFieldByName("value"), &scratch);
        // The type name follows the last slash: "type.googleapis.com/a.B" gives "a.B". Without a
        // slash, rfind returns npos, adding 1 wraps to 0, and the whole string is the name.
        std::string name = url.substr(url.rfind('/') + 1);
        nlohmann::json j{{"@type", name}};
        // Only message types linked into this program are found. For an unknown type, or content
        // that does not parse, the entry holds "@type" alone.
        const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
        if (d) {
          std::unique_ptr<pb::Message> inner(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
          if (inner->ParseFromString(value)) j["value"] = messageJSON(*inner);
        }
        return j;
      }
      return messageJSON(sub);
    }
  }
  return nullptr;
}

}  // namespace

nlohmann::json EnvelopeJSON(const apipb::v1::Message& msg) {
  nlohmann::json j = messageJSON(msg);
  // The data list as lengths, in order.
  if (msg.data_size() > 0) {
    nlohmann::json lens = nlohmann::json::array();
    for (const auto& d : msg.data()) lens.push_back(d.size());
    // Replaces what messageJSON put under this key with plain numbers: entries of 5 and 0 bytes
    // are logged as [5, 0].
    j["data"] = std::move(lens);
  }
  return j;
}

// ---------------------------------------------------------------------------

namespace {

errs::Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since the copy below includes the terminating NUL.
  if (path.size() >= sizeof a.sun_path) return std::unexpected(errs::New("control socket path too long", "path", path));
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// Appends to out, which the caller passes in empty. The newline is consumed but not stored, so an
// empty line succeeds with empty text.
bool readLine(int fd, std::string& out) {
  char c;
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    // When the stream ends, text already read counts as a line even without its newline; with
    // nothing read, the call fails.
    if (n <= 0) return !out.empty();
    if (c == '\n') return true;
    out.push_back(c);
    // The limit is 1,048,576 characters; one more and the line is given up.
    if (out.size() > 1 << 20) return false;
  }
}

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // A write may take only part of the text: if 4 of 10 bytes go out, the next round sends the 6
    // from offset 4.
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The path is unlinked before binding, because a socket file left by an earlier run would make
// bind fail. On a failure after the socket is made, the destructor closes it.
errs::Result<std::unique_ptr<ControlServer>> ControlServer::Listen(const std::string& path, Handler handler) {
  auto addr = unixAddress(path);
  if (!addr) return std::unexpected(addr.error());
  std::unique_ptr<ControlServer> s(new ControlServer());
  s->path_ = path;
  s->handler_ = std::move(handler);
  ::unlink(path.c_str());
  s->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->fd_ < 0 || ::bind(s->fd_, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(s->fd_, 16) != 0) {
    return std::unexpected(errs::New("cannot listen on control socket", "path", path, "errno", errno));
  }
  // The object stays at this heap address while its unique_ptr is moved to the caller, and the
  // destructor joins the thread before the members go.
  ControlServer* raw = s.get();
  s->thread_ = std::thread([raw] {
    for (;;) {
      int c = ::accept4(raw->fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the socket was shut down
      }
      // Each command on a thread of its own: a long one (waiting for a
      // backup) must not hold back the others.
      std::lock_guard lock(raw->mu_);
      // Finished commands are joined here, so a long-running peer does not
      // keep a thread handle per command it ever served.
      std::erase_if(raw->conns_, [](Command& cmd) {
        // The flag is set as the thread's last step, so this join returns almost at once and
        // accepting is not held up by a running command.
        if (!cmd.done->load()) return false;
        cmd.thread.join();
        return true;
      });
      // Shared, because the Command entry moves when the vector grows or is compacted while the
      // thread still needs the flag.
      auto done = std::make_shared<std::atomic<bool>>(false);
      raw->conns_.push_back(Command{std::thread([raw, c, done] {
                                      std::string line;
                                      // The handler can run on several threads at once. Its reply
                                      // must hold no newline, as ControlCall reads just the first
                                      // line. If no line arrives, the connection closes without a
                                      // reply.
                                      if (readLine(c, line)) writeAll(c, raw->handler_(line) + "\n");
                                      ::close(c);
                                      done->store(true);
                                    }),
                                    done});
    }
  });
  return s;
}

ControlServer::~ControlServer() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown makes the blocked accept fail, which ends the loop. The descriptor is closed
    // only after the joins, so its number cannot be reused while the accepting thread still uses
    // it.
    if (thread_.joinable()) thread_.join();
    // With the accepting thread gone nothing else touches the list, so no lock is needed here;
    // taking it before that join could deadlock.
    for (auto& cmd : conns_) cmd.thread.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

errs::Result<std::string> ControlCall(const std::string& path, const std::string& line) {
  auto addr = unixAddress(path);
  if (!addr) return std::unexpected(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(errs::New("cannot reach control socket", "path", path, "errno", errno));
  }
  std::string reply;
  // Blocks until the command has finished, however long the handler takes. An empty reply line is
  // a valid answer, distinct from a connection closed without one.
  bool ok = writeAll(fd, line + "\n") && readLine(fd, reply);
  ::close(fd);
  if (!ok) return std::unexpected(errs::New("no reply on control socket", "path", path));
  return reply;
}

// ---------------------------------------------------------------------------

namespace {
// Shared by both functions below, so the signals blocked are exactly those waited for.
sigset_t stopSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  return s;
}
}  // namespace

// Threads inherit the mask of the thread that makes them; one started earlier could still take
// SIGTERM and end the process. Ignoring SIGPIPE turns a write to a closed connection into an
// error, which writeAll reports as false.
void BlockStopSignals() {
  sigset_t s = stopSignals();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

int WaitStopSignal() {
  sigset_t s = stopSignals();
  int sig = 0;
  // A blocked signal stays pending, so one that arrived before this call is returned immediately
  // rather than lost.
  sigwait(&s, &sig);
  return sig;
}

errs::Status WriteFileAtomic(const std::string& path, const std::string& text) {
  // Beside the target, so the rename stays within one file system and readers see either the old
  // file or the new one.
  const std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream, and so flushes it, before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return std::unexpected(errs::New("cannot write file", "path", tmp));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return std::unexpected(errs::New("cannot rename file", "path", path, "error", ec.message()));
  return {};
}

std::string RandomText(size_t n) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s;
  // 36 is the 26 letters plus 10 digits; the array's 37th element is the terminating NUL and is
  // never picked.
  for (size_t i = 0; i < n; ++i) s.push_back(alphabet[rd() % 36]);
  return s;
}

}  // namespace kelvo::tools::peerkit
