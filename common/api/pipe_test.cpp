// The simulated named pipe: its access list as socket permissions, and the
// dialer's busy rule when the listener's backlog is full.
#include "common/api/pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/sync/sync.h"
#include "platform/winsim/machine.h"

namespace kelvo::common::api {
namespace {

using namespace std::chrono_literals;

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kelvo-pipe-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    SetPipeMachineRoot(dir_.string());
    path_ = std::string(PipeAddressPrefix) + "kelvo-pipe-test";
    socket_ = *platform::winsim::Machine(dir_.string()).MapPath(path_);
  }
  void TearDown() override {
    SetPipeMachineRoot("");
    std::filesystem::remove_all(dir_);
  }
  static inline std::atomic<int> counter_{0};
  std::filesystem::path dir_;
  std::string path_, socket_;
};

TEST(PipeSocketMode, FollowsTheAccessList) {
  struct Case {
    const char* sddl;
    int mode;
  } cases[] = {
      {"D:(A;;GA;;;WD)", 0666},
      {"D:(A;;GRGW;;;AU)", 0666},
      {"D:(A;;0x12019f;;;BU)", 0666},
      {"D:(A;;GA;;;SY)(A;;GA;;;BA)", 0600},
      {"D:(A;;GR;;;WD)(A;;GA;;;BA)", 0600},  // everyone may only read: no connecting
      {"D:(D;;GA;;;WD)", 0600},
      {"D:(A;;GA;;;SY)S:(ML;;NW;;;LW)", 0600},
      {"", 0600},
  };
  for (const auto& c : cases) EXPECT_EQ(PipeSocketMode(c.sddl), c.mode) << c.sddl;
}

// Every instance of the pipe shares one list: another account that may
// change it (WRITE_DAC), take its ownership (WRITE_OWNER) or make instances
// (FILE_CREATE_PIPE_INSTANCE) holds every later client's connection. The
// service's list gives other accounts exactly what a client's open asks for,
// and the service everything.
TEST(PipeRightsOf, TheServicesListLetsOthersOnlyReadAndWrite) {
  constexpr std::uint32_t kCreatePipeInstance = 0x4, kDelete = 0x10000, kWriteDAC = 0x40000,
                          kWriteOwner = 0x80000, kAll = 0x1F01FF;
  const std::uint32_t others = PipeRightsOf(PipeSecurityDescriptor, PipeAccount::OtherUser);
  EXPECT_EQ(others & (kCreatePipeInstance | kDelete | kWriteDAC | kWriteOwner), 0u) << std::hex << others;
  EXPECT_EQ(others & grpc::PipeClientAccess, grpc::PipeClientAccess) << std::hex << others;
  EXPECT_EQ(grpc::PipeClientAccess & (kCreatePipeInstance | kWriteDAC | kWriteOwner), 0u);
  EXPECT_EQ(PipeRightsOf(PipeSecurityDescriptor, PipeAccount::Service), kAll);

  // The judge itself: entries in order, generic rights mapped, what it
  // cannot read taken as all access.
  struct Case {
    const char* sddl;
    std::uint32_t others, service;
  } cases[] = {
      {"D:(A;;GA;;;WD)", kAll, kAll},
      {"D:(A;;GRGW;;;AU)", 0x12019F, 0x12019F},
      {"D:(A;;GA;;;SY)(A;;GA;;;BA)", 0, kAll},
      {"D:(D;;WDWO;;;WD)(A;;GA;;;WD)", kAll & ~(kWriteDAC | kWriteOwner), kAll & ~(kWriteDAC | kWriteOwner)},
      {"D:(A;;GA;;;WD)(D;;WD;;;WD)", kAll, kAll},  // a later denial takes nothing back
      {"D:(A;;0x12018b;;;IU)(A;;GA;;;SY)", 0x12018B, kAll},
      {"D:(A;OICIIO;GA;;;WD)", 0, 0},  // for children only
      {"D:(A;;XX;;;WD)", kAll, kAll},
      {"D:(A;;0xZZ;;;BU)", kAll, 0},
      {"D:(A;;GA;;;SY)S:(A;;GA;;;WD)", 0, kAll},  // not the list
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PipeRightsOf(c.sddl, PipeAccount::OtherUser), c.others) << c.sddl;
    EXPECT_EQ(PipeRightsOf(c.sddl, PipeAccount::Service), c.service) << c.sddl;
  }
}

TEST_F(PipeTest, SocketPermissionsFollowTheAccessList) {
  for (auto [sddl, mode] : {std::pair{PipeSecurityDescriptor, 0666}, std::pair{std::string_view("D:(A;;GA;;;SY)"), 0600}}) {
    SCOPED_TRACE(sddl);
    auto l = ListenNamedPipe(path_, sddl);
    ASSERT_TRUE(l) << l.error()->Text();
    struct stat st {};
    ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
    EXPECT_EQ(static_cast<int>(st.st_mode & 0777), mode);
  }
}

// A listener that accepts nothing: its backlog fills, and every further
// dial meets "all instances busy". The dialer retries every 10 ms and gives
// up after 2 s with ERROR_PIPE_BUSY, ends with its context, and gets through
// as soon as an instance frees up.
TEST_F(PipeTest, BusyPipeRetriesThenGivesUpOrGetsThrough) {
  auto l = ListenNamedPipe(path_);
  ASSERT_TRUE(l) << l.error()->Text();
  std::vector<std::unique_ptr<grpc::ByteStream>> queued;
  for (;;) {
    auto s = grpc::DialUnixNoWait(socket_);
    if (!s) {
      auto sys = errs::As<errs::SysError>(s.error());
      ASSERT_TRUE(sys && sys->code() == EAGAIN) << s.error()->Text();
      break;
    }
    queued.push_back(std::move(*s));
    ASSERT_LT(queued.size(), 4096u);
  }

  enum class End { kGiveUp, kContext, kFreed };
  for (End end : {End::kGiveUp, End::kContext, End::kFreed}) {
    SCOPED_TRACE(static_cast<int>(end));
    util::ManualClock clock;
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    errs::Result<std::unique_ptr<grpc::ByteStream>> got = std::unexpected(errs::Plain("not dialled"));
    std::thread dialer([&] { got = DialNamedPipe(ctx, path_, clock); });
    ASSERT_TRUE(clock.WaitForWaiters(1));  // waiting to retry
    switch (end) {
      case End::kGiveUp:
        for (auto waited = 0ms; waited < pipeBusyGiveUp; waited += 10ms) {
          ASSERT_TRUE(clock.WaitForWaiters(1));
          clock.Advance(10ms);
        }
        break;
      case End::kContext: cancel(); break;
      case End::kFreed: {
        auto accepted = (*l)->Accept();  // takes one from the backlog
        ASSERT_TRUE(accepted);
        clock.Advance(10ms);
        break;
      }
    }
    dialer.join();
    cancel();
    switch (end) {
      case End::kGiveUp: {
        ASSERT_FALSE(got);
        auto sys = errs::As<errs::SysError>(got.error());
        ASSERT_TRUE(sys) << got.error()->Text();
        EXPECT_EQ(sys->code(), 231);  // ERROR_PIPE_BUSY
        break;
      }
      case End::kContext:
        ASSERT_FALSE(got);
        EXPECT_TRUE(errs::Is(got.error(), sync::Canceled())) << got.error()->Text();
        break;
      case End::kFreed: ASSERT_TRUE(got) << got.error()->Text(); break;
    }
  }
}

}  // namespace
}  // namespace kelvo::common::api
