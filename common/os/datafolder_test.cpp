// The service's folders on this machine's real file system, with what
// another account (uid 65534) could have left at their names: each plant
// is set aside whole, in one rename, and nothing of it is walked, changed
// or deleted; the items in a folder are judged on their handles.
#include "common/os/datafolder.h"
#include "common/os/testing/lease_holder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "common/fs/fs.h"
#include "common/os/datafile.h"
#include "common/os/datafolder_sys.h"

namespace kelvo::common::os {
namespace {

namespace stdfs = std::filesystem;
using testing::LeaseHolder;

constexpr uid_t kOther = 65534;

std::string messageOf(const errs::Err& e) {
  auto n = errs::Nearest(e);
  return n ? n->Message() : e->Text();
}

struct stat lstatOf(const stdfs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

// A tree deeper than a path can name (PATH_MAX), made and removed through
// descriptors.
void makeDeepTree(const stdfs::path& top, int depth) {
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0) << top;
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string name(40, 'd');
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int leaf = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
  ::close(leaf);
  ::close(fd);
}

void removeTree(int dirfd) {
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) return;
  for (dirent* e; (e = ::readdir(d)) != nullptr;) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) continue;
    int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (sub >= 0) removeTree(sub);
    ::unlinkat(::dirfd(d), e->d_name, AT_REMOVEDIR);
  }
  ::closedir(d);
}

// The names in folder that begin with prefix.
std::vector<std::string> namesStarting(const stdfs::path& folder, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  }
  return out;
}

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's plants need root";
    char tmpl[] = "/tmp/kelvo-folder-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);
    programData_ = root_ / "ProgramData";
    stdfs::create_directory(programData_);
    ::chmod(programData_.c_str(), 01777);
    vendor_ = programData_ / "kelvo";
    data_ = vendor_ / "agent";
    // The user's own folder elsewhere, and another program's.
    user_ = root_ / "user";
    stdfs::create_directory(user_);
    std::ofstream(user_ / "mine") << "the user's";
    ::chmod(user_.c_str(), 0700);
    ::chown(user_.c_str(), kOther, kOther);
    ::chown((user_ / "mine").c_str(), kOther, kOther);
    other_ = root_ / "other";
    stdfs::create_directory(other_);
    std::ofstream(other_ / "theirs") << "another program's";
  }
  void TearDown() override {
    if (root_.empty()) return;
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    removeTree(fd);
    ::rmdir(root_.c_str());
  }

  // What another account (or a careless one) leaves at a folder's name.
  struct Plant {
    const char* what;
    std::function<void(const stdfs::path&)> make;
  };
  std::vector<Plant> folderPlants() {
    auto own = [](const stdfs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0) << p; };
    return {
        {"a link to the user's folder", [&, own](const stdfs::path& p) { stdfs::create_directory_symlink(user_, p), own(p); }},
        {"a link to another program's folder", [&](const stdfs::path& p) { stdfs::create_directory_symlink(other_, p); }},
        {"a file", [own](const stdfs::path& p) { std::ofstream(p) << "planted", own(p); }},
        {"a pipe", [own](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0), own(p); }},
        {"a folder of another account",
         [own](const stdfs::path& p) {
           stdfs::create_directory(p);
           std::ofstream(p / "inside") << "planted";
           ::chmod(p.c_str(), 0755);
           own(p / "inside"), own(p);
         }},
        {"a folder others may write",
         [](const stdfs::path& p) {
           stdfs::create_directory(p);
           std::ofstream(p / "inside") << "planted";
           ::chmod(p.c_str(), 0777);
         }},
        {"a folder with group write",
         [](const stdfs::path& p) {
           stdfs::create_directory(p);
           ::chmod(p.c_str(), 0770);
         }},
        {"a tree deeper than a path can name",
         [own](const stdfs::path& p) {
           makeDeepTree(p, 120);
           own(p);
         }},
    };
  }

  // The plant's inode now lies at exactly one fresh name beside it, which
  // setAside reports; the name holds the service's folder (mode).
  void expectSetAsideOnce(const stdfs::path& at, const struct stat& planted, const SetAsides& setAside, mode_t mode) {
    const auto fresh = namesStarting(at.parent_path(), at.filename().string() + ".untrusted-");
    ASSERT_EQ(fresh.size(), 1u);
    const struct stat moved = lstatOf(at.parent_path() / fresh[0]);
    EXPECT_EQ(moved.st_ino, planted.st_ino);
    EXPECT_EQ(moved.st_mode, planted.st_mode);
    EXPECT_EQ(moved.st_uid, planted.st_uid);
    ASSERT_EQ(setAside.size(), 1u);
    EXPECT_EQ(setAside[0].path, at.string());
    EXPECT_EQ(setAside[0].as, (at.parent_path() / fresh[0]).string());
    EXPECT_TRUE(IsUntrusted(setAside[0].reason)) << setAside[0].reason->Text();
    const struct stat made = lstatOf(at);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_uid, 0u);
    EXPECT_EQ(made.st_mode & 07777, mode) << std::oct << (made.st_mode & 07777);
  }
  // Nothing of the folders the links lead to changed.
  void expectElsewhereUntouched() {
    EXPECT_EQ(lstatOf(user_).st_uid, kOther);
    EXPECT_EQ(lstatOf(user_).st_mode & 07777, 0700u);
    EXPECT_EQ(stdfs::directory_iterator(user_)->path().filename(), "mine");
    EXPECT_EQ(lstatOf(other_).st_mode & 07777, 0755u);
    EXPECT_TRUE(stdfs::exists(other_ / "theirs"));
  }

  stdfs::path root_, programData_, vendor_, data_, user_, other_;
};

TEST_F(FolderTest, WhateverLiesAtTheVendorOrTheDataFolderIsSetAsideWholeAndTheFolderMadeAnew) {
  for (const bool atVendor : {true, false}) {
    for (const auto& plant : folderPlants()) {
      SCOPED_TRACE(std::string(plant.what) + (atVendor ? " at the vendor folder" : " at the data folder"));
      if (!atVendor) {
        ASSERT_TRUE(Folder::MakeServiceIn(vendor_.string(), vendor_.string()));
      }
      const stdfs::path at = atVendor ? vendor_ : data_;
      plant.make(at);
      const struct stat planted = lstatOf(at);
      ASSERT_NE(planted.st_ino, 0u);
      SetAsides setAside;
      auto made = Folder::MakeServiceIn(vendor_.string(), data_.string(), &setAside);
      ASSERT_TRUE(made) << made.error()->Text();
      expectSetAsideOnce(at, planted, setAside, kServiceFolderMode);
      struct stat held{};
      ASSERT_EQ(::fstat(static_cast<int>(made->Handle()), &held), 0);
      EXPECT_EQ(held.st_ino, lstatOf(data_).st_ino);
      EXPECT_EQ(made->Path(), data_.string());
      expectElsewhereUntouched();

      // The service's folders are taken as they are at the next start.
      SetAsides again;
      ASSERT_TRUE(Folder::MakeServiceIn(vendor_.string(), data_.string(), &again));
      EXPECT_TRUE(again.empty());
      auto opened = Folder::OpenServiceIn(vendor_.string(), data_.string());
      EXPECT_TRUE(opened) << opened.error()->Text();

      int fd = ::open(programData_.c_str(), O_RDONLY | O_DIRECTORY);
      removeTree(fd);
    }
  }
}

// A client command makes and changes nothing: a vendor folder, or a folder
// below it, that is not the service's is refused, and stays where it is.
TEST_F(FolderTest, AClientCommandRefusesAFolderThatIsNotTheServicesAndLeavesIt) {
  auto missing = Folder::OpenServiceIn(vendor_.string(), data_.string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs::IsNotExist(missing.error())) << missing.error()->Text();
  for (const bool atVendor : {true, false}) {
    for (const auto& plant : folderPlants()) {
      SCOPED_TRACE(std::string(plant.what) + (atVendor ? " at the vendor folder" : " at the data folder"));
      if (!atVendor) {
        ASSERT_TRUE(Folder::MakeServiceIn(vendor_.string(), vendor_.string()));
      }
      const stdfs::path at = atVendor ? vendor_ : data_;
      plant.make(at);
      const struct stat planted = lstatOf(at);
      auto opened = Folder::OpenServiceIn(vendor_.string(), data_.string());
      ASSERT_FALSE(opened);
      EXPECT_TRUE(IsUntrusted(opened.error())) << opened.error()->Text();
      EXPECT_EQ(lstatOf(at).st_ino, planted.st_ino);
      EXPECT_EQ(namesStarting(at.parent_path(), at.filename().string() + ".").size(), 0u);
      int fd = ::open(programData_.c_str(), O_RDONLY | O_DIRECTORY);
      removeTree(fd);
    }
  }
}

// Another account that makes the name again each time it was set aside
// (here the hook, which runs right after each set-aside) ends the make
// after its tries with an error of its own, instead of a make that never
// ends; every plant is kept as it was.
TEST_F(FolderTest, ANameAnotherAccountKeepsMakingEndsTheMakeAfterItsTries) {
  auto plant = [&] {
    stdfs::create_directory(vendor_);
    ASSERT_EQ(::chown(vendor_.c_str(), kOther, kOther), 0);
  };
  plant();
  // One plant more than the make tries: a make that tried on would then
  // find the name free, make its own folder and succeed.
  int plants = 0;
  detail::SetAfterJudged([&](const std::string& path) {
    if (path != vendor_.string() || plants > detail::kMakeTries) return;
    ++plants;
    plant();
  });
  SetAsides setAside;
  auto made = Folder::MakeServiceIn(vendor_.string(), data_.string(), &setAside);
  detail::SetAfterJudged(nullptr);
  ASSERT_FALSE(made) << "made after " << setAside.size() << " set-asides";
  EXPECT_EQ(messageOf(made.error()), "another account keeps making the folder's name");
  EXPECT_EQ(setAside.size(), static_cast<size_t>(detail::kMakeTries));
  const auto aside = namesStarting(programData_, "kelvo.untrusted-");
  EXPECT_EQ(aside.size(), static_cast<size_t>(detail::kMakeTries));
  for (const auto& name : aside) EXPECT_EQ(lstatOf(programData_ / name).st_uid, kOther) << name;
  EXPECT_EQ(lstatOf(vendor_).st_uid, kOther);
  EXPECT_FALSE(stdfs::exists(data_));
}

// Trees at every name an earlier set-aside used, however deep, are left as
// they are: a set-aside never reuses a name.
TEST_F(FolderTest, TreesAtEveryOlderSetAsideNameAreNeverTouched) {
  for (const char* name : {"kelvo.untrusted", "kelvo.untrusted-0000000000000000"}) {
    makeDeepTree(programData_ / name, 120);
    ::chown((programData_ / name).c_str(), kOther, kOther);
  }
  std::ofstream(programData_ / "kelvo") << "planted";
  SetAsides setAside;
  ASSERT_TRUE(Folder::MakeServiceIn(vendor_.string(), data_.string(), &setAside));
  ASSERT_EQ(setAside.size(), 1u);
  for (const char* name : {"kelvo.untrusted", "kelvo.untrusted-0000000000000000"}) {
    EXPECT_EQ(lstatOf(programData_ / name).st_uid, kOther) << name;
  }
  EXPECT_EQ(namesStarting(programData_, "kelvo.untrusted").size(), 3u);

  // Set aside twice at one name: two fresh names, both kept.
  auto data = Folder::MakeServiceIn(vendor_.string(), data_.string());
  ASSERT_TRUE(data);
  for (int i = 0; i < 2; ++i) {
    std::ofstream(data_ / "pair_code") << "code " << i;
    auto as = data->SetAsideFresh("pair_code");
    ASSERT_TRUE(as) << as.error()->Text();
    EXPECT_TRUE(as->starts_with("pair_code.untrusted-")) << *as;
  }
  EXPECT_EQ(namesStarting(data_, "pair_code.untrusted-").size(), 2u);
  EXPECT_TRUE(fs::IsNotExist(data->SetAsideFresh("pair_code").error()));
}

TEST_F(FolderTest, ASubfolderThatIsNotTheServicesIsSetAsideWholeWithMakeAndRefusedWithout) {
  auto data = Folder::MakeServiceIn(vendor_.string(), data_.string());
  ASSERT_TRUE(data);
  for (const auto& plant : folderPlants()) {
    SCOPED_TRACE(plant.what);
    const stdfs::path at = data_ / "trusted.d";
    plant.make(at);
    const struct stat planted = lstatOf(at);
    auto refused = data->Sub("trusted.d", false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IsUntrusted(refused.error())) << refused.error()->Text();
    EXPECT_EQ(lstatOf(at).st_ino, planted.st_ino);

    SetAsides setAside;
    auto sub = data->Sub("trusted.d", true, kSubFolderMode, &setAside);
    ASSERT_TRUE(sub) << sub.error()->Text();
    expectSetAsideOnce(at, planted, setAside, kSubFolderMode);
    EXPECT_EQ(sub->Path(), at.string());
    expectElsewhereUntouched();
    auto again = data->Sub("trusted.d", false);
    EXPECT_TRUE(again) << again.error()->Text();
    for (const auto& e : stdfs::directory_iterator(data_)) {
      int fd = ::open(e.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (fd >= 0) removeTree(fd);
      ::rmdir(e.path().c_str());
      ::unlink(e.path().c_str());
    }
  }
  // A folder of the service's with wider rights is narrowed, not set aside.
  stdfs::create_directory(data_ / "logs");
  ::chmod((data_ / "logs").c_str(), 0755);
  SetAsides setAside;
  ASSERT_TRUE(data->Sub("logs", true, kSubFolderMode, &setAside));
  EXPECT_TRUE(setAside.empty());
  EXPECT_EQ(lstatOf(data_ / "logs").st_mode & 07777, 0700u);
}

// What call returns, within a deadline of the test's own: a call that waits
// (an open, for a pipe's other end or a lease's break) fails the test then,
// naming what, instead of holding its group until ctest's time-out; unblock
// then ends the wait.
template <typename Call>
auto within(const std::string& what, Call call, const std::function<void()>& unblock) {
  constexpr std::chrono::seconds kLimit{15};
  auto result = std::async(std::launch::async, std::move(call));
  if (result.wait_for(kLimit) != std::future_status::ready) {
    ADD_FAILURE() << what << " still waits after " << kLimit.count() << " s";
    unblock();
  }
  return result.get();
}

TEST_F(FolderTest, AnItemIsJudgedOnItsHandleAndWhatFailsIsARefusalThatNeverBlocks) {
  auto data = Folder::MakeServiceIn(vendor_.string(), data_.string());
  ASSERT_TRUE(data);
  auto file = [&](const char* name, mode_t mode) {
    std::ofstream(data_ / name) << "bytes";
    ::chmod((data_ / name).c_str(), mode);
    return data_ / name;
  };
  file("own", 0600);
  file("public", 0644);
  file("group-writable", 0620);
  ::chown(file("others", 0600).c_str(), kOther, kOther);
  stdfs::create_hard_link(file("linked", 0600), root_ / "second-name");
  stdfs::create_symlink(data_ / "own", data_ / "link");
  ASSERT_EQ(::mkfifo((data_ / "pipe").c_str(), 0600), 0);
  stdfs::create_directory(data_ / "folder");
  LeaseHolder lease(file("leased", 0600));
  ASSERT_TRUE(lease.Held());
  const stdfs::path theirs = file("leased-others", 0600);
  ::chown(theirs.c_str(), kOther, kOther);
  LeaseHolder theirLease(theirs);
  ASSERT_TRUE(theirLease.Held());

  const std::string plain = "not a plain file";
  const std::string held = "file is in use by another open (a lease or a lock)";
  const struct {
    const char* name;
    std::string refusal;  // empty: the service's
    bool inUse = false;   // the service's, held by another open: never a refusal
  } cases[] = {
      {"own", ""},
      {"public", ""},
      {"group-writable", "file may be written by another account"},
      {"others", "file is owned by another account"},
      {"linked", "file has other links"},
      {"link", plain},
      {"pipe", plain},
      {"folder", plain},
      {"leased", held, true},
      {"leased-others", "file is owned by another account"},
  };
  for (const auto& c : cases) {
    for (const ItemOpen how : {ItemOpen::Read, ItemOpen::Append}) {
      SCOPED_TRACE(std::string(c.name) + (how == ItemOpen::Read ? " read" : " appended"));
      // A pipe's other end, or the lease's end, ends a wait.
      int otherEnd = -1;
      auto h = within(std::string("the open of ") + c.name, [&] { return data->Open(c.name, how); }, [&] {
        otherEnd = ::open((data_ / c.name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        lease.End();
      });
      if (otherEnd >= 0) ::close(otherEnd);
      if (c.refusal.empty()) {
        if (!h) ADD_FAILURE() << h.error()->Text();
        continue;
      }
      ASSERT_FALSE(h);
      EXPECT_EQ(IsUntrusted(h.error()), !c.inUse) << h.error()->Text();
      EXPECT_EQ(IsInUse(h.error()), c.inUse) << h.error()->Text();
      EXPECT_EQ(messageOf(h.error()), c.refusal);
    }
  }
  auto missing = data->Open("missing", ItemOpen::Read);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs::IsNotExist(missing.error()));

  // Made here with the rights asked, whatever the umask; a new file only
  // where nothing is.
  const mode_t old = ::umask(077);
  auto made = data->Open("endpoint.crt", ItemOpen::CreateNew, 0644);
  ::umask(old);
  ASSERT_TRUE(made) << made.error()->Text();
  EXPECT_EQ(lstatOf(data_ / "endpoint.crt").st_mode & 07777, 0644u);
  for (const char* taken : {"own", "link", "pipe", "folder"}) {
    auto again = data->Open(taken, ItemOpen::CreateNew);
    ASSERT_FALSE(again) << taken;
    EXPECT_FALSE(IsUntrusted(again.error())) << taken;
  }
  auto pub = data->Open("public", ItemOpen::Read);
  ASSERT_TRUE(pub);
  ASSERT_TRUE(data->Narrow(*pub, "public"));
  EXPECT_EQ(lstatOf(data_ / "public").st_mode & 07777, 0600u);
}

// The gate reads the bytes from the handle it judged: a file swapped in at
// the name between the judgement and the read (here by the gate's hook,
// which runs right there) is never what is read. A lease on a file of the
// service's leaves it in use, never refused (and so never set aside), by
// every gate.
TEST_F(FolderTest, TheGateReadsTheFileItJudgedAndALeasedFileOfTheServicesIsInUse) {
  auto data = Folder::MakeServiceIn(vendor_.string(), data_.string());
  ASSERT_TRUE(data);
  const stdfs::path file = data_ / "agent.yml";
  std::ofstream(file) << "judged";
  std::ofstream(data_ / "swap") << "swapped";
  ::chown((data_ / "swap").c_str(), kOther, kOther);
  int swaps = 0;
  detail::SetAfterJudged([&](const std::string& path) {
    if (path != file.string()) return;
    ++swaps;
    stdfs::rename(data_ / "swap", file);
  });
  auto read = ReadJudgedFile(file.string());
  detail::SetAfterJudged(nullptr);
  ASSERT_EQ(swaps, 1);
  ASSERT_TRUE(read) << read.error()->Text();
  EXPECT_EQ(*read, "judged");
  auto again = ReadJudgedFile(file.string());
  ASSERT_FALSE(again);
  EXPECT_EQ(messageOf(again.error()), "file is owned by another account");

  std::ofstream(data_ / "pair_code") << "code";
  LeaseHolder lease(data_ / "pair_code");
  ASSERT_TRUE(lease.Held());
  const std::string leasedPath = (data_ / "pair_code").string();
  std::vector<errs::Err> leased;
  for (auto* gate : {&ReadJudgedFile, &ReadDataFile}) {
    auto r = within("the read of a leased file", [&] { return (*gate)(leasedPath); }, [&] { lease.End(); });
    ASSERT_FALSE(r);
    leased.push_back(r.error());
  }
  auto checked = within("the check of a leased file", [&] { return CheckDataFile(leasedPath); }, [&] { lease.End(); });
  ASSERT_FALSE(checked);
  leased.push_back(checked.error());
  for (const auto& e : leased) {
    EXPECT_TRUE(IsInUse(e)) << e->Text();
    EXPECT_FALSE(IsUntrusted(e)) << e->Text();
  }
}

}  // namespace
}  // namespace kelvo::common::os
