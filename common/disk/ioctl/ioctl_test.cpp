/*
 * Runs the query handle end to end against a simulated kernel. The fixture builds a machine, boots
 * its kernel and serves it on a background thread, and the tests open paths on devices made for
 * that same machine. One test follows the successful queries and the rejected paths, the other
 * injects faults to reach the error texts. Both check the kernel's own count of open handles after
 * closing.
 */
#include "common/disk/ioctl/ioctl.h"

#include <thread>

#include <gtest/gtest.h>

#include "common/disk/device/device_posix.h"
#include "platform/simkernel/protocol.h"
#include "platform/simkernel/server.h"
#include "platform/simkernel/testing.h"

namespace kelvo::common::disk::ioctl {
namespace {

namespace sk = platform::simkernel;
using sk::testing::MiB;

// A GPT disk with a plain volume P: and a cluster-shared volume Q:.
class IoctlTest : public sk::testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    addDisk("gpt", 32 * MiB);
    sk::VolumeParams p;
    p.disk = 0, p.size = 4 * MiB, p.letter = "P";
    addVolume(p);
    sk::VolumeParams q = p;
    q.letter = "Q", q.clusterShared = true;
    addVolume(q);
    kernel_ = std::make_shared<sk::Kernel>(m_);
    ASSERT_TRUE(kernel_->Boot());
    server_ = std::make_unique<sk::Server>(kernel_, sk::SocketPath(*m_));
    ASSERT_TRUE(server_->Listen());
    // Listen has already succeeded on the test's thread, so a test does not race the start of this
    // one to find the server listening.
    thread_ = std::thread([this] { server_->Serve(); });
    devices_ = device::NewOnMachine(m_);
  }
  void TearDown() override {
    // Stop comes before join because Serve runs on that thread and join waits for it to return.
    server_->Stop();
    thread_.join();
    MachineFixture::TearDown();
  }
  std::shared_ptr<device::Devices> devices_;
  std::shared_ptr<sk::Kernel> kernel_;
  std::unique_ptr<sk::Server> server_;
  std::thread thread_;
};

TEST_F(IoctlTest, OpenAskClose) {
  auto d = Open(devices_, "\\\\.\\PhysicalDrive0");
  ASSERT_TRUE(d) << d.error()->Text();
  EXPECT_EQ(d->Fields().at("disk_path").Text(), "\\\\.\\PhysicalDrive0");
  auto p = d->DiskProperties();
  ASSERT_TRUE(p) << p.error()->Text();
  // The model's blanks are folded.
  EXPECT_EQ(p->ProductModel, "Kelvo Test Disk");
  EXPECT_FALSE(p->ProductSerial.empty());
  EXPECT_TRUE(d->Close());
  // Closed: a second Close does nothing.
  EXPECT_TRUE(d->Close());
  // Counted by the kernel, so it shows that the first Close reached the device and did not merely
  // clear the field.
  EXPECT_EQ(kernel_->OpenHandles(), 0u);

  struct Case {
    std::string path;
    bool clustered;
  };
  // P: gives false only through a control that fails with code 1 or 31, Q: gives true through one
  // that succeeds, so both outcomes are covered.
  for (const auto& c : std::vector<Case>{{"\\\\.\\P:", false}, {"\\\\.\\Q:", true}}) {
    auto v = Open(devices_, c.path);
    ASSERT_TRUE(v) << c.path;
    auto got = v->IsClusteredSharedVolume();
    ASSERT_TRUE(got) << got.error()->Text();
    EXPECT_EQ(*got, c.clustered) << c.path;
    EXPECT_TRUE(v->Close());
  }

  auto missing = Open(devices_, "\\\\.\\PhysicalDrive9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error()->Text().starts_with("error opening file handle (are you running with admin?)"));
  auto bad = Open(devices_, std::string("\\\\.\\\xff"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error()->Text().starts_with("unable to parse disk path name"));
}

TEST_F(IoctlTest, FailedQueriesCarryTheirTexts) {
  platform::winsim::Fault f;
  f.op = "IOCTL_STORAGE_QUERY_PROPERTY", f.code = 5;
  ASSERT_TRUE(m_->Faults().Add(f));
  // Code 5 is not one of the codes read as "not clustered", so this fault must surface as an
  // error.
  f.op = "IOCTL_VOLUME_IS_CLUSTERED", f.code = 5;
  ASSERT_TRUE(m_->Faults().Add(f));
  auto d = Open(devices_, "\\\\.\\PhysicalDrive0");
  ASSERT_TRUE(d);
  auto p = d->DiskProperties();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error()->Text().starts_with("error querying storage properties")) << p.error()->Text();
  // A failed query leaves the handle open, so it still has to be closed for the count below to
  // reach zero.
  EXPECT_TRUE(d->Close());
  auto v = Open(devices_, "\\\\.\\P:");
  ASSERT_TRUE(v);
  auto c = v->IsClusteredSharedVolume();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error()->Text().starts_with("deviceIoControl IOCTL_VOLUME_IS_CLUSTERED failed"));
  EXPECT_TRUE(v->Close());
  EXPECT_EQ(kernel_->OpenHandles(), 0u);
}

}  // namespace
}  // namespace kelvo::common::disk::ioctl
