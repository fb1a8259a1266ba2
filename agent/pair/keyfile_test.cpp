// The checks of identity files and of the data folder on this machine's
// real file system: what another account could have written is refused,
// and nothing is done through a link in the data folder's place.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "agent/pair/csr.h"
#include "common/fs/fs.h"

namespace kelvo::agent::pair {
namespace {

namespace stdfs = std::filesystem;

std::string messageOf(const errs::Err& e) {
  auto n = errs::Nearest(e);
  return n ? n->Message() : e->Text();
}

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

// The folder is made with its parents, or taken over: the process's user
// owns it and no one else may write it. A link in its place is refused and
// the folder it points to is left as it is.
TEST_F(KeyFileTest, TheDataFolderIsTheServiceAccountsAlone) {
  stdfs::path made = root / "a" / "b" / "data";
  ASSERT_TRUE(SecureDataDir(made.string()));
  EXPECT_TRUE(stdfs::is_directory(made));
  EXPECT_EQ(modeOf(made) & 022, 0u) << std::oct << modeOf(made);

  stdfs::path open = root / "open";
  stdfs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(open.c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(SecureDataDir(open.string()));
  EXPECT_EQ(modeOf(open), 0755u) << std::oct << modeOf(open);
  struct stat st {};
  ASSERT_EQ(::stat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());

  stdfs::path target = root / "elsewhere";
  stdfs::create_directory(target);
  ::chmod(target.c_str(), 0777);
  stdfs::create_symlink(target, root / "linked");
  auto linked = SecureDataDir((root / "linked").string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(messageOf(linked.error()), "data folder is not a folder");
  EXPECT_EQ(modeOf(target), 0777u) << std::oct << modeOf(target);
}

// What the folder held before it was secured: every folder in it, at any
// depth, is taken over like the folder itself; files keep their owner and
// mode for their readers to judge; links are not followed, so a folder
// elsewhere that a link inside leads to is left as it is.
TEST_F(KeyFileTest, TheFoldersTheDataFolderHoldsAreTakenOverToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another account need root";
  constexpr uid_t other = 65534;
  stdfs::path data = root / "data";
  stdfs::create_directories(data / "trusted.d" / "deeper");
  stdfs::path planted = file("data/trusted.d/ca.crt", 0666);
  stdfs::path elsewhere = root / "elsewhere";
  stdfs::create_directory(elsewhere);
  stdfs::create_directory_symlink(elsewhere, data / "logs");
  for (const stdfs::path& p : {data, data / "trusted.d", data / "trusted.d" / "deeper", planted, elsewhere}) {
    ASSERT_EQ(::chown(p.c_str(), other, other), 0) << p;
    ::chmod(p.c_str(), stdfs::is_directory(p) ? 0777 : 0666);
  }
  ASSERT_TRUE(SecureDataDir(data.string()));
  auto ownerOf = [](const stdfs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  };
  for (const stdfs::path& p : {data, data / "trusted.d", data / "trusted.d" / "deeper"}) {
    EXPECT_EQ(ownerOf(p), ::geteuid()) << p;
    EXPECT_EQ(modeOf(p), 0755u) << p << " " << std::oct << modeOf(p);
  }
  EXPECT_EQ(ownerOf(planted), other);
  EXPECT_EQ(modeOf(planted), 0666u) << std::oct << modeOf(planted);
  EXPECT_EQ(ownerOf(elsewhere), other);
  EXPECT_EQ(modeOf(elsewhere), 0777u) << std::oct << modeOf(elsewhere);
}

// Only the CA certificates their readers would refuse are removed, and a
// link in the CA directory's place, not what it leads to.
TEST_F(KeyFileTest, UntrustedCACertificatesAreRemoved) {
  auto fileSystem = common::fs::NewFS();
  stdfs::path dir = root / "trusted.d";
  stdfs::create_directory(dir);
  stdfs::path own = file("trusted.d/own.crt", 0644);
  stdfs::path writable = file("trusted.d/writable.crt", 0666);
  stdfs::path other = file("trusted.d/notes.txt", 0666);  // not read as a certificate
  stdfs::create_symlink(own, dir / "link.crt");
  auto removed = RemoveUntrustedCACerts(*fileSystem, dir.string());
  ASSERT_TRUE(removed) << removed.error()->Text();
  std::map<std::string, std::string> got;
  for (const auto& u : *removed) got[stdfs::path(u.path).filename()] = messageOf(u.reason);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"link.crt", "not a plain file"},
                                                     {"writable.crt", "file may be written by another account"}}));
  EXPECT_TRUE(stdfs::exists(own));
  EXPECT_TRUE(stdfs::exists(other));
  EXPECT_FALSE(stdfs::exists(writable));

  stdfs::path linked = root / "linked.d";
  stdfs::create_directory_symlink(dir, linked);
  removed = RemoveUntrustedCACerts(*fileSystem, linked.string());
  ASSERT_TRUE(removed) << removed.error()->Text();
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ(messageOf(removed->at(0).reason), "not a folder");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(linked)));
  EXPECT_TRUE(stdfs::exists(own));

  removed = RemoveUntrustedCACerts(*fileSystem, (root / "missing").string());
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->empty());
}

// A store with any file that another account could have written is set
// aside whole, under names SQLite opens as one store again, replacing one
// set aside before; the agent's own store stays where it is.
TEST_F(KeyFileTest, AStoreAnotherAccountCouldHaveWrittenIsSetAsideWhole) {
  auto fileSystem = common::fs::NewFS();
  const std::string store = (root / "agent.db").string();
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
      {"another account's", [&] { ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0); },
       {{"agent.db", "file is owned by another account"}}},
      {"a folder left at the set-aside name", [&] {
         stdfs::create_directories(root / "agent.db.untrusted" / "sub");
         ::chmod((store + "-wal").c_str(), 0666);
       },
       {{"agent.db-wal", "file may be written by another account"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (::geteuid() != 0 && std::string(c.name) == "another account's") continue;  // needs root
    for (const auto& e : stdfs::directory_iterator(root)) stdfs::remove_all(e.path());
    file("agent.db", 0644);
    file("agent.db-wal", 0644);
    file("agent.db.untrusted-journal", 0644);  // of a store set aside before
    c.plant();
    auto aside = SetAsideUntrustedStore(*fileSystem, store);
    ASSERT_TRUE(aside) << aside.error()->Text();
    std::map<std::string, std::string> got;
    for (const auto& u : *aside) got[stdfs::path(u.path).filename()] = messageOf(u.reason);
    EXPECT_EQ(got, c.refused);
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(root)) names.insert(e.path().filename());
    names.erase("elsewhere.db");
    if (c.refused.empty()) {
      EXPECT_EQ(names, (std::set<std::string>{"agent.db", "agent.db-wal", "agent.db.untrusted-journal"}));
    } else {
      EXPECT_EQ(names, (std::set<std::string>{"agent.db.untrusted", "agent.db.untrusted-wal"}));
      EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(root / "agent.db.untrusted")) ||
                  stdfs::is_symlink(stdfs::symlink_status(root / "agent.db.untrusted")));
      EXPECT_EQ(UntrustedStoreFiles(store).size(), 0u);
    }
  }
}

}  // namespace
}  // namespace kelvo::agent::pair
