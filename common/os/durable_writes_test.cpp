// What makes a written file last through a power cut, seen in the calls the
// process really makes: each writer runs in a process of its own under
// strace, and the flushes must come in their place around the renames. A
// fault table is asked before a step whether or not the step's call
// follows; only the trace shows that the call was made.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/fs/fs.h"
#include "common/os/datafolder.h"
#include "common/os/rotating_file.h"

// A namespace of its own: the unity build joins the package's tests.
namespace kelvo::common::os::durable_writes {
namespace {

namespace sfs = std::filesystem;

constexpr const char* kFolderVar = "KELVO_TRACED_FOLDER";

std::string readFile(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// text with the characters a regular expression gives a meaning escaped.
std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The first of the patterns not found in lines in their order (each after
// the line the one before it matched), or none when all were.
std::optional<std::string> missingInOrder(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& patterns) {
  size_t at = 0;
  for (const std::string& p : patterns) {
    const std::regex re(p);
    while (at < lines.size() && !std::regex_search(lines[at], re)) ++at;
    if (at == lines.size()) return p;
    ++at;
  }
  return std::nullopt;
}

// Each writer's calls in the order that makes its file last: the new bytes
// flushed before they take the name, the folder flushed after its change.
// {D} is the folder, as strace names a descriptor's path.
TEST(DurableWritesTest, EachWriterFlushesTheFileBeforeItsRenameAndTheFolderAfter) {
  struct Row {
    const char* writer;
    const char* helper;  // the test below that writes
    std::vector<std::string> order;
  };
  const Row rows[] = {
      {"FS::WriteFileAtomic",
       "DISABLED_ReplacesAFile",
       {R"(^fsync\(\d+<{D}/state\.tmp-\d+>\) = 0)", R"(^renameat2?\(\d+<{D}>, "state\.tmp-\d+", \d+<{D}>, "state")",
        R"(^fsync\(\d+<{D}>\) = 0)"}},
      {"the rotating file's compression",
       "DISABLED_CompressesARotatedGeneration",
       {R"(^fsync\(\d+<{D}/agent\.log\.1\.gz\.tmp>\) = 0)",
        R"(^renameat2?\(\d+<{D}>, "agent\.log\.1\.gz\.tmp", \d+<{D}>, "agent\.log\.1\.gz")",
        R"(^unlinkat\(\d+<{D}>, "agent\.log\.1", 0\) = 0)", R"(^fsync\(\d+<{D}>\) = 0)"}},
  };
  const std::string self = sfs::read_symlink("/proc/self/exe").string();
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.writer);
    const sfs::path dir =
        sfs::temp_directory_path() / ("durable-" + std::to_string(::getpid()) + "-" + std::string(row.helper));
    sfs::remove_all(dir);
    sfs::create_directories(dir);
    sfs::permissions(dir, sfs::perms::owner_all);
    const sfs::path trace = dir.string() + ".trace";
    // -y names each descriptor's path; -f follows the helper's threads
    // (each line then starts with the thread's number). The leak checker
    // cannot run under a tracer.
    const std::string cmd = "strace -f -qq -y -o '" + trace.string() +
                            "' -e trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat -E " +
                            kFolderVar + "='" + dir.string() + "' -E ASAN_OPTIONS='" + asanOptions +
                            "' '" + self + "' --gtest_filter=DurableWritesTest." +
                            row.helper + " --gtest_also_run_disabled_tests >'" + dir.string() + ".out' 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << cmd << "\n" << readFile(dir.string() + ".out") << readFile(trace);

    std::vector<std::string> lines;
    std::istringstream in(readFile(trace));
    const std::regex pid(R"(^\d+ +)");
    for (std::string l; std::getline(in, l);) lines.push_back(std::regex_replace(l, pid, ""));
    std::vector<std::string> order;
    const std::string folder = literal(sfs::canonical(dir).string());
    for (std::string p : row.order) order.push_back(std::regex_replace(p, std::regex(R"(\{D\})"), folder));
    auto missing = missingInOrder(lines, order);
    EXPECT_FALSE(missing) << "no call matching " << *missing << " in its place:\n" << readFile(trace);
    sfs::remove_all(dir);
    sfs::remove(trace);
    sfs::remove(dir.string() + ".out");
  }
}

// The writers, run by the test above under strace in the folder it names.
std::string tracedFolder() {
  const char* dir = std::getenv(kFolderVar);
  return dir ? dir : "";
}

TEST(DurableWritesTest, DISABLED_ReplacesAFile) {
  ASSERT_FALSE(tracedFolder().empty());
  auto st = fs::NewFS()->WriteFileAtomic(tracedFolder() + "/state", "new", fs::RWOwnerOnly);
  ASSERT_TRUE(st) << st.error()->Text();
}

// A rotated generation left uncompressed is compressed as the file opens.
TEST(DurableWritesTest, DISABLED_CompressesARotatedGeneration) {
  ASSERT_FALSE(tracedFolder().empty());
  const sfs::path dir = tracedFolder();
  std::ofstream(dir / "agent.log.1") << "{\"msg\":\"rotated\"}\n";
  sfs::permissions(dir / "agent.log.1", sfs::perms::owner_read | sfs::perms::owner_write);
  auto folder = Folder::OpenService(dir.string());
  ASSERT_TRUE(folder) << folder.error()->Text();
  auto f = OpenRotatingFile(std::move(*folder), "agent.log", RotationPolicy{.MaxSize = 1 << 20, .MaxFiles = 2});
  ASSERT_TRUE(f) << f.error()->Text();
  EXPECT_FALSE(sfs::exists(dir / "agent.log.1"));
  EXPECT_TRUE(sfs::exists(dir / "agent.log.1.gz"));
}

}  // namespace
}  // namespace kelvo::common::os::durable_writes
