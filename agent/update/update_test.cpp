// Self-update on a simulated machine: a real HTTP server for the release,
// real installer programs (signed or not) run by the machine's runner, and
// a recording stand-in for the cloud's answers.
#include "agent/update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/update/update_posix.h"
#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "common/command/command_posix.h"
#include "common/fs/fs_posix.h"
#include "common/slog/handlers.h"
#include "common/task/queue.h"
#include "common/task/task.h"
#include "common/util/clock.h"
#include "platform/winsim/codesign.h"
#include "platform/winsim/faults.h"
#include "platform/winsim/host.h"
#include "platform/winsim/init.h"

namespace kelvo::agent::update {
namespace {

namespace winsim = ::kelvo::platform::winsim;
namespace cpb = cloudpb::agent::v1;
namespace fs = std::filesystem;
namespace sync = common::sync;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The task service's list, as a test sets it.
class listedTasks final : public common::task::Service {
 public:
  std::vector<common::task::TaskPtr> tasks;
  void Cancel(const common::task::TaskID&) override {}
  errs::Status CancelAndError(const common::task::TaskID&) override { return {}; }
  errs::Status CancelWithCause(const common::task::TaskID&, errs::Err) override { return {}; }
  bool Exists(const common::task::TaskID&) override { return false; }
  std::vector<common::task::TaskPtr> List() override { return tasks; }
  errs::Result<common::task::QueuePtr> Queue(const common::task::Type&) override {
    return std::unexpected(common::task::ErrQueueNotFound());
  }
  errs::Status Run(const common::task::TaskPtr&) override { return {}; }
  errs::Status Start(const common::task::TaskPtr&) override { return {}; }
  errs::Status StartWithShutdown(const common::task::TaskPtr&) override { return {}; }
  errs::Status Stop(const sync::Context&) override { return {}; }
};

// A server that takes connections and never says a word: a TLS handshake
// with it never ends. Hangup closes the connections taken so far.
class silentServer {
 public:
  silentServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "silent server cannot listen";
    }
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (int c; (c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~silentServer() {
    ::shutdown(listen_, SHUT_RDWR);
    accepter_.join();
    ::close(listen_);
    Hangup();
  }
  int Port() const { return port_; }
  size_t Taken() {
    std::lock_guard lock(mu_);
    return taken_ + held_.size();
  }
  void Hangup() {
    std::lock_guard lock(mu_);
    for (int c : held_) ::close(c);
    taken_ += held_.size();
    held_.clear();
  }

 private:
  int listen_ = -1, port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> held_;
  size_t taken_ = 0;
};

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("update-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    common::slog::SetDefaultHandler(std::make_shared<common::slog::DiscardHandler>());
    machine_ = dir_ / "machine";
    ASSERT_TRUE(winsim::InitMachine(machine_.string()));
    m_ = std::make_shared<winsim::Machine>(machine_.string());
    ASSERT_TRUE(winsim::SetFact(*m_, "free_space.C", 2'147'483'648ull));
    // The running agent, signed by the build's publisher.
    agentExe_ = dir_ / "KelvoAgent.exe";
    std::ofstream(agentExe_) << "agent";
    ASSERT_TRUE(winsim::codesign::Sign(agentExe_.string(), winsim::codesign::DefaultAuthorityDir(),
                                       std::string(winsim::codesign::kPublisher)));
    marker_ = dir_ / "installer-ran";
    staged_ = *m_->MapPath("C:\\Program Files\\kelvo\\agent\\KelvoAgentUpdate.exe");

    http_.Get("/old", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/installer"); });
    http_.Get("/installer", [this](const httplib::Request&, httplib::Response& r) {
      ++gets_;
      r.set_content(body_, "application/octet-stream");
    });
    http_.Get("/missing", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
    // A redirect to location_ from within a folder; that folder's installer,
    // and the same address with a query, serve the release too.
    http_.Get("/files/go", [this](const httplib::Request& q, httplib::Response& r) {
      if (!q.has_param("v")) return r.set_redirect(location_);
      ++gets_;
      r.set_content(body_, "application/octet-stream");
    });
    http_.Get("/files/installer", [this](const httplib::Request&, httplib::Response& r) {
      ++gets_;
      r.set_content(body_, "application/octet-stream");
    });
    // A redirect whose body never ends, and a body that sends one chunk and
    // then nothing; both end once the test lets them.
    http_.Get("/endless-redirect", [this](const httplib::Request&, httplib::Response& r) {
      r.status = 302;
      r.set_header("Location", "/trickle");
      r.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        if (endBodies_) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return sink.write(std::string(1024, 'x').data(), 1024);
      });
    });
    http_.Get("/trickle", [this](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          ++bodies_;
          return sink.write("#!", 2);
        }
        while (!endBodies_) {
          if (!sink.is_writable()) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sink.done();
        return true;
      });
    });
    // A redirect to the silent server, sent once the test lets it go.
    http_.Get("/late-redirect", [this](const httplib::Request&, httplib::Response& r) {
      ++bodies_;
      while (!endBodies_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      r.set_redirect("https://127.0.0.1:" + std::to_string(silent_.Port()) + "/installer");
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { http_.listen_after_bind(); });
    // The socket listens from the bind on: requests wait in its backlog.
  }
  void TearDown() override {
    http_.stop();
    serving_.join();
    fs::remove_all(dir_);
  }

  // An installer that records its arguments and exits with code; signed
  // as publisher unless that is empty.
  std::string installer(int code, const std::string& publisher) {
    fs::path p = dir_ / "build.exe";
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" > " << marker_.string() << "\nexit " << code << "\n";
    ::chmod(p.c_str(), 0755);
    if (!publisher.empty()) {
      EXPECT_TRUE(winsim::codesign::Sign(p.string(), winsim::codesign::DefaultAuthorityDir(), publisher));
    }
    return readAll(p);
  }
  // Serves bytes as the release at /old (302 to /installer).
  void release(std::string bytes) {
    body_ = std::move(bytes);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(XXH64(body_.data(), body_.size(), 0)));
    info_.set_url("http://127.0.0.1:" + std::to_string(port_) + "/old");
    info_.set_checksum(hex);
    info_.set_file_size(body_.size());
  }

  // An update on a thread of its own; done fires once it has ended.
  struct background {
    errs::Status st;
    sync::Event done;
    std::thread thread;
  };
  std::unique_ptr<background> updateInBackground() {
    auto b = std::make_unique<background>();
    b->thread = std::thread([b = b.get(), svc = service()] {
      b->st = svc->UpdateAgent("");
      b->done.Fire();
    });
    return b;
  }
  // Polls ready for a bounded real time; its last answer.
  static bool eventually(const std::function<bool()>& ready) {
    for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ready();
  }

  std::shared_ptr<Service> service() {
    Deps d;
    d.request = [this](const google::protobuf::Message& req, google::protobuf::Message& resp) -> errs::Status {
      std::lock_guard lock(mu_);
      sent_.push_back(req.GetDescriptor()->name());
      if (req.GetDescriptor()->name() == "UpdateFailureRequest") {
        reason_ = static_cast<const cpb::UpdateFailureRequest&>(req).reason();
      }
      if (req.GetDescriptor()->name() == "ReleaseInfoRequest") resp.CopyFrom(info_);
      return {};
    };
    d.activeBackups = [this]() -> errs::Result<std::vector<std::string>> { return backups_; };
    d.tasks = tasks_;
    d.runner = common::command::NewRunnerOnMachine(m_, {}, common::slog::With(), common::util::SystemTime());
    d.platform = NewSimulatedPlatform(m_, agentExe_.string());
    d.files = common::fs::NewFSOnMachine(m_);
    d.clock = &clock_;
    return New(std::move(d));
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  fs::path dir_, machine_, agentExe_, marker_;
  std::string staged_;
  std::shared_ptr<winsim::Machine> m_;
  httplib::Server http_;
  int port_ = 0;
  std::thread serving_;
  std::string body_;
  std::atomic<int> gets_{0};
  cpb::ReleaseInfoResponse info_;
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::string reason_;
  std::vector<std::string> backups_;
  std::shared_ptr<listedTasks> tasks_ = std::make_shared<listedTasks>();
  // The machine's clock: it moves only when a test moves it.
  common::util::ManualClock clock_;
  std::string location_;
  silentServer silent_;
  std::atomic<int> bodies_{0};
  std::atomic<bool> endBodies_{false};
};

// The hour's limit holds for the whole exchange on the machine's clock,
// whatever the server sends: a body that stops after its first chunk,
// reached directly or through a redirect whose own body never ends.
TEST_F(UpdateTest, TheDownloadEndsAtItsTimeLimit) {
  for (const char* path : {"/endless-redirect", "/trickle"}) {
    SCOPED_TRACE(path);
    release(installer(0, std::string(winsim::codesign::kPublisher)));
    info_.set_url("http://127.0.0.1:" + std::to_string(port_) + path);
    bodies_ = 0;
    endBodies_ = false;
    auto update = updateInBackground();
    // The trickling body has begun.
    const bool trickling = eventually([&] { return bodies_ > 0; });
    clock_.Advance(downloadTimeout);
    // Real time, bounded; a download that does not end is let go after it.
    const bool ended = trickling && update->done.WaitFor(std::chrono::seconds(20));
    endBodies_ = true;
    update->thread.join();
    EXPECT_TRUE(trickling);
    EXPECT_TRUE(ended);
    ASSERT_FALSE(update->st);
    EXPECT_THAT(update->st.error()->Text(), HasSubstr("download time limit exceeded"));
    EXPECT_EQ(sent(), std::vector<std::string>{"ReleaseInfoRequest"});
    EXPECT_FALSE(fs::exists(marker_));
    std::lock_guard lock(mu_);
    sent_.clear();
  }
}

// Exactly 2 GiB free; the release behind a redirect is downloaded, checked,
// announced and run with "/S" alone; the next update reuses the staged file.
TEST_F(UpdateTest, DownloadsVerifiesAndRunsTheInstaller) {
  release(installer(0, std::string(winsim::codesign::kPublisher)));
  auto svc = service();
  auto st = svc->UpdateAgent("beta");
  ASSERT_TRUE(st) << st.error()->Text();
  EXPECT_EQ(readAll(marker_), "/S\n");
  EXPECT_EQ(sent(), (std::vector<std::string>{"ReleaseInfoRequest", "AttemptUpdateRequest"}));
  EXPECT_EQ(readAll(staged_), body_);
  EXPECT_EQ(gets_, 1);

  fs::remove(marker_);
  ASSERT_TRUE(svc->UpdateAgent(""));
  EXPECT_EQ(gets_, 1);
  EXPECT_TRUE(fs::exists(marker_));
}

// A release server that takes the connection and never begins the TLS
// handshake holds neither the clock nor the download past the hour: the
// hour's end never waits for the handshake on the clock's own thread (which
// every timer of the process shares), and a hop that begins with little of
// the hour left waits no longer than what is left.
TEST_F(UpdateTest, AStalledHandshakeHoldsNeitherTheClockNorTheDownload) {
  release(installer(0, std::string(winsim::codesign::kPublisher)));
  for (bool redirected : {false, true}) {
    SCOPED_TRACE(redirected ? "little time left" : "the hour ends");
    info_.set_url(redirected ? "http://127.0.0.1:" + std::to_string(port_) + "/late-redirect"
                             : "https://127.0.0.1:" + std::to_string(silent_.Port()) + "/installer");
    bodies_ = 0;
    endBodies_ = false;
    const size_t taken = silent_.Taken();
    auto update = updateInBackground();
    bool promptly = true;
    if (redirected) {
      // The redirect comes with two seconds of the hour left.
      EXPECT_TRUE(eventually([&] { return bodies_ > 0; }));
      clock_.Advance(downloadTimeout - std::chrono::seconds(2));
      endBodies_ = true;
    } else {
      EXPECT_TRUE(eventually([&] { return silent_.Taken() > taken; }));
      sync::Event advanced;
      std::thread moving([&] {
        clock_.Advance(downloadTimeout);
        advanced.Fire();
      });
      promptly = advanced.WaitFor(std::chrono::seconds(20));
      silent_.Hangup();
      moving.join();
    }
    // Real time, bounded; a download still waiting is let go after it.
    const bool ended = update->done.WaitFor(std::chrono::seconds(20));
    silent_.Hangup();
    update->thread.join();
    EXPECT_TRUE(promptly);
    EXPECT_TRUE(ended);
    ASSERT_FALSE(update->st);
    if (!redirected) {
      EXPECT_THAT(update->st.error()->Text(), HasSubstr("download time limit exceeded"));
    }
    EXPECT_FALSE(fs::exists(marker_));
  }
}

// A redirect may name its target in every form of reference: absolute,
// scheme-relative, an absolute path, a path beside the answering one, a
// query alone. Each leads to the release.
TEST_F(UpdateTest, RedirectsInEveryFormOfReferenceReachTheRelease) {
  release(installer(0, std::string(winsim::codesign::kPublisher)));
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  info_.set_url("http://" + host + "/files/go");
  for (const std::string& location :
       {"http://" + host + "/installer", "//" + host + "/installer#top", std::string("/installer"),
        std::string("installer"), std::string("?v=2")}) {
    SCOPED_TRACE(location);
    location_ = location;
    fs::remove(staged_);
    fs::remove(marker_);
    const int before = gets_;
    auto st = service()->UpdateAgent("");
    ASSERT_TRUE(st) << st.error()->Text();
    EXPECT_EQ(gets_, before + 1);
    EXPECT_EQ(readAll(staged_), body_);
    EXPECT_EQ(readAll(marker_), "/S\n");
  }
}

// A staged file is reused only when it is the release the cloud names: one
// from an older release, or one damaged or cut short, is downloaded again
// before anything runs.
TEST_F(UpdateTest, AStagedInstallerThatIsNotTheReleaseIsDownloadedAgain) {
  const std::string publisher(winsim::codesign::kPublisher);
  const std::string older = installer(1, publisher);  // would fail the update if it ran
  const std::string current = installer(0, publisher);
  std::string damaged = current;
  damaged[damaged.size() / 2] ^= 0x20;
  const struct {
    std::string name, staged;
  } cases[] = {
      {"older release", older},
      {"damaged, same size", damaged},
      {"cut short", current.substr(0, current.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(fs::path(staged_).parent_path());
    std::ofstream(staged_, std::ios::binary | std::ios::trunc) << c.staged;
    ::chmod(staged_.c_str(), 0755);  // as an earlier download left it
    fs::remove(marker_);
    release(current);
    const int before = gets_;
    auto st = service()->UpdateAgent("");
    ASSERT_TRUE(st) << st.error()->Text();
    EXPECT_EQ(gets_, before + 1);
    EXPECT_EQ(readAll(staged_), current);
    EXPECT_EQ(readAll(marker_), "/S\n");
  }
}

// Only a failed run is reported, with the runner's full text.
TEST_F(UpdateTest, FailedInstallerRunIsReported) {
  release(installer(3, std::string(winsim::codesign::kPublisher)));
  auto st = service()->UpdateAgent("");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error()->Text(), StartsWith("unable to execute agent installer: error running command"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"ReleaseInfoRequest", "AttemptUpdateRequest", "UpdateFailureRequest"}));
  EXPECT_THAT(reason_, HasSubstr("error running command"));
  EXPECT_THAT(reason_, HasSubstr("exit status 3"));
  EXPECT_TRUE(fs::exists(marker_));
}

// Every refusal before the run: nothing is announced and nothing runs.
TEST_F(UpdateTest, RefusalsRunNothing) {
  const std::string publisher(winsim::codesign::kPublisher);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;  // in the error's text
    std::string code;  // the nearest error's code, if any
  };
  const std::vector<Case> cases = {
      {"unsigned", [&] { release(installer(0, "")); }, "No signature was present in the subject.", ""},
      {"foreign publisher", [&] { release(installer(0, "Other Publisher")); },
       "agent installer is signed by another publisher", ""},
      {"changed after signing",
       [&] {
         std::string b = installer(0, publisher);
         b[12] = 'X';
         release(b);
       },
       "The digital signature of the object did not verify.", ""},
      {"one byte short of 2 GiB",
       [&] {
         release(installer(0, publisher));
         ASSERT_TRUE(winsim::SetFact(*m_, "free_space.C", 2'147'483'647ull));
       },
       "not enough disk space", "e_agent_insufficient_disk_space"},
      {"free space unreadable",
       [&] {
         release(installer(0, publisher));
         ASSERT_TRUE(m_->Faults().Add(*winsim::FaultFromJSON(
             nlohmann::json::parse(R"({"op": "GetDiskFreeSpace", "error": 21})"))));
       },
       "unable to get disk free space", "e_agent_get_disk_free_space"},
      {"backup running",
       [&] {
         release(installer(0, publisher));
         backups_ = {"b_1"};
       },
       "backup is in progress", "e_agent_backup_in_progress"},
      {"agentless transfer queued",
       [&] {
         release(installer(0, publisher));
         tasks_->tasks = {common::task::New("send", {common::task::WithType("agentless_backup_send")})};
       },
       "agentless backup is in progress", "e_agent_agentless_backup_in_progress"},
      {"not http",
       [&] {
         release(installer(0, publisher));
         info_.set_url("ftp://127.0.0.1:" + std::to_string(port_) + "/installer");
       },
       "unable to create GET request", ""},
      {"size 0",
       [&] {
         release(installer(0, publisher));
         info_.set_file_size(0);
       },
       "agent installer download is longer than its expected size", ""},
      {"upper-case checksum",
       [&] {
         release(installer(0, publisher));
         std::string c = info_.checksum();
         for (auto& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         info_.set_checksum(c == info_.checksum() ? "ABCDEF0123456789" : c);
       },
       "agent installer checksum does not match expected checksum", ""},
      {"final 404",
       [&] {
         release(installer(0, publisher));
         info_.set_url("http://127.0.0.1:" + std::to_string(port_) + "/missing");
       },
       "status_code=404)", ""},
      {"body longer than file_size",
       [&] {
         release(installer(0, publisher));
         info_.set_file_size(body_.size() - 1);
       },
       "agent installer download is longer than its expected size", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(staged_);
    ASSERT_TRUE(m_->Faults().Clear(""));
    ASSERT_TRUE(winsim::SetFact(*m_, "free_space.C", 2'147'483'648ull));
    backups_.clear();
    tasks_->tasks.clear();
    {
      std::lock_guard lock(mu_);
      sent_.clear();
    }
    c.arrange();
    auto st = service()->UpdateAgent("");
    EXPECT_FALSE(fs::exists(marker_));
    fs::remove(marker_);
    if (st) {
      ADD_FAILURE() << "updated";
      continue;
    }
    EXPECT_THAT(st.error()->Text(), HasSubstr(c.want));
    if (!c.code.empty()) {
      EXPECT_TRUE(errs::HasCode(st.error(), c.code)) << st.error()->Text();
    }
    for (const auto& s : sent()) EXPECT_NE(s, "AttemptUpdateRequest");
  }
}

// A completed agentless transfer still listed does not block the update.
TEST_F(UpdateTest, CompletedAgentlessTransferDoesNotBlock) {
  release(installer(0, std::string(winsim::codesign::kPublisher)));
  auto done = common::task::New("send", {common::task::WithType("agentless_backup_send"),
                                         common::task::WithStages(common::task::NewStage(
                                             "s", [](const sync::Context&) { return errs::Ok(); }, nullptr))});
  auto svc = common::task::NewService({common::task::NewRateLimitedQueue("agentless_backup_send", 1, 1, -1,
                                                                         errs::Duration{0})});
  ASSERT_TRUE(svc->Run(done));
  ASSERT_EQ(done->State(), common::task::State::Completed);
  tasks_->tasks = {done};
  auto st = service()->UpdateAgent("");
  EXPECT_TRUE(st) << st.error()->Text();
}

// The publisher is its signing certificate's common name: the same name is
// the same publisher whatever else its renewed certificate says; any other
// name, in any other case or spacing, and no name at all are not.
TEST(SamePublisher, ComparesThePublisherNames) {
  struct row {
    std::string agent, installer;
    bool same;
  };
  for (const row& r : {
           row{"Kelvo Test Publisher", "Kelvo Test Publisher", true},
           row{"Kelvo Test Publisher", "Other Publisher", false},
           row{"Kelvo Test Publisher", "kelvo test publisher", false},
           row{"Kelvo Test Publisher", "Kelvo Test Publisher ", false},
           row{"Kelvo Test Publisher", "", false},
           row{"", "", false},
       }) {
    EXPECT_EQ(SamePublisher(r.agent, r.installer), r.same) << "'" << r.agent << "' '" << r.installer << "'";
  }
}

}  // namespace
}  // namespace kelvo::agent::update
