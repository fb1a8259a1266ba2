#include "platform/simkernel/server.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/simkernel/client.h"
#include "platform/simkernel/testing.h"

namespace kelvo::platform::simkernel {
namespace {

using testing::MiB;

class ServerTest : public testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    addDisk("gpt", 32 * MiB);
    VolumeParams d;
    d.disk = 0, d.size = 16 * MiB, d.letter = "D";
    addVolume(d);
    kernel_ = std::make_shared<Kernel>(m_);
    ASSERT_TRUE(kernel_->Boot());
    server_ = std::make_unique<Server>(kernel_, SocketPath(*m_));
    ASSERT_TRUE(server_->Listen());
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
    MachineFixture::TearDown();
  }
  std::unique_ptr<Connection> dial() {
    auto c = Connection::Dial(SocketPath(*m_));
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }
  // A raw socket for frames no client would send.
  int raw() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = SocketPath(*m_);
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // An answer that never comes fails the test instead of hanging it.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  std::shared_ptr<Kernel> kernel_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(ServerTest, ReadsAndWritesThroughTheSocket) {
  auto c = dial();
  Request open{Op::Open};
  open.name = "\\\\.\\D:";
  open.access = kGenericRead | kGenericWrite;
  open.flags = kFlagNoBuffering;
  Reply o = c->Call(open);
  ASSERT_EQ(o.status, 0u);
  EXPECT_EQ(o.aux, 512u);
  std::vector<std::uint8_t> data(2 * MiB);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  Request w{Op::Write, o.value, MiB};
  w.data = data;
  ASSERT_EQ(c->Call(w).status, 0u);
  std::vector<std::uint8_t> back(data.size());
  Reply r = c->ReadInto(o.value, MiB, back);
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(r.value, data.size());
  EXPECT_EQ(back, data);
  EXPECT_EQ(c->ReadInto(o.value, 100, std::span(back).first(512)).status, kErrInvalidParameter);
  // Through the data pipe: a read larger than the pipe streams its rest.
  ASSERT_TRUE(c->UseDataPipe());
  std::vector<std::uint8_t> piped(data.size() + 4096);
  r = c->ReadInto(o.value, MiB, std::span(piped).subspan(0, data.size()));
  ASSERT_EQ(r.status, 0u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), piped.begin()));
  r = c->ReadInto(o.value, 16 * MiB - 4096, std::span(piped).subspan(0, 8192));
  EXPECT_EQ(r.value, 4096u);  // the volume's end
  EXPECT_EQ(c->ReadInto(o.value, 100, std::span(piped).first(512)).status, kErrInvalidParameter);
  EXPECT_EQ(c->Call(Request{Op::Ping}).status, 0u);
}

// Reads asked for ahead of their answers end each as the same read alone
// would, through the socket and through the data pipe: more reads than are
// kept ahead, reads larger than the pipe among small ones (the daemon fills
// the pipe while earlier answers are still being read), the volume's end, a
// refused read in the middle, and the connection serves on afterwards.
TEST_F(ServerTest, ReadsAskedForTogetherEndAsEachAlone) {
  auto c = dial();
  Request open{Op::Open};
  open.name = "\\\\.\\D:";
  open.access = kGenericRead | kGenericWrite;
  Reply o = c->Call(open);
  ASSERT_EQ(o.status, 0u);
  std::vector<std::uint8_t> data(16 * MiB);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  Request w{Op::Write, o.value, 0};
  w.data = data;
  ASSERT_EQ(c->Call(w).status, 0u);

  struct Want {
    std::int64_t offset;
    size_t length;
  };
  std::vector<Want> wants;
  for (int i = 0; i < 3 * static_cast<int>(kReadsAhead); ++i) wants.push_back({(i * 37 % 4096) * 4096, 4096});
  wants.insert(wants.begin() + 5, {MiB, 3 * MiB});       // larger than the pipe
  wants.insert(wants.begin() + 9, {4 * MiB, 2 * MiB});   // and another right behind it
  wants.insert(wants.begin() + 20, {100, 512});          // misaligned: refused
  wants.insert(wants.begin() + 21, {0, kMaxTransfer + 512});  // too large to ask for
  wants.push_back({16 * MiB - 4096, 8192});              // the volume's end
  wants.push_back({16 * MiB, 4096});                     // past it
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "through the data pipe" : "through the socket");
    if (pipe) {
      ASSERT_TRUE(c->UseDataPipe());
    }
    std::vector<std::vector<std::uint8_t>> bufs;
    std::vector<ReadOp> ops;
    for (const auto& x : wants) bufs.emplace_back(x.length, 0xEE);
    for (size_t i = 0; i < wants.size(); ++i) ops.push_back({wants[i].offset, bufs[i]});
    c->ReadMany(o.value, ops);
    for (size_t i = 0; i < wants.size(); ++i) {
      SCOPED_TRACE(i);
      std::vector<std::uint8_t> alone(wants[i].length);
      Reply r = wants[i].length > kMaxTransfer ? Reply{kErrInvalidParameter} : c->ReadInto(o.value, wants[i].offset, alone);
      ASSERT_EQ(ops[i].status, r.status);
      ASSERT_EQ(ops[i].value, r.value);
      if (r.status) continue;
      ASSERT_TRUE(std::equal(bufs[i].begin(), bufs[i].begin() + static_cast<std::ptrdiff_t>(r.value),
                             data.begin() + wants[i].offset));
    }
    EXPECT_EQ(ops[20].status, kErrInvalidParameter);
    EXPECT_EQ(ops[21].status, kErrInvalidParameter);
    EXPECT_EQ(ops[ops.size() - 2].value, 4096u);
    EXPECT_EQ(ops.back().value, 0u);
    EXPECT_EQ(c->Call(Request{Op::Ping}).status, 0u);
  }
}

TEST_F(ServerTest, MalformedRequestsGetAnErrorAndServingGoesOn) {
  auto send = [](int fd, std::vector<std::uint8_t> body) {
    std::uint32_t n = static_cast<std::uint32_t>(body.size());
    ASSERT_TRUE(WriteAll(fd, &n, 4));
    ASSERT_TRUE(WriteAll(fd, body.data(), body.size()));
  };
  auto status = [](int fd) {
    std::uint8_t b[4 + kReplyHeader];
    if (!ReadFull(fd, b, sizeof b)) return std::uint32_t{0xFFFFFFFF};
    std::uint32_t len = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    std::vector<std::uint8_t> rest(len - kReplyHeader);
    ReadFull(fd, rest.data(), rest.size());
    return static_cast<std::uint32_t>(b[4] | b[5] << 8 | b[6] << 16 | static_cast<std::uint32_t>(b[7]) << 24);
  };
  int fd = raw();
  Request ok{Op::Ping};
  auto good = EncodeRequestHead(ok);
  std::vector<std::uint8_t> goodBody(good.begin() + 4, good.end());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    std::uint32_t status;
  } cases[] = {
      {"empty", {}, kErrInvalidParameter},
      {"short header", std::vector<std::uint8_t>(10, 0), kErrInvalidParameter},
      {"unknown op", [&] { auto b = goodBody; b[0] = 99; return b; }(), kErrInvalidParameter},
      {"name beyond the body", [&] { auto b = goodBody; b[32] = 200; return b; }(), kErrInvalidParameter},
      {"bad handle", [&] { auto b = goodBody; b[0] = 4; b[4] = 7; return b; }(), kErrInvalidHandle},
      {"read too long", [&] { auto b = goodBody; b[0] = 4; b[23] = 0x7F; return b; }(), kErrInvalidParameter},
      {"admin not JSON", [&] { auto b = goodBody; b[0] = 7; b.push_back('{'); return b; }(), kErrInvalidParameter},
      {"ping", goodBody, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(fd, c.body);
    EXPECT_EQ(status(fd), c.status);
  }
  // The same frames sent together, many times over, with the start of one
  // more behind them: frames cut anywhere by the daemon's receives are each
  // answered in order, and the cut one once the rest of it comes.
  std::vector<std::uint8_t> burst;
  for (int round = 0; round < 40; ++round) {
    for (const auto& c : cases) {
      std::uint32_t n = static_cast<std::uint32_t>(c.body.size());
      burst.insert(burst.end(), reinterpret_cast<std::uint8_t*>(&n), reinterpret_cast<std::uint8_t*>(&n) + 4);
      burst.insert(burst.end(), c.body.begin(), c.body.end());
    }
  }
  burst.insert(burst.end(), good.begin(), good.begin() + 6);
  ASSERT_TRUE(WriteAll(fd, burst.data(), burst.size()));
  for (int round = 0; round < 40; ++round) {
    for (const auto& c : cases) ASSERT_EQ(status(fd), c.status) << c.name << ", round " << round;
  }
  ASSERT_TRUE(WriteAll(fd, good.data() + 6, good.size() - 6));
  EXPECT_EQ(status(fd), 0u);
  // A frame too long to trust ends the connection, not the daemon.
  std::uint32_t huge = kMaxFrame + 1;
  WriteAll(fd, &huge, 4);
  EXPECT_EQ(status(fd), kErrInvalidParameter);
  EXPECT_EQ(status(fd), 0xFFFFFFFFu);
  ::close(fd);
  EXPECT_TRUE(Running(*m_));
}

TEST_F(ServerTest, AClientGoneMidRequestLeavesNothingOpen) {
  {
    auto c = dial();
    Request open{Op::Open};
    open.name = "\\\\.\\PhysicalDrive0";
    open.access = kGenericRead;
    ASSERT_EQ(c->Call(open).status, 0u);
    ASSERT_EQ(c->Call(open).status, 0u);
    EXPECT_EQ(kernel_->OpenHandles(), 2u);
  }
  // The server learns of the first client's end on its own thread; the
  // handles it held are closed once it has.
  for (int i = 0; i < 1000 && kernel_->OpenHandles() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(kernel_->OpenHandles(), 0u);
  int fd = raw();
  Request open{Op::Open};
  open.name = "\\\\.\\D:";
  auto head = EncodeRequestHead(open);
  ASSERT_TRUE(WriteAll(fd, head.data(), head.size()));
  std::uint8_t b[4 + kReplyHeader];
  ASSERT_TRUE(ReadFull(fd, b, sizeof b));
  EXPECT_EQ(kernel_->OpenHandles(), 1u);
  // Half a write request, then gone.
  Request w{Op::Write, 0x100};
  std::vector<std::uint8_t> big(4096);
  w.data = big;
  head = EncodeRequestHead(w);
  ASSERT_TRUE(WriteAll(fd, head.data(), head.size()));
  ASSERT_TRUE(WriteAll(fd, big.data(), 100));
  ::close(fd);
  // The server notices the end of the stream; a later request is served
  // after it, and the handles are gone by then.
  auto c = dial();
  for (int i = 0; i < 1000 && kernel_->OpenHandles() != 0; ++i) {
    EXPECT_EQ(c->Call(Request{Op::Ping}).status, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(kernel_->OpenHandles(), 0u);
}

// A kernel that runs owns the machine's tables even when it cannot be
// reached (here its socket is gone): an edit that would be made in place
// with the machine off is refused and changes nothing.
TEST_F(ServerTest, NoEditBehindARunningKernel) {
  auto tables = [&] {
    std::ifstream in(m_->File("disks/disks.json"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string before = tables();
  ASSERT_TRUE(std::filesystem::remove(SocketPath(*m_)));
  auto a = Administer(m_, {{"op", "disk_add"}, {"size", 16 * MiB}});
  ASSERT_FALSE(a);
  EXPECT_NE(a.error()->Text().find("does not answer"), std::string::npos) << a.error()->Text();
  EXPECT_EQ(tables(), before);
}

}  // namespace
}  // namespace kelvo::platform::simkernel
