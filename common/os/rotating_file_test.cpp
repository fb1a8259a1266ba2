#include "common/os/rotating_file.h"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "common/os/datafile.h"
#include "common/slog/handler.h"

namespace kelvo::common::os {
namespace {

namespace sfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string readFile(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const sfs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// The content of a file that holds exactly one gzip stream; none when the
// file is missing, is not gzip, or has anything after the stream.
std::optional<std::string> gunzip(const sfs::path& p) {
  std::string in = readFile(p);
  if (in.empty()) return std::nullopt;
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

void gzipTo(const sfs::path& p, std::string_view data) {
  gzFile f = gzopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  gzwrite(f, data.data(), static_cast<unsigned>(data.size()));
  gzclose(f);
}

std::string fieldText(const errs::Err& err, const std::string& key) {
  auto e = errs::Nearest(err);
  if (!e) return "";
  auto fields = e->Fields();
  auto it = fields.find(key);
  return it == fields.end() ? "" : it->second.Text();
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '_');  // parameterised names carry a slash
    dir_ = sfs::temp_directory_path() / ("rotating-" + std::to_string(::getpid()) + "-" + test);
    sfs::remove_all(dir_);
    sfs::create_directories(dir_);
    sfs::permissions(dir_, sfs::perms::owner_all);
    name_ = (dir_ / "agent.log").string();
    log_ = std::make_shared<slog::StringWriter>();
    previous_ = slog::SetDefaultHandler(slog::NewJSONHandler(log_, {.level = slog::LevelDebug}));
  }
  void TearDown() override {
    slog::SetDefaultHandler(previous_);
    sfs::remove_all(dir_);
  }

  std::string path(std::string_view suffix) const { return name_ + std::string(suffix); }

  // The log's folder, held open as the service holds it.
  static Folder folder(const sfs::path& dir) {
    auto f = Folder::OpenService(dir.string());
    EXPECT_TRUE(f) << (f ? "" : f.error()->Text());
    return f ? std::move(*f) : Folder();
  }

  std::shared_ptr<RotatingFile> open(RotationPolicy policy) {
    auto f = OpenRotatingFile(folder(dir_), "agent.log", policy);
    EXPECT_TRUE(f) << (f ? "" : f.error()->Text());
    return f ? *f : nullptr;
  }

  // The names in the directory other than the current file.
  std::set<std::string> others() const {
    std::set<std::string> out;
    for (const auto& e : sfs::directory_iterator(dir_)) {
      if (e.path().string() != name_) out.insert(e.path().filename().string());
    }
    return out;
  }

  static void waitCompressions(RotatingFile& f) {
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), std::chrono::seconds(30));
    ASSERT_TRUE(f.WaitCompressions(ctx));
    cancel();
  }

  sfs::path dir_;
  std::string name_;
  std::shared_ptr<slog::StringWriter> log_;
  slog::HandlerPtr previous_;
};

class RotatingFileModeTest : public RotatingFileTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool async() const { return GetParam(); }
};

TEST_P(RotatingFileModeTest, RotatesOnceTheSizePassesTheLimit) {
  auto f = open({.MaxSize = 100, .MaxFiles = 3, .AsyncCompress = async()});
  ASSERT_TRUE(f);
  const std::string a(60, 'a'), b(60, 'b');
  auto w = f->WriteBytes(bytes(a));
  ASSERT_TRUE(w.status);
  EXPECT_EQ(w.n, 60u);
  EXPECT_EQ(readFile(name_), a);
  EXPECT_TRUE(others().empty());

  w = f->WriteBytes(bytes(b));
  ASSERT_TRUE(w.status) << w.status.error()->Text();
  EXPECT_EQ(w.n, 60u);
  waitCompressions(*f);
  EXPECT_EQ(readFile(name_), "");
  EXPECT_EQ(gunzip(path(".1.gz")), a + b);
  EXPECT_EQ(others(), (std::set<std::string>{"agent.log.1.gz"}));

  // A single write beyond the limit goes whole into the file before it rotates.
  const std::string big(250, 'c');
  ASSERT_TRUE(f->Write(bytes(big)));
  waitCompressions(*f);
  EXPECT_EQ(gunzip(path(".1.gz")), big);
  EXPECT_EQ(gunzip(path(".2.gz")), a + b);
  EXPECT_EQ(readFile(name_), "");
}

// The log's own files as an earlier version left them, readable by every
// account: narrowed, appended to, compressed.
TEST_P(RotatingFileModeTest, OpenTakesTheSizeAndCompressesALeftover) {
  writeFile(name_, std::string(90, 'x'));
  writeFile(path(".1"), "interrupted rotation\n");
  writeFile(path(".1.gz.tmp"), "half a compression");
  for (const char* s : {"", ".1", ".1.gz.tmp"}) ASSERT_EQ(::chmod(path(s).c_str(), 0644), 0) << s;
  auto f = open({.MaxSize = 100, .MaxFiles = 3, .AsyncCompress = async()});
  ASSERT_TRUE(f);
  waitCompressions(*f);
  EXPECT_EQ(gunzip(path(".1.gz")), "interrupted rotation\n");
  EXPECT_EQ(others(), (std::set<std::string>{"agent.log.1.gz"}));

  // 90 bytes were there already: 20 more rotate at once.
  ASSERT_TRUE(f->Write(bytes(std::string(20, 'y'))));
  waitCompressions(*f);
  EXPECT_EQ(gunzip(path(".1.gz")), std::string(90, 'x') + std::string(20, 'y'));
  EXPECT_EQ(gunzip(path(".2.gz")), "interrupted rotation\n");
  EXPECT_TRUE(f->SetAside().empty());
  for (const char* s : {"", ".1.gz", ".2.gz"}) {
    EXPECT_EQ(sfs::status(path(s)).permissions(), sfs::perms::owner_read | sfs::perms::owner_write) << s;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RotatingFileModeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Async" : "Sync"; });

TEST_F(RotatingFileTest, RenumbersGenerationsAndDropsTheOldest) {
  struct Case {
    std::uint32_t maxFiles;
    std::vector<int> present;                 // generations there before the rotation
    std::map<std::string, std::string> want;  // suffix -> content afterwards
  };
  const Case cases[] = {
      {3, {1, 2, 3}, {{".1.gz", "current"}, {".2.gz", "g1"}, {".3.gz", "g2"}}},
      {3, {1, 3}, {{".1.gz", "current"}, {".2.gz", "g1"}}},  // a gap is skipped
      {1, {1}, {{".1.gz", "current"}}},
      {0, {1}, {{".1.gz", "current"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "MaxFiles " << tc.maxFiles);
    sfs::remove_all(dir_);
    sfs::create_directories(dir_);
    for (int g : tc.present) gzipTo(path("." + std::to_string(g) + ".gz"), "g" + std::to_string(g));
    writeFile(name_, "current");
    auto f = open({.MaxSize = 5, .MaxFiles = tc.maxFiles});
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write(bytes("")));  // 7 bytes are over the limit: any write rotates
    std::set<std::string> names;
    for (const auto& [suffix, content] : tc.want) {
      EXPECT_EQ(gunzip(path(suffix)), content) << suffix;
      names.insert("agent.log" + suffix);
    }
    EXPECT_EQ(others(), names);
  }
}

// Writers on several threads while rotations (and, asynchronously,
// compressions) run: every line lands exactly once, in order, in the
// current file and the compressed generations, and the number of
// generations stays within the policy. The writers write in rounds, each
// after the compressions of the one before have ended: a round writes
// several times the limit, so each rotates at least once however slow a
// compression (flushed to the disk) is beside the writers.
TEST_F(RotatingFileTest, ConcurrentWritersLoseNoLine) {
  constexpr int kWriters = 4, kLines = 400, kRounds = 4;
  constexpr std::uint64_t kMaxSize = 1500;
  struct Case {
    bool async;
    std::uint32_t maxFiles;
  };
  for (const Case tc : {Case{false, 1000}, Case{true, 1000}, Case{true, 3}, Case{false, 3}}) {
    SCOPED_TRACE(::testing::Message() << "async " << tc.async << " MaxFiles " << tc.maxFiles);
    sfs::remove_all(dir_);
    sfs::create_directories(dir_);
    auto f = open({.MaxSize = kMaxSize, .MaxFiles = tc.maxFiles, .AsyncCompress = tc.async});
    ASSERT_TRUE(f);
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::thread> writers;
      for (int w = 0; w < kWriters; ++w) {
        std::string pad(static_cast<size_t>(10 + 7 * w), '.');
        writers.emplace_back([&f, w, pad, round] {
          for (int i = round * kLines / kRounds; i < (round + 1) * kLines / kRounds; ++i) {
            std::string line = "w" + std::to_string(w) + " " + std::to_string(i) + " " + pad + "\n";
            ASSERT_TRUE(f->Write(bytes(line)));
          }
        });
      }
      for (auto& t : writers) t.join();
      waitCompressions(*f);
    }
    ASSERT_TRUE(f->Close());
    waitCompressions(*f);

    // Generations 1..k, nothing else.
    std::uint32_t k = 0;
    while (sfs::exists(path("." + std::to_string(k + 1) + ".gz"))) ++k;
    std::set<std::string> want;
    for (std::uint32_t g = 1; g <= k; ++g) want.insert("agent.log." + std::to_string(g) + ".gz");
    EXPECT_EQ(others(), want);
    // How many depends on the writers' pace (below).
    if (tc.maxFiles < 1000) {
      EXPECT_EQ(k, tc.maxFiles);
    } else {
      EXPECT_GT(k, 3u);
    }

    // Oldest first; every generation closed above the limit. (By how much
    // depends on the writers' pace: while a compression runs, the next
    // rotation waits for a write after it, and no writer waits for it.)
    std::string all;
    for (std::uint32_t g = k; g >= 1; --g) {
      auto content = gunzip(path("." + std::to_string(g) + ".gz"));
      ASSERT_TRUE(content) << "generation " << g << " is not one gzip stream";
      EXPECT_GT(content->size(), kMaxSize);
      all += *content;
    }
    all += readFile(name_);

    std::vector<int> next(kWriters, -1);
    std::istringstream lines(all);
    std::string line;
    while (std::getline(lines, line)) {
      int w = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "w%d %d", &w, &i), 2) << line;
      ASSERT_TRUE(w >= 0 && w < kWriters) << line;
      // The first line of a writer that survived may be any; then no gap,
      // no repeat.
      if (next[w] >= 0) {
        ASSERT_EQ(i, next[w]) << line;
      } else if (tc.maxFiles >= 1000) {
        ASSERT_EQ(i, 0) << line;
      }
      next[w] = i + 1;
    }
    // With few generations kept, a writer that finished early may have
    // rotated away entirely; one that is there ends with its last line.
    for (int w = 0; w < kWriters; ++w) {
      if (tc.maxFiles >= 1000 || next[w] >= 0) {
        EXPECT_EQ(next[w], kLines) << "writer " << w;
      }
    }
  }
}

// What another account (or anything but the log itself) may leave at a
// name of the log's.
enum class Plant { Folder, OthersFile, WritableFile, HeldPipe, Link, HardLink };

struct PlantCase {
  std::string suffix;  // the name: agent.log + suffix
  Plant kind;
  bool beforeOpen;  // else after the first rotation, before the second
  bool async;
};

std::vector<PlantCase> plantCases() {
  std::vector<PlantCase> out;
  for (const char* suffix : {"", ".1", ".1.gz.tmp", ".2.gz", ".3.gz"}) {
    for (Plant kind : {Plant::Folder, Plant::OthersFile, Plant::WritableFile, Plant::HeldPipe, Plant::Link,
                       Plant::HardLink}) {
      for (bool beforeOpen : {true, false}) {
        // The current file's name is the log's own open file from the open on.
        if (!beforeOpen && std::string_view(suffix).empty()) continue;
        for (bool async : {false, true}) out.push_back({suffix, kind, beforeOpen, async});
      }
    }
  }
  return out;
}

std::string plantCaseText(const PlantCase& c) {
  static const char* const kinds[] = {"Folder", "OthersFile", "WritableFile", "HeldPipe", "Link", "HardLink"};
  std::string at = "agent.log" + c.suffix;
  std::replace(at.begin(), at.end(), '.', '_');
  return at + "_" + kinds[static_cast<int>(c.kind)] + (c.beforeOpen ? "_BeforeOpen" : "_Later") +
         (c.async ? "_Async" : "_Sync");
}

void PrintTo(const PlantCase& c, std::ostream* os) { *os << plantCaseText(c); }

class RotatingFilePlantTest : public RotatingFileTest, public ::testing::WithParamInterface<PlantCase> {
 protected:
  void TearDown() override {
    if (held_ >= 0) ::close(held_);
    sfs::remove(outside());
    RotatingFileTest::TearDown();
  }

  // Puts the plant at the case's name and remembers what it is.
  void plant() {
    const std::string at = path(GetParam().suffix);
    switch (GetParam().kind) {
      case Plant::Folder:
        ASSERT_TRUE(sfs::create_directory(at));
        writeFile(at + "/inside", kSecret);
        break;
      case Plant::OthersFile:
        writeFile(at, kSecret);
        ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
        break;
      case Plant::WritableFile:
        writeFile(at, kSecret);
        ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
        break;
      case Plant::HeldPipe:
        // Held open for writing: a read of it would wait for as long as it
        // is held.
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        held_ = ::open(at.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held_, 0);
        break;
      case Plant::Link: sfs::create_symlink(outside(), at); break;
      case Plant::HardLink: sfs::create_hard_link(outside(), at); break;
    }
    struct stat st{};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    plantIno_ = st.st_ino;
  }

  // A file of another program's, outside the log's folder.
  sfs::path outside() const { return dir_.string() + "-outside"; }

  static constexpr std::string_view kSecret = "PLANTED, not the agent's\n";
  int held_ = -1;
  ino_t plantIno_ = 0;
};

// Whatever lies at one of the log's names that is not the log's own is set
// aside in one rename, never read into the log's history, never followed,
// and the log rotates on within its bound, no write waiting for it.
TEST_P(RotatingFilePlantTest, IsSetAsideAndTheLogRotatesOn) {
  const PlantCase& c = GetParam();
  if (c.kind == Plant::OthersFile && ::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  writeFile(outside(), kSecret);
  ASSERT_EQ(::chmod(outside().c_str(), 0600), 0);
  if (c.beforeOpen) plant();
  if (HasFatalFailure()) return;

  constexpr std::uint64_t kMax = 100;
  const std::string lines[] = {std::string(120, 'a'), std::string(120, 'b'), std::string(120, 'c'),
                               std::string(50, 'd')};
  std::shared_ptr<RotatingFile> f;
  std::promise<void> ran;
  std::thread writer([&] {
    f = open({.MaxSize = kMax, .MaxFiles = 3, .AsyncCompress = c.async});
    for (size_t i = 0; f && i < std::size(lines); ++i) {
      if (i == 1 && !c.beforeOpen) plant();
      auto w = f->WriteBytes(bytes(lines[i]));
      EXPECT_TRUE(w.status) << i << ": " << w.status.error()->Text();
      waitCompressions(*f);
      EXPECT_LE(sfs::file_size(name_), kMax) << "not rotated after line " << i;
    }
    ran.set_value();
  });
  // A write that waits on the plant waits until the pipe is let go.
  const bool ended = ran.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended && held_ >= 0) ::close(std::exchange(held_, -1));
  writer.join();
  ASSERT_TRUE(ended) << "a write waited on the plant";
  ASSERT_TRUE(f);

  // The history is the log's, whole, within its policy.
  EXPECT_EQ(gunzip(path(".3.gz")), lines[0]);
  EXPECT_EQ(gunzip(path(".2.gz")), lines[1]);
  EXPECT_EQ(gunzip(path(".1.gz")), lines[2]);
  EXPECT_EQ(readFile(name_), lines[3]);
  for (const char* own : {"", ".1.gz", ".2.gz", ".3.gz"}) {
    EXPECT_EQ(sfs::status(path(own)).permissions(), sfs::perms::owner_read | sfs::perms::owner_write) << own;
  }

  // The plant, moved once, as it was; told once.
  const std::string planted = "agent.log" + c.suffix;
  std::vector<std::string> asides;
  for (const auto& name : others()) {
    if (name.starts_with(planted + ".untrusted-")) asides.push_back(name);
  }
  EXPECT_EQ(others().size(), 3u + asides.size()) << ::testing::PrintToString(others());
  ASSERT_EQ(asides.size(), 1u) << ::testing::PrintToString(others());
  const sfs::path aside = dir_ / asides[0];
  struct stat st{};
  ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, plantIno_) << "set aside is what was planted";
  EXPECT_EQ(readFile(outside()), kSecret);
  if (c.kind == Plant::Folder) {
    EXPECT_EQ(readFile(aside / "inside"), kSecret);
  } else if (c.kind == Plant::OthersFile || c.kind == Plant::WritableFile) {
    EXPECT_EQ(readFile(aside), kSecret);
  }

  const std::string told = log_->String();
  size_t lineCount = 0;
  for (size_t at = 0; (at = told.find("Log file may have been written by another account", at)) != std::string::npos;
       ++at) {
    ++lineCount;
  }
  EXPECT_EQ(f->SetAside().size() + lineCount, 1u) << told;
  if (c.beforeOpen) {
    ASSERT_EQ(f->SetAside().size(), 1u);
    EXPECT_EQ(f->SetAside()[0].path, path(c.suffix));
    EXPECT_EQ(f->SetAside()[0].as, aside.string());
    EXPECT_TRUE(IsUntrusted(f->SetAside()[0].reason)) << f->SetAside()[0].reason->Text();
  } else {
    EXPECT_THAT(told, HasSubstr("\"set_aside_as\":\"" + aside.string() + "\""));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKindAtEveryName, RotatingFilePlantTest, ::testing::ValuesIn(plantCases()),
                         [](const auto& info) { return plantCaseText(info.param); });

TEST_F(RotatingFileTest, Failures) {
  // A folder that went away after it was opened: nothing can be made in it.
  sfs::create_directory(dir_ / "gone");
  Folder gone = folder(dir_ / "gone");
  sfs::remove(dir_ / "gone");
  auto bad = OpenRotatingFile(std::move(gone), "agent.log", {.MaxSize = 10});
  ASSERT_FALSE(bad);
  EXPECT_THAT(errs::Nearest(bad.error())->Message(), StartsWith("failed to open file"));
  EXPECT_EQ(fieldText(bad.error(), "file"), (dir_ / "gone" / "agent.log").string());

  // Writing or closing after Close.
  auto f = open({.MaxSize = 1000});
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Close());
  auto w = f->WriteBytes(bytes("late\n"));
  ASSERT_FALSE(w.status);
  EXPECT_EQ(w.n, 0u);
  EXPECT_THAT(errs::Nearest(w.status.error())->Message(), StartsWith("failed to write to file"));
  EXPECT_EQ(fieldText(w.status.error(), "file"), name_);
  auto st = f->Close();
  ASSERT_FALSE(st);
  EXPECT_THAT(errs::Nearest(st.error())->Message(), StartsWith("failed to close file"));
  EXPECT_THAT(st.error()->Text(), HasSubstr("nvalid argument"));
}

}  // namespace
}  // namespace kelvo::common::os
