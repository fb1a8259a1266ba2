#include "common/cli/log_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/slog/slog.h"

namespace kelvo::common::cli {
namespace {

namespace sfs = std::filesystem;
using ::testing::HasSubstr;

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
    EXPECT_EQ(modeOf(file), 0644u);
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
      {"log file is a directory", dir_ / "adir", std::nullopt, "failed to open log file"},
      {"rotating log file is a directory", dir_ / "adir", os::RotationPolicy{.MaxSize = 100}, "failed to open log file"},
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
