#include "common/slog/slog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <regex>
#include <set>
#include <sstream>

#include "common/errs/stack_sys.h"
#include "common/slog/handlers.h"

// Counts the allocations of the current thread while a test asks for it.
namespace {
thread_local bool countAllocs = false;
thread_local long allocs = 0;
// Out of line, so that the compiler does not pair our operator new with
// free() and warn about a mismatch.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t n) {
  if (countAllocs) ++allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

// Outside the package's namespace on purpose: the stack of a logging call
// drops the logger's own frames, and the test body must stay visible in it.
namespace {

namespace errs = kelvo::common::errs;
namespace slog = kelvo::common::slog;
namespace sync = kelvo::common::sync;
using slog::Level;
using slog::Record;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class CaptureHandler final : public slog::Handler {
 public:
  explicit CaptureHandler(Level min) : min_(min) {}
  bool Enabled(const sync::Context&, Level level) const override { return level >= min_; }
  errs::Status Handle(const sync::Context&, Record r) const override {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
    return {};
  }
  slog::HandlerPtr WithAttrs(std::vector<slog::Attr>) const override { return nullptr; }
  slog::HandlerPtr WithGroup(std::string_view) const override { return nullptr; }

  std::vector<Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  Record Last() const {
    std::lock_guard lock(mu_);
    return records_.empty() ? Record{} : records_.back();
  }

 private:
  Level min_;
  mutable std::mutex mu_;
  mutable std::vector<Record> records_;
};

// Attribute texts by key ("log_id" left out: it is random).
std::map<std::string, std::string> Texts(const Record& r) {
  std::map<std::string, std::string> out;
  for (const auto& a : r.attrs) {
    if (a.key != "log_id") out[a.key] = a.value.Text();
  }
  return out;
}

struct Backup : errs::Fielder {
  errs::FieldMap Fields() const override { return {{"backup_id", "b_1"}}; }
};

class SlogTest : public ::testing::Test {
 protected:
  void SetUp() override { prev_ = slog::SetDefaultHandler(sink_); }
  void TearDown() override {
    slog::SetDefaultHandler(prev_);
    slog::SetFields();
    errs::SetFields();
  }

  std::shared_ptr<CaptureHandler> sink_ = std::make_shared<CaptureHandler>(slog::LevelDebug);
  slog::HandlerPtr prev_;
};

TEST_F(SlogTest, LevelsAndLevelOff) {
  auto all = std::make_shared<CaptureHandler>(Level(INT_MIN));
  slog::Logger log = slog::NewWithLogger(all);
  EXPECT_TRUE(log.Enabled(slog::LevelTrace));
  EXPECT_FALSE(log.Enabled(slog::LevelOff));
  log.Log(slog::LevelOff, "dropped");
  log.Log(Level(2), "kept");
  ASSERT_EQ(all->Records().size(), 1u);
  EXPECT_EQ(all->Last().level, Level(2));

  // The default sink here starts at debug.
  slog::Trace("below");
  slog::Debug("at");
  slog::Error("above");
  auto recs = sink_->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "at");
  EXPECT_EQ(recs[1].level, slog::LevelError);
}

TEST_F(SlogTest, DisabledCallsDoNotAllocateOrConvert) {
  slog::Logger log = slog::With("tag", "t");
  errs::Err err = errs::New("boom");
  Backup b;
  (void)log.Enabled(slog::LevelInfo);  // first-use statics out of the way
  allocs = 0;
  countAllocs = true;
  log.Trace("msg", "k", 1, "s", "text", err, "backup", b);
  slog::Trace("msg", "k", 1, err);
  log.TraceContext(slog::EmptyContext(), "msg", "k", 1);
  countAllocs = false;
  EXPECT_EQ(allocs, 0);
  EXPECT_TRUE(sink_->Records().empty());
}

TEST_F(SlogTest, WithBuildsContextParentFirst) {
  slog::Logger root = slog::New();
  EXPECT_TRUE(root.With() == root);
  slog::Logger parent = root.With("a", 1, "b", 1);
  slog::Logger child = parent.With("b", 2, "c", 3);
  EXPECT_FALSE(child == parent);

  child.Info("m", "c", 4);
  std::map<std::string, std::string> want{{"a", "1"}, {"b", "2"}, {"c", "4"}};
  EXPECT_EQ(Texts(sink_->Last()), want);
  EXPECT_EQ(child.Fields(), (errs::FieldMap{{"a", 1}, {"b", 2}, {"c", 3}}));
  EXPECT_EQ(parent.Fields(), (errs::FieldMap{{"a", 1}, {"b", 1}}));
}

TEST_F(SlogTest, BadElementsAreNumberedAcrossTheRecord) {
  struct Case {
    const char* name;
    errs::KV context, args, globals;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"lone trailing key", {}, {"k"}, {}, {{"!BADKEY1", "k"}}},
      {"number and null in key position",
       {},
       {42, nullptr, "k", "v"},
       {},
       {{"!BADKEY1", "42"}, {"!BADKEY2", "<nil>"}, {"k", "v"}}},
      {"context then call", {7}, {"a", 1, "tail"}, {}, {{"!BADKEY1", "7"}, {"!BADKEY2", "tail"}, {"a", "1"}}},
      {"globals come last", {}, {"x"}, {"g"}, {{"!BADKEY1", "x"}, {"!BADKEY2", "g"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slog::SetFieldsKV(c.globals);
    slog::New().WithKV(c.context).LogContextKV(slog::EmptyContext(), slog::LevelInfo, "m", c.args);
    EXPECT_EQ(Texts(sink_->Last()), c.want);
  }
  // A logger's own fields count from 1 as well.
  EXPECT_EQ(slog::New().With(1, 2).Fields(), (errs::FieldMap{{"!BADKEY1", 1}, {"!BADKEY2", 2}}));
}

TEST_F(SlogTest, ErrorsAndFieldersSpreadTheirFields) {
  errs::ErrorPtr coded = errs::NewCode("e_disk", "boom", "disk", 3);

  slog::Info("m", coded);
  auto alone = Texts(sink_->Last());
  EXPECT_EQ(alone["error"], "boom");
  EXPECT_EQ(alone["error_codes"], "e_disk");
  EXPECT_EQ(alone["disk"], "3");
  EXPECT_THAT(alone["error_stack"], HasSubstr("slog_test.cpp"));

  slog::Info("m", "k", coded, "backup", Backup{}, slog::Attr("own", "x"));
  auto keyed = Texts(sink_->Last());
  EXPECT_EQ(keyed.count("error"), 0u);
  EXPECT_EQ(keyed["k_error"], "boom");
  EXPECT_EQ(keyed["k_error_codes"], "e_disk");
  EXPECT_EQ(keyed["k_disk"], "3");
  EXPECT_EQ(keyed["k_error_stack"], alone["error_stack"]);
  EXPECT_EQ(keyed["backup_backup_id"], "b_1");
  EXPECT_EQ(keyed["own"], "x");

  // A foreign error alone is wrapped: its text, the stack of this call and
  // the global error fields.
  errs::SetFields("app", "agent");
  slog::Warn("m", errs::Plain("disk gone"), "cause", errs::Plain("raw"));
  auto foreign = Texts(sink_->Last());
  EXPECT_EQ(foreign["error"], "disk gone");
  EXPECT_EQ(foreign["app"], "agent");
  EXPECT_EQ(foreign["cause"], "raw");  // as a value it is kept as it is
  std::string firstFrame = foreign["error_stack"].substr(0, foreign["error_stack"].find('\n'));
  EXPECT_THAT(firstFrame, HasSubstr("TestBody"));
  EXPECT_THAT(firstFrame, HasSubstr("slog_test.cpp"));
}

TEST_F(SlogTest, LogIdGlobalsAndSorting) {
  slog::SetFields("app", "agent", "z", "global");
  slog::AddFields("host", "h1");
  EXPECT_EQ(slog::Fields(), (errs::KV{"app", "agent", "z", "global", "host", "h1"}));
  EXPECT_TRUE(errs::GlobalFields().empty());  // the error globals are separate

  slog::Logger log = slog::With("z", "context", "m", 1);
  std::set<std::string> ids;
  const std::regex idForm("log_[a-z0-9]{12}");
  for (int i = 0; i < 200; ++i) {
    log.Info("m", "z", "call", "b", 2, "a", 1);
    Record r = sink_->Last();
    std::vector<std::string> keys;
    for (const auto& a : r.attrs) {
      keys.push_back(a.key);
      if (a.key == "log_id") {
        ASSERT_TRUE(std::regex_match(a.value.Text(), idForm)) << a.value.Text();
        ids.insert(a.value.Text());
      }
    }
    ASSERT_THAT(keys, ElementsAre("a", "app", "b", "host", "log_id", "m", "z"));
    ASSERT_EQ(Texts(r)["z"], "global");
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST_F(SlogTest, OwnSinkContextAndRollbackInterface) {
  auto own = std::make_shared<CaptureHandler>(slog::LevelInfo);
  slog::Logger log = slog::NewWithLogger(slog::NewTraceHandler(own), "tag", "svc").With("sub", 1);
  slog::TraceSpan span;
  span.traceId[0] = 0xAB;
  span.traceId[15] = 0x01;
  span.spanId[7] = 0x0F;
  log.InfoContext(slog::WithTraceSpan(sync::Context::Background(), span), "traced");

  const kelvo::common::util::Logger& rollback = log;
  rollback.Warn("rolled back", errs::KV{"step", 2});

  EXPECT_TRUE(sink_->Records().empty());  // the default sink saw nothing
  auto recs = own->Records();
  ASSERT_EQ(recs.size(), 2u);
  ASSERT_GE(recs[0].attrs.size(), 2u);
  EXPECT_EQ(recs[0].attrs.back().key, "span_id");
  EXPECT_EQ(Texts(recs[0])["trace_id"], "ab000000000000000000000000000001");
  EXPECT_EQ(Texts(recs[0])["span_id"], "000000000000000f");
  EXPECT_EQ(recs[1].level, slog::LevelWarn);
  EXPECT_EQ(recs[1].message, "rolled back");
  std::map<std::string, std::string> want{{"step", "2"}, {"sub", "1"}, {"tag", "svc"}};
  EXPECT_EQ(Texts(recs[1]), want);
}

// The log (standard error) of a copy of this program run on the test
// below. An unreadable copy's permissions let it be run, not read; root
// reads it all the same, so the child of root first has exec grant it no
// capabilities (a user other than root has none, and may not ask).
std::string logOfACopy(const std::string& copy, bool unreadable) {
  std::vector<std::string> args = {copy, "--gtest_filter=SlogStackTest.DISABLED_LogsTwoErrors",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no child";
  if (child == 0) {
    ::dup2(out[1], 2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(out[0]);
    if (unreadable) ::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string log;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) log.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = -1;
  ::waitpid(child, &status, 0);
  if (status != 0) log += "\nexit status " + std::to_string(status);
  return log;
}

// A program whose stacks cannot be named in full says why in its log, once,
// and its stacks keep what can be named: a program whose debug information
// is absent, compressed or damaged names its functions without files and
// lines; one without symbols, or whose file cannot be read, gives each frame
// of its own by module and offset, which the same build, unstripped, names.
// Here copies of this program made so, run on the test below.
TEST(SlogStackTest, AProgramThatCannotNameItsStacksInFullSaysSoOnce) {
  namespace fs = std::filesystem;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string copy = ::testing::TempDir() + "slog_test_bare";
  const std::string section = ::testing::TempDir() + "slog_test_section";
  auto run = [](const std::string& command) { return std::system(command.c_str()) == 0; };
  // A copy whose section is overwritten: it is there, at its size, and
  // cannot be parsed.
  auto damaged = [&](const std::string& name) {
    if (!run("objcopy --dump-section " + name + "='" + section + "' '" + self + "' '" + copy + "'")) return false;
    const std::string junk(fs::file_size(section), '\xff');
    std::ofstream(section, std::ios::binary | std::ios::trunc).write(junk.data(), static_cast<std::streamsize>(junk.size()));
    return run("objcopy --update-section " + name + "='" + section + "' '" + copy + "'");
  };
  const std::string offsetsOnly =
      "Stack texts name the program's frames by module and offset, without functions, files and lines: ";
  const std::string withoutLines = "Stack texts name functions without files and lines: ";
  const std::string damagedLines =
      "Stack texts name some or all functions without files and lines: the program's debug information is damaged";
  struct Case {
    const char* name;
    std::function<bool()> make;
    std::string notice;
    bool offsets;  // the stacks give module and offset, else functions without lines
    bool unreadable = false;
  } cases[] = {
      {"without debug information", [&] { return run("objcopy --strip-debug '" + self + "' '" + copy + "'"); },
       withoutLines + "the program has no debug information", false},
      {"with compressed debug information",
       [&] { return run("objcopy --compress-debug-sections=zlib '" + self + "' '" + copy + "'"); },
       withoutLines + "the program's debug information is compressed", false},
      {"with a damaged .debug_info", [&] { return damaged(".debug_info"); }, damagedLines, false},
      {"with a damaged .debug_line", [&] { return damaged(".debug_line"); }, damagedLines, false},
      {"without symbols", [&] { return run("objcopy --strip-all '" + self + "' '" + copy + "'"); },
       offsetsOnly + "the program has no symbol table and no debug information", true},
      {"whose file cannot be read",
       [&] {
         fs::copy_file(self, copy);
         fs::permissions(copy, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
         return true;
       },
       offsetsOnly + "the program's file cannot be read", true, true},
  };
  auto unstripped = errs::stack::sys::NewReader(self);
  ASSERT_NE(unstripped, nullptr);
  const std::regex stackOf(R"re("error_stack":"([^"]*)")re");
  const std::regex offsetLine("slog_test_bare\\+0x([0-9a-f]+)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(copy);
    ASSERT_TRUE(c.make());
    const std::string log = logOfACopy(copy, c.unreadable);
    int notices = 0, stacks = 0;
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);) {
      notices += l.find("\"msg\":\"" + c.notice + "\"") != std::string::npos;
      std::smatch m;
      if (!std::regex_search(l, m, stackOf)) continue;
      if (!c.offsets) {
        stacks += m[1].str().find("LogsTwoErrors_Test::TestBody() ?:0") != std::string::npos;
        continue;
      }
      // One line of the program's frames each, the test's body among them.
      bool allOffsets = m[1].length() > 0, named = false;
      const std::string text = m[1];
      for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find("\\n", at);
        if (end == std::string::npos) end = text.size();
        std::smatch o;
        const std::string frame = text.substr(at, end - at);
        allOffsets = allOffsets && std::regex_match(frame, o, offsetLine);
        if (allOffsets) {
          for (const auto& f : unstripped->Name(std::stoull(o[1], nullptr, 16))) {
            named = named || f.function.find("LogsTwoErrors_Test8TestBody") != std::string::npos;
          }
        }
        at = end + 2;
      }
      stacks += allOffsets && named;
    }
    EXPECT_EQ(notices, 1) << log;
    EXPECT_EQ(stacks, 2) << log;
  }
  fs::remove(copy);
  fs::remove(section);
}

// Run by the test above, in its copy of this program.
TEST(SlogStackTest, DISABLED_LogsTwoErrors) {
  slog::Error("first", errs::New("a"));
  slog::Error("second", errs::New("b"));
}

TEST(SlogInitTest, ProcessRunsInUtc) {
  const char* tz = std::getenv("TZ");
  ASSERT_NE(tz, nullptr);
  EXPECT_STREQ(tz, "UTC");
}

}  // namespace
