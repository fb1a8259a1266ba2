#include "common/slog/shipper/shipper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/os/rotating_file.h"
#include "common/slog/handler.h"
#include "common/slog/slog.h"
#include "common/sync/sync.h"
#include "murlopb/any/v1/murlo_any.pb.h"
#include "platform/winsim/faults.h"
#include "platform/winsim/machine.h"

namespace kelvo::common::slog::shipper {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every record of the process, so that tests can read the shipper's own.
class recordSink {
 public:
  static recordSink& Get() {
    static recordSink s;
    return s;
  }
  // The records that mention text (the tests use the log file's path).
  std::vector<std::string> Lines(const std::string& text) const {
    std::vector<std::string> out;
    std::istringstream in(w_->String());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  void Install() { SetDefaultHandler(handler_); }

 private:
  recordSink()
      : w_(std::make_shared<StringWriter>()), handler_(NewJSONHandler(w_, HandlerOptions{.level = LevelTrace})) {}
  std::shared_ptr<StringWriter> w_;
  HandlerPtr handler_;
};

// A stand-in for the log service: keeps the accepted batches, can fail a
// number of times first and can hold requests until released.
class fakeRequester final : public Requester {
 public:
  explicit fakeRequester(util::ManualClock* clock) : clock_(clock) {}

  errs::Status Request(const sync::Context&, const google::protobuf::Message& request,
                       google::protobuf::Message* response) override {
    const auto* req = dynamic_cast<const ::murlopb::any::v1::LogRequest*>(&request);
    if (!req || !dynamic_cast<::murlopb::any::v1::LogResponse*>(response)) {
      return std::unexpected(errs::Plain("unexpected message"));
    }
    std::unique_lock lock(mu_);
    attempts_.push_back(clock_->Now());
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    if (failures_ > 0) {
      --failures_;
      return std::unexpected(errs::Plain("service unavailable"));
    }
    batches_.emplace_back(req->lines().begin(), req->lines().end());
    cv_.notify_all();
    return {};
  }

  void FailNext(int n) {
    std::lock_guard lock(mu_);
    failures_ = n;
  }
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }
  std::vector<std::vector<std::string>> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& b : batches_) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  std::vector<errs::TimePoint> Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  util::ManualClock* clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int failures_ = 0;
  bool held_ = false;
  std::vector<std::vector<std::string>> batches_;
  std::vector<errs::TimePoint> attempts_;
};

class fakeMurlo final : public LazyMurlo {
 public:
  explicit fakeMurlo(std::shared_ptr<Requester> r) : r_(std::move(r)) {}
  std::shared_ptr<Requester> Murlo(const sync::Context&) override { return r_; }

 private:
  std::shared_ptr<Requester> r_;
};

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string readFile(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const sfs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// A JSON-ish log line of exactly n bytes, line break included.
std::string lineOf(size_t n, char fill = 'x') {
  std::string s = "{\"m\":\"";
  s.append(n - s.size() - 3, fill);
  s += "\"}\n";
  return s;
}

// Waits in real time (bounded) until cond holds, moving the clock on by
// step between looks so that every wait of the shipper runs out.
template <typename F>
bool pump(util::ManualClock& clock, F cond, errs::Duration step = 1s) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    clock.Advance(step);
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// Waits in real time (bounded) without moving the clock.
template <typename F>
bool eventually(F cond) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

class ShipperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recordSink::Get().Install();
    std::string tmpl = (sfs::temp_directory_path() / "shipper_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    logFile_ = (dir_ / "agent.log").string();
    requester_ = std::make_shared<fakeRequester>(&clock_);
  }
  void TearDown() override {
    requester_->Hold(false);
    for (auto& s : shippers_) s->Close();
    sfs::remove_all(dir_);
  }

  Options opts() const {
    Options o;
    o.Clock = &clock_;
    o.BatchMaxWait = 10s;
    o.QueueProcessInterval = 10s;
    o.BatchShipDelay = 1s;
    return o;
  }
  std::shared_ptr<Shipper> start(Options o) {
    auto s = NewWithOpts(logFile_, std::make_shared<fakeMurlo>(requester_), std::move(o));
    shippers_.push_back(s);
    return s;
  }
  std::string state() const { return readFile(logFile_ + ".state"); }
  bool shipped(size_t n) {
    return pump(clock_, [&] { return requester_->Lines().size() >= n; });
  }

  mutable util::ManualClock clock_;
  sfs::path dir_;
  std::string logFile_;
  std::shared_ptr<fakeRequester> requester_;
  std::vector<std::shared_ptr<Shipper>> shippers_;
};

TEST_F(ShipperTest, WriteBatchesBySizeAndDropsWhatItMustNot) {
  Options o = opts();
  o.BatchMaxBytes = 100;
  auto s = start(o);
  const std::string l60 = lineOf(60, 'a'), l40 = lineOf(40, 'b'), l1 = "\n", l100 = lineOf(100, 'c'),
                    l101 = lineOf(101, 'd'), own = "{\"tag\":\"log_shipper\"}\n",
                    other = "{\"msg\":\"about log_shipper\"}\n";
  for (const auto& l : {l60, l40, l1, l101, own, other, l100}) {
    EXPECT_TRUE(s->Write(bytes(l)));  // a dropped line is a success as well
  }
  ASSERT_TRUE(shipped(4));
  // 60 + 40 fill a batch exactly; the line of 1 byte starts the next one;
  // the line of exactly the limit is taken, one byte more is not.
  EXPECT_THAT(requester_->Batches(),
              ElementsAre(ElementsAre(l60, l40), ElementsAre(l1), ElementsAre(l100)));
  ASSERT_TRUE(eventually([&] { return state() == l100; }));

  struct stat st{};
  ASSERT_EQ(::stat((logFile_ + ".state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file of the state's is left beside it.
  for (const auto& e : sfs::directory_iterator(sfs::path(logFile_).parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(sfs::path(logFile_ + ".state.tmp").filename().string()))
        << e.path();
  }
}

TEST_F(ShipperTest, FailedShipmentsRetryWithBackOffAndLoseNothing) {
  auto o = opts();
  o.BatchMaxBytes = 200;
  auto s = start(o);
  requester_->FailNext(3);
  std::vector<std::string> written;
  for (int i = 0; i < 12; ++i) {
    written.push_back("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(40, 'p') + "\"}\n");
    s->Write(bytes(written.back()));
  }
  ASSERT_TRUE(pump(clock_, [&] { return requester_->Lines().size() >= written.size(); }, 100ms));
  EXPECT_EQ(requester_->Lines(), written);  // in order, each once
  // The state follows the service's answer, so it may trail it briefly.
  EXPECT_TRUE(eventually([&] { return state() == written.back(); })) << state();

  // The warn records of the three failures: attempts 0, 1 and 2 waiting
  // about 10, 30 and 60 s; the next attempt never came before its wait.
  std::vector<std::string> warns;
  ASSERT_TRUE(eventually([&] {
    warns.clear();
    for (auto& r : recordSink::Get().Lines(logFile_)) {
      if (r.find("\"Failed to ship log batch, waiting to retry\"") != std::string::npos) warns.push_back(r);
    }
    return warns.size() >= 3;
  }));
  ASSERT_EQ(warns.size(), 3u);
  auto attempts = requester_->Attempts();
  ASSERT_GE(attempts.size(), 4u);
  const double base[] = {10, 30, 60};
  const std::regex waitRe("\"wait_seconds\":([0-9.eE+-]+)"), attemptRe("\"attempt\":([0-9]+)");
  std::map<int, double> waitByAttempt;
  for (const auto& w : warns) {
    std::smatch mw, ma;
    ASSERT_TRUE(std::regex_search(w, mw, waitRe)) << w;
    ASSERT_TRUE(std::regex_search(w, ma, attemptRe)) << w;
    EXPECT_NE(w.find("\"error\":\"service unavailable\""), std::string::npos) << w;
    EXPECT_NE(w.find("\"lines\":"), std::string::npos) << w;
    waitByAttempt[std::stoi(ma[1])] = std::stod(mw[1]);
  }
  ASSERT_EQ(waitByAttempt.size(), 3u);
  for (int a = 0; a < 3; ++a) {
    SCOPED_TRACE(a);
    ASSERT_TRUE(waitByAttempt.contains(a));
    EXPECT_GE(waitByAttempt[a], 0.7 * base[a]);
    EXPECT_LT(waitByAttempt[a], 1.3 * base[a]);
    std::chrono::duration<double> gap = attempts[a + 1] - attempts[a];
    EXPECT_GE(gap.count(), waitByAttempt[a] - 1e-6);
  }
}

TEST_F(ShipperTest, CloseEndsARetryWaitWithoutWritingTheState) {
  auto s = start(opts());
  requester_->FailNext(1'000'000);
  s->Write(bytes("{\"a\":1}\n"));
  ASSERT_TRUE(pump(clock_, [&] { return !requester_->Attempts().empty(); }));
  // The queue loop is in its retry wait (10 s at least): Close ends it.
  ASSERT_TRUE(clock_.WaitForWaiters(2));
  s->Close();
  EXPECT_EQ(requester_->Attempts().size(), 1u);
  EXPECT_FALSE(sfs::exists(logFile_ + ".state"));
  s->Close();  // a second call does nothing
}

TEST_F(ShipperTest, NoClientDropsTheBatch) {
  auto s = NewWithOpts(logFile_, std::make_shared<fakeMurlo>(nullptr), opts());
  shippers_.push_back(s);
  s->Write(bytes("{\"a\":1}\n"));
  // Let both loops run through a few rounds: the batch is taken and dropped.
  for (int i = 0; i < 60; ++i) {
    clock_.Advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  s->Close();
  EXPECT_FALSE(sfs::exists(logFile_ + ".state"));
}

// Replay at start: the log file from the line after the state file's line.
TEST_F(ShipperTest, RecoveryReplaysTheLogFileAfterTheStateLine) {
  const std::string a = "{\"n\":\"a\"}\n", b = "{\"n\":\"b\"}\n", c = "{\"n\":\"c\"}\n";
  struct Case {
    const char* name;
    std::string log;
    std::optional<std::string> state;
    std::vector<std::string> shipped;
    mode_t stateMode = 0600;
  };
  const Case cases[] = {
      {"no state file: the whole file", a + b + c, std::nullopt, {a, b, c}},
      {"after the state line", a + b + c, a, {b, c}},
      {"state line compared without surrounding blanks", a + b + c, "  " + b.substr(0, b.size() - 1) + "\r\n", {c}},
      {"state line gone (rotated away): the whole file", a + b + c, "{\"n\":\"z\"}\n", {a, b, c}},
      {"empty state: the whole file", a + b, "", {a, b}},
      {"a last line without a line break is left out", a + b + "{\"n\":\"partial", a, {b}},
      {"long lines across the read buffer", a + lineOf(9000, 'L') + lineOf(5000, 'M'), a,
       {lineOf(9000, 'L'), lineOf(5000, 'M')}},
      // Zeros after a crash: one "line" larger than any batch is skipped, not
      // held in memory, and the search for the state line goes on past it.
      {"a line larger than a batch is skipped", std::string(3 << 20, '\0') + "\n" + a + b, a, {b}},
      // Another account could have written it: it does not choose what is
      // never shipped.
      {"a state file others may write: the whole file", a + b + c, b, {a, b, c}, 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requester_ = std::make_shared<fakeRequester>(&clock_);
    writeFile(logFile_, c.log);
    sfs::remove(logFile_ + ".state");
    if (c.state) {
      writeFile(logFile_ + ".state", *c.state);
      ::chmod((logFile_ + ".state").c_str(), c.stateMode);
    }
    auto s = start(opts());
    ASSERT_TRUE(shipped(c.shipped.size()));
    s->Close();
    EXPECT_EQ(requester_->Lines(), c.shipped);
  }
}

// Runs program with args, its output into out; the wait status.
int runProgram(const std::string& program, const std::vector<std::string>& args, const sfs::path& out) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return status;
}

// A crash at a step of the state file's replacement (the simulated machine
// ends the process there) leaves the write's temporary file; the next start
// removes it, and only it: what else lies at such a name (a folder, a link,
// another account's file) or is named otherwise stays. The state from
// before the crash is kept.
TEST_F(ShipperTest, AStartRemovesTheTemporaryFileACrashLeftOfTheState) {
  // This program again, hard-linked into a folder of its own with the
  // conf of a machine of the test's beside it: the helper below runs on
  // that machine's fault table, with its log file in that folder.
  const sfs::path self = sfs::read_symlink("/proc/self/exe");
  const sfs::path bin = self.parent_path() / ("shipper-crash-" + std::to_string(::getpid()));
  sfs::remove_all(bin);
  sfs::create_directories(bin / "machine");
  struct cleanup {
    sfs::path dir;
    ~cleanup() { sfs::remove_all(dir); }
  } removeBin{bin};
  sfs::create_hard_link(self, bin / "shipper_test");
  std::ofstream(bin / "kelvo-machine.conf") << (bin / "machine").string() << "\n";
  const platform::winsim::Machine machine((bin / "machine").string());
  logFile_ = (bin / "agent.log").string();
  const std::string stateFile = logFile_ + ".state";
  const std::string a = "{\"n\":\"a\"}\n", b = "{\"n\":\"b\"}\n";

  // Never removed: not named as a temporary of the state file, or not the
  // service's plain file.
  enum class Item { File, Folder, Link, HardLink, OthersFile };
  const struct {
    const char* name;
    Item kind;
  } kept[] = {
      {"agent.log.state.tmp-12x", Item::File}, {"agent.log.state.tmp-", Item::File},
      {"agent.log.tmp-1", Item::File},         {"agent.log.state.tmp-2", Item::Folder},
      {"agent.log.state.tmp-3", Item::Link},   {"agent.log.state.tmp-4", Item::HardLink},
      {"agent.log.state.tmp-5", Item::OthersFile},
  };
  auto plant = [&] {
    for (const auto& k : kept) {
      const sfs::path at = bin / k.name;
      sfs::remove_all(at);
      switch (k.kind) {
        case Item::File: writeFile(at, "x"); break;
        case Item::Folder: sfs::create_directory(at); break;
        case Item::Link:
          // At a plain file of the service's with one link: what a rule
          // that looked through the link would take for its temporary.
          writeFile(bin / "linked", "y");
          ::chmod((bin / "linked").c_str(), 0600);
          sfs::create_symlink(bin / "linked", at);
          break;
        case Item::HardLink: sfs::create_hard_link(bin / "agent.log", at); break;
        case Item::OthersFile:
          writeFile(at, "x");
          ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
          break;
      }
    }
  };
  auto temporaries = [&] {
    std::set<std::string> out;
    for (const auto& e : sfs::directory_iterator(bin)) {
      const std::string n = e.path().filename().string();
      if (n.find(".tmp-") != std::string::npos &&
          std::none_of(std::begin(kept), std::end(kept), [&](const auto& k) { return n == k.name; })) {
        out.insert(n);
      }
    }
    return out;
  };

  for (const char* step : {"WriteFile", "FlushFileBuffers", "MoveFileEx"}) {
    SCOPED_TRACE(step);
    writeFile(logFile_, a + b);
    ASSERT_NO_FATAL_FAILURE(plant());
    writeFile(stateFile, a);
    ::chmod(stateFile.c_str(), 0600);
    ASSERT_TRUE(machine.Faults().Clear(""));
    platform::winsim::Fault crash;
    crash.op = step;
    crash.object = stateFile;
    crash.call = 1;
    crash.kind = platform::winsim::Fault::Kind::Crash;
    ASSERT_TRUE(machine.Faults().Add(crash));
    const int status =
        runProgram((bin / "shipper_test").string(),
                   {"--gtest_filter=ShipperTest.DISABLED_ShipsTheLineAfterTheState", "--gtest_also_run_disabled_tests"},
                   bin / "helper.out");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << "\n" << readFile(bin / "helper.out");
    ASSERT_EQ(temporaries().size(), 1u);
    EXPECT_EQ(state(), a);

    start(opts());
    EXPECT_THAT(temporaries(), IsEmpty());
    for (const auto& k : kept) EXPECT_TRUE(sfs::exists(sfs::symlink_status(bin / k.name))) << k.name;
    EXPECT_EQ(readFile(bin / "linked"), "y");
    ASSERT_TRUE(shipped(1));
    EXPECT_EQ(requester_->Lines(), std::vector<std::string>{b});
    for (auto& sh : shippers_) sh->Close();
    shippers_.clear();
    requester_ = std::make_shared<fakeRequester>(&clock_);
  }
}

// Run by the test above in its own folder: ships the line after the state
// line, then writes the state until the machine ends it.
TEST_F(ShipperTest, DISABLED_ShipsTheLineAfterTheState) {
  logFile_ = (sfs::read_symlink("/proc/self/exe").parent_path() / "agent.log").string();
  start(opts());
  ASSERT_TRUE(shipped(1));
  ASSERT_TRUE(eventually([&] { return state() == requester_->Lines().back(); }));
}

TEST_F(ShipperTest, MissingLogFileIsNoFailure) {
  auto s = start(opts());
  s->Write(bytes("{\"a\":1}\n"));
  ASSERT_TRUE(shipped(1));
  EXPECT_THAT(recordSink::Get().Lines(logFile_),
              ::testing::Not(::testing::Contains(::testing::HasSubstr("Error recovering log"))));
}

// The log pipeline as the command line builds it: a JSON-lines handler over
// a writer that puts each line into the log file and then into the shipper.
class teeWriter final : public Writer {
 public:
  teeWriter(std::shared_ptr<Writer> file, std::shared_ptr<Writer> shipper)
      : file_(std::move(file)), shipper_(std::move(shipper)) {}
  errs::Status Write(std::span<const std::byte> data) override {
    if (auto st = file_->Write(data); !st) return st;
    return shipper_->Write(data);
  }

 private:
  std::shared_ptr<Writer> file_, shipper_;
};

class PipelineTest : public ShipperTest {
 protected:
  // A logger writing through the file and a new shipper.
  Logger open() {
    auto dir = os::Folder::OpenService(dir_.string());
    EXPECT_TRUE(dir);
    auto file = os::OpenRotatingFile(std::move(*dir), "agent.log", os::RotationPolicy{.MaxSize = 1 << 30, .MaxFiles = 2});
    EXPECT_TRUE(file);
    files_.push_back(*file);
    shipper_ = start(opts());
    handler_ = NewJSONHandler(std::make_shared<teeWriter>(*file, shipper_), HandlerOptions{.level = LevelTrace});
    return NewWithLogger(handler_);
  }
  std::vector<std::string> fileLines() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(logFile_));
    for (std::string l; std::getline(in, l);) out.push_back(l + "\n");
    return out;
  }

  std::vector<std::shared_ptr<os::RotatingFile>> files_;
  std::shared_ptr<Shipper> shipper_;
  HandlerPtr handler_;
};

TEST_F(PipelineTest, LoggedLinesArriveInOrderExactlyOnceAndRestartResumes) {
  Logger log = open();
  for (int i = 0; i < 5; ++i) log.Info("first run", "n", static_cast<std::int64_t>(i));
  ASSERT_TRUE(shipped(5));
  auto first = fileLines();
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(requester_->Lines(), first);
  ASSERT_TRUE(eventually([&] { return state() == first.back(); }));

  // Down: lines logged while no shipper runs, then a restart on the same
  // file ships only what follows the state file's line.
  shipper_->Close();
  for (int i = 0; i < 3; ++i) files_.back()->Write(bytes("{\"msg\":\"while down\",\"n\":" + std::to_string(i) + "}\n"));
  files_.back()->Close();
  requester_ = std::make_shared<fakeRequester>(&clock_);
  log = open();
  log.Info("second run");
  ASSERT_TRUE(shipped(4));
  auto all = fileLines();
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(requester_->Lines(), std::vector<std::string>(all.begin() + 5, all.end()));
}

TEST_F(PipelineTest, OwnRecordsAreNotShipped) {
  Logger log = open();
  // The shipper's own records go through the process sink, here the same
  // pipeline: into the file, never to the service.
  auto prev = SetDefaultHandler(handler_);
  sync::Defer restore([&] { SetDefaultHandler(prev); });
  requester_->FailNext(1);
  log.Info("payload");
  ASSERT_TRUE(shipped(1));
  ASSERT_TRUE(eventually([&] {
    auto lines = fileLines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.find("\"tag\":\"log_shipper\"") != std::string::npos &&
                    l.find("Successfully shipped log batch") != std::string::npos;
           }) > 0;
  }));
  ASSERT_EQ(requester_->Lines().size(), 1u);
  EXPECT_NE(requester_->Lines()[0].find("\"payload\""), std::string::npos);
  // Whatever came later (the shipper's records of this run) stays home.
  log.Info("payload 2");
  ASSERT_TRUE(shipped(2));
  for (const auto& l : requester_->Lines()) EXPECT_EQ(l.find("log_shipper"), std::string::npos) << l;
}

// Writers race the batch loop, which queues the current batch whenever the
// clock says so, and each other, which queue it when it is full: every line
// goes out once, in each writer's order, in batches within the limit.
TEST_F(ShipperTest, WritersRacingTheBatchLoopLoseAndRepeatNothing) {
  Options o = opts();
  o.BatchMaxBytes = 256;
  o.BatchMaxWait = 1s;
  o.BatchShipDelay = 1ns;
  o.QueueProcessInterval = 1s;
  auto s = start(o);
  constexpr int kWriters = 4, kLines = 400;
  std::atomic<bool> writing{true};
  std::thread ticker([&] {
    while (writing) {
      clock_.Advance(1300ms);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        s->Write(bytes("{\"w\":" + std::to_string(w) + ",\"i\":" + std::to_string(i) + "}\n"));
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  ticker.join();
  ASSERT_TRUE(shipped(kWriters * kLines));

  std::map<int, int> next;  // writer -> next expected line
  size_t total = 0;
  for (const auto& b : requester_->Batches()) {
    size_t size = 0;
    for (const auto& l : b) size += l.size();
    EXPECT_LE(size, 256u);
    for (const auto& l : b) {
      int w = -1, i = -1;
      ASSERT_EQ(std::sscanf(l.c_str(), "{\"w\":%d,\"i\":%d}", &w, &i), 2) << l;
      EXPECT_EQ(i, next[w]) << "writer " << w;
      next[w] = i + 1;
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kWriters * kLines));
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kLines);
}

}  // namespace
}  // namespace kelvo::common::slog::shipper
