// The vendor and the data folder on the simulated machine, with what the
// console user (uid 65534) left there before the service first ran: each
// row plants, and the service starts, enrols with kelvo-cloud and sends a
// full backup that kelvo-box verifies. For every row: an administrator's
// client command, before the service's first start and once it runs, ends
// and dials nothing the user named; nothing outside the data folder is
// read or changed; a stop ends the service with exit code 0.
//
// Where the user plants (Scene): in a vendor folder of its own making,
// which the service's first start meets (the administrator adds the CA
// once the service has made its data folder: the service sets the user's
// folder aside whole, in one rename); in one an earlier version took over
// in place (its folders the service's, what they held left as it was), so
// that the service meets what lies in its folders; or nowhere. In the last
// two an installer's step makes the folders as the service makes them
// (kelvo-sim install data-folder) and places the CA.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/cmd/service_machine.h"
#include "agent/cmd/testing.h"

namespace kelvo::agent::cmd::datafolder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Proc;
using testing::readFile;
using testing::snapshot;

constexpr uid_t kConsoleUser = 65534;
constexpr const char* kDevice = "d_e2e000000207";

class DataFolderEndToEndTest;

// What the console user does before the service first runs.
struct Row {
  const char* name;
  // A shell script run as the console user in ProgramData. $USERS is a
  // folder of the user's outside the machine's known folders, $OTHER a
  // root-owned folder of another program, $SOCK a socket address the user
  // listens on.
  std::string plant;
  enum class Scene { UsersVendor, TookOver, Clean } scene = Scene::Clean;
  // Programs the user keeps running meanwhile (Python, as the user): each
  // prints "held" once it holds what it holds.
  std::vector<std::string> holders = {};
  // What else holds once the service has backed up.
  std::function<void(DataFolderEndToEndTest&)> check = nullptr;
  // What the administrator does once the service is installed, before its
  // first start; what holds once it stopped.
  std::function<void(DataFolderEndToEndTest&)> beforeStart = nullptr;
  std::function<void(DataFolderEndToEndTest&)> afterStop = nullptr;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// The top of each planted tree: what a walk, a move or a removal in it
// would change (its inode, links and change time).
std::string topOf(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + " " + std::to_string(st.st_nlink) + " " + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_uid);
}

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class DataFolderEndToEndTest : public testing::ServiceMachineFixture, public ::testing::WithParamInterface<Row> {
 public:
  DataFolderEndToEndTest() : ServiceMachineFixture("df", kDevice) { base_ = OpenTestDir(); }

  void SetUp() override {
    ServiceMachineFixture::SetUp();
    if (HasFatalFailure()) return;
    addVolumeE("48M", "32M", {});
    putFile("\\notes.txt", std::string(64 << 10, 'n'));

    // The user's own folder, another program's, and the user's listener.
    fs::create_directories(users());
    std::ofstream(users() / "mine.crt") << "the user's\n";
    for (const fs::path& p : {users(), users() / "mine.crt"}) ASSERT_EQ(::chown(p.c_str(), kConsoleUser, kConsoleUser), 0);
    fs::create_directories(others());
    std::ofstream(others() / "theirs.crt") << "another program's\n";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket().c_str());
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << socket();
    ASSERT_EQ(::listen(listener_, 8), 0);
    ::chmod(socket().c_str(), 0777);

    const Row& row = GetParam();
    ASSERT_EQ(asUser("set -e; cd '" + programData().string() + "'; " + row.plant), 0) << row.plant << "\n" << userErr_;
    for (const std::string& code : row.holders) {
      Proc& h = startAsConsoleUser(
          {"/usr/bin/python3", "-c", "import os\nos.chdir('" + programData().string() + "')\n" + code});
      ASSERT_TRUE(poll([&] { return h.Out().find("held") != std::string::npos || h.Exited(); }))
          << "the user's program holds nothing";
      ASSERT_THAT(h.Out(), HasSubstr("held")) << h.Err();
    }
    if (row.scene == Row::Scene::TookOver) {
      // What an earlier version did at its first start: every folder it
      // found became the service's, writable by no one else; files and
      // links stayed as they were.
      // (It did not go deeper than the folders it made itself.)
      ASSERT_EQ(std::system(("find '" + vendor().string() +
                             "' -maxdepth 2 -type d -exec chown 0:0 {} + -exec chmod go-w {} +")
                                .c_str()),
                0);
    } else if (fs::exists(fs::symlink_status(vendor()))) {
      vendorBefore_ = snapshot(vendor());
    }
    usersBefore_ = snapshot(users());
    othersBefore_ = snapshot(others());
    for (const auto& e : fs::directory_iterator(programData())) {
      if (e.path() != vendor()) programDataBefore_[e.path().string()] = topOf(e.path());
    }

    // An administrator's command before the service first runs.
    clientCommand(false);
    if (HasFatalFailure()) return;

    // The installer: the folders first, then the CA.
    const bool serviceFirst = row.scene == Row::Scene::UsersVendor;
    if (!serviceFirst) installed_ = simOK({"install", "data-folder", "C:\\ProgramData\\kelvo\\agent"});
    startPeers();
    if (HasFatalFailure()) return;
    if (!serviceFirst) trustCloud();
    putService();
    if (row.beforeStart) row.beforeStart(*this);
    if (HasFatalFailure()) return;
    simOK({"service", "start", "kelvoagent"});
    if (serviceFirst) {
      // The administrator adds the CA to the CA folder the service made;
      // the service's next try to enrol trusts it.
      ASSERT_TRUE(poll([&] {
        struct stat st{};
        return ::lstat((data() / "trusted.d").c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
      })) << seen();
      fs::copy_file(cloudDir_ / "ca" / "ca.crt", data() / "trusted.d" / "ca.crt");
    }
    pairWithBox();
  }

  void TearDown() override {
    ServiceMachineFixture::TearDown();
    if (listener_ >= 0) ::close(listener_);
  }

  using ServiceMachineFixture::data;
  using ServiceMachineFixture::poll;
  fs::path programData() const { return fs::path(machine_) / "ProgramData"; }
  fs::path vendor() const { return programData() / "kelvo"; }
  fs::path users() const { return dir_ / "user"; }
  fs::path others() const { return dir_ / "other"; }
  fs::path socket() const { return dir_ / "user.sock"; }
  std::string log() { return readFile(log_); }

  // A shell script run as the console user; its exit code.
  int asUser(const std::string& script) {
    const std::string env = "USERS='" + users().string() + "' OTHER='" + others().string() + "' SOCK='" +
                            socket().string() + "'; export USERS OTHER SOCK; ";
    auto r = asConsoleUser(env + script);
    userErr_ = r.err;
    return r.code;
  }

  // An administrator's "info": it ends, and (once the service runs)
  // answers; it never dials the address the user's files name.
  void clientCommand(bool serviceRuns) {
    Proc info(exe_, {"info", "--json"}, dir_);
    ASSERT_TRUE(poll([&] { return info.Exited(); })) << "info still runs: " << info.Err();
    auto r = info.Wait();
    if (serviceRuns) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(json::parse(r.out, nullptr, false).is_object()) << r.out;
    }
    EXPECT_LT(::accept(listener_, nullptr, nullptr), 0) << "a client command dialled the user's address";
  }

  // An administrator's command of the agent, bounded.
  testing::Result agentCommand(const std::vector<std::string>& args) { return Proc(exe_, args, dir_).Wait(kClientLimit); }
  std::string sim(const std::vector<std::string>& args) { return simOK(args); }
  std::string ended() { return serviceEnd(); }
  // A Python program run as the console user, which prints "held" once it
  // holds what it opened.
  Proc& holdAsUser(const std::string& code) {
    Proc& h = startAsConsoleUser({"/usr/bin/python3", "-c", "import os\n" + code});
    EXPECT_TRUE(poll([&] { return h.Out().find("held") != std::string::npos || h.Exited(); }));
    EXPECT_THAT(h.Out(), HasSubstr("held")) << h.Err();
    return h;
  }

  // A Python program run as the service's account (another program of the
  // machine's administrators), kept running until the test ends.
  Proc& holdAsService(const std::string& code) {
    services_.push_back(
        std::make_unique<Proc>("/usr/bin/python3", std::vector<std::string>{"-c", "import os\n" + code}, dir_));
    Proc& h = *services_.back();
    EXPECT_TRUE(poll([&] { return h.Out().find("held") != std::string::npos || h.Exited(); }));
    EXPECT_THAT(h.Out(), HasSubstr("held")) << h.Err();
    return h;
  }

  std::string installed_, userErr_;
  Proc* holder_ = nullptr;
  std::vector<std::unique_ptr<Proc>> services_;
  int listener_ = -1;
  std::map<std::string, std::string> usersBefore_, othersBefore_, programDataBefore_, vendorBefore_;
};

TEST_P(DataFolderEndToEndTest, TheServiceStartsEnrolsAndBacksUpWithNothingOfTheUsers) {
  const std::string id = order("full", {{"verify", true}});
  ASSERT_THAT(id, StartsWith("b_"));
  EXPECT_THAT(ctl({"wait", id}), StartsWith("ok " + id + " transfer_success=true verdict=true"));
  clientCommand(true);

  const Row& row = GetParam();
  if (row.check) row.check(*this);

  // Nothing outside the data folder was changed: the user's folder,
  // another program's, what the user left in ProgramData.
  EXPECT_EQ(snapshot(users()), usersBefore_);
  EXPECT_EQ(snapshot(others()), othersBefore_);
  for (const auto& [path, top] : programDataBefore_) EXPECT_EQ(topOf(path), top) << path;
  EXPECT_EQ(log().find("the user's"), std::string::npos) << "the log names what the user wrote";

  EXPECT_EQ(simOK({"service", "control", "kelvoagent", "stop"}), "status 3 0");
  const std::string reports = serviceEnd();
  EXPECT_THAT(reports, ::testing::EndsWith("exit 0")) << reports << "\n" << log();
  if (row.afterStop) row.afterStop(*this);
}

// The log's records with msg.
std::vector<json> records(DataFolderEndToEndTest& t, const std::string& msg) {
  std::vector<json> out;
  std::istringstream in(t.log());
  for (std::string line; std::getline(in, line);) {
    auto r = json::parse(line, nullptr, false);
    if (r.is_object() && r.value("msg", "") == msg) out.push_back(r);
  }
  return out;
}

// The service's start set the user's vendor folder aside whole, in one
// rename whatever it held, with one line; what it held is there, unchanged,
// under its new name.
void vendorSetAsideOnce(DataFolderEndToEndTest& t) {
  const auto aside = records(t, "Folder may have been made by another account, setting it aside");
  ASSERT_EQ(aside.size(), 1u) << t.log();
  EXPECT_EQ(aside[0].value("file", ""), "C:\\ProgramData\\kelvo");
  EXPECT_THAT(aside[0].dump(), HasSubstr("folder is owned by another account"));
  const std::string as = aside[0].value("set_aside_as", "");
  ASSERT_THAT(as, StartsWith("C:\\ProgramData\\kelvo.untrusted-"));
  EXPECT_EQ(snapshot(t.programData() / as.substr(as.rfind('\\') + 1)), t.vendorBefore_);
}

// A tree deeper than a path can name (PATH_MAX), made as the user, one
// folder below the other through descriptors.
std::string deepTree(const std::string& at) {
  return "python3 -c \"import os\nos.mkdir('" + at + "')\nfd = os.open('" + at +
         "', os.O_RDONLY)\nfor i in range(110):\n    os.mkdir('" + std::string(40, 'd') +
         "', dir_fd=fd)\n    n = os.open('" + std::string(40, 'd') +
         "', os.O_RDONLY, dir_fd=fd)\n    os.close(fd)\n    fd = n\nos.close(os.open('leaf', "
         "os.O_WRONLY | os.O_CREAT, dir_fd=fd))\n\"; ";
}

// A write lease on each file, held until the test ends; a break of it is
// not acknowledged.
std::string leaseHolder(std::vector<std::string> files) {
  std::string list;
  for (const auto& f : files) list += "'" + f + "',";
  return "import fcntl, signal, sys, time\n"
         "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
         "fds = []\n"
         "for f in [" + list + "]:\n"
         "    fd = os.open(f, os.O_RDWR)\n"
         "    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n"
         "    fds.append(fd)\n"
         "print('held', flush=True)\n"
         "time.sleep(600)\n";
}

const std::string kUsersVendor = "mkdir -p kelvo/agent; cd kelvo/agent; ";

const Row kRows[] = {
    {"CADirectoryLinksToTheUsersFolder", kUsersVendor + "ln -s \"$USERS\" trusted.d", Row::Scene::UsersVendor, {}, vendorSetAsideOnce},
    {"CADirectoryLinksToAnotherProgramsFolder", kUsersVendor + "ln -s \"$OTHER\" trusted.d", Row::Scene::UsersVendor, {},
     vendorSetAsideOnce},
    {"CADirectoryIsAFile", kUsersVendor + "echo planted > trusted.d", Row::Scene::UsersVendor, {}, vendorSetAsideOnce},
    {"CADirectoryIsAPipe", kUsersVendor + "mkfifo trusted.d", Row::Scene::UsersVendor, {}, vendorSetAsideOnce},
    // 20,000 certificates: one rename and one line, and the agent reads
    // none of them.
    {"TwentyThousandFilesInTheUsersVendorFolder",
     kUsersVendor + "mkdir trusted.d; cd trusted.d; seq -f 'c%05g.crt' 20000 | xargs touch", Row::Scene::UsersVendor, {},
     [](DataFolderEndToEndTest& t) {
       vendorSetAsideOnce(t);
       EXPECT_EQ(t.log().find("c00001.crt"), std::string::npos) << "the log names a planted certificate";
     }},
    // Trees at every name a set-aside used before (which the service once
    // removed to reuse), beside the user's store, key and pair code, in a
    // vendor folder an earlier version took over, and at the vendor
    // folder's own beside it: none is walked, moved or removed; the user's
    // files are set aside under fresh names.
    {"DeepTreesAtEverySetAsideName",
     deepTree("kelvo.untrusted") + kUsersVendor +
         "echo the user\\'s store > agent.db; echo the user\\'s key > endpoint.key; echo PLANTED > pair_code; " +
         deepTree("agent.db.untrusted") + deepTree("agent.db.untrusted-wal") + deepTree("endpoint.key.untrusted") +
         deepTree("endpoint.crt.untrusted") + deepTree("pair_code.untrusted") + deepTree("trusted.d.untrusted"),
     Row::Scene::TookOver, {},
     [](DataFolderEndToEndTest& t) {
       EXPECT_EQ(t.installed_, "");
       for (const char* name : {"agent.db.untrusted", "agent.db.untrusted-wal", "endpoint.key.untrusted",
                                "endpoint.crt.untrusted", "pair_code.untrusted", "trusted.d.untrusted"}) {
         struct stat st{};
         ASSERT_EQ(::lstat((t.data() / name).c_str(), &st), 0) << name;
         EXPECT_EQ(st.st_uid, 0u) << name;  // the earlier version's take-over, nothing since
         EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
       }
       const auto store =
           records(t, "Database file may have been written by another account, setting the database aside");
       ASSERT_EQ(store.size(), 1u) << t.log();
       EXPECT_THAT(store[0].value("set_aside_as", ""),
                   StartsWith("C:\\ProgramData\\kelvo\\agent\\agent.db.untrusted-"));
       EXPECT_EQ(records(t, "Key file may have been written by another account, making a new one").size(), 1u);
     }},
    // Leases the user holds on its configuration and pair code, in a vendor
    // folder an earlier version took over: no open waits for them nor
    // fails on them; the configuration (which names the user's address) is
    // ignored and the pair code set aside unsent.
    {"LeasesOnTheConfigurationAndThePairCode",
     kUsersVendor + "mkdir trusted.d; printf 'connect-address: %s\\ncloud-address: 127.0.0.1:9\\n' \"$SOCK\" > agent.yml; "
                    "echo PLANTED > pair_code",
     Row::Scene::TookOver, {leaseHolder({"kelvo/agent/agent.yml", "kelvo/agent/pair_code"})},
     [](DataFolderEndToEndTest& t) {
       EXPECT_EQ(records(t, "Configuration file may have been written by another account, ignoring it").size(), 1u)
           << t.log();
       EXPECT_EQ(records(t, "Pair code file may have been written by another account, ignoring it").size(), 1u)
           << t.log();
       EXPECT_TRUE(fs::exists(t.data() / "agent.yml"));  // left for an administrator to look at
     }},
    // Nothing planted: once the service has run, no other account may open
    // its store (and so lock it), its key, its certificate or its CAs; the
    // console user reads the copies the service publishes.
    {"TheStoreIsTheServicesAlone", "true", Row::Scene::Clean, {},
     [](DataFolderEndToEndTest& t) {
       ASSERT_TRUE(fs::exists(t.data() / "agent.db-shm"));
       for (const char* name :
            {"agent.db-shm", "agent.db", "agent.db-wal", "endpoint.key", "endpoint.crt", "trusted.d/ca.crt"}) {
         if (!fs::exists(t.data() / name)) continue;
         EXPECT_NE(t.asUser("exec 3< '" + (t.data() / name).string() + "'"), 0) << name;
         EXPECT_THAT(t.userErr_, HasSubstr("Permission denied")) << name;
         struct stat st{};
         ASSERT_EQ(::lstat((t.data() / name).c_str(), &st), 0) << name;
         EXPECT_EQ(st.st_mode & 07777, 0600u) << name << " " << std::oct << (st.st_mode & 07777);
       }
       EXPECT_EQ(modeOf(t.data() / "trusted.d"), 0700u) << std::oct << modeOf(t.data() / "trusted.d");
       EXPECT_EQ(t.asUser("cat '" + (t.data() / "public" / "endpoint.crt").string() + "' '" +
                          (t.data() / "public" / "trusted.d" / "ca.crt").string() + "' > /dev/null"),
                 0)
           << t.userErr_;
       EXPECT_EQ(readFile(t.data() / "public" / "endpoint.crt"), readFile(t.data() / "endpoint.crt"));
       EXPECT_NE(t.asUser("ls '" + t.data().string() + "'"), 0);
     }},
    // Another program holds the public copy of the certificate (a stale
    // one) and a second copy of the cloud's CA in the CA folder, without
    // sharing (a lease whose break it never acknowledges): the service
    // starts, enrols and backs up as ever. The held CA is left out of the
    // connections' trust while held; the copies' refresh fails with one
    // warning and is done again once the holder lets go.
    {"AHeldPublicCopyAndAHeldCADelayNothing", "true", Row::Scene::Clean, {},
     [](DataFolderEndToEndTest& t) {
       EXPECT_GE(
           records(t, "CA certificate is in use by another program, leaving it out of this connection's trust").size(),
           1u)
           << t.log();
       EXPECT_EQ(
           records(t, "Failed to publish public copies of the certificate and CA certificates, trying again later")
               .size(),
           1u)
           << t.log();
       t.services_.clear();
       EXPECT_TRUE(t.poll([&] {
         return readFile(t.data() / "public" / "endpoint.crt") == readFile(t.data() / "endpoint.crt") &&
                fs::exists(t.data() / "public" / "trusted.d" / "held.crt");
       })) << t.log();
     },
     [](DataFolderEndToEndTest& t) {
       fs::copy_file(t.data() / "trusted.d" / "ca.crt", t.data() / "trusted.d" / "held.crt");
       fs::create_directories(t.data() / "public");
       std::ofstream(t.data() / "public" / "endpoint.crt") << "stale\n";
       t.holdAsService(leaseHolder(
           {(t.data() / "public" / "endpoint.crt").string(), (t.data() / "trusted.d" / "held.crt").string()}));
     }},
    // The administrator's store command before the first start makes the
    // store private from its creation. A store, a configuration and a pair
    // code every account may read (as an earlier release left them) are
    // narrowed at the start, and the store is replaced by a private copy:
    // the console user's open, taken before, reads nothing the service
    // wrote after.
    {"AStoreMadeOrLeftReadableBeforeTheFirstStart", "true", Row::Scene::Clean, {}, nullptr,
     [](DataFolderEndToEndTest& t) {
       const fs::path store = t.data() / "agent.db";
       auto made = t.agentCommand({"clear-tracking-ids"});
       ASSERT_EQ(made.code, 0) << made.out << made.err;
       EXPECT_EQ(modeOf(store), 0600u) << std::oct << modeOf(store);
       EXPECT_NE(t.asUser("exec 3< '" + store.string() + "'"), 0);

       std::ofstream(t.data() / "agent.yml") << "log-level: info\n";
       std::ofstream(t.data() / "pair_code") << "PLANTED\n";
       for (const char* name : {"agent.db", "agent.yml", "pair_code"}) ::chmod((t.data() / name).c_str(), 0644);
       t.holder_ = &t.holdAsUser("import signal\n"
                                 "fd = os.open('" + store.string() + "', os.O_RDONLY)\n"
                                 "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])\n"
                                 "print('held', flush=True)\n"
                                 "signal.sigwait([signal.SIGUSR1])\n"
                                 "print(os.pread(fd, os.fstat(fd).st_size, 0).hex(), flush=True)\n");
       // A start ended (killed) once it reads the pair code, after the
       // folder's files were made the service's.
       t.sim({"fault", "add", "OpenFile", "--object", "C:\\ProgramData\\kelvo\\agent\\pair_code", "--call", "1",
              "--crash"});
       t.sim({"service", "start", "kelvoagent"});
       EXPECT_THAT(t.ended(), ::testing::EndsWith("exit 137"));
       t.sim({"fault", "clear"});
       for (const char* name : {"agent.db", "agent.yml", "pair_code"}) {
         EXPECT_EQ(modeOf(t.data() / name), 0600u) << name << " " << std::oct << modeOf(t.data() / name);
       }
       EXPECT_EQ(records(t, "Database file may be read by another account, replaced it with a private copy").size(), 1u)
           << t.log();
     },
     [](DataFolderEndToEndTest& t) {
       ASSERT_NE(t.holder_, nullptr);
       t.holder_->Signal(SIGUSR1);
       ASSERT_TRUE(t.poll([&] { return t.holder_->Exited(); }));
       std::string seen = t.holder_->Out();
       seen = seen.substr(seen.find('\n') + 1);
       std::string device;
       for (unsigned char c : std::string(kDevice)) {
         char hex[3];
         std::snprintf(hex, sizeof hex, "%02x", c);
         device += hex;
       }
       // The service's store holds the device it was paired with; the old
       // open does not see it.
       EXPECT_THAT(readFile(t.data() / "agent.db"), HasSubstr(kDevice));
       EXPECT_GT(seen.size(), 100u);
       EXPECT_EQ(seen.find(device), std::string::npos) << "the user read what the service wrote";
     }},
    // The administrator's pair code, which another open holds (a lease
    // that is never let go) when the service first starts: the start goes
    // on without it and leaves it in place.
    {"APairCodeAnotherOpenHolds", "true", Row::Scene::Clean, {},
     [](DataFolderEndToEndTest& t) {
       EXPECT_FALSE(records(t, "Pair code file is in use by another program, going on without it").empty()) << t.log();
       EXPECT_TRUE(fs::exists(t.data() / "pair_code"));
     },
     [](DataFolderEndToEndTest& t) {
       const fs::path code = t.data() / "pair_code";
       std::ofstream(code) << "HELD\n";
       ::chmod(code.c_str(), 0600);
       t.holdAsService(leaseHolder({code.string()}));
     }},
};

INSTANTIATE_TEST_SUITE_P(WhatTheConsoleUserLeft, DataFolderEndToEndTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kelvo::agent::cmd::datafolder
