// kelvo-cloud as a process against a client on the transport standing for
// the agent: enrolment without a certificate, then mutual TLS with the
// issued one; pairing on command and the check-in it asks for; the log
// service; bad enrolment requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agentpb/cloud/v1/agent_cloud.pb.h"
#include "apipb/v1/api.pb.h"
#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "common/api/client.h"
#include "common/cert/cert.h"
#include "common/id/id.h"
#include "murlopb/any/v1/murlo_any.pb.h"
#include "tools/peerkit/testing.h"

namespace kelvo::tools::cloud {
namespace {

namespace api = common::api;
namespace errs = common::errs;
namespace cpb = cloudpb::agent::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peerkit::testing::Eventually;
using peerkit::testing::ReadAll;

// Runs the built kelvo-cloud binary as a child process in a folder of its own and talks to it over
// real sockets, HTTP and its control command. A test calls start() first, because that fills the
// addresses the clients dial. Then enrol() sends a certificate request and leaves the certificate
// and key as files, and agentClient() dials again with those files. ctl() runs the same binary a
// second time to change the running cloud's state. Client pointers handed to tests are owned by
// clients_ and stay valid until TearDown.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int seq = 0;
    // Process ID plus a counter keeps parallel processes and successive tests apart: process 4242
    // uses c4242-0, then c4242-1.
    dir_ = fs::path(KELVO_TEST_DIR) / ("c" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    // Process IDs come round again, so a folder left by an earlier run may have this name; its
    // authority and logs must not leak into this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Clients are destroyed while the cloud still runs, so they don't outlive the process they are
    // connected to.
    clients_.clear();
    if (cloud_.Running()) {
      // An exit code of 0 also says that neither listener reported an error, since the cloud keeps
      // such an error in its exit code until it stops.
      EXPECT_EQ(cloud_.Stop(), 0) << ReadAll(d("out.txt"));
    }
    fs::remove_all(dir_);
  }
  std::string d(const std::string& name) const { return (dir_ / name).string(); }

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"serve", "--dir", dir_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(cloud_.Start(KELVO_CLOUD, args, d("out.txt")));
    // The cloud writes its address files after both listeners and the control socket are open, so
    // once both are read a test may dial or call ctl() at once.
    addr_ = peerkit::testing::WaitLine(d("cloud.addr"));
    logAddr_ = peerkit::testing::WaitLine(d("log.addr"));
    ASSERT_FALSE(addr_.empty()) << ReadAll(d("out.txt"));
  }

  api::Config config() const {
    api::Config c;
    // The authority's CA folder is what makes the client accept the cloud's certificate. No client
    // certificate is set here; agentClient() adds one to the same settings.
    c.CADirectory = d("ca");
    return c;
  }
  // A client without a certificate, dialled to the cloud.
  api::Client* enrolmentClient() {
    auto c = api::NewUnauthenticatedClient(config());
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    auto st = (*c)->Dial("cloud", addr_);
    // The text is streamed only when the expectation fails, so error() is not reached on success.
    EXPECT_TRUE(st) << st.error()->Text();
    // The vector owns the client through a unique_ptr, so later growth moves the pointer and not
    // the client, and the address returned below stays good.
    clients_.push_back(std::move(*c));
    return clients_.back().get();
  }
  // The files are paths inside the test's folder, ready to be put in an api::Config.
  struct Enrolled {
    std::string agentID, certFile, keyFile;
  };
  // Enrols over c with a new P-256 key; the request's outcome.
  errs::Result<Enrolled> enrol(api::Client& c, const std::string& pair_code = "") {
    auto key = common::cert::CreateKey();
    // These names are no agent ID, so an agent ID found later in the certificate must have been
    // put there by the cloud.
    auto csr = common::cert::CreateCSR(*key, {"whatever-name", "another"});
    cpb::CertificateCreateRequest req;
    req.set_role("agent");
    req.set_csr(*csr);
    req.set_pair_code(pair_code);
    cpb::CertificateCreateResponse resp;
    // On refusal the error goes back to the caller and no file is written, which lets tests check
    // the code of a refused enrolment.
    if (auto st = c.Request(req, resp, {api::WithTimeout(20s)}); !st) return std::unexpected(st.error());
    // Files are named after the ID in the answer, not the one in the certificate. The two differ
    // when a test has the answer spoiled with "mismatch".
    Enrolled e{resp.agent_id(), d(resp.agent_id() + ".crt"), d(resp.agent_id() + ".key")};
    std::ofstream(e.certFile) << resp.cert();
    std::ofstream(e.keyFile) << *key;
    return e;
  }
  // A client with the enrolled agent's certificate, dialled to id at addr.
  api::Client* agentClient(const Enrolled& e, const std::string& id, const std::string& addr,
                           const std::function<void(api::Client&)>& routes = {}) {
    api::Config c = config();
    c.CertFile = e.certFile;
    c.KeyFile = e.keyFile;
    auto cl = api::NewClient(c);
    EXPECT_TRUE(cl) << cl.error()->Text();
    if (!cl) return nullptr;
    // Handlers are registered before dialling, so a request the cloud sends right after the
    // connection is up already finds them.
    if (routes) routes(**cl);
    // The id is the name expected in the server's certificate: "cloud" for the main listener,
    // "murlo" for the log service.
    auto st = (*cl)->Dial(id, addr);
    EXPECT_TRUE(st) << st.error()->Text();
    clients_.push_back(std::move(*cl));
    return clients_.back().get();
  }
  cpb::AgentCheckinResponse checkin(api::Client& c) {
    cpb::AgentCheckinResponse resp;
    // A failed request is recorded as a test failure and the default response is returned, so the
    // caller's own expectations still run.
    auto st = c.Request(cpb::AgentCheckinRequest{}, resp, {api::WithTimeout(20s)});
    EXPECT_TRUE(st) << st.error()->Text();
    return resp;
  }
  std::string ctl(std::vector<std::string> words, int* rc = nullptr) {
    std::vector<std::string> args{"ctl", "--dir", dir_.string()};
    args.insert(args.end(), words.begin(), words.end());
    std::string out;
    // The output keeps the newline the command prints, hence "ok\n" in the expectations. The exit
    // code is 1 when the reply starts with "error".
    int code = peerkit::testing::Run(KELVO_CLOUD, args, d("ctl.txt"), &out);
    if (rc) *rc = code;
    return out;
  }

  fs::path dir_;
  peerkit::testing::Process cloud_;
  std::string addr_, logAddr_;
  std::vector<std::unique_ptr<api::Client>> clients_;
};

// A plain HTTP GET on loopback: the status line's code and the body.
std::pair<int, std::string> httpGet(const std::string& url) {
  const std::string rest = url.substr(std::string("http://").size());
  const std::string hostport = rest.substr(0, rest.find('/')), path = rest.substr(rest.find('/'));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(hostport.find(':') + 1))));
  inet_pton(AF_INET, hostport.substr(0, hostport.find(':')).c_str(), &a.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {0, ""};
  // HTTP/1.0 without keep-alive makes the server close the connection after its answer, so the
  // read loop below can take end of stream as the end of the body.
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + hostport + "\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t body = resp.find("\r\n\r\n");
  // Twelve characters are the shortest text that holds a status code: "HTTP/1.0", a space and
  // three digits. Code 0 stands for no usable answer.
  if (resp.size() < 12 || body == std::string::npos) return {0, ""};
  // In "HTTP/1.0 302 Found" the code starts at index 9. The body starts four characters after the
  // blank line's first one.
  return {std::stoi(resp.substr(9, 3)), resp.substr(body + 4)};
}

TEST_F(CloudTest, EnrolsWithoutCertificateThenServesTheAgentOverMutualTLS) {
  std::string installer(100000, '\0');
  // 31 is odd, so 256 successive positions give 256 different bytes, among them zero, CR and LF. A
  // transfer that treats the file as text would change it.
  for (size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i * 31 % 256);
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // the cloud starts.
  std::ofstream(d("KelvoAgentSetup.msi"), std::ios::binary) << installer;
  // The pair code argument reads as code "s3cret", then the device after "=", then two addresses
  // after "@".
  start({"--release-file", d("KelvoAgentSetup.msi"), "--release-version", "2.1.0", "--pair-code",
         "s3cret=d_abcdef123456@10.0.0.7:8443,10.0.0.8:8443", "--checkin-interval", "77",
         "--skip-empty-disks", "--update-channel", "beta"});
  api::Client* c = enrolmentClient();
  ASSERT_TRUE(c);

  // Only the certificate request is served before the agent has one.
  cpb::AgentCheckinResponse none;
  // The refusal must leave the connection usable, because the enrolments below go over the same
  // client.
  auto refused = c->Request(cpb::AgentCheckinRequest{}, none, {api::WithTimeout(20s)});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errs::HasCode(refused.error(), api::ErrCodeUnauthorized)) << refused.error()->Text();

  auto plain = enrol(*c);
  ASSERT_TRUE(plain) << plain.error()->Text();
  EXPECT_TRUE(common::id::ParseAgentID(plain->agentID)) << plain->agentID;
  auto cn = common::cert::CommonNameFromCertFile(plain->certFile);
  ASSERT_TRUE(cn);
  EXPECT_EQ(*cn, plain->agentID) << "the agent ID, not the names the request carried";

  auto paired = enrol(*c, "s3cret");
  ASSERT_TRUE(paired) << paired.error()->Text();
  // Each enrolment is given a new ID, even when two come over one connection.
  EXPECT_NE(paired->agentID, plain->agentID);

  // With its own certificate the agent checks in; only the paired one is
  // given its device.
  api::Client* a = agentClient(*plain, "cloud", addr_);
  api::Client* b = agentClient(*paired, "cloud", addr_);
  ASSERT_TRUE(a && b);
  auto ra = checkin(*a);
  // Enrolment without a pair code stores an empty device, and that is what the check-in returns.
  EXPECT_EQ(ra.device_id(), "");
  EXPECT_EQ(ra.next_checkin_seconds(), 77u);
  EXPECT_TRUE(ra.skip_empty_disks());
  EXPECT_FALSE(ra.skip_non_volume_partitions());
  EXPECT_EQ(ra.update_channel(), "beta");
  auto rb = checkin(*b);
  EXPECT_EQ(rb.device_id(), "d_abcdef123456");
  EXPECT_EQ(std::vector<std::string>(rb.device_addresses().begin(), rb.device_addresses().end()),
            (std::vector<std::string>{"10.0.0.7:8443", "10.0.0.8:8443"}));

  // The release information names the installer, served over HTTP.
  cpb::ReleaseInfoResponse rel;
  ASSERT_TRUE(a->Request(cpb::ReleaseInfoRequest{}, rel, {api::WithTimeout(20s)}));
  EXPECT_EQ(rel.version(), "2.1.0");
  EXPECT_EQ(rel.file_size(), installer.size());
  // Sixteen hex digits and the terminating zero. The width in the format keeps leading zeros, so
  // the text matches the cloud's, which hashes with the same seed 0.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(XXH64(installer.data(), installer.size(), 0)));
  EXPECT_EQ(rel.checksum(), hex);
  // A link that redirects to the file itself.
  EXPECT_EQ(httpGet(rel.url()).first, 302) << rel.url();
  std::string direct = rel.url();
  direct.erase(direct.find("/release/"), 8);
  auto [code, body] = httpGet(direct);
  EXPECT_EQ(code, 200) << direct;
  EXPECT_TRUE(body == installer);
  // With the encoded slash decoded, this path leads to the parent of the served folder, and the
  // answer has to be 404.
  EXPECT_EQ(httpGet(direct.substr(0, direct.rfind('/')) + "/..%2Fca.key").first, 404);

  // Every envelope is one line of the conversation log.
  std::string log = ReadAll(d("cloud.jsonl"));
  EXPECT_NE(log.find("cloudpb.agent.v1.CertificateCreateRequest"), std::string::npos);
  EXPECT_NE(log.find("cloudpb.agent.v1.AgentCheckinRequest"), std::string::npos);
  // The ID can stand here because the paired agent came back with its own certificate; on the
  // enrolment connection the remote name is empty.
  EXPECT_NE(log.find("\"remote_endpoint_id\":\"" + paired->agentID + "\""), std::string::npos);
}

TEST_F(CloudTest, RefusesBadCertificateRequestsAndGoesOnServing) {
  start({"--pair-code", "good=d_abcdef123456"});
  api::Client* c = enrolmentClient();
  ASSERT_TRUE(c);
  auto p384 = [] {
    // A request signed with a key of another curve.
    std::string out;
    FILE* f = ::popen("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout /dev/null "
                      "-subj /CN=x 2>/dev/null", "r");
    char buf[4096];
    for (size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    if (f) ::pclose(f);
    return out;
  }();
  // The lambda returns an empty string when openssl can't be run, and this stops the test there
  // instead of letting the row pass for the wrong reason.
  ASSERT_NE(p384.find("CERTIFICATE REQUEST"), std::string::npos);
  auto key = common::cert::CreateKey();
  auto csr = common::cert::CreateCSR(*key, {"a"});
  std::string tampered = *csr;
  // An 'A' becomes 'B' and another character becomes 'A', so the text is sure to differ from the
  // original by one character.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';

  struct Row {
    const char* name;
    // An empty code means that any error will do; a filled one must be the code of the reply.
    std::string csr, pairCode, code;
  } rows[] = {
      {"not a request", "hello", "", ""},
      {"P-384 key", p384, "", ""},
      {"broken request", tampered, "", ""},
      {"unknown pair code", *csr, "wrong", "e_agent_invalid_pair_secret"},
  };
  // The rows share one connection, so a refusal that broke it would show in the enrolment after
  // the loop.
  for (const auto& r : rows) {
    cpb::CertificateCreateRequest req;
    req.set_csr(r.csr);
    req.set_pair_code(r.pairCode);
    cpb::CertificateCreateResponse resp;
    auto st = c->Request(req, resp, {api::WithTimeout(20s)});
    ASSERT_FALSE(st) << r.name;
    if (!r.code.empty()) {
      EXPECT_TRUE(errs::HasCode(st.error(), r.code)) << r.name << ": " << st.error()->Text();
    }
  }
  auto ok = enrol(*c, "good");
  EXPECT_TRUE(ok) << "still serving: " << ok.error()->Text();

  // Refusals on command: a count, then none; a bad count is an error.
  EXPECT_EQ(ctl({"refuse", "CertificateCreateRequest", "2"}), "ok\n");
  for (int i = 0; i < 2; ++i) {
    auto refused = enrol(*c);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errs::HasCode(refused.error(), "e_test_refused")) << refused.error()->Text();
  }
  EXPECT_TRUE(enrol(*c));
  int rc = 0;
  EXPECT_EQ(ctl({"refuse", "CertificateCreateRequest", "x"}, &rc), "error refuse takes a count\n");
  EXPECT_EQ(rc, 1);

  // Spoiled answers on command, one each, in order.
  EXPECT_EQ(ctl({"spoil", "cert", "agent_id", "mismatch"}), "ok\n");
  auto noCert = enrol(*c);
  ASSERT_TRUE(noCert);
  EXPECT_FALSE(common::cert::CertificateFromFile(noCert->certFile));
  auto badID = enrol(*c);
  ASSERT_TRUE(badID);
  EXPECT_TRUE(badID->agentID.starts_with("agent-a_")) << badID->agentID;
  auto other = enrol(*c);
  ASSERT_TRUE(other);
  auto cn = common::cert::CommonNameFromCertFile(other->certFile);
  ASSERT_TRUE(cn);
  EXPECT_NE(*cn, other->agentID);
  EXPECT_TRUE(other->agentID.starts_with("a_"));
  EXPECT_EQ(ctl({"spoil", "everything"}, &rc), "error unknown spoil everything\n");
  EXPECT_NE(ReadAll(d("cloud.jsonl")).find("\"event\":\"error_reply\""), std::string::npos);
}

TEST_F(CloudTest, PairsOnCommandAndAsksTheAgentToCheckIn) {
  start();
  api::Client* c = enrolmentClient();
  ASSERT_TRUE(c);
  auto e = enrol(*c);
  ASSERT_TRUE(e);
  // The handlers below don't run on the test's thread, so the counter is atomic and the string has
  // a mutex.
  std::atomic<int> asked{0};
  std::string unpairedID;
  std::mutex mu;
  // Both handlers must respond: the cloud's command waits for the agent's answer, and ctl() waits
  // for the command.
  api::Client* a = agentClient(*e, "cloud", addr_, [&](api::Client& cl) {
    cl.HandleCtx(agentpb::cloud::v1::AskCheckinRequest{},
                 [&](const common::sync::Context&, api::Conn& conn, const apipb::v1::Message& m) {
                   ++asked;
                   return conn.Respond(m, agentpb::cloud::v1::AskCheckinResponse{});
                 });
    cl.HandleCtx(agentpb::cloud::v1::AgentUnpairRequest{},
                 [&](const common::sync::Context&, api::Conn& conn, const apipb::v1::Message& m) {
                   agentpb::cloud::v1::AgentUnpairRequest r;
                   m.payload().UnpackTo(&r);
                   std::lock_guard lock(mu);
                   unpairedID = r.agent_id();
                   return conn.Respond(m, agentpb::cloud::v1::AgentUnpairResponse{});
                 });
  });
  ASSERT_TRUE(a);
  cpb::AgentShortQRCodeResponse code;
  // The cloud makes the short code on this request, so the agent can't be paired by code before
  // it.
  ASSERT_TRUE(a->Request(cpb::AgentShortQRCodeRequest{}, code, {api::WithTimeout(20s)}));
  ASSERT_FALSE(code.short_code().empty());
  cpb::AgentShortQRCodeResponse again;
  ASSERT_TRUE(a->Request(cpb::AgentShortQRCodeRequest{}, again, {api::WithTimeout(20s)}));
  EXPECT_EQ(again.short_code(), code.short_code()) << "one short code per agent";

  int rc = 0;
  EXPECT_NE(ctl({"pair", "nosuch", "d_abcdef123456"}, &rc).find("error"), std::string::npos);
  EXPECT_EQ(rc, 1);
  ctl({"pair", code.short_code(), "d_bad"}, &rc);
  EXPECT_EQ(rc, 1) << "a device ID that fails its pattern";
  // Neither the unknown short code nor the malformed device ID may reach the agent.
  EXPECT_EQ(asked.load(), 0);

  std::string out = ctl({"pair", code.short_code(), "d_0123456789ab", "127.0.0.1:9443"}, &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "ok " + e->agentID + "\n");
  // No waiting is needed, because the cloud replies to the command after the agent has answered
  // the request.
  EXPECT_EQ(asked.load(), 1) << "the pairing asks the agent to check in";
  auto r = checkin(*a);
  EXPECT_EQ(r.device_id(), "d_0123456789ab");
  ASSERT_EQ(r.device_addresses_size(), 1);
  EXPECT_EQ(r.device_addresses(0), "127.0.0.1:9443");

  ctl({"set", "self_delete", "true"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(checkin(*a).self_delete());
  // The request goes to the connected agent but carries the other ID.
  out = ctl({"unpair", e->agentID, "a_000000000009"}, &rc);
  EXPECT_EQ(rc, 0) << out;
  {
    // The lock is confined to this block. Held any longer, it would block the handler of the next
    // unpair while the command waits for its answer.
    std::lock_guard lock(mu);
    EXPECT_EQ(unpairedID, "a_000000000009");
  }
  out = ctl({"unpair", e->agentID}, &rc);
  EXPECT_EQ(rc, 0) << out;
  std::lock_guard lock(mu);
  EXPECT_EQ(unpairedID, e->agentID);
}

TEST_F(CloudTest, LogServiceAppendsLinesAndWrongIdentityIsRefused) {
  // This changes the name in the cloud's certificate, while the log service keeps its default
  // "murlo".
  start({"--id", "not-the-cloud"});
  // The agent dials "cloud"; this certificate names another.
  auto c = api::NewUnauthenticatedClient(config());
  ASSERT_TRUE(c);
  auto dial = (*c)->Dial("cloud", addr_);
  ASSERT_FALSE(dial);
  EXPECT_NE(dial.error()->Text().find("unexpected remote endpoint"), std::string::npos) << dial.error()->Text();

  // The log service keeps its own identity and is reachable with a
  // certificate of the authority.
  ASSERT_EQ(peerkit::testing::Run(KELVO_CLOUD, {"issue", "--dir", dir_.string(), "--cn", "a_0123456789ab", "--out",
                                                "agent"}, d("issue.txt")), 0);
  Enrolled e{"a_0123456789ab", d("agent.crt"), d("agent.key")};
  api::Client* l = agentClient(e, "murlo", logAddr_);
  ASSERT_TRUE(l);
  murlopb::any::v1::LogRequest req;
  // These lines bring their own newline, and the file must not gain a second one.
  req.add_lines("{\"msg\":\"one\"}\n");
  req.add_lines("{\"msg\":\"two\"}\n");
  murlopb::any::v1::LogResponse resp;
  auto st = l->Request(req, resp, {api::WithTimeout(20s)});
  ASSERT_TRUE(st) << st.error()->Text();
  // The cloud closes the file before it answers, so the lines can be read as soon as the request
  // returns.
  EXPECT_EQ(ReadAll(d("log-lines.jsonl")), "{\"msg\":\"one\"}\n{\"msg\":\"two\"}\n");
}

}  // namespace
}  // namespace kelvo::tools::cloud
