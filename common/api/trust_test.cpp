/*
 * Checks the trust pool and the peer checks built on it, from the embedded certificate sets up to
 * real TLS handshakes. Make issues certificates with fresh keys, which the tests write into a
 * scratch directory, add to a pool or present as a peer's chain. Pools are compared by DER, so the
 * PEM text around a certificate does not matter. TrustTest also captures the default logger's
 * records, because several tests use a logged message to tell which path was taken. The chain and
 * common-name rules are first called directly, then exercised together by a client and a server
 * that shake hands over loopback TCP.
 */
#include "common/api/trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "common/api/api.h"
#include "common/api/grpc/net.h"
#include "common/errs/errors.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"
#include "common/sync/sync.h"

namespace kelvo::common::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// Authorities made at test time (ECDSA P-256, like the system's own).

struct Issued {
  // Both handles carry OpenSSL's free function as their deleter, so copies of an Issued share one
  // certificate and one key, released with the last copy.
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string Der() const {
    unsigned char* p = nullptr;
    // Given a null pointer, i2d_X509 allocates the output itself and points p at its start. The
    // bytes are therefore copied into the string before OPENSSL_free releases them.
    int n = i2d_X509(cert.get(), &p);
    std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return s;
  }
  std::string Pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert.get());
    char* p = nullptr;
    // The pointer leads into the BIO's own memory, so the text has to be copied out before
    // BIO_free.
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }
  // The private key as unencrypted PEM: no cipher and no passphrase are passed. Besides
  // configuring TLS, the text serves as valid PEM that holds no certificate.
  std::string KeyPem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }
};

// What Make is to issue. The defaults describe a self-signed non-CA certificate valid for a day,
// so a test names just the fields it cares about. The issuer is borrowed and must live until Make
// returns.
struct CertParams {
  std::string cn;
  const Issued* issuer = nullptr;  // none: self-signed
  bool ca = false;
  // Extended key usage of a leaf; empty: none at all. The system's peers
  // carry "serverAuth,clientAuth".
  std::string eku = "serverAuth,clientAuth";
  // May be negative for an expired certificate: Make starts validity 7200 seconds ago, so -60
  // gives a period that ran for 7140 seconds and ended a minute ago.
  long not_after = 3600L * 24;  // seconds from now
};

// Builds an extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE", and appends
// it to cert. It returns void because ASSERT_NE needs that; a failed assertion leaves this
// function, not its caller.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_EXTENSION_free(ext);
}

// Issues a certificate with a new P-256 key. Everything the signature covers has to be set before
// X509_sign at the end; a later change would make the signature invalid.
Issued Make(const CertParams& s) {
  // Shared by all calls, so each certificate of a run gets its own serial number, beginning with
  // 101, even when two have the same common name.
  static long serial = 100;
  Issued out{std::shared_ptr<X509>(X509_new(), X509_free), std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free)};
  X509* x = out.cert.get();
  // The encoded version counts from zero: 2 means X.509 v3, the version that allows the extensions
  // added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -7200);
  X509_gmtime_adj(X509_getm_notAfter(x), s.not_after);
  X509_set_pubkey(x, out.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate stands in for its own, so issuer name, extension context and
  // signing key all come from itself.
  X509* issuer = s.issuer ? s.issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  if (s.ca) {
    AddExt(x, issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, issuer, NID_basic_constraints, "CA:FALSE");
    // An empty usage leaves the extension out altogether, which verification treats differently
    // from an extension that lists other usages.
    if (!s.eku.empty()) AddExt(x, issuer, NID_ext_key_usage, s.eku);
  }
  // Signed with the issuer's private key, or with the certificate's own when self-signed. The new
  // key in out.key is what the holder later proves possession of in a handshake.
  X509_sign(x, s.issuer ? s.issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

Issued MakeCA(const std::string& cn) { return Make({.cn = cn, .ca = true}); }
// The issuer is used during the call alone; the leaf keeps no pointer to ca.
Issued MakeLeaf(const std::string& cn, const Issued& ca) { return Make({.cn = cn, .issuer = &ca}); }

// ---------------------------------------------------------------------------
// Fixture: debug records of the default logger, and a scratch directory.

class TrustTest : public ::testing::Test {
 protected:
  // Redirects the default logger before the test body runs. Debug level is needed because failed
  // peer checks are logged at that level and would otherwise not reach the writer.
  void SetUp() override {
    log_ = std::make_shared<slog::StringWriter>();
    prev_ = slog::SetDefaultHandler(slog::NewJSONHandler(log_, {.level = slog::LevelDebug}));
    char tmpl[] = "/tmp/kelvo-trust-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and dir_ is set after the call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Puts back the handler that SetUp replaced, so that later tests do not log into this
    // fixture's writer.
    slog::SetDefaultHandler(prev_);
    std::filesystem::remove_all(dir_);
  }

  // Creates or overwrites a file in the scratch directory. The temporary stream is destroyed at
  // the end of the statement, so the text is flushed and the file closed before a pool is loaded
  // from it.
  void Put(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  std::string Logged() const { return log_->String(); }
  // Counts occurrences in everything logged since SetUp, not since the last case, so a count
  // checked after a loop covers all of its rounds.
  int Count(const std::string& needle) const {
    int n = 0;
    std::string s = Logged();
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
    return n;
  }

  std::string dir_;
  // Shared with the installed handler, so the text can be read while logging goes on.
  std::shared_ptr<slog::StringWriter> log_;
  slog::HandlerPtr prev_;
};

// The DER of the one root in an embedded set. It reads the file from the store directly and parses
// it through a separate CertPool, which gives LoadCertPool's result something to be compared with.
std::string EmbeddedDer(const std::string& set) {
  auto entries = EmbeddedTrustStore().ReadDir("trusted.d/" + set);
  EXPECT_TRUE(entries && entries->size() == 1);
  CertPool p;
  EXPECT_TRUE(p.AppendCertsFromPEM(*EmbeddedTrustStore().ReadFile("trusted.d/" + set + "/" + entries->at(0).name)));
  return p.Certificates().at(0);
}

// ---------------------------------------------------------------------------
// The embedded store

TEST(EmbeddedTrustStore, EachSetHoldsOneP256RootExpiringOnItsFileDate) {
  auto sets = EmbeddedTrustStore().ReadDir("trusted.d");
  ASSERT_TRUE(sets) << sets.error()->Text();
  std::vector<std::string> names;
  for (const auto& e : *sets) {
    EXPECT_TRUE(e.is_dir);
    names.push_back(e.name);
  }
  // The comparison is ordered, so the store has to list its directories by name, and adding a set
  // means extending this list.
  EXPECT_EQ(names, (std::vector<std::string>{"dev", "prod", "stage"}));

  for (const std::string& set : names) {
    SCOPED_TRACE(set);
    auto files = *EmbeddedTrustStore().ReadDir("trusted.d/" + set);
    ASSERT_EQ(files.size(), 1u);
    std::smatch m;
    // The three groups capture year, month and day: "cloud_prod_20400502.crt" gives "2040", "05"
    // and "02", compared below with the certificate's own end date.
    ASSERT_TRUE(std::regex_match(files[0].name, m, std::regex("cloud_" + set + "_(\\d{4})(\\d{2})(\\d{2})\\.crt")));
    std::string_view pem = *EmbeddedTrustStore().ReadFile("trusted.d/" + set + "/" + files[0].name);
    // The BIO reads the text in place instead of copying it, so pem has to stay valid until
    // BIO_free.
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::shared_ptr<X509> x(PEM_read_bio_X509(b, nullptr, nullptr, nullptr), X509_free);
    BIO_free(b);
    ASSERT_TRUE(x);

    EXPECT_EQ(X509_get_version(x.get()), 2);  // v3
    // Exactly 1 means a CA by its basic constraints. Other non-zero results stand for weaker
    // grounds, such as an old self-signed v1 certificate, and must not pass here.
    EXPECT_EQ(X509_check_ca(x.get()), 1);
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
    EVP_PKEY* key = X509_get0_pubkey(x.get());
    char group[64] = {};
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &len), 1);
    // OpenSSL's name for the curve P-256.
    EXPECT_STREQ(group, "prime256v1");
    // Verifying with the certificate's own public key succeeds just when the matching private key
    // signed it; equal subject and issuer names would not prove that.
    EXPECT_EQ(X509_verify(x.get(), key), 1) << "self-signed";
    struct tm tm{};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &tm), 1);
    // struct tm counts years from 1900 and months from 0, so 2 May 2040 is held as 140, 4 and 2
    // and needs the offsets added here.
    EXPECT_EQ(tm.tm_year + 1900, std::stoi(m[1]));
    EXPECT_EQ(tm.tm_mon + 1, std::stoi(m[2]));
    EXPECT_EQ(tm.tm_mday, std::stoi(m[3]));
  }
}

// Paths are not normalised: a trailing slash or a "." segment makes an existing directory not
// found. The error text repeats the path exactly as it was asked for.
TEST(EmbeddedTrustStore, MissingPathsFailWithTheNotFoundError) {
  for (std::string path : {"trusted.d/xyz", "trusted.d/prod/", "trusted.d/./prod", "trusted.d/prod/nope.crt"}) {
    SCOPED_TRACE(path);
    auto dir = EmbeddedTrustStore().ReadDir(path);
    ASSERT_FALSE(dir);
    EXPECT_TRUE(errs::Is(dir.error(), ErrNotExist()));
    EXPECT_EQ(dir.error()->Text(), "open " + path + ": file does not exist");
    auto file = EmbeddedTrustStore().ReadFile(path);
    ASSERT_FALSE(file);
    EXPECT_TRUE(errs::Is(file.error(), ErrNotExist()));
  }
  // A directory is not a file.
  auto file = EmbeddedTrustStore().ReadFile("trusted.d/prod");
  ASSERT_FALSE(file);
  EXPECT_FALSE(errs::Is(file.error(), ErrNotExist()));
}

// ---------------------------------------------------------------------------
// Building the pool

TEST_F(TrustTest, EmbeddedSetByName) {
  struct Case {
    std::string set;
    std::string want;  // the set whose root the pool holds
  } cases[] = {{"", "prod"}, {"prod", "prod"}, {"stage", "stage"}, {"dev", "dev"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    auto pool = LoadCertPool(c.set, "");
    ASSERT_TRUE(pool) << pool.error()->Text();
    EXPECT_EQ((*pool)->Certificates(), std::vector<std::string>{EmbeddedDer(c.want)});
  }
  // Four loads with one embedded root each, all in the same log.
  EXPECT_EQ(Count("\"msg\":\"Adding embedded cert to trust store\""), 4);
  EXPECT_THAT(Logged(), HasSubstr("\"file\":\"cloud_prod_20400502.crt\""));
  EXPECT_THAT(Logged(), HasSubstr("\"tag\":\"api\""));
}

TEST_F(TrustTest, UnknownSetFailsBeforeTheDirectoryIsRead) {
  Put("not-a-dir", "x");  // listing it would fail differently
  auto pool = LoadCertPool("xyz", dir_ + "/not-a-dir");
  ASSERT_FALSE(pool);
  EXPECT_TRUE(errs::Is(pool.error(), ErrNotExist()));
  EXPECT_EQ(pool.error()->Text(), "open trusted.d/xyz: file does not exist");
}

// Entries are chosen by name, not content: both b.CRT and notes.txt hold a valid certificate but
// are ignored, as the suffix match is case-sensitive. That makes one file added and two reported
// as ignored.
TEST_F(TrustTest, DirectoryListing) {
  Issued ca = MakeCA("extra-ca");
  Issued other = MakeCA("other-ca");
  Put("a.crt", ca.Pem());
  Put("b.CRT", other.Pem());
  Put("notes.txt", other.Pem());
  // A directory whose name has the right suffix is passed over without a record, rather than
  // failing the load as an unreadable file.
  std::filesystem::create_directory(dir_ + "/sub.crt");

  auto pool = LoadCertPool("dev", dir_);
  ASSERT_TRUE(pool) << pool.error()->Text();
  // The order matters too: the embedded root comes before the certificates of the directory.
  EXPECT_EQ((*pool)->Certificates(), (std::vector<std::string>{EmbeddedDer("dev"), ca.Der()}));
  EXPECT_EQ(Count("Adding cert to trust store"), 1);
  EXPECT_EQ(Count("Ignoring non-certificate file in CA directory"), 2);
  EXPECT_THAT(Logged(), HasSubstr("\"file\":\"b.CRT\""));
  EXPECT_THAT(Logged(), HasSubstr("\"file\":\"notes.txt\""));
  EXPECT_THAT(Logged(), Not(HasSubstr("sub.crt")));
}

// A missing directory is treated like an empty one, but a path that exists and cannot be listed
// fails the load with the listing error unchanged.
TEST_F(TrustTest, DirectoryThatAddsNothingOrFails) {
  Put("file", "x");
  std::filesystem::create_directory(dir_ + "/empty");
  struct Case {
    std::string name;
    std::string dir;
    std::string err;  // empty: the pool holds the embedded root alone
  } cases[] = {
      {"no directory", "", ""},
      {"missing", dir_ + "/missing", ""},
      {"empty", dir_ + "/empty", ""},
      {"not a directory", dir_ + "/file", "open " + dir_ + "/file: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = LoadCertPool("prod", c.dir);
    if (c.err.empty()) {
      ASSERT_TRUE(pool) << pool.error()->Text();
      EXPECT_EQ((*pool)->Size(), 1u);
    } else {
      ASSERT_FALSE(pool);
      EXPECT_EQ(pool.error()->Text(), c.err);
    }
  }
}

// One file without a certificate fails the whole load, even beside the good a.crt: the caller gets
// an error, not a smaller pool.
TEST_F(TrustTest, CrtFileWithoutACertificateFailsTheLoad) {
  Issued ca = MakeCA("ca");
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not PEM", "hello\n"},
      {"a key", ca.KeyPem()},
      {"broken body", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty directory, so that no file of the previous case can cause the
    // failure.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    Put("a.crt", ca.Pem());
    Put("z.crt", c.text);
    auto pool = LoadCertPool("prod", dir_);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error()->Text(), "failed to append certificate");
  }
  // A bundle with a key and a broken block besides a good certificate adds it.
  CertPool p;
  // Within one text, unusable blocks are skipped as long as something parses. cases[3] is the
  // broken block, so the table's order matters here. The good certificate appears twice but is
  // stored once, hence a size of 1.
  EXPECT_TRUE(p.AppendCertsFromPEM(ca.KeyPem() + cases[3].text + ca.Pem() + ca.Pem()));
  EXPECT_EQ(p.Size(), 1u);
}

// ---------------------------------------------------------------------------
// Checking a chain

TEST_F(TrustTest, VerifyPeerCertInternal) {
  // Runs the check directly, without TLS. The table pairs chain faults with a rule that refuses
  // everyone, so that the error shows which of the two steps spoke.
  Issued root = MakeCA("root");
  Issued inter = Make({.cn = "intermediate", .issuer = &root, .ca = true});
  Issued other = MakeCA("other");
  Issued leaf = MakeLeaf("device-1", root);
  Issued viaInter = MakeLeaf("device-2", inter);

  CertPool pool;
  ASSERT_TRUE(pool.AppendCertsFromPEM(root.Pem()));
  // Holds the intermediate without its root, to show that a chain may end at a pool certificate
  // that is not self-signed.
  CertPool interOnly;
  ASSERT_TRUE(interOnly.AppendCertsFromPEM(inter.Pem()));
  // Refuses every name. "no certificate" passes in spite of it, so the rule is not asked for an
  // empty chain; a bad chain yields "x509: " instead of "refused", so the rule runs after
  // verification.
  auto refuse = [](const std::string& cn) -> errs::Status {
    return std::unexpected(errs::New("refused", "cn", cn));
  };

  struct Case {
    std::string name;
    const CertPool* pool;
    std::vector<std::string> chain;
    CommonNameRule rule;
    std::string err;  // prefix of the error text; empty: success
  } cases[] = {
      {"no certificate", &pool, {}, refuse, ""},
      {"leaf of the root", &pool, {leaf.Der()}, nullptr, ""},
      {"through an intermediate", &pool, {viaInter.Der(), inter.Der()}, nullptr, ""},
      {"intermediate not sent", &pool, {viaInter.Der()}, nullptr, "x509: unable to get local issuer certificate"},
      {"pool certificate is an anchor", &interOnly, {viaInter.Der()}, nullptr, ""},
      {"other authority", &pool, {MakeLeaf("device-1", other).Der()}, nullptr, "x509: "},
      {"expired", &pool, {Make({.cn = "old", .issuer = &root, .not_after = -60}).Der()}, nullptr,
       "x509: certificate has expired"},
      {"no extended key usage", &pool, {Make({.cn = "plain", .issuer = &root, .eku = ""}).Der()}, nullptr, ""},
      {"server authentication only", &pool, {Make({.cn = "s", .issuer = &root, .eku = "serverAuth"}).Der()},
       nullptr, ""},
      {"client authentication only", &pool, {Make({.cn = "c", .issuer = &root, .eku = "clientAuth"}).Der()},
       nullptr, "x509: unsuitable certificate purpose"},
      {"unparsable", &pool, {leaf.Der(), "junk"}, nullptr, "tls: failed to parse certificate from server: "},
      {"trailing bytes", &pool, {leaf.Der() + "x"}, nullptr, "tls: failed to parse certificate from server: "},
      {"rule decides after the chain", &pool, {leaf.Der()}, refuse, "refused"},
      {"rule never sees a bad chain", &pool, {MakeLeaf("device-1", other).Der()}, refuse, "x509: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = VerifyPeerCertInternal(*c.pool, c.rule, c.chain);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error()->Text();
    } else {
      ASSERT_FALSE(st);
      // Compared as a prefix, because details of the parser or the verification may follow it.
      EXPECT_THAT(st.error()->Text(), StartsWith(c.err));
    }
  }
  // Just the case with the empty chain logs this; the others have at least one certificate to
  // check.
  EXPECT_EQ(Count("No peer certificate provided, skipping verification"), 1);

  // The callback form logs its failures.
  auto shared = std::make_shared<CertPool>();
  shared->AppendCertsFromPEM(root.Pem());
  EXPECT_FALSE(verifyPeerCertFn(shared, refuse)({leaf.Der()}));
  // One record, from the callback: the direct calls above failed several times without logging
  // this message.
  EXPECT_EQ(Count("\"msg\":\"Failed to verify peer certificate\""), 1);
  EXPECT_THAT(Logged(), HasSubstr("\"error\":\"refused\""));
}

// The structured fields of an error, or an empty map when err holds no errs::Error, so that a
// wrong error type shows up as absent fields.
errs::FieldMap FieldsOf(const errs::Err& err) {
  auto e = errs::As<errs::Error>(err);
  return e ? e->Fields() : errs::FieldMap{};
}

// Returns a marker instead of failing when the field is missing or not text, so the caller's
// EXPECT_EQ reports which of the two it was.
std::string Text(const errs::FieldMap& m, const std::string& k) {
  auto it = m.find(k);
  if (it == m.end()) return "<absent>";
  const std::string* s = it->second.AsText();
  return s ? *s : "<not text>";
}

TEST(CommonNameRules, DiallerAndListener) {
  // The address is given to the logger alone; finding it among the error's fields below shows that
  // the rule copies the logger's context.
  auto dialer = DialerCommonNameRule("cloud", slog::New().With("remote_endpoint_address", "10.0.0.1:443"));
  EXPECT_TRUE(dialer("cloud"));
  auto st = dialer("device-1");
  ASSERT_FALSE(st);
  EXPECT_EQ(errs::As<errs::Error>(st.error())->Message(), "unexpected remote endpoint");
  EXPECT_TRUE(errs::As<errs::Error>(st.error())->Codes().empty());
  auto f = FieldsOf(st.error());
  EXPECT_EQ(Text(f, "expected_remote_endpoint_id"), "cloud");
  EXPECT_EQ(Text(f, "actual_remote_endpoint_id"), "device-1");
  EXPECT_EQ(Text(f, "remote_endpoint_address"), "10.0.0.1:443");

  // With no further rule to ask, every name but the listener's own is refused.
  auto bare = ListenerCommonNameRule("agent-1", nullptr);
  EXPECT_TRUE(bare("agent-1"));
  st = bare("device-1");
  ASSERT_FALSE(st);
  EXPECT_EQ(errs::As<errs::Error>(st.error())->Message(), "unauthorized endpoint");
  EXPECT_EQ(Text(FieldsOf(st.error()), "common_name"), "device-1");

  std::vector<std::string> asked;
  auto custom = ListenerCommonNameRule("agent-1", [&](const std::string& cn) -> errs::Status {
    asked.push_back(cn);
    if (cn == "device-1") return {};
    return std::unexpected(errs::Plain("not a device"));
  });
  EXPECT_TRUE(custom("agent-1"));
  EXPECT_TRUE(custom("device-1"));
  st = custom("murlo");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Text(), "not a device");
  // The callback saw two of the three names: "agent-1" is the listener's own ID and passes before
  // the callback is asked.
  EXPECT_EQ(asked, (std::vector<std::string>{"device-1", "murlo"}));
}

// ---------------------------------------------------------------------------
// Real handshakes over loopback TCP with the wire layer's TLS

struct Outcome {
  // Both results start out as success, and Handshake overwrites one just when that side fails.
  errs::Status client;
  errs::Status server;
  std::optional<grpc::PeerInfo> server_saw;  // the client as the server sees it
};

// Runs one connection and reports both ends. The server works in the background because each side
// waits for the other's messages; run one after the other, they would block.
Outcome Handshake(const std::shared_ptr<grpc::TLSContext>& server_tls,
                  const std::shared_ptr<grpc::TLSContext>& client_tls) {
  // The time limit only keeps a broken build from hanging the suite.
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), std::chrono::seconds(20));
  // Port 0 lets the system pick a free port, which the dialler then learns from Address().
  auto listener = grpc::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(listener);
  Outcome out;
  // Declared outside the task so that the accepted stream stays open after the task ends, until
  // both results are in.
  std::unique_ptr<grpc::ByteStream> server_side;
  sync::WaitGroup wg;
  wg.Go([&] {
    auto raw = (*listener)->Accept();
    if (!raw) {
      out.server = std::unexpected(raw.error());
      return;
    }
    auto s = server_tls->Handshake(ctx, std::move(*raw));
    if (!s) {
      out.server = std::unexpected(s.error());
      return;
    }
    out.server_saw = (*s)->Peer();
    server_side = std::move(*s);
  });
  auto raw = grpc::DialTCP(ctx, (*listener)->Address());
  EXPECT_TRUE(raw);
  auto c = client_tls->Handshake(ctx, std::move(*raw));
  if (!c) out.client = std::unexpected(c.error());
  // The client can finish before the server has judged its certificate. Waiting here, before
  // either stream is closed, lets the server reach its own verdict, and makes out and server_side
  // ready to be read by this thread.
  wg.Wait();
  if (c) (*c)->Close();
  if (server_side) server_side->Close();
  cancel();
  return out;
}

TEST_F(TrustTest, HandshakesOverLoopback) {
  // The extra directory brings the test authority into both pools.
  Issued ca = MakeCA("Test Root CA");
  Issued other = MakeCA("Other Root CA");
  Put("test-ca.crt", ca.Pem());
  CertPoolPtr pool = *LoadCertPool("dev", dir_);
  Issued server = MakeLeaf("agent-1", ca);
  // Has the expected name but the wrong authority, so the refusal has to come from the chain and
  // not from the name.
  Issued alien_server = MakeLeaf("agent-1", other);
  // A second certificate with its own key and the server's common name. The listener accepts it as
  // itself because identity is the name, not the key.
  Issued same = MakeLeaf("agent-1", ca);
  Issued device = MakeLeaf("device-1", ca);
  Issued stranger = MakeLeaf("stranger", ca);
  Issued alien = MakeLeaf("agent-1", other);

  // The return type is written out because the two return statements, {} and std::unexpected, give
  // the compiler no common type to deduce.
  auto devicesOnly = [](const std::string& cn) -> errs::Status {
    if (cn.starts_with("device-")) return {};
    return std::unexpected(errs::Plain("not a device"));
  };

  struct Case {
    std::string name;
    const Issued* server_cert;
    const Issued* client_cert;  // none: no client certificate
    std::string dial_id;
    CommonNameRule verify_peer_common_name;
    std::string client_err;  // substring; empty: success
    std::string server_err;
    std::string server_sees;  // endpoint ID; "-" for ErrNoPeerCertificate
  } cases[] = {
      {"own key pair", &server, &same, "agent-1", nullptr, "", "", "agent-1"},
      {"accepted by the server's rule", &server, &device, "agent-1", devicesOnly, "", "", "device-1"},
      {"other common name", &server, &stranger, "agent-1", nullptr, "", "unauthorized endpoint", ""},
      {"refused by the server's rule", &server, &stranger, "agent-1", devicesOnly, "", "not a device", ""},
      {"no client certificate", &server, nullptr, "agent-1", nullptr, "", "", "-"},
      {"server is not who was dialled", &server, &same, "cloud", nullptr, "unexpected remote endpoint", "", ""},
      {"server of another authority", &alien_server, &same, "agent-1", nullptr, "x509: ", "", ""},
      {"client of another authority", &server, &alien, "agent-1", nullptr, "", "certificate verify failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stls = NewServerTLSConfig(pool, c.server_cert->Pem(), c.server_cert->KeyPem(), c.verify_peer_common_name);
    ASSERT_TRUE(stls) << stls.error()->Text();
    auto ctls = c.client_cert ? NewTLSConfig(pool, c.client_cert->Pem(), c.client_cert->KeyPem(), c.dial_id, slog::New())
                              : NewTLSConfig(pool, "", "", c.dial_id, slog::New());
    ASSERT_TRUE(ctls) << ctls.error()->Text();

    Outcome o = Handshake(*stls, *ctls);
    // A client that the server refuses still counts as successful here: its own handshake
    // completes, and the refusal appears in the server's result.
    if (c.client_err.empty()) {
      EXPECT_TRUE(o.client) << o.client.error()->Text();
    } else {
      ASSERT_FALSE(o.client);
      EXPECT_THAT(o.client.error()->Text(), HasSubstr(c.client_err));
    }
    // When the client is the one to refuse, both server columns are empty and the server's result
    // is left unchecked.
    if (!c.server_err.empty()) {
      ASSERT_FALSE(o.server);
      EXPECT_THAT(o.server.error()->Text(), HasSubstr(c.server_err));
    } else if (!c.server_sees.empty()) {
      ASSERT_TRUE(o.server) << o.server.error()->Text();
      ASSERT_TRUE(o.server_saw);
      PeerEndpoint pe = ReadEndpointFromPeer(*o.server_saw);
      // A client without a certificate is admitted by the handshake; its missing identity surfaces
      // later, when the endpoint is read from the peer.
      if (c.server_sees == "-") {
        EXPECT_EQ(pe.Err, ErrNoPeerCertificate());
        EXPECT_EQ(pe.EndpointID, "");
      } else {
        EXPECT_FALSE(pe.Err);
        EXPECT_EQ(pe.EndpointID, c.server_sees);
      }
      EXPECT_THAT(pe.Address, StartsWith("127.0.0.1:"));
    }
  }

  // Without the directory the test authority is unknown to the dialler.
  CertPoolPtr bare = *LoadCertPool("dev", "");
  // The server keeps the pool that knows the test authority, so the failure below can be put down
  // to the dialler's smaller pool.
  auto stls = *NewServerTLSConfig(pool, server.Pem(), server.KeyPem(), nullptr);
  Outcome o = Handshake(stls, *NewTLSConfig(bare, same.Pem(), same.KeyPem(), "agent-1", slog::New()));
  ASSERT_FALSE(o.client);
  EXPECT_THAT(o.client.error()->Text(), StartsWith("x509: "));
}

}  // namespace
}  // namespace kelvo::common::api
