// The kernel daemon against clients that mean it harm or have broken: a
// real kelvo-simd process (silent clients let go after two seconds here)
// gets one kind of bad request per row, and after each row it still serves
// a good client while its descriptors and memory, read from /proc, stay
// bounded.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Src/common/control.h"
#include "platform/simkernel/cbt_filter.h"
#include "platform/simkernel/client.h"
#include "platform/simkernel/testing.h"

namespace kelvo::tools::simd {
namespace {

namespace sk = platform::simkernel;
namespace cc = Src::common;
using sk::testing::MiB;
using nlohmann::json;

// Waits for cond, checking every 20 ms, at most a generous minute.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

class DaemonUnderAbuse : public sk::testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    // The recording filter on top sees every write the volume's stack is
    // shown; the change-tracking filter below it answers its controls.
    platform::winsim::RegValue v;
    v.type = platform::winsim::RegType::MultiSz;
    v.strings = {sk::kRecordingFilter, sk::kChangeTrackingFilter};
    ASSERT_TRUE(platform::winsim::Registry(m_).Set(sk::kVolumeClassKey, sk::kUpperFilters, v));
    addDisk("gpt", 48 * MiB);
    sk::VolumeParams d;
    d.disk = 0, d.size = 24 * MiB, d.letter = "D";
    addVolume(d);
    start();
  }
  void TearDown() override {
    if (pid_ > 0) {
      if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        (void)sk::PowerOff(*m_);
        ::kill(pid_, SIGKILL);
      }
      ::waitpid(pid_, nullptr, 0);
    }
    MachineFixture::TearDown();
  }

  void start() {
    std::string root = m_->Root(), log = m_->File("disks/simd.log");
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // Freed memory comes back soon enough for the bounds to mean
      // something under the address sanitizer.
      std::string asan = "quarantine_size_mb=16";
      if (const char* o = std::getenv("ASAN_OPTIONS")) asan = std::string(o) + ":" + asan;
      ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl(KELVO_SIMD, KELVO_SIMD, "--root", root.c_str(), "--frame-timeout-ms", "2000", "--idle-timeout-ms",
              "2000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] { return sk::Running(*m_) || ::waitpid(pid_, nullptr, WNOHANG) == pid_; }));
    ASSERT_TRUE(sk::Running(*m_));
  }

  bool alive() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  size_t descriptors() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }
  // The daemon's peak resident memory so far (VmHWM), in bytes.
  std::int64_t peakMemory() {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
  }

  int raw() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = sk::SocketPath(*m_);
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  static sk::Reply call(sk::Connection& c, sk::Op op, const json& j) {
    std::string text = j.dump();
    sk::Request r{op};
    r.data = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return c.Call(r);
  }
  std::unique_ptr<sk::Connection> dial() {
    auto c = sk::Connection::Dial(sk::SocketPath(*m_));
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }

  // What any client does: a volume's bytes and a file listing.
  void goodClient() {
    auto c = dial();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->Call(sk::Request{sk::Op::Ping}).status, 0u);
    sk::Request open{sk::Op::Open};
    open.name = "\\\\.\\D:";
    open.access = sk::kGenericRead;
    sk::Reply h = c->Call(open);
    ASSERT_EQ(h.status, 0u);
    std::vector<std::uint8_t> sector(512);
    sk::Reply r = c->ReadInto(h.value, 0, sector);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(std::string(sector.begin() + 3, sector.begin() + 11), "NTFS    ");
    EXPECT_EQ(c->Call(sk::Request{sk::Op::Close, h.value}).status, 0u);
    EXPECT_EQ(call(*c, sk::Op::Admin, {{"op", "file_list"}, {"volume", "\\\\.\\D:"}}).status, 0u);
  }

  pid_t pid_ = -1;
};

TEST_F(DaemonUnderAbuse, BadRequestsLeaveItServingWithinBounds) {
  goodClient();
  const size_t baseFds = descriptors();
  const std::int64_t basePeak = peakMemory();
  ASSERT_GT(basePeak, 0);

  auto volumeHandle = [](sk::Connection& c, std::uint32_t access) {
    sk::Request open{sk::Op::Open};
    open.name = "\\\\.\\D:";
    open.access = access;
    sk::Reply h = c.Call(open);
    EXPECT_EQ(h.status, 0u);
    return h.value;
  };
  auto sendLength = [](int fd, std::uint32_t length, size_t bytes) {
    ASSERT_TRUE(sk::WriteAll(fd, &length, bytes));
  };
  std::vector<int> held;  // raw connections a row leaves for the daemon to drop
  struct Row {
    const char* name;
    std::function<void()> act;
  } rows[] = {
      {"fields of the wrong type",
       [&] {
         auto c = dial();
         for (const json& j : {json{{"op", "file_list"}, {"volume", 1}}, json{{"op", "vss_delete"}, {"all", "yes"}},
                               json{{"op", "vss_delete"}, {"number", -1}},
                               json{{"op", "vss_create"}, {"volumes", json::array({1})}},
                               json{{"op", "disk_add"}, {"size", "1G"}}, json{{"op", "disk_remove"}, {"number", -1}},
                               json{{"op", "volume_add"}, {"disk", 0}, {"size", 1.5}}, json{{"op", 7}},
                               json::array()}) {
           sk::Reply r = call(*c, sk::Op::Admin, j);
           EXPECT_EQ(r.status, sk::kErrInvalidParameter) << j.dump();
         }
         for (const json& j : {json{{"call", "info"}, {"handle", "x"}}, json{{"call", 5}},
                               json{{"call", "set_end"}, {"handle", 0x100}, {"length", 1.5}},
                               json{{"call", "mkdir"}, {"path", json::object()}}}) {
           EXPECT_NE(call(*c, sk::Op::File, j).status, 0u) << j.dump();
         }
       }},
      {"offsets near 2^63",
       [&] {
         auto c = dial();
         std::uint64_t h = volumeHandle(*c, sk::kGenericRead | sk::kGenericWrite);
         std::vector<std::uint8_t> data(4096, 0xEE);
         for (std::int64_t offset : {INT64_MAX - 100, INT64_MAX - 4095, INT64_MIN + 10}) {
           sk::Request w{sk::Op::Write, h, offset};
           w.data = data;
           EXPECT_EQ(c->Call(w).status, sk::kErrInvalidParameter) << offset;
         }
         std::vector<std::uint8_t> out(4096);
         EXPECT_EQ(c->ReadInto(h, INT64_MAX - 100, out).value, 0u);
         // The filters never saw those writes.
         for (const auto& e : recorded()) {
           if (e.value("event", "") == "write") {
             EXPECT_LT(e.value("offset", std::int64_t{0}), 24 * MiB) << e.dump();
           }
         }
       }},
      {"a control's huge output length",
       [&] {
         auto c = dial();
         std::uint64_t h = volumeHandle(*c, sk::kGenericRead);
         sk::Request ctl{sk::Op::Ioctl, h};
         ctl.arg = cc::IOCTL_KELVOCBT_VOLUME_GET_STATE;
         ctl.access = 1u << 30;
         sk::Reply r = c->Call(ctl);
         EXPECT_EQ(r.status, 0u);
         EXPECT_EQ(r.data.size(), 4u);
       }},
      {"clients that announce the largest frame and go silent",
       [&] {
         for (int i = 0; i < 40; ++i) {
           int fd = raw();
           sendLength(fd, sk::kMaxFrame, 4);
           ASSERT_TRUE(sk::WriteAll(fd, "\x01\x00\x00", 3));
           held.push_back(fd);
         }
       }},
      {"clients silent in the middle of a frame's length",
       [&] {
         for (int i = 0; i < 20; ++i) {
           int fd = raw();
           sendLength(fd, 64, 2);
           held.push_back(fd);
         }
       }},
      {"clients that connect and say nothing",
       [&] {
         for (int i = 0; i < 20; ++i) held.push_back(raw());
       }},
      {"out of descriptors",
       [&] {
         // The daemon may open only a few more than it has: idle clients
         // take them all, and more wait in its backlog.
         rlimit old{}, low{};
         ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &old), 0);
         low = old;
         low.rlim_cur = descriptors() + 6;
         ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &low, nullptr), 0);
         for (int i = 0; i < 20; ++i) held.push_back(raw());
         // Served once the idle ones are let go.
         goodClient();
         ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &old, nullptr), 0);
       }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.act();
    ASSERT_TRUE(alive());
    goodClient();
    // Silent clients are let go: the daemon's descriptors come back.
    EXPECT_TRUE(eventually([&] { return descriptors() <= baseFds + 2; })) << descriptors() << " > " << baseFds;
    EXPECT_LT(peakMemory() - basePeak, 96 * MiB);
    for (int fd : held) ::close(fd);
    held.clear();
  }
  EXPECT_TRUE(alive());
}

}  // namespace
}  // namespace kelvo::tools::simd
