#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/simkernel/kernel.h"
#include "platform/simkernel/testing.h"
#include "platform/winsim/rct_journal.h"

namespace kelvo::platform::simkernel {
namespace {

using testing::MiB;
using json = nlohmann::json;

class VirtualDiskTest : public testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    std::filesystem::create_directories(m_->File("drives/C/VMs"));
    host_ = m_->File("drives/C/VMs/a.vhdx");
    ASSERT_EQ(testing::run("qemu-img create -q -f vhdx -o block_size=1M " + host_ + " 8M").second, 0);
    k_ = std::make_unique<Kernel>(m_);
    ASSERT_TRUE(k_->Boot());
    session_ = k_->NewSession();
  }
  Reply call(const std::string& c, json req) {
    req["call"] = c;
    return k_->FileCall(session_, req);
  }
  static json body(const Reply& r) { return json::parse(r.data.begin(), r.data.end(), nullptr, false); }

  std::string host_;
  const std::string path_ = "C:\\VMs\\a.vhdx";
  std::unique_ptr<Kernel> k_;
  std::uint64_t session_ = 0;
};

TEST_F(VirtualDiskTest, AttachedReadOnlyWithTheImagesBytesAndAllocation) {
  const std::vector<std::uint8_t> a{0xDE, 0xAD, 0xBE, 0xEF}, b(3 * 512, 0x5A);
  ASSERT_TRUE(winsim::WriteVirtualDisk(host_, MiB + 100, a));
  ASSERT_TRUE(winsim::WriteVirtualDisk(host_, 5 * MiB - 512, b));  // the end of block 4, the start of block 5
  Reply open = call("vdisk_open", {{"path", path_}});
  ASSERT_EQ(open.status, 0u);
  std::uint64_t h = open.value;
  Reply size = call("vdisk_info", {{"handle", h}, {"what", "size"}});
  ASSERT_EQ(size.status, 0u);
  EXPECT_EQ(body(size)["virtual_size"], 8 * MiB);

  Reply att = call("vdisk_attach", {{"handle", h}});
  ASSERT_EQ(att.status, 0u);
  std::uint32_t n = body(att)["number"];
  auto phys = body(call("vdisk_physical_path", {{"handle", h}}));
  EXPECT_EQ(phys["path"], "\\\\.\\PhysicalDrive" + std::to_string(n));
  EXPECT_EQ(k_->AttachedVirtualDisks(), std::vector<std::uint32_t>{n});

  // Byte for byte what qemu-img converts the image to.
  Reply dev = k_->Open(session_, phys["path"].get<std::string>(), kGenericRead | kGenericWrite, 0);
  ASSERT_EQ(dev.status, 0u);
  Reply all = k_->Read(session_, dev.value, 0, 8 * MiB);
  ASSERT_EQ(all.status, 0u);
  std::string raw = m_->File("raw.img");
  ASSERT_EQ(testing::run("qemu-img convert -O raw " + host_ + " " + raw).second, 0);
  std::ifstream in(raw, std::ios::binary);
  std::vector<std::uint8_t> want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(all.data == want);
  EXPECT_EQ(k_->Write(session_, dev.value, 0, std::vector<std::uint8_t>(512, 1)).status, kErrWriteProtect);

  // Blocks without data are deallocated: 1, 4 and 5 hold data.
  std::vector<std::uint8_t> cdb(kScsiWireInput, 0);
  cdb[0] = 0x9E, cdb[1] = 0x12, cdb[16] = 0xF8, cdb[17] = 0xFF;
  Reply lba = k_->Ioctl(session_, dev.value, kIoctlScsiPassThroughDirect, cdb, 0);
  ASSERT_EQ(lba.status, 0u);
  std::span<const std::uint8_t> p(lba.data.data() + 1 + kScsiSenseBytes, lba.data.size() - 1 - kScsiSenseBytes);
  auto be = [&](size_t at, int len) {
    std::uint64_t v = 0;
    for (int i = 0; i < len; ++i) v = v << 8 | p[at + i];
    return v;
  };
  struct Want {
    std::uint64_t lba, blocks, status;
  } wants[] = {{0, 2048, 1}, {2048, 2048, 0}, {4096, 4096, 1}, {8192, 4096, 0}, {12288, 4096, 1}};
  ASSERT_EQ((be(0, 4) - 4) / 16, std::size(wants));
  for (size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(be(8 + 16 * i, 8), wants[i].lba);
    EXPECT_EQ(be(16 + 16 * i, 4), wants[i].blocks);
    EXPECT_EQ(p[8 + 16 * i + 12], wants[i].status);
  }

  // Closing the handle detaches the disk; the device's handle sees it gone.
  EXPECT_EQ(k_->Close(session_, h).status, 0u);
  EXPECT_TRUE(k_->AttachedVirtualDisks().empty());
  EXPECT_NE(k_->Read(session_, dev.value, 0, 512).status, 0u);
  EXPECT_EQ(testing::run("qemu-img check -q " + host_).second, 0);
}

TEST_F(VirtualDiskTest, ChangesSinceAnIDInPagesAndWithoutTracking) {
  Reply open = call("vdisk_open", {{"path", path_}});
  ASSERT_EQ(open.status, 0u);
  auto state = body(call("vdisk_info", {{"handle", open.value}, {"what", "change_tracking"}}));
  EXPECT_EQ(state["enabled"], false);
  EXPECT_EQ(call("vdisk_query_changes", {{"handle", open.value}, {"baseline", "x"}, {"offset", 0}, {"length", 8 * MiB}, {"max", 4}}).status,
            50u);

  ASSERT_TRUE(winsim::JournalWrite(host_, 0, 4096));
  auto base = winsim::RollJournal(host_);
  ASSERT_TRUE(base);
  // Three ranges after the baseline, two of them overlapping.
  ASSERT_TRUE(winsim::JournalWrite(host_, 3 * MiB, 512));
  ASSERT_TRUE(winsim::JournalWrite(host_, MiB, 4096));
  ASSERT_TRUE(winsim::JournalWrite(host_, MiB + 2048, 4096));
  state = body(call("vdisk_info", {{"handle", open.value}, {"what", "change_tracking"}}));
  EXPECT_EQ(state["enabled"], true);
  EXPECT_NE(state["most_recent_id"], *base);

  Reply first = call("vdisk_query_changes",
                     {{"handle", open.value}, {"baseline", *base}, {"offset", 0}, {"length", 8 * MiB}, {"max", 1}});
  EXPECT_EQ(first.status, kErrMoreData);
  EXPECT_EQ(body(first)["ranges"], json::parse("[[1048576, 6144]]"));
  EXPECT_EQ(body(first)["processed"], MiB + 6144);
  Reply rest = call("vdisk_query_changes", {{"handle", open.value},
                                            {"baseline", *base},
                                            {"offset", MiB + 6144},
                                            {"length", 7 * MiB - 6144},
                                            {"max", 1}});
  EXPECT_EQ(rest.status, 0u);
  EXPECT_EQ(body(rest)["ranges"], json::parse("[[3145728, 512]]"));
  EXPECT_EQ(call("vdisk_query_changes", {{"handle", open.value}, {"baseline", "rctid:unknown"}, {"offset", 0},
                                         {"length", 8 * MiB}, {"max", 4}})
                .status,
            kErrInvalidParameter);
}

TEST_F(VirtualDiskTest, RefusedOpensAndAttachmentsEndWithTheSession) {
  EXPECT_EQ(call("vdisk_open", {{"path", "C:\\VMs\\missing.vhdx"}}).status, kErrFileNotFound);
  std::ofstream(m_->File("drives/C/VMs/junk.vhdx")) << "not an image";
  EXPECT_EQ(call("vdisk_open", {{"path", "C:\\VMs\\junk.vhdx"}}).status, 1392u);
  Reply open = call("vdisk_open", {{"path", path_}});
  ASSERT_EQ(call("vdisk_attach", {{"handle", open.value}}).status, 0u);
  EXPECT_EQ(call("vdisk_attach", {{"handle", open.value}}).status, kErrBusy);
  EXPECT_EQ(Storage(m_).Load()->disks.size(), 1u);
  k_->EndSession(session_);
  EXPECT_TRUE(Storage(m_).Load()->disks.empty());
  EXPECT_TRUE(k_->AttachedVirtualDisks().empty());
}

}  // namespace
}  // namespace kelvo::platform::simkernel
