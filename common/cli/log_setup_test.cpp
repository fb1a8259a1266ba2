#include "common/cli/log_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/slog/slog.h"
#include "common/util/clock.h"
#include "murlopb/any/v1/murlo_any.pb.h"

namespace kelvo::common::cli {
namespace {

namespace sfs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string readFile(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uint32_t modeOf(const sfs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class noClient final : public slog::shipper::LazyMurlo {
 public:
  std::shared_ptr<slog::shipper::Requester> Murlo(const sync::Context&) override { return nullptr; }
};

class LogSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    std::string tmpl = (sfs::temp_directory_path() / "log_setup_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { sfs::remove_all(dir_); }

  LazyMurloMaker maker() {
    return [this](const std::string& address) {
      addresses_.push_back(address);
      return std::make_shared<noClient>();
    };
  }

  sfs::path dir_;
  std::vector<std::string> addresses_;
};

TEST_F(LogSetupTest, WritesJSONLinesIntoANewDirectory) {
  struct Case {
    const char* name;
    std::optional<os::RotationPolicy> policy;
    std::string address;
  };
  const Case cases[] = {
      {"append-only", std::nullopt, ""},
      {"rotating", os::RotationPolicy{.MaxSize = 1 << 20, .MaxFiles = 2}, ""},
      {"with the shipper behind the file", std::nullopt, "murlo.example:443"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    addresses_.clear();
    const sfs::path base = dir_ / std::to_string(n++);
    const sfs::path file = base / "logs" / "agent.log";
    {
      auto h = NewJSONFileHandler(file.string(), slog::LevelInfo, c.policy, c.address, maker());
      ASSERT_TRUE(h) << h.error()->Text();
      auto log = slog::NewWithLogger(*h);
      log.Debug("not at this level");
      log.Info("hello", "k", "v");
    }
    std::string text = readFile(file);
    EXPECT_THAT(text, HasSubstr("\"msg\":\"hello\""));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("not at this level")));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_EQ(modeOf(base), 0755u);
    EXPECT_EQ(modeOf(base / "logs"), 0755u);
    EXPECT_EQ(modeOf(file), 0600u);
    if (c.address.empty()) {
      EXPECT_TRUE(addresses_.empty());
    } else {
      EXPECT_EQ(addresses_, std::vector<std::string>{c.address});
    }
  }
}

TEST_F(LogSetupTest, AppendsToAnExistingFile) {
  const sfs::path file = dir_ / "agent.log";
  std::ofstream(file) << "{\"old\":1}\n";
  {
    auto h = NewJSONFileHandler(file.string(), slog::LevelInfo, std::nullopt, "", nullptr);
    ASSERT_TRUE(h);
    slog::NewWithLogger(*h).Info("new");
  }
  std::string text = readFile(file);
  EXPECT_EQ(text.rfind("{\"old\":1}\n", 0), 0u) << text;
  EXPECT_THAT(text, HasSubstr("\"msg\":\"new\""));
}

TEST_F(LogSetupTest, Failures) {
  std::ofstream(dir_ / "plain") << "x";
  sfs::create_directory(dir_ / "adir");
  struct Case {
    const char* name;
    sfs::path file;
    std::optional<os::RotationPolicy> policy;
    std::string message;
  };
  const Case cases[] = {
      {"directory under a file", dir_ / "plain" / "sub" / "agent.log", std::nullopt, "failed to create log directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = NewJSONFileHandler(c.file.string(), slog::LevelInfo, c.policy, "", nullptr);
    ASSERT_FALSE(h);
    auto e = errs::Nearest(h.error());
    ASSERT_TRUE(e);
    EXPECT_THAT(e->Message(), ::testing::StartsWith(c.message + ": "));
    auto fields = e->Fields();
    ASSERT_TRUE(fields.contains("file"));
    EXPECT_EQ(fields.at("file").Text(), c.file.string());
    EXPECT_TRUE(h.error()->Unwrap()) << "keeps the cause";
  }

  // A folder at the log file's name, which no append opens, is set aside
  // whole under a fresh name, with and without rotation, and the log goes
  // on in a file of its own.
  for (const auto& policy : {std::optional<os::RotationPolicy>(), std::optional(os::RotationPolicy{.MaxSize = 100})}) {
    SCOPED_TRACE(policy ? "rotating" : "not rotating");
    const sfs::path base = dir_ / (policy ? "rotating" : "appending");
    sfs::create_directories(base / "adir" / "inside");
    os::SetAsides setAside;
    auto h = NewJSONFileHandler((base / "adir").string(), slog::LevelInfo, policy, "", nullptr, {}, &setAside);
    ASSERT_TRUE(h) << h.error()->Text();
    ASSERT_EQ(setAside.size(), 1u);
    EXPECT_EQ(errs::Nearest(setAside[0].reason)->Message(), "not a plain file");
    EXPECT_EQ(setAside[0].path, (base / "adir").string());
    EXPECT_THAT(setAside[0].as, ::testing::StartsWith((base / "adir.untrusted-").string()));
    EXPECT_TRUE(sfs::is_directory(sfs::path(setAside[0].as) / "inside"));
    EXPECT_TRUE(sfs::is_regular_file(base / "adir"));
  }
}

TEST_F(LogSetupTest, AnAddressWithoutAClientHolderIsRefused) {
  struct Case {
    const char* name;
    LazyMurloMaker maker;
  };
  const Case cases[] = {
      {"no maker", nullptr},
      {"a maker that makes nothing", [](const std::string&) { return std::shared_ptr<slog::shipper::LazyMurlo>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sfs::path file = dir_ / "logs" / "agent.log";
    auto h = NewJSONFileHandler(file.string(), slog::LevelInfo, std::nullopt, "murlo.example:443", c.maker);
    ASSERT_FALSE(h) << "every shipped batch would be dropped";
    EXPECT_THAT(h.error()->Text(), HasSubstr("murlo=murlo.example:443"));
    auto shipper = ShipperWriter(file.string(), "murlo.example:443", c.maker);
    EXPECT_FALSE(shipper);
  }
  EXPECT_FALSE(sfs::exists(dir_ / "logs" / "agent.log")) << "refused before the file is opened";
}

// Takes every batch the shipper sends.
class recordingService final : public slog::shipper::LazyMurlo,
                               public slog::shipper::Requester,
                               public std::enable_shared_from_this<recordingService> {
 public:
  std::shared_ptr<slog::shipper::Requester> Murlo(const sync::Context&) override { return shared_from_this(); }
  errs::Status Request(const sync::Context&, const google::protobuf::Message& request,
                       google::protobuf::Message*) override {
    const auto* req = dynamic_cast<const murlopb::any::v1::LogRequest*>(&request);
    if (!req) return std::unexpected(errs::Plain("unexpected message"));
    std::lock_guard lock(mu_);
    lines_.insert(lines_.end(), req->lines().begin(), req->lines().end());
    return {};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LogSetupTest, ALineTheFileRefusesIsNotShipped) {
  // A line longer than the process may make a file fails its write (as a
  // full disk would).
  const sfs::path file = dir_ / "agent.log";
  auto service = std::make_shared<recordingService>();
  util::ManualClock clock;
  slog::shipper::Options o;
  o.Clock = &clock;
  o.BatchMaxWait = 1s;
  o.QueueProcessInterval = 1s;
  o.BatchShipDelay = 1s;
  auto h = NewJSONFileHandler(file.string(), slog::LevelInfo,
                              os::RotationPolicy{.MaxSize = 1, .MaxFiles = 2, .AsyncCompress = false},
                              "murlo.example:443", [&](const std::string&) { return service; }, o);
  ASSERT_TRUE(h) << h.error()->Text();
  auto log = slog::NewWithLogger(*h);

  {
    struct rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    auto* const before = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    log.Info("refused by the file", "pad", std::string(8192, 'x'));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
    std::signal(SIGXFSZ, before);
  }
  log.Info("taken by the file");

  std::vector<std::string> shipped;
  for (int i = 0; i < 3000 && shipped.empty(); ++i) {
    clock.Advance(500ms);
    std::this_thread::sleep_for(2ms);
    shipped = service->Lines();
  }
  ASSERT_EQ(shipped.size(), 1u);
  EXPECT_THAT(shipped[0], HasSubstr("taken by the file"));
}

class recordingWriter final : public slog::Writer {
 public:
  explicit recordingWriter(bool fail) : fail_(fail) {}
  errs::Status Write(std::span<const std::byte> data) override {
    got += std::string(reinterpret_cast<const char*>(data.data()), data.size());
    if (fail_) return std::unexpected(errs::Plain("disk full"));
    return {};
  }
  std::string got;

 private:
  bool fail_;
};

TEST(FanOutWriterTest, StopsAtTheFirstFailingWriter) {
  struct Case {
    const char* name;
    std::vector<bool> fails;
    std::vector<bool> reached;
    bool ok;
  };
  const Case cases[] = {
      {"all succeed", {false, false}, {true, true}, true},
      {"first fails", {true, false}, {true, false}, false},
      {"second fails", {false, true}, {true, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<recordingWriter>> ws;
    std::vector<std::shared_ptr<slog::Writer>> as;
    for (bool f : c.fails) {
      ws.push_back(std::make_shared<recordingWriter>(f));
      as.push_back(ws.back());
    }
    FanOutWriter fan(as);
    auto st = fan.Write(bytes("line\n"));
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error()->Text(), "disk full");
    }
    for (size_t i = 0; i < ws.size(); ++i) EXPECT_EQ(ws[i]->got == "line\n", c.reached[i]) << i;
  }
}

}  // namespace
}  // namespace kelvo::common::cli
