#include "common/os/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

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
    name_ = (dir_ / "agent.log").string();
    log_ = std::make_shared<slog::StringWriter>();
    previous_ = slog::SetDefaultHandler(slog::NewJSONHandler(log_, {.level = slog::LevelDebug}));
  }
  void TearDown() override {
    slog::SetDefaultHandler(previous_);
    sfs::remove_all(dir_);
  }

  std::string path(std::string_view suffix) const { return name_ + std::string(suffix); }

  std::shared_ptr<RotatingFile> open(RotationPolicy policy) {
    auto f = OpenRotatingFile(name_, policy);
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

TEST_P(RotatingFileModeTest, OpenTakesTheSizeAndCompressesALeftover) {
  writeFile(name_, std::string(90, 'x'));
  writeFile(path(".1"), "interrupted rotation\n");
  writeFile(path(".1.gz.tmp"), "half a compression");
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
  EXPECT_EQ(sfs::status(name_).permissions() & sfs::perms::all,
            sfs::perms::owner_read | sfs::perms::owner_write | sfs::perms::group_read | sfs::perms::others_read);
}

// A compression that cannot finish (its temporary name is taken by a
// directory) must not cost a generation: the uncompressed N.1 it leaves is
// neither renamed over nor mixed with the next one.
TEST_P(RotatingFileModeTest, AFailedCompressionLosesNothing) {
  auto f = open({.MaxSize = 100, .MaxFiles = 5, .AsyncCompress = async()});
  ASSERT_TRUE(f);
  sfs::create_directory(path(".1.gz.tmp"));
  const std::string a(120, 'a'), b(120, 'b'), c(10, 'c');

  auto w = f->WriteBytes(bytes(a));
  waitCompressions(*f);
  if (async()) {
    EXPECT_TRUE(w.status);
    EXPECT_THAT(log_->String(), HasSubstr(R"("msg":"Failed to compress rolled log file")"));
    EXPECT_THAT(log_->String(), HasSubstr("failed to create file"));
  } else {
    ASSERT_FALSE(w.status);
    EXPECT_THAT(w.status.error()->Text(), HasSubstr("failed to compress rotated log file"));
  }
  EXPECT_EQ(readFile(path(".1")), a);
  EXPECT_EQ(readFile(name_), "");  // the log goes on in a new current file

  // The next rotation meets the uncompressed N.1: it fails before moving
  // anything, and the current file keeps growing.
  w = f->WriteBytes(bytes(b));
  ASSERT_FALSE(w.status);
  EXPECT_EQ(w.n, 0u);
  EXPECT_THAT(w.status.error()->Text(), HasSubstr("failed to rotate log file"));
  EXPECT_EQ(fieldText(w.status.error(), "file"), name_);
  EXPECT_EQ(readFile(path(".1")), a);
  EXPECT_EQ(readFile(name_), b);

  sfs::remove(path(".1.gz.tmp"));
  w = f->WriteBytes(bytes(c));
  ASSERT_TRUE(w.status) << w.status.error()->Text();
  waitCompressions(*f);
  EXPECT_EQ(gunzip(path(".2.gz")), a);
  EXPECT_EQ(gunzip(path(".1.gz")), b + c);
  EXPECT_EQ(readFile(name_), "");
  EXPECT_EQ(others(), (std::set<std::string>{"agent.log.1.gz", "agent.log.2.gz"}));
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
// generations stays within the policy.
TEST_F(RotatingFileTest, ConcurrentWritersLoseNoLine) {
  constexpr int kWriters = 4, kLines = 400;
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
    std::vector<std::thread> writers;
    size_t longest = 0;
    for (int w = 0; w < kWriters; ++w) {
      std::string pad(static_cast<size_t>(10 + 7 * w), '.');
      longest = std::max(longest, pad.size() + 16);
      writers.emplace_back([&f, w, pad] {
        for (int i = 0; i < kLines; ++i) {
          std::string line = "w" + std::to_string(w) + " " + std::to_string(i) + " " + pad + "\n";
          ASSERT_TRUE(f->Write(bytes(line)));
        }
      });
    }
    for (auto& t : writers) t.join();
    ASSERT_TRUE(f->Close());
    waitCompressions(*f);

    // Generations 1..k, nothing else.
    std::uint32_t k = 0;
    while (sfs::exists(path("." + std::to_string(k + 1) + ".gz"))) ++k;
    std::set<std::string> want;
    for (std::uint32_t g = 1; g <= k; ++g) want.insert("agent.log." + std::to_string(g) + ".gz");
    EXPECT_EQ(others(), want);
    if (tc.maxFiles < 1000) {
      EXPECT_EQ(k, tc.maxFiles);
    } else {
      EXPECT_GT(k, 10u);
    }

    // Oldest first; every generation closed at or above the limit, by less
    // than one line.
    std::string all;
    for (std::uint32_t g = k; g >= 1; --g) {
      auto content = gunzip(path("." + std::to_string(g) + ".gz"));
      ASSERT_TRUE(content) << "generation " << g << " is not one gzip stream";
      EXPECT_GT(content->size(), kMaxSize);
      EXPECT_LE(content->size(), kMaxSize + longest);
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

// Links that another account left at the file's names lead nowhere: the
// file they lead to is neither written nor read into the log, and the log
// goes on in files of its own.
TEST_F(RotatingFileTest, LinksAtItsNamesAreNotFollowed) {
  const sfs::path outside = dir_.string() + "-outside";
  const std::string secret = "outside the log folder\n", line = "0123456789\n";
  struct Case {
    std::string suffix;    // where the link is
    std::string afterward;  // where it is after a rotation ("" : gone)
  } cases[] = {
      {"", ".untrusted"},  // set aside, a new current file made
      {".1", ""},           // no rotated file: removed, not compressed
      {".1.gz.tmp", ""},   // the compression makes its file anew
      {".1.gz", ".2.gz"},   // a generation: renumbered as one
      {".3.gz", ""},       // the oldest: dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("link at agent.log" + c.suffix);
    sfs::remove_all(dir_);
    sfs::create_directories(dir_);
    writeFile(outside, secret);
    sfs::create_symlink(outside, path(c.suffix));
    auto f = open({.MaxSize = 5, .MaxFiles = 3});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->SetAside() != nullptr, c.suffix.empty());
    if (f->SetAside()) {
      EXPECT_EQ(errs::Nearest(f->SetAside())->Message(), "not a plain file");
    }
    auto w = f->WriteBytes(bytes(line));
    ASSERT_TRUE(w.status) << w.status.error()->Text();
    ASSERT_TRUE(f->Close());
    EXPECT_EQ(readFile(outside), secret);
    EXPECT_EQ(gunzip(path(".1.gz")), line);
    for (const auto& e : sfs::directory_iterator(dir_)) {
      if (e.is_symlink()) {
        EXPECT_EQ(e.path().string(), path(c.afterward)) << "a link left at " << e.path();
      } else {
        EXPECT_NE(gunzip(e.path()), secret) << e.path();
      }
    }
    EXPECT_EQ(sfs::is_symlink(path(c.afterward)), !c.afterward.empty());
  }
  sfs::remove(outside);
}

// A current file that another account could have written (which it may
// still write) is kept for an administrator, never appended to.
TEST_F(RotatingFileTest, ACurrentFileAnotherAccountCouldHaveWrittenIsSetAside) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string refusal;
  };
  const Case cases[] = {
      {"writable by others", [&] { sfs::permissions(name_, sfs::perms::others_write, sfs::perm_options::add); },
       "file may be written by another account"},
      {"another account's", [&] { ASSERT_EQ(::chown(name_.c_str(), 65534, 65534), 0); },
       "file is owned by another account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (::geteuid() != 0 && c.refusal == "file is owned by another account") continue;  // needs root
    sfs::remove_all(dir_);
    sfs::create_directories(dir_);
    writeFile(name_, "planted\n");
    c.plant();
    auto f = open({.MaxSize = 1000});
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->SetAside());
    EXPECT_EQ(errs::Nearest(f->SetAside())->Message(), c.refusal);
    ASSERT_TRUE(f->Write(bytes("own\n")));
    EXPECT_EQ(readFile(name_), "own\n");
    EXPECT_EQ(readFile(path(".untrusted")), "planted\n");
  }
  // The agent's own file is appended to.
  auto f = open({.MaxSize = 1000});
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->SetAside());
  ASSERT_TRUE(f->Write(bytes("more\n")));
  EXPECT_EQ(readFile(name_), "own\nmore\n");
}

// A folder or a named pipe at the current file's name, which no append
// opens, is set aside like a planted file, over whatever an earlier
// set-aside left there (a folder included), and the log goes on.
TEST_F(RotatingFileTest, AFolderOrAPipeAtItsNameIsSetAside) {
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a folder", [&] {
         sfs::create_directory(name_);
         writeFile(name_ + "/planted", "planted\n");
       }},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(name_.c_str(), 0600), 0); }},
  };
  for (const auto& [what, plant] : cases) {
    SCOPED_TRACE(what);
    sfs::remove_all(dir_);
    sfs::create_directories(path(".untrusted/earlier"));
    plant();
    auto f = open({.MaxSize = 1000});
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->SetAside());
    EXPECT_EQ(errs::Nearest(f->SetAside())->Message(), "not a plain file");
    ASSERT_TRUE(f->Write(bytes("own\n")));
    EXPECT_EQ(readFile(name_), "own\n");
    EXPECT_FALSE(sfs::exists(path(".untrusted/earlier")));
    EXPECT_TRUE(sfs::is_directory(path(".untrusted")) || sfs::is_fifo(path(".untrusted")));
  }
}

TEST_F(RotatingFileTest, Failures) {
  // A file that cannot be opened.
  auto bad = OpenRotatingFile((dir_ / "missing" / "agent.log").string(), {.MaxSize = 10});
  ASSERT_FALSE(bad);
  EXPECT_THAT(errs::Nearest(bad.error())->Message(), StartsWith("failed to open file"));
  EXPECT_EQ(fieldText(bad.error(), "file"), (dir_ / "missing" / "agent.log").string());

  // A leftover that cannot be compressed synchronously: no file is made.
  writeFile(path(".1"), "left over");
  sfs::create_directory(path(".1.gz.tmp"));
  bad = OpenRotatingFile(name_, {.MaxSize = 10});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error()->Text(), HasSubstr("failed to compress rotated log file"));
  EXPECT_THAT(bad.error()->Text(), HasSubstr("failed to create file"));
  EXPECT_FALSE(sfs::exists(name_));
  EXPECT_EQ(readFile(path(".1")), "left over");
  sfs::remove(path(".1.gz.tmp"));

  // A compression that fails half-way inside a rotation (the old generation
  // cannot be read) leaves no temporary file behind, and the current file
  // stays open for the next write.
  {
    auto rf = open({.MaxSize = 10, .MaxFiles = 2});
    ASSERT_TRUE(rf);
    sfs::create_directories(sfs::path(path(".1")) / "unreadable");
    auto w = rf->WriteBytes(bytes("more than ten bytes\n"));
    ASSERT_FALSE(w.status);
    EXPECT_THAT(w.status.error()->Text(), HasSubstr("failed to copy file"));
    EXPECT_FALSE(sfs::exists(path(".1.gz.tmp"))) << "temporary file removed";
    sfs::remove_all(path(".1"));
    EXPECT_TRUE(rf->WriteBytes(bytes("next\n")).status);
    ASSERT_TRUE(rf->Close());
  }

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
