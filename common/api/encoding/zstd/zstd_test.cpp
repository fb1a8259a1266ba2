/*
 * Exercises the compressor end to end: registration, frames exchanged with the zstd command-line
 * tool, malformed and oversized input, window limits, and context pools used by one thread and by
 * several. The helpers build repeatable payloads, write temporary files and run shell commands, so
 * the tests that call the tool need a zstd program on the PATH. Pool counts are read once the
 * calls have returned, when each context has been handed back or dropped.
 */
#include "common/api/encoding/zstd/zstd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <random>
#include <thread>

#include <unistd.h>

namespace kelvo::common::api::encoding::zstd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The process id keeps test processes that run at the same time apart; within one process the
// caller has to choose distinct names.
std::string TempPath(const std::string& name) {
  return (std::filesystem::path(::testing::TempDir()) / ("zstd_test_" + std::to_string(::getpid()) + "_" + name))
      .string();
}

void WriteFile(const std::string& path, std::string_view data) {
  // The stream's destructor flushes and closes the file on return, so a command started afterwards
  // sees all of the data.
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs a shell command; its exit status and standard output.
std::pair<int, std::string> RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns a wait status, in which 0 means a normal exit with code 0; that is the one
  // value the tests compare with. For a pipeline it is the status of the last command.
  return {::pclose(p), out};
}

// The same seed gives the same bytes on every run. Such data hardly compresses, which takes the
// encoder close to its output bound.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Numbered lines that repeat after 1000, cut to exactly n bytes, possibly in the middle of a line:
// Text(5) is "messa".
std::string Text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "message " + std::to_string(i % 1000) + " of the backup stream\n";
  s.resize(n);
  return s;
}

struct Payload {
  std::string name;
  std::string data;
};

// The 3 MiB of zeros exceed the 1 MiB by which the output grows at most per step, so decompressing
// them takes several passes of the loop.
std::vector<Payload> Payloads() {
  return {{"empty", ""},
          {"one byte", "x"},
          {"text", Text(100000)},
          {"random", RandomBytes(300000, 1)},
          {"zeros", std::string(3 << 20, '\0')}};
}

TEST(ZstdTest, RegisterIsIdempotent) {
  Register();
  auto c = grpc::GetCompressor("zstd");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Name(), "zstd");
  Register();
  // Equal shared pointers mean the same object, so the pools it has filled survive a second call.
  EXPECT_EQ(grpc::GetCompressor("zstd"), c);
  EXPECT_NE(dynamic_cast<compressor*>(c.get()), nullptr);
}

TEST(ZstdTest, InteroperatesWithTheCommandLineTool) {
  compressor c;
  for (const auto& p : Payloads()) {
    SCOPED_TRACE(p.name);
    // Ours, read by the tool.
    auto frame = c.Compress(p.data);
    ASSERT_TRUE(frame.has_value()) << frame.error()->Text();
    ASSERT_GE(frame->size(), 4u);
    EXPECT_EQ(frame->substr(0, 4), std::string("\x28\xb5\x2f\xfd", 4));  // a standard frame, no header of ours
    std::string ours = TempPath("ours.zst");
    WriteFile(ours, *frame);
    auto [rc, out] = RunShell("zstd -q -d -c '" + ours + "'");
    EXPECT_EQ(rc, 0);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both payloads, up to megabytes, on
    // a mismatch.
    EXPECT_TRUE(out == p.data) << "tool output differs, " << out.size() << " bytes";

    // The tool's, read by us; from a pipe the tool writes no content size.
    std::string plain = TempPath("plain");
    WriteFile(plain, p.data);
    auto [rc2, toolFrame] = RunShell("zstd -q -c < '" + plain + "'");
    ASSERT_EQ(rc2, 0);
    // The limit is exactly the payload's size, so this also shows that output of max_out bytes is
    // accepted, down to 0 for the empty payload.
    auto back = c.Decompress(toolFrame, p.data.size());
    ASSERT_TRUE(back.has_value()) << back.error()->Text();
    EXPECT_TRUE(*back == p.data);
    auto ownBack = c.Decompress(*frame, p.data.size());
    ASSERT_TRUE(ownBack.has_value()) << ownBack.error()->Text();
    EXPECT_TRUE(*ownBack == p.data);

    std::filesystem::remove(ours);
    std::filesystem::remove(plain);
  }
}

TEST(ZstdTest, ConcatenatedFramesAreOneMessage) {
  compressor c;
  auto a = c.Compress("first;");
  auto b = c.Compress("second");
  ASSERT_TRUE(a && b);
  // The decoder ends only where a frame end and the end of the input coincide, so it goes on into
  // the second frame: 6 + 6 bytes.
  auto out = c.Decompress(*a + *b, 100);
  ASSERT_TRUE(out.has_value()) << out.error()->Text();
  EXPECT_EQ(*out, "first;second");
}

TEST(ZstdTest, BadFramesFailAndTheirDecoderIsNotPooled) {
  compressor c;
  std::string msg = Text(50000);
  auto frame = c.Compress(msg);
  ASSERT_TRUE(frame.has_value());

  std::string badMagic = *frame;
  badMagic[0] = 'X';
  std::string truncated = frame->substr(0, frame->size() - 5);
  std::string headerOnly = frame->substr(0, 6);
  // The first frame ends cleanly, but input remains, so the decoder takes "garbage!" for the start
  // of another frame and rejects it.
  std::string trailingGarbage = *frame + "garbage!";

  struct {
    std::string name;
    std::string in;
    std::string error;
  } cases[] = {
      {"bad magic", badMagic, "zstd: decompressing: "},
      {"truncated", truncated, "zstd: unexpected end of frame"},
      {"header only", headerOnly, "zstd: unexpected end of frame"},
      {"garbage after frame", trailingGarbage, "zstd: decompressing: "},
      {"empty", "", "zstd: empty input"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Warm: one idle decoder.
    ASSERT_TRUE(c.Decompress(*frame, msg.size()).has_value());
    // Holds on each pass: the call above reuses the idle decoder if there is one, or makes a new
    // one when the previous case dropped it.
    ASSERT_EQ(c.IdleDecoders(), 1u);

    auto out = c.Decompress(tc.in, msg.size());
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error()->Text(), StartsWith(tc.error));
    // The failed decoder was dropped, not returned (empty input never took one).
    EXPECT_EQ(c.IdleDecoders(), tc.in.empty() ? 1u : 0u);
  }
  // A fresh decoder replaces it.
  auto ok = c.Decompress(*frame, msg.size());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, msg);
  EXPECT_EQ(c.IdleDecoders(), 1u);
}

TEST(ZstdTest, OutputOverTheLimitIsRefused) {
  compressor c;
  std::string big(8 << 20, 'a');
  auto ours = c.Compress(big);
  ASSERT_TRUE(ours.has_value());
  ASSERT_LT(ours->size(), 4096u);  // a tiny message that expands enormously
  std::string plain = TempPath("big");
  WriteFile(plain, big);
  auto [rc, tool] = RunShell("zstd -q -c < '" + plain + "'");
  std::filesystem::remove(plain);
  ASSERT_EQ(rc, 0);

  // The limit is checked against the bytes produced, not against a size stated in the frame, so
  // frames from both encoders must fail alike.
  for (const auto& frame : {*ours, tool}) {
    auto exact = c.Decompress(frame, big.size());
    ASSERT_TRUE(exact.has_value()) << exact.error()->Text();
    EXPECT_EQ(exact->size(), big.size());
    // The decoder gets room for one byte over the limit, 1001 for 1000 and 1 for 0; filling that
    // extra byte is what reveals the excess.
    for (size_t limit : {big.size() - 1, size_t{1000}, size_t{0}}) {
      SCOPED_TRACE(limit);
      auto out = c.Decompress(frame, limit);
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error()->Text(), "zstd: decompressed message larger than " + std::to_string(limit) + " bytes");
    }
  }
  // An empty message fits a zero limit.
  auto empty = c.Compress("");
  ASSERT_TRUE(empty.has_value());
  // The one spare byte stays unused: the frame ends with nothing produced, and 0 is not more than
  // 0.
  auto out = c.Decompress(*empty, 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "");
}

// A frame that declares a 128 MiB window would make the decoder reserve that
// much whatever its content; no message needs more than the message limit.
TEST(ZstdTest, FramesDeclaringHugeWindowsAreRefused) {
  compressor c;
  std::string plain = TempPath("window");
  WriteFile(plain, Text(5000));
  // From a pipe the tool does not know the size, so the window stays as asked.
  auto [rc27, huge] = RunShell("cat '" + plain + "' | zstd -q -c --long=27");
  // A window log of 24 is 16 MiB, exactly the largest the decoder accepts, while 27 is 128 MiB.
  auto [rc24, fits] = RunShell("cat '" + plain + "' | zstd -q -c --long=24");
  std::filesystem::remove(plain);
  ASSERT_EQ(rc27, 0);
  ASSERT_EQ(rc24, 0);
  // The text is only 5000 bytes, so the output limit of 16 MiB cannot be the cause of this
  // failure; the window is.
  EXPECT_FALSE(c.Decompress(huge, 16 << 20).has_value());
  auto ok = c.Decompress(fits, 16 << 20);
  ASSERT_TRUE(ok.has_value()) << ok.error()->Text();
  EXPECT_EQ(*ok, Text(5000));
}

TEST(ZstdTest, PoolsReuseContexts) {
  compressor c;
  EXPECT_EQ(c.IdleEncoders(), 0u);
  EXPECT_EQ(c.IdleDecoders(), 0u);
  for (int i = 0; i < 20; ++i) {
    auto f = c.Compress(Text(1000 + i));
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(c.Decompress(*f, 1 << 20).has_value());
  }
  // One at a time: one of each, made once and reused.
  EXPECT_EQ(c.IdleEncoders(), 1u);
  EXPECT_EQ(c.IdleDecoders(), 1u);
}

TEST(ZstdTest, ConcurrentMessages) {
  compressor c;
  constexpr int kThreads = 8;
  constexpr int kMessages = 30;
  // Holds the threads until all 8 have started, so that their messages overlap and compete for the
  // pools.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  // One slot per thread, so counting needs no lock; the slots are read only after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kMessages; ++i) {
        // i stays below 1000, so the seeds differ for every message (thread 1, message 2 uses
        // 1002), and data mixed up between threads would show in the comparison.
        std::string msg = RandomBytes(2000, static_cast<unsigned>(t * 1000 + i)) + Text(20000);
        auto f = c.Compress(msg);
        if (!f) {
          ++failures[t];
          continue;
        }
        auto back = c.Decompress(*f, msg.size());
        if (!back || *back != msg) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

  // Each message in flight had its own encoder; all came back to the pool.
  size_t encoders = c.IdleEncoders();
  size_t decoders = c.IdleDecoders();
  EXPECT_GE(encoders, 1u);
  // A thread holds at most one encoder at a time, and a new one is made only when none is idle, so
  // there can never be more than there are threads.
  EXPECT_LE(encoders, size_t{kThreads});
  EXPECT_GE(decoders, 1u);
  EXPECT_LE(decoders, size_t{kThreads});

  // Warm pools: further messages make no new contexts.
  for (int i = 0; i < 10; ++i) {
    auto f = c.Compress(Text(5000));
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(c.Decompress(*f, 5000).has_value());
  }
  // One message at a time takes one idle context and puts it back, which leaves both counts as
  // they were.
  EXPECT_EQ(c.IdleEncoders(), encoders);
  EXPECT_EQ(c.IdleDecoders(), decoders);
}

}  // namespace
}  // namespace kelvo::common::api::encoding::zstd
