/*
 * Runs Open, QueryChangedRanges and Close on a simulated machine with a real VHDX file and checks
 * what they leave behind. The fixture creates an 8 MiB disk with qemu-img and puts
 * countingVirtDisk in front of the simulated binding, so that open handles, detaches and change
 * queries can be counted. The tests set these counts beside the register of attached disks and the
 * machine's own disk table. One separate test covers the text form of a GUID.
 */
#include "agent/platform/windows/hyperv/image.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agent/diskattachments/diskattachments.h"
#include "agent/platform/windows/hyperv/errors.h"
#include "agent/platform/windows/hyperv/virtdisk_posix.h"
#include "platform/simkernel/testing.h"
#include "platform/winsim/faults.h"
#include "platform/winsim/rct_journal.h"

namespace kelvo::agent::platform::windows::hyperv {
namespace {

namespace sk = ::kelvo::platform::simkernel;
namespace winsim = ::kelvo::platform::winsim;

// The machine's binding, counting the handles it opens and closes.
class countingVirtDisk final : public VirtDisk {
 public:
  explicit countingVirtDisk(std::shared_ptr<VirtDisk> real) : real_(std::move(real)) {}
  errs::Result<VirtualDiskHandle> OpenVirtualDisk(const std::string& p) override {
    auto h = real_->OpenVirtualDisk(p);
    // Only a successful open counts, and CloseHandle subtracts, so open is the number of handles
    // still held.
    if (h) ++open;
    return h;
  }
  std::uint32_t GetVirtualDiskInformation(VirtualDiskHandle h, std::span<std::uint8_t> i) override {
    return real_->GetVirtualDiskInformation(h, i);
  }
  errs::Status AttachVirtualDisk(VirtualDiskHandle h, std::uint32_t f) override { return real_->AttachVirtualDisk(h, f); }
  errs::Result<std::string> GetVirtualDiskPhysicalPath(VirtualDiskHandle h) override {
    return real_->GetVirtualDiskPhysicalPath(h);
  }
  errs::Status DetachVirtualDisk(VirtualDiskHandle h) override {
    // Counted before the call, so a detach that fails is counted too.
    ++detached;
    return real_->DetachVirtualDisk(h);
  }
  void CloseHandle(VirtualDiskHandle h) override {
    --open;
    real_->CloseHandle(h);
  }
  std::uint32_t QueryChangesVirtualDisk(VirtualDiskHandle h, const std::u16string& b, std::uint64_t o, std::uint64_t l,
                                        std::span<queryChangesRange> r, std::uint32_t& c, std::uint64_t& p) override {
    ++queries;
    return real_->QueryChangesVirtualDisk(h, b, o, l, r, c, p);
  }
  errs::Status EnableManageVolumePrivilege() override { return real_->EnableManageVolumePrivilege(); }
  errs::Err SystemError(std::uint32_t code) override { return real_->SystemError(code); }

  std::atomic<int> open{0}, detached{0}, queries{0};

 private:
  std::shared_ptr<VirtDisk> real_;
};

class ImageTest : public sk::testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    std::filesystem::create_directories(m_->File("drives/C/VMs"));
    host_ = m_->File("drives/C/VMs/a.vhdx");
    ASSERT_EQ(sk::testing::run("qemu-img create -q -f vhdx -o block_size=1M " + host_ + " 8M").second, 0);
    serve();
    api_ = std::make_shared<countingVirtDisk>(NewSimulatedVirtDisk(m_));
  }
  void TearDown() override {
    stopServing();
    MachineFixture::TearDown();
  }
  // Records a failure and returns null when the image does not open, so a test must still assert
  // the pointer before using it.
  std::shared_ptr<Image> open() {
    auto img = Open(ctx_, path_, api_);
    EXPECT_TRUE(img) << (img ? "" : img.error()->Text());
    return img ? *img : nullptr;
  }

  common::sync::Context ctx_;
  // The file's path on the test host; path_ is the name of the same file on the simulated machine.
  std::string host_;
  const std::string path_ = "C:\\VMs\\a.vhdx";
  std::shared_ptr<countingVirtDisk> api_;
};

TEST_F(ImageTest, AttachedRegisteredAndDetachedOnce) {
  auto img = open();
  ASSERT_TRUE(img);
  auto tables = sk::Storage(m_).Load();
  ASSERT_EQ(tables->disks.size(), 1u);
  const auto& disk = tables->disks[0];
  EXPECT_EQ(img->PhysicalDevicePath(), "\\\\.\\PhysicalDrive" + std::to_string(disk.number));
  EXPECT_EQ(img->VirtualDiskID().Str(), disk.serial);  // the file's own identifier
  // Open took this number from the physical path, so the comparison with the disk table also
  // covers that parsing.
  EXPECT_EQ(diskattachments::DiskNumbers(), std::set<std::uint32_t>{disk.number});

  // An empty baseline is the whole disk, without asking the tracking state.
  auto all = img->QueryChangedRanges(ctx_, VMDiskCBTID(""));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<ChangedRange>{{0, 8u << 20}}));
  EXPECT_EQ(api_->queries, 0);

  EXPECT_TRUE(img->Close());
  // The second call returns the stored result: detached stays at 1, and open would fall below 0 if
  // the handle were closed again.
  EXPECT_TRUE(img->Close());
  EXPECT_EQ(api_->detached, 1);
  EXPECT_EQ(api_->open, 0);
  EXPECT_TRUE(diskattachments::DiskNumbers().empty());
  EXPECT_TRUE(sk::Storage(m_).Load()->disks.empty());
}

TEST_F(ImageTest, ChangedRangesOverPagesAndTheirFailures) {
  auto img = open();
  ASSERT_TRUE(img);
  // Tracking is not on yet, so the query stops at the tracking state and asks for no ranges.
  auto noTracking = img->QueryChangedRanges(ctx_, VMDiskCBTID("rctid:1"));
  ASSERT_FALSE(noTracking);
  EXPECT_NE(noTracking.error()->Text().find("rct not enabled on disk"), std::string::npos);

  // 1300 ranges after the baseline: three pages of 512 entries at most.
  auto base = winsim::RollJournal(host_);
  ASSERT_TRUE(base);
  nlohmann::json j = nlohmann::json::parse(std::ifstream(winsim::JournalPath(host_)));
  std::vector<ChangedRange> want;
  // Each range leaves a gap of 3584 bytes before the next, and the last starts at 1299 * 4096 =
  // 5320704, still inside the 8 MiB disk.
  for (std::uint64_t i = 0; i < 1300; ++i) {
    j["ids"].back()["ranges"].push_back({i * 4096, 512});
    want.push_back({i * 4096, 512});
  }
  std::ofstream(winsim::JournalPath(host_)) << j.dump();
  auto got = img->QueryChangedRanges(ctx_, VMDiskCBTID(*base));
  ASSERT_TRUE(got) << got.error()->Text();
  EXPECT_EQ(*got, want);
  // The pages hold 512, 512 and 276 entries.
  EXPECT_EQ(api_->queries, 3);

  auto unknown = img->QueryChangedRanges(ctx_, VMDiskCBTID("rctid:unknown"));
  ASSERT_FALSE(unknown);
  auto e = errs::As<Error>(unknown.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Op, "QueryChangesVirtualDisk");
  // This is Win32 code 87 (0x57) in the form hresultOf gives it, with 0x80070000 added.
  EXPECT_EQ(e->HRESULT, 0x80070057u);
  EXPECT_EQ(api_->open, 1);  // the query's own handles are closed
  EXPECT_TRUE(img->Close());
}

TEST_F(ImageTest, FailuresLeaveNothingOpenOrAttached) {
  struct Case {
    std::string op;
    std::string wantOp;
  } cases[] = {{"OpenVirtualDisk", "OpenVirtualDisk"},
               {"AttachVirtualDisk", "AttachVirtualDisk"},
               {"GetVirtualDiskPhysicalPath", "GetVirtualDiskPhysicalPath"}};
  // Open fails at three depths: before it has a handle, with a handle but no attachment, and with
  // the disk attached. The last goes through failAttached, which must detach as well as close.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    winsim::Fault f;
    f.op = c.op;
    f.code = 5;
    ASSERT_TRUE(m_->Faults().Add(f));
    auto img = Open(ctx_, path_, api_);
    ASSERT_FALSE(img);
    auto e = errs::As<Error>(img.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Op, c.wantOp);
    EXPECT_EQ(api_->open, 0);
    EXPECT_TRUE(diskattachments::DiskNumbers().empty());
    EXPECT_TRUE(sk::Storage(m_).Load()->disks.empty());
    // The fault must go before the next case, or Open could fail again at the earlier step.
    ASSERT_TRUE(m_->Faults().Clear(""));
  }
}

// The bytes within each of the first three groups are reversed, those of the last two are not: F0
// DE gives DEF0, but 01 23 gives 0123.
TEST(FormatGUIDTest, StoredOrderUpperCase) {
  const std::uint8_t g[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(formatGUID(g), "12345678-9ABC-DEF0-0123-456789ABCDEF");
}

}  // namespace
}  // namespace kelvo::agent::platform::windows::hyperv
