// The checks of identity files and of the data folder on this machine's
// real file system: what another account could have written is refused,
// and nothing is done through a link in the data folder's place.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "agent/pair/csr.h"
#include "agent/pair/publish.h"
#include "common/fs/fs.h"
#include "common/os/datafile.h"
#include "common/os/datafolder.h"
#include "common/os/testing/lease_holder.h"

namespace kelvo::agent::pair {
namespace {

namespace stdfs = std::filesystem;
using common::os::testing::LeaseHolder;

std::string messageOf(const errs::Err& e) {
  auto n = errs::Nearest(e);
  return n ? n->Message() : e->Text();
}

// The file at p's inode, 0 when there is none: a file replaced by a copy
// has another.
ino_t inode(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The context of a start that no stop ends.
const common::sync::Context bg = common::sync::Context::Background();

mode_t modeOf(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct KeyFileTest : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-keyfile-XXXXXX";
    root = mkdtemp(tmpl);
  }
  void TearDown() override { stdfs::remove_all(root); }
  stdfs::path file(const std::string& name, mode_t mode) {
    stdfs::path p = root / name;
    std::ofstream(p) << "key";
    ::chmod(p.c_str(), mode);
    return p;
  }
  stdfs::path root;
};

TEST_F(KeyFileTest, FilesAnotherAccountCouldHaveWrittenAreRefused) {
  const std::string plain = "", link = "not a plain file", writable = "file may be written by another account";
  stdfs::path own = file("own", 0600);
  stdfs::create_directory(root / "folder");
  stdfs::create_symlink(own, root / "link");
  const struct {
    stdfs::path path;
    std::string refusal;  // empty: trusted
  } cases[] = {
      {own, plain},
      {file("public", 0644), plain},  // others may read it (a certificate)
      {file("group-writable", 0620), writable},
      {file("others-writable", 0602), writable},
      {root / "link", link},  // even to a file of the account's own
      {root / "folder", link},
  };
  for (const auto& c : cases) {
    auto st = CheckOwnFile(c.path.string());
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << c.path << ": " << st.error()->Text();
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(messageOf(st.error()), c.refusal) << c.path;
    }
  }
  auto missing = CheckOwnFile((root / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(common::fs::IsNotExist(missing.error())) << missing.error()->Text();

  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  stdfs::path other = file("other", 0600);
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  auto st = CheckOwnFile(other.string());
  ASSERT_FALSE(st);
  EXPECT_EQ(messageOf(st.error()), "file is owned by another account");
}

// The CA directory: whatever lies at its name that is not a folder of the
// service's is set aside whole and a folder made; in it the certificates
// their readers would refuse are set aside, never removed, and nothing a
// link leads to is touched.
TEST_F(KeyFileTest, UntrustedCACertificatesAndWhatLiesAtTheFoldersNameAreSetAside) {
  auto data = common::os::Folder::MakeService((root / "data").string());
  ASSERT_TRUE(data) << data.error()->Text();
  const stdfs::path dir = root / "data" / "trusted.d";
  stdfs::create_directory(dir);
  stdfs::path own = file("data/trusted.d/own.crt", 0644);
  file("data/trusted.d/writable.crt", 0666);
  stdfs::path other = file("data/trusted.d/notes.txt", 0666);  // not read as a certificate
  stdfs::create_symlink(own, dir / "link.crt");
  auto aside = SetAsideUntrustedCACerts(*data);
  ASSERT_TRUE(aside) << aside.error()->Text();
  std::map<std::string, std::string> got;
  for (const auto& u : *aside) {
    got[stdfs::path(u.path).filename()] = messageOf(u.reason);
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(u.setAsideAs))) << u.setAsideAs;
    EXPECT_TRUE(u.setAsideAs.starts_with(u.path + ".untrusted-")) << u.setAsideAs;
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"link.crt", "not a plain file"},
                                                     {"writable.crt", "file may be written by another account"}}));
  EXPECT_TRUE(stdfs::exists(own));
  EXPECT_TRUE(stdfs::exists(other));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "writable.crt")));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()), 4);
  // The folder and the certificates the service keeps become its alone, so
  // that no other account can hold one. A certificate another open holds
  // just now is the service's all the same: it stays where it is, as it
  // was, and the next start narrows it.
  EXPECT_EQ(modeOf(dir), 0700u) << std::oct << modeOf(dir);
  EXPECT_EQ(modeOf(own), 0600u) << std::oct << modeOf(own);
  const stdfs::path heldCA = file("data/trusted.d/held.crt", 0644);
  {
    LeaseHolder held(heldCA);
    ASSERT_TRUE(held.Held());
    ::chmod(own.c_str(), 0644);
    aside = SetAsideUntrustedCACerts(*data);
    ASSERT_TRUE(aside) << aside.error()->Text();
    EXPECT_TRUE(aside->empty());
    EXPECT_EQ(modeOf(heldCA), 0644u) << std::oct << modeOf(heldCA);
    EXPECT_EQ(modeOf(own), 0600u) << std::oct << modeOf(own);
  }
  aside = SetAsideUntrustedCACerts(*data);
  ASSERT_TRUE(aside && aside->empty());
  EXPECT_EQ(modeOf(heldCA), 0600u) << std::oct << modeOf(heldCA);
  stdfs::remove(heldCA);

  // In the folder's place: a link to a folder elsewhere, a file, a pipe.
  stdfs::path elsewhere = root / "elsewhere";
  stdfs::create_directory(elsewhere);
  stdfs::path theirs = file("elsewhere/theirs.crt", 0666);
  const std::vector<std::pair<const char*, std::function<void()>>> plants = {
      {"a link", [&] { stdfs::create_directory_symlink(elsewhere, dir); }},
      {"a file", [&] { file("data/trusted.d", 0644); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(dir.c_str(), 0644), 0); }},
  };
  for (const auto& [what, plant] : plants) {
    SCOPED_TRACE(what);
    stdfs::rename(dir, root / "data" / "moved");
    stdfs::remove_all(root / "data" / "moved");
    plant();
    aside = SetAsideUntrustedCACerts(*data);
    ASSERT_TRUE(aside) << aside.error()->Text();
    ASSERT_EQ(aside->size(), 1u);
    EXPECT_EQ(aside->at(0).path, dir.string());
    EXPECT_EQ(messageOf(aside->at(0).reason), "not a folder");
    EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(dir)));
    EXPECT_EQ(modeOf(dir), 0700u) << std::oct << modeOf(dir);
    stdfs::remove(stdfs::path(aside->at(0).setAsideAs));
  }
  EXPECT_EQ(modeOf(theirs), 0666u);
}

// What other accounts read is a copy: each copy follows the service's file
// (written whole, 0644, in folders every account may list), a copy whose
// original is gone goes, and one another open holds fails the publication
// (in use, to be tried again) without keeping the other copies back.
TEST_F(KeyFileTest, PublicCopiesFollowTheServicesFilesAndAHeldOneHoldsOnlyItself) {
  const stdfs::path data = root / "data", cas = data / "trusted.d", pub = data / "public";
  ASSERT_TRUE(common::os::Folder::MakeService(data.string()));
  stdfs::create_directory(cas);
  auto put = [&](const stdfs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    ::chmod(p.c_str(), 0600);
  };
  auto read = [](const stdfs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto names = [](const stdfs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename());
    return out;
  };
  put(data / "endpoint.crt", "cert 1");
  put(cas / "a.crt", "ca a");
  put(cas / "b.crt", "ca b");
  put(cas / "notes.txt", "not a certificate");
  file("data/trusted.d/writable.crt", 0666);  // not the service's
  const PublicFiles files{data.string(), (data / "endpoint.crt").string(), cas.string()};
  ASSERT_TRUE(PublishPublicFiles(files));
  EXPECT_EQ(read(pub / "endpoint.crt"), "cert 1");
  EXPECT_EQ(names(pub / "trusted.d"), (std::set<std::string>{"a.crt", "b.crt"}));
  EXPECT_EQ(read(pub / "trusted.d" / "b.crt"), "ca b");
  for (const auto& p : {pub, pub / "trusted.d"}) EXPECT_EQ(modeOf(p), 0755u) << p;
  for (const auto& p : {pub / "endpoint.crt", pub / "trusted.d" / "a.crt"}) EXPECT_EQ(modeOf(p), 0644u) << p;

  // Another open holds the certificate's copy while everything changes.
  put(data / "endpoint.crt", "cert 2");
  stdfs::remove(cas / "b.crt");
  put(cas / "c.crt", "ca c");
  {
    LeaseHolder held(pub / "endpoint.crt");
    ASSERT_TRUE(held.Held());
    auto st = PublishPublicFiles(files);
    ASSERT_FALSE(st);
    EXPECT_TRUE(common::os::IsInUse(st.error())) << st.error()->Text();
    EXPECT_EQ(names(pub / "trusted.d"), (std::set<std::string>{"a.crt", "c.crt"}));
  }
  ASSERT_TRUE(PublishPublicFiles(files));
  EXPECT_EQ(read(pub / "endpoint.crt"), "cert 2");

  // A CA of the service's that another open holds keeps its copy.
  {
    LeaseHolder held(cas / "a.crt");
    ASSERT_TRUE(held.Held());
    auto st = PublishPublicFiles(files);
    ASSERT_FALSE(st);
    EXPECT_TRUE(common::os::IsInUse(st.error())) << st.error()->Text();
    EXPECT_EQ(read(pub / "trusted.d" / "a.crt"), "ca a");
  }

  // Without a certificate, no copy names an identity the service has not.
  stdfs::remove(data / "endpoint.crt");
  ASSERT_TRUE(PublishPublicFiles(files));
  EXPECT_FALSE(stdfs::exists(pub / "endpoint.crt"));
  EXPECT_EQ(names(pub), (std::set<std::string>{"trusted.d"}));
}

// A store with any file that another account could have written is set
// aside whole, under one fresh suffix whose names SQLite opens as one store
// again; whatever an earlier set-aside left is not touched. The agent's own
// store stays where it is, readable by the service's account alone.
TEST_F(KeyFileTest, AStoreAnotherAccountCouldHaveWrittenIsSetAsideWhole) {
  auto data = common::os::Folder::MakeService((root / "data").string());
  ASSERT_TRUE(data) << data.error()->Text();
  const stdfs::path at = root / "data";
  const std::string store = (at / "agent.db").string();
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::map<std::string, std::string> refused;  // file name -> refusal
  };
  const Case cases[] = {
      {"the agent's own", [] {}, {}},
      {"a log others may write", [&] { ::chmod((store + "-wal").c_str(), 0666); },
       {{"agent.db-wal", "file may be written by another account"}}},
      {"a link in the store's place", [&] {
         stdfs::rename(store, root / "elsewhere.db");
         stdfs::create_symlink(root / "elsewhere.db", store);
       },
       {{"agent.db", "not a plain file"}}},
      {"a store with another name", [&] { stdfs::create_hard_link(store, root / "second.db"); },
       {{"agent.db", "file has other links"}}},
      {"another account's", [&] { ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0); },
       {{"agent.db", "file is owned by another account"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (::geteuid() != 0 && std::string(c.name) == "another account's") continue;  // needs root
    for (const auto& e : stdfs::directory_iterator(at)) stdfs::remove_all(e.path());
    stdfs::remove(root / "second.db");
    file("data/agent.db", 0644);
    file("data/agent.db-wal", 0644);
    // What an earlier set-aside left, or another account made, at the old
    // names: left as it is.
    stdfs::create_directories(at / "agent.db.untrusted" / "sub");
    file("data/agent.db.untrusted-journal", 0644);
    c.plant();
    auto aside = SetAsideUntrustedStore(*data, "agent.db");
    ASSERT_TRUE(aside) << aside.error()->Text();
    std::map<std::string, std::string> got;
    for (const auto& u : *aside) got[stdfs::path(u.path).filename()] = messageOf(u.reason);
    EXPECT_EQ(got, c.refused);
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(at)) names.insert(e.path().filename());
    EXPECT_TRUE(names.contains("agent.db.untrusted") && names.contains("agent.db.untrusted-journal"));
    EXPECT_TRUE(stdfs::is_directory(at / "agent.db.untrusted" / "sub"));
    names.erase("agent.db.untrusted");
    names.erase("agent.db.untrusted-journal");
    if (c.refused.empty()) {
      EXPECT_EQ(names, (std::set<std::string>{"agent.db", "agent.db-wal"}));
      continue;
    }
    ASSERT_EQ(names.size(), 2u);
    const std::string first = *names.begin();
    ASSERT_TRUE(first.starts_with("agent.db.untrusted-")) << first;
    EXPECT_EQ(names, (std::set<std::string>{first, first + "-wal"}));
    for (const auto& u : *aside) EXPECT_EQ(stdfs::path(u.setAsideAs).filename().string(), first + (u.path == store ? "" : "-wal"));
    EXPECT_EQ(UntrustedStoreFiles(store).size(), 0u);
  }
}

// The whole of a file as an open taken earlier reads it now.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

void exec(sqlite3* c, const char* sql) {
  char* msg = nullptr;
  ASSERT_EQ(sqlite3_exec(c, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << " in " << sql;
}

// A store another account can read (an earlier release's, or one a command
// made before) is replaced by a copy that is private from its creation,
// with all it held, its write-ahead log's content included: an open taken
// before reads nothing written after. A private store is left as it is; one
// that cannot be copied is narrowed in place.
TEST_F(KeyFileTest, AStoreOthersCanReadIsReplacedByAPrivateCopy) {
  auto data = common::os::Folder::MakeService((root / "data").string());
  ASSERT_TRUE(data) << data.error()->Text();
  const std::string store = (root / "data" / "agent.db").string();
  for (const mode_t mode : {0644, 0600}) {
    SCOPED_TRACE(mode);
    for (const auto& f : StoreFiles(store)) stdfs::remove(f);
    // The store as its writer left it: a row still in the write-ahead log.
    sqlite3* w = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &w), SQLITE_OK);
    ASSERT_EQ(sqlite3_db_config(w, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    exec(w, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(v);");
    exec(w, "INSERT INTO t VALUES ('held-in-the-log')");
    sqlite3_close(w);
    ASSERT_TRUE(stdfs::exists(store + "-wal"));
    for (const auto& f : StoreFiles(store)) ::chmod(f.c_str(), mode);
    const int before = ::open(store.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(before, 0);
    const auto firstInode = inode(store);

    auto made = MakeStorePrivate(bg, *data, "agent.db");
    ASSERT_TRUE(made) << made.error()->Text();
    EXPECT_FALSE(made->copyFailed) << made->copyFailed->Text();
    if (mode == 0600) {
      EXPECT_TRUE(made->readable.empty());
      EXPECT_EQ(inode(store), firstInode);
      ::close(before);
      continue;
    }
    EXPECT_EQ(made->readable.size(), 3u);  // the store, its log and the log's index
    EXPECT_NE(inode(store), firstInode);
    EXPECT_EQ(modeOf(store), 0600u) << std::oct << modeOf(store);
    for (const auto& e : stdfs::directory_iterator(root / "data")) {
      EXPECT_TRUE(e.path() == store) << "left: " << e.path();
    }

    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &c), SQLITE_OK);
    exec(c, "INSERT INTO t VALUES ('written-after-the-copy')");
    std::string rows;
    ASSERT_EQ(sqlite3_exec(
                  c, "SELECT v FROM t ORDER BY rowid",
                  [](void* out, int, char** v, char**) {
                    *static_cast<std::string*>(out) += std::string(v[0]) + ";";
                    return 0;
                  },
                  &rows, nullptr),
              SQLITE_OK);
    EXPECT_EQ(rows, "held-in-the-log;written-after-the-copy;");
    sqlite3_close(c);
    EXPECT_EQ(modeOf(store), 0600u);
    EXPECT_EQ(readAll(before).find("written-after-the-copy"), std::string::npos);
    ::close(before);
  }

  // Not a store SQLite can copy: narrowed where it lies.
  for (const auto& f : StoreFiles(store)) stdfs::remove(f);
  file("data/agent.db", 0644);
  auto made = MakeStorePrivate(bg, *data, "agent.db");
  ASSERT_TRUE(made) << made.error()->Text();
  EXPECT_TRUE(made->copyFailed);
  EXPECT_EQ(modeOf(store), 0600u);
  // Beside it only the mark that has the next start copy it again.
  for (const auto& e : stdfs::directory_iterator(root / "data")) {
    EXPECT_TRUE(e.path() == store || e.path() == store + ".private-pending") << e.path();
  }
}


// A store file another open holds is the service's (the open refuses what
// is not): the store is neither set aside nor a reason to end the start;
// it is narrowed and marked, and copied at a later start. A store that its copy could not
// replace is narrowed in place and copied again at every later start until
// a copy has replaced it, however private it looks by then.
TEST_F(KeyFileTest, AHeldStoreOrOneTheCopyCouldNotReplaceIsCopiedAtTheNextStart) {
  auto data = common::os::Folder::MakeService((root / "data").string());
  ASSERT_TRUE(data) << data.error()->Text();
  const std::string store = (root / "data" / "agent.db").string();
  // Not a store SQLite can copy, readable by every account, and a
  // companion another open holds.
  std::ofstream(store) << std::string(4096, 'r');
  ::chmod(store.c_str(), 0644);
  file("data/agent.db-shm", 0600);
  {
    LeaseHolder lease(store + "-shm");
    ASSERT_TRUE(lease.Held());
    auto aside = SetAsideUntrustedStore(*data, "agent.db");
    ASSERT_TRUE(aside) << aside.error()->Text();
    EXPECT_TRUE(aside->empty());
    auto made = MakeStorePrivate(bg, *data, "agent.db");
    ASSERT_TRUE(made) << made.error()->Text();
    EXPECT_EQ(made->held, std::vector<std::string>{store + "-shm"});
    // Not even tried: SQLite's open for the copy would wait for the holder.
    ASSERT_TRUE(made->copyFailed);
    EXPECT_TRUE(common::os::IsInUse(made->copyFailed)) << made->copyFailed->Text();
    EXPECT_EQ(modeOf(store), 0600u) << std::oct << modeOf(store);
  }

  // A second copy that fails keeps the mark: it is removed only once a copy
  // has replaced the store.
  {
    auto failedAgain = MakeStorePrivate(bg, *data, "agent.db");
    ASSERT_TRUE(failedAgain) << failedAgain.error()->Text();
    EXPECT_TRUE(failedAgain->pending);
    EXPECT_TRUE(failedAgain->copyFailed);
    EXPECT_TRUE(stdfs::is_regular_file(store + ".private-pending"));
  }

  // The store as SQLite writes it, its rights no wider than the service's.
  for (const auto& f : StoreFiles(store)) stdfs::remove(f);
  sqlite3* w = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &w), SQLITE_OK);
  exec(w, "CREATE TABLE t(v); INSERT INTO t VALUES ('kept')");
  sqlite3_close(w);
  ::chmod(store.c_str(), 0600);
  const auto narrowed = inode(store);
  auto again = MakeStorePrivate(bg, *data, "agent.db");
  ASSERT_TRUE(again) << again.error()->Text();
  EXPECT_FALSE(again->copyFailed) << again->copyFailed->Text();
  EXPECT_TRUE(again->pending);
  EXPECT_NE(inode(store), narrowed) << "not copied again";
  EXPECT_EQ(modeOf(store), 0600u);

  // Once replaced, the store is left as it is.
  const auto copied = inode(store);
  auto after = MakeStorePrivate(bg, *data, "agent.db");
  ASSERT_TRUE(after) << after.error()->Text();
  EXPECT_FALSE(after->pending);
  EXPECT_EQ(inode(store), copied);
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(root / "data")) names.insert(e.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"agent.db"});
}

// A store that must be copied and whose start is stopped during the copy
// is left as it was, unmarked, with no copy beside it: the next start copies
// it.
TEST_F(KeyFileTest, AStopDuringThePrivateCopyLeavesTheStoreAsItWas) {
  auto data = common::os::Folder::MakeService((root / "data").string());
  ASSERT_TRUE(data) << data.error()->Text();
  const std::string store = (root / "data" / "agent.db").string();
  sqlite3* w = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &w), SQLITE_OK);
  exec(w, "CREATE TABLE t(v); INSERT INTO t VALUES ('kept')");
  sqlite3_close(w);
  ::chmod(store.c_str(), 0644);
  const auto before = inode(store);
  auto [ctx, cancel] = common::sync::WithCancel(bg);
  cancel();
  auto made = MakeStorePrivate(ctx, *data, "agent.db");
  ASSERT_FALSE(made);
  EXPECT_TRUE(errs::Is(made.error(), common::sync::Canceled())) << made.error()->Text();
  EXPECT_EQ(inode(store), before);
  EXPECT_EQ(modeOf(store), 0644u);
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(root / "data")) names.insert(e.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"agent.db"});
}

// What lies at the mark's name and is not a plain file of the service's (a
// folder an administrator made, a link) is set aside, never a reason to
// fail the start, and the store's private copy goes on as without a mark;
// the service's own mark is kept.
TEST_F(KeyFileTest, WhatIsNotTheServicesAtTheMarksNameIsSetAside) {
  auto data = common::os::Folder::MakeService((root / "data").string());
  ASSERT_TRUE(data) << data.error()->Text();
  const std::string store = (root / "data" / "agent.db").string(), mark = store + ".private-pending";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool setAside;
  };
  const Case cases[] = {
      {"a folder", [&] { stdfs::create_directory(mark); }, true},
      {"a folder with files in it", [&] {
         stdfs::create_directory(mark);
         std::ofstream(mark + "/notes") << "x";
       }, true},
      {"a link", [&] { stdfs::create_symlink(root / "elsewhere", mark); }, true},
      {"the service's mark", [&] { file("data/agent.db.private-pending", 0600); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : stdfs::directory_iterator(root / "data")) stdfs::remove_all(e.path());
    sqlite3* w = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &w), SQLITE_OK);
    exec(w, "CREATE TABLE t(v); INSERT INTO t VALUES ('kept')");
    sqlite3_close(w);
    ::chmod(store.c_str(), 0644);
    c.plant();
    auto aside = SetAsideForeignStoreMark(*data, "agent.db");
    ASSERT_TRUE(aside) << aside.error()->Text();
    ASSERT_EQ(aside->has_value(), c.setAside);
    if (c.setAside) {
      EXPECT_EQ((*aside)->path, mark);
      EXPECT_TRUE(common::os::IsUntrusted((*aside)->reason)) << (*aside)->reason->Text();
      EXPECT_TRUE(stdfs::exists(stdfs::symlink_status((*aside)->as))) << (*aside)->as;
      EXPECT_EQ(stdfs::path((*aside)->as).filename().string().rfind("agent.db.private-pending.untrusted-", 0), 0u);
    }
    auto made = MakeStorePrivate(bg, *data, "agent.db");
    ASSERT_TRUE(made) << made.error()->Text();
    EXPECT_FALSE(made->copyFailed) << made->copyFailed->Text();
    EXPECT_EQ(made->pending, !c.setAside);
    EXPECT_EQ(modeOf(store), 0600u);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(mark)));
  }
}

// An unreadable store goes aside with every companion SQLite keeps beside
// it (its write-ahead log, the log's index, a rollback journal), all under
// one fresh suffix, and the mark goes: nothing of it is read into the new
// store.
TEST_F(KeyFileTest, AStoreSetAsideTakesItsCompanions) {
  auto data = common::os::Folder::MakeService((root / "data").string());
  ASSERT_TRUE(data) << data.error()->Text();
  const std::string store = (root / "data" / "agent.db").string();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::ofstream(store + suffix) << "bytes of " << suffix;
    ::chmod((store + suffix).c_str(), 0600);
  }
  file("data/agent.db.private-pending", 0600);
  auto aside = SetAsideStore(*data, "agent.db");
  ASSERT_TRUE(aside) << aside.error()->Text();
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(root / "data")) names.insert(e.path().filename());
  const std::string as = stdfs::path(*aside).filename();
  EXPECT_EQ(names, (std::set<std::string>{as, as + "-wal", as + "-shm", as + "-journal"}));
  std::ifstream log(*aside + "-wal");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}), "bytes of -wal");
}

// A folder of the user's at the public folder's name is set aside, and said
// so (once, by the caller), as every folder of the service's is.
TEST_F(KeyFileTest, WhatIsNotTheServicesAtThePublicFoldersNameIsSetAsideAndSaidSo) {
  const stdfs::path data = root / "data";
  ASSERT_TRUE(common::os::Folder::MakeService(data.string()));
  std::ofstream(data / "endpoint.crt") << "cert";
  ::chmod((data / "endpoint.crt").c_str(), 0600);
  file("data/public", 0644);  // a file where the folder belongs
  const PublicFiles files{data.string(), (data / "endpoint.crt").string(), ""};
  common::os::SetAsides aside;
  ASSERT_TRUE(PublishPublicFiles(files, &aside));
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].path, (data / "public").string());
  EXPECT_TRUE(stdfs::is_regular_file(aside[0].as)) << aside[0].as;
  EXPECT_TRUE(stdfs::is_directory(data / "public"));
  aside.clear();
  ASSERT_TRUE(PublishPublicFiles(files, &aside));
  EXPECT_TRUE(aside.empty());
}

}  // namespace
}  // namespace kelvo::agent::pair
