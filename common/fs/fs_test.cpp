/*
 * Runs the FS that NewFSOnMachine builds over a simulated Windows machine kept in a temporary
 * folder on Linux. Tests call it with Windows paths and then inspect the same files from the host
 * side with std::filesystem, so both the results and the real effect on disk are checked. The FS
 * and the tests share one Machine object, and faults added to it make chosen calls fail, read
 * short or kill the process. Match is tested on its own, without a machine.
 */
#include "common/fs/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "common/fs/fs_posix.h"
#include "platform/winsim/init.h"

namespace kelvo::common::fs {
namespace {

namespace winsim = platform::winsim;
namespace sfs = std::filesystem;

// Gives each test a fresh machine. The FS is built on machine_, the same object fault() adds to,
// so an injected fault reaches the calls made through fs_.
class FSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folders.
    root_ = sfs::temp_directory_path() / ("fs-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a killed run with the same id may have left, since TearDown does not run then.
    sfs::remove_all(root_);
    ASSERT_TRUE(winsim::InitMachine(root_.string()));
    machine_ = std::make_shared<const winsim::Machine>(root_.string());
    fs_ = NewFSOnMachine(machine_);
  }
  void TearDown() override { sfs::remove_all(root_); }

  // A failed ASSERT_ in here returns from this helper only; the test itself carries on, marked as
  // failed.
  void fault(const std::string& json) {
    auto f = winsim::FaultFromJSON(nlohmann::json::parse(json));
    ASSERT_TRUE(f);
    ASSERT_TRUE(machine_->Faults().Add(*f));
  }
  // Takes a path relative to the machine root, with forward slashes. C:\ProgramData is the root's
  // own ProgramData folder, while other paths on C: lie under drives/C.
  std::string host(const std::string& rel) { return (root_ / rel).string(); }

  sfs::path root_;
  std::shared_ptr<const winsim::Machine> machine_;
  std::shared_ptr<FS> fs_;
};

TEST_F(FSTest, WindowsPathsLandUnderTheMachineRoot) {
  const std::string dir = "C:\\ProgramData\\kelvo\\agent";
  ASSERT_TRUE(fs_->MkdirAll(dir + "\\logs", RWEOwnerREOthers));
  ASSERT_TRUE(fs_->WriteFile(dir + "\\config.yaml", "a: 1\n", RWOwnerOnly));
  EXPECT_TRUE(sfs::is_regular_file(host("ProgramData/kelvo/agent/config.yaml")));
  EXPECT_EQ(fs_->ReadFile(dir + "\\config.yaml").value_or(""), "a: 1\n");
  auto st = fs_->Stat(dir + "\\config.yaml");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->name, "config.yaml");
  // The mode is compared whole: a plain file carries no type bits beside its permissions.
  EXPECT_EQ(st->mode, RWOwnerOnly);
  EXPECT_EQ(st->size, 5);

  std::vector<std::string> seen;
  // The walk reports a folder before its contents and siblings by name, so config.yaml comes
  // before logs.
  ASSERT_TRUE(fs_->WalkDir("C:\\ProgramData", [&](const std::string& p, const DirEntry* d, const errs::Err& e) {
    EXPECT_FALSE(e);
    seen.push_back(p);
    // SkipDir keeps the walk out of logs but is no failure: logs itself is still in the list and
    // WalkDir returns success.
    if (d->IsDir() && d->Name() == "logs") return errs::Status(std::unexpected(SkipDir()));
    return errs::Ok();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"C:\\ProgramData", "C:\\ProgramData\\kelvo", "C:\\ProgramData\\kelvo\\agent",
                                            "C:\\ProgramData\\kelvo\\agent\\config.yaml",
                                            "C:\\ProgramData\\kelvo\\agent\\logs"}));

  // The target reads back as the Windows path it was given, not as the host path it stands for,
  // and reading through the link still finds the file.
  ASSERT_TRUE(fs_->Symlink(dir + "\\config.yaml", dir + "\\link"));
  EXPECT_EQ(fs_->Readlink(dir + "\\link").value_or(""), dir + "\\config.yaml");
  EXPECT_EQ(fs_->ReadFile(dir + "\\link").value_or(""), "a: 1\n");
  // D: has no folder on a fresh machine: the rename fails.
  EXPECT_FALSE(fs_->Rename(dir + "\\config.yaml", "D:\\moved.yaml"));
  // Works only if the failed rename above left the source where it was. The file crosses from the
  // ProgramData folder to drives/C.
  ASSERT_TRUE(fs_->Rename(dir + "\\config.yaml", "C:\\moved.yaml"));
  EXPECT_TRUE(sfs::is_regular_file(host("drives/C/moved.yaml")));
}

TEST_F(FSTest, ExistenceChecksTellAbsentFromUnreadable) {
  ::symlink("/nonexistent/target", host("drives/C/dangling").c_str());
  // The two checks differ on a dangling link: FileExists counts the link itself, while
  // FileExistsOrError looks for the target and answers false without an error.
  EXPECT_TRUE(fs_->FileExists("C:\\dangling"));
  auto r = fs_->FileExistsOrError("C:\\dangling");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  // Running as root, a parent that denies access is injected.
  fault(R"({"op": "Stat", "object": "C:\\secret\\file.txt", "error": "ERROR_ACCESS_DENIED"})");
  auto denied = fs_->FileExistsOrError("C:\\secret\\file.txt");
  // An access failure must come back as an error, not as false, or a caller would take an
  // unreadable file for a missing one.
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error()->Text().starts_with("error from Stat for file")) << denied.error()->Text();
  auto e = errs::Nearest(denied.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Fields().at("file").Text(), "C:\\secret\\file.txt");
  // The wrapped error must still be told apart from absence.
  EXPECT_FALSE(IsNotExist(denied.error()));
  EXPECT_FALSE(fs_->FileExists("C:\\nothing"));
}

TEST_F(FSTest, TouchLeavesAnExistingFileAlone) {
  const std::string p = host("drives/C/t.txt");
  std::ofstream(p) << "keep";
  // The access time and the modification time, in that order, set far enough back that any update
  // by Touch would show.
  struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
  ASSERT_TRUE(fs_->Touch("C:\\t.txt", RWOwnerOnly));
  EXPECT_EQ(fs_->ReadFile("C:\\t.txt").value_or(""), "keep");
  // Touch must not move the time of a file that exists, unlike the shell command of that name.
  EXPECT_EQ(fs_->Stat("C:\\t.txt")->modTime, TimePoint(std::chrono::seconds(1'000'000'000)));

  ASSERT_TRUE(fs_->Touch("C:\\new.txt", RWOwnerAndROthers));
  EXPECT_EQ(fs_->Stat("C:\\new.txt")->size, 0);
}

TEST_F(FSTest, RemovingMissingPaths) {
  // RemoveAll counts a missing path as done, even when its parent is missing too; Remove reports
  // it as not existing.
  EXPECT_TRUE(fs_->RemoveAll("C:\\missing\\deeper"));
  auto r = fs_->Remove("C:\\missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));

  ASSERT_TRUE(fs_->MkdirAll("C:\\tree\\a\\b", RWEOwnerOnly));
  ASSERT_TRUE(fs_->WriteFile("C:\\tree\\a\\b\\f", "x", RWOwnerOnly));
  EXPECT_FALSE(fs_->Remove("C:\\tree"));  // not empty
  ASSERT_TRUE(fs_->RemoveAll("C:\\tree"));
  EXPECT_FALSE(fs_->FileExists("C:\\tree"));

  ASSERT_TRUE(fs_->WriteFile("C:\\file", "x", RWOwnerOnly));
  // A file in the way is a failure, while a folder that already exists, here the drive root, is
  // success.
  EXPECT_FALSE(fs_->MkdirAll("C:\\file", RWEOwnerOnly));
  EXPECT_TRUE(fs_->MkdirAll("C:\\", RWEOwnerOnly));
}

TEST_F(FSTest, GlobMatchesAndRefusesOnlyMalformedPatterns) {
  ASSERT_TRUE(fs_->MkdirAll("C:\\logs\\sub", RWEOwnerOnly));
  // b.log is written before a.log, so the sorted result below can't come from the order of
  // creation.
  for (std::string f : {"b.log", "a.log", "c.txt"}) ASSERT_TRUE(fs_->WriteFile("C:\\logs\\" + f, "", 0644));
  ASSERT_TRUE(fs_->WriteFile("C:\\logs\\sub\\d.log", "", 0644));

  // A star stays within one path component: sub\d.log is not matched.
  EXPECT_EQ(fs_->Glob("C:\\logs\\*.log").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"C:\\logs\\a.log", "C:\\logs\\b.log"}));
  // Wildcards work in the folder parts too. The middle star also matches a.log and the other
  // files, which have nothing below them and must not cause an error.
  EXPECT_EQ(fs_->Glob("C:\\lo?s\\*\\*.log").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"C:\\logs\\sub\\d.log"}));
  EXPECT_EQ(fs_->Glob("C:\\logs\\c.txt").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"C:\\logs\\c.txt"}));
  // No match is success with an empty list; only a malformed pattern is an error.
  auto none = fs_->Glob("C:\\logs\\*.zip");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = fs_->Glob("[");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errs::Is(bad.error(), ErrBadPattern()));
}

TEST(Match, ShellPatterns) {
  // When bad is set, Match must return an error and the match field is ignored. sep is the
  // character a star can't cross. With '/' a backslash escapes the next character, so a\*b matches
  // only the literal a*b; with '\\' it is the separator, so a\* matches a\x.
  struct Case {
    std::string pattern, name;
    char sep;
    bool match;
    bool bad;
  } cases[] = {
      {"abc", "abc", '/', true, false},        {"*", "abc", '/', true, false},
      {"*c", "abc", '/', true, false},         {"a*", "a/b", '/', false, false},
      {"a*/b", "abc/b", '/', true, false},     {"a*b*c*d*e*/f", "axbxcxdxe/f", '/', true, false},
      {"ab[c]", "abc", '/', true, false},      {"ab[b-d]", "abc", '/', true, false},
      {"ab[^c]", "abc", '/', false, false},    {"a\\*b", "a*b", '/', true, false},
      {"a\\*b", "ab", '/', false, false},      {"a?b", "a☺b", '/', true, false},
      {"[a-ζ]*", "α", '/', true, false},       {"*x", "xxx", '/', true, false},
      {"[", "a", '/', false, true},            {"[^", "a", '/', false, true},
      {"a[", "x", '/', false, true},           {"*x[", "xxx", '/', false, true},
      {"[]a]", "]", '/', false, true},         {"a\\", "a", '/', false, true},
      {"a*", "a\\b", '\\', false, false},      {"a\\*", "a\\x", '\\', true, false},
      {"*.log", "x.log", '\\', true, false},
  };
  for (const auto& c : cases) {
    auto r = Match(c.pattern, c.name, c.sep);
    // A malformed pattern is an error even when the name has already failed to match: "a[" against
    // "x" differs at the first character and is still refused.
    if (c.bad) {
      EXPECT_FALSE(r) << c.pattern;
    } else {
      ASSERT_TRUE(r) << c.pattern;
      EXPECT_EQ(*r, c.match) << c.pattern << " " << c.name;
    }
  }
}

TEST_F(FSTest, TemporaryNamesAreMadeInTheTempFolder) {
  auto dir = fs_->MkdirTemp("x-*");
  ASSERT_TRUE(dir) << dir.error()->Text();
  ASSERT_TRUE(dir->starts_with("C:\\Windows\\Temp\\x-")) << *dir;
  // Something must have been put in place of the star.
  EXPECT_GT(dir->size(), std::string("C:\\Windows\\Temp\\x-").size());
  EXPECT_TRUE(fs_->Stat(*dir)->isDir);
  // The mask drops the folder bit and leaves the permissions to compare.
  EXPECT_EQ(fs_->Stat(*dir)->mode & ModePerm, RWEOwnerOnly);

  auto file = fs_->WriteTempFile("payload", "kelvo-*.tmp");
  ASSERT_TRUE(file);
  // The text after the star is kept as the suffix, so callers can choose the extension.
  EXPECT_TRUE(file->ends_with(".tmp"));
  EXPECT_EQ(fs_->ReadFile(*file).value_or(""), "payload");
  EXPECT_EQ(fs_->Stat(*file)->mode, RWOwnerOnly);
  // A separator in the pattern would place the name outside the temporary folder.
  EXPECT_FALSE(fs_->MkdirTemp("a\\b*"));

  // The name is random and can't be given here, so the fault has no object and applies to whatever
  // path is opened.
  fault(R"({"op": "OpenFile", "error": "ERROR_DISK_FULL"})");
  auto failed = fs_->WriteTempFile("x", "y*");
  ASSERT_FALSE(failed);
}

TEST_F(FSTest, OpenFileReadsAndWritesAtOffsets) {
  auto f = fs_->OpenFile("C:\\data.bin", OpenReadWrite | OpenCreate | OpenExclusive, RWOwnerOnly);
  ASSERT_TRUE(f);
  File& file = **f;
  // Leaves the file position at 10, the end of the file.
  ASSERT_EQ(file.Write(std::span<const char>("0123456789", 10)).value_or(0), 10u);
  // Overwrites bytes 4 and 5, giving 0123AB6789. ReadAt from 3 then has 10 - 3 = 7 bytes to
  // return.
  ASSERT_EQ(file.WriteAt(std::span<const char>("AB", 2), 4).value_or(0), 2u);
  char buf[16] = {};
  EXPECT_EQ(file.ReadAt(buf, 3).value_or(99), 7u);  // short at the end of the file
  EXPECT_EQ(std::string(buf, 7), "3AB6789");
  // Two bytes before the end of a 10-byte file is position 8, which leaves exactly the two bytes
  // the next Read returns.
  EXPECT_EQ(file.Seek(-2, 2).value_or(-1), 8);
  EXPECT_EQ(file.Read(buf).value_or(99), 2u);
  EXPECT_EQ(file.Read(buf).value_or(99), 0u);  // end of input, not a failure
  ASSERT_TRUE(file.Truncate(3));
  EXPECT_EQ(fs_->Stat("C:\\data.bin")->size, 3);
  EXPECT_NE(file.Fd(), 0u);
  ASSERT_TRUE(file.Close());
  // A second Close reports an error.
  EXPECT_FALSE(file.Close());
  // Exclusive creation fails because the file now exists.
  EXPECT_FALSE(fs_->OpenFile("C:\\data.bin", OpenReadWrite | OpenCreate | OpenExclusive, RWOwnerOnly));

  fault(R"({"op": "Read", "object": "C:\\data.bin", "short_read": 1})");
  auto r = fs_->OpenFileReadOnly("C:\\data.bin");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Read(buf).value_or(99), 1u);
  EXPECT_EQ(fs_->ReadFile("C:\\data.bin").value_or(""), "012");  // short reads still read it all
}

// The plain files of a folder, by name, with their bytes.
std::map<std::string, std::string> filesIn(const sfs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : sfs::directory_iterator(dir)) {
    // symlink_status does not follow links, so a link to a plain file is left out.
    if (e.symlink_status().type() != sfs::file_type::regular) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The key and the certificate get exactly their modes from the first
// moment, whatever the umask; a link at the name is replaced, never
// followed; a folder that is a link is refused.
TEST_F(FSTest, WriteFileAtomicReplacesWholeWithTheModeAskedFor) {
  const std::string dir = "C:\\ProgramData\\kelvo\\agent";
  ASSERT_TRUE(fs_->MkdirAll(dir, RWEOwnerREOthers));
  const sfs::path host = root_ / "ProgramData" / "kelvo" / "agent";
  // This umask would cut 0644 down to 0600. It is put back before the first ASSERT_, since an
  // early return would leave it set for later tests in the process.
  const mode_t old = ::umask(077);
  auto key = fs_->WriteFileAtomic(dir + "\\endpoint.key", "key", RWOwnerOnly);
  auto crt = fs_->WriteFileAtomic(dir + "\\endpoint.crt", "certificate", RWOwnerAndROthers);
  ::umask(old);
  ASSERT_TRUE(key) << key.error()->Text();
  ASSERT_TRUE(crt) << crt.error()->Text();
  EXPECT_EQ(fs_->Stat(dir + "\\endpoint.key")->mode, RWOwnerOnly);
  EXPECT_EQ(fs_->Stat(dir + "\\endpoint.crt")->mode, RWOwnerAndROthers);

  std::ofstream(root_ / "elsewhere") << "not to be written";
  // Writing through this link would change the file outside the folder; the rename has to replace
  // the link itself.
  sfs::create_symlink(root_ / "elsewhere", host / "state");
  ASSERT_TRUE(fs_->WriteFileAtomic(dir + "\\state", "new", RWOwnerOnly));
  EXPECT_FALSE(sfs::is_symlink(host / "state"));
  EXPECT_EQ(filesIn(root_)["elsewhere"], "not to be written");
  // Comparing the whole folder also proves that no temporary file was left behind.
  EXPECT_EQ(filesIn(host),
            (std::map<std::string, std::string>{{"endpoint.crt", "certificate"}, {"endpoint.key", "key"}, {"state", "new"}}));

  sfs::create_directory_symlink(host, root_ / "ProgramData" / "kelvo" / "linked");
  EXPECT_FALSE(fs_->WriteFileAtomic("C:\\ProgramData\\kelvo\\linked\\endpoint.key", "x", RWOwnerOnly));
  EXPECT_EQ(filesIn(host)["endpoint.key"], "key");
}

// A step that fails or a crash at any step leaves the old file whole (or,
// once renamed, the new one); a failure leaves nothing else behind, a crash
// at most the temporary file, which already has the file's mode and which
// RemoveAtomicTemporaries removes.
TEST_F(FSTest, WriteFileAtomicLeavesTheOldOrTheNewFileAtEveryStep) {
  const std::string file = "C:\\ProgramData\\kelvo\\agent\\endpoint.crt";
  const sfs::path host = root_ / "ProgramData" / "kelvo" / "agent";
  ASSERT_TRUE(fs_->MkdirAll("C:\\ProgramData\\kelvo\\agent", RWEOwnerREOthers));
  // Different letters and lengths make a mixed or cut-off file differ from both versions.
  const std::string oldBytes(4096, 'o'), newBytes(8192, 'n');
  struct Row {
    const char* op;
    bool renamed;  // the step comes after the new file took the name
  };
  // Drops the previous fault before adding the new one, so one fault is in force at a time. effect
  // is spliced in as the remaining JSON members.
  auto faultAt = [&](const char* op, const std::string& effect) {
    ASSERT_TRUE(machine_->Faults().Clear(""));
    fault(std::string(R"({"op": ")") + op + R"(", "object": "C:\\ProgramData\\kelvo\\agent\\endpoint.crt", )" +
          effect + "}");
  };
  for (const Row& row : {Row{"CreateFile", false}, Row{"WriteFile", false}, Row{"FlushFileBuffers", false},
                         Row{"MoveFileEx", false}, Row{"FlushFolder", true}}) {
    SCOPED_TRACE(row.op);
    sfs::remove_all(host);
    sfs::create_directories(host);
    // The second call of the step fails: the first write passes it.
    faultAt(row.op, R"("call": 2, "error": "ERROR_DISK_FULL")");
    ASSERT_TRUE(fs_->WriteFileAtomic(file, oldBytes, RWOwnerAndROthers));
    // FlushFolder fails after the rename, so this call returns an error although the new bytes
    // already hold the name.
    EXPECT_FALSE(fs_->WriteFileAtomic(file, newBytes, RWOwnerAndROthers));
    EXPECT_EQ(filesIn(host), (std::map<std::string, std::string>{{"endpoint.crt", row.renamed ? newBytes : oldBytes}}));

    // The fault names call 2 only, so this third write passes and restores the old bytes for the
    // crash.
    ASSERT_TRUE(fs_->WriteFileAtomic(file, oldBytes, RWOwnerAndROthers));
    faultAt(row.op, R"("crash": true)");
    // The write runs in a child process, so the kill ends only that child, and the files it left
    // on disk can be examined here.
    EXPECT_EXIT(fs_->WriteFileAtomic(file, newBytes, RWOwnerAndROthers), ::testing::KilledBySignal(SIGKILL), "");
    ASSERT_TRUE(machine_->Faults().Clear(""));
    auto left = filesIn(host);
    EXPECT_EQ(left["endpoint.crt"], row.renamed ? newBytes : oldBytes);
    left.erase("endpoint.crt");
    // The temporary file from the write on, with the certificate's mode.
    EXPECT_EQ(left.size(), std::string_view(row.op) == "CreateFile" || row.renamed ? 0u : 1u);
    for (const auto& [name, bytes] : left) {
      EXPECT_TRUE(name.starts_with("endpoint.crt.tmp-")) << name;
      EXPECT_EQ(sfs::status(host / name).permissions(), sfs::perms(0644)) << name;
    }
    // What the writer's next start removes before its first write.
    ASSERT_TRUE(fs_->RemoveAtomicTemporaries(file));
    EXPECT_EQ(filesIn(host), (std::map<std::string, std::string>{{"endpoint.crt", row.renamed ? newBytes : oldBytes}}));
  }
}

}  // namespace
}  // namespace kelvo::common::fs
