#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/simkernel/client.h"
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
    serve();
    session_ = kernel_->NewSession();
  }
  void TearDown() override {
    stopServing();
    MachineFixture::TearDown();
  }
  Reply call(const std::string& c, json req) {
    req["call"] = c;
    return kernel_->FileCall(session_, req);
  }
  static json body(const Reply& r) { return json::parse(r.data.begin(), r.data.end(), nullptr, false); }

  std::string host_;
  const std::string path_ = "C:\\VMs\\a.vhdx";
  std::uint64_t session_ = 0;
};

TEST_F(VirtualDiskTest, AttachedReadOnlyWithTheImagesBytesAndAllocation) {
  const std::vector<std::uint8_t> a{0xDE, 0xAD, 0xBE, 0xEF}, b(3 * 512, 0x5A);
  ASSERT_TRUE(winsim::WriteVirtualDisk(host_, MiB + 100, a));
  ASSERT_TRUE(winsim::WriteVirtualDisk(host_, 5 * MiB - 512, b));  // the end of block 4, the start of block 5
  // Block 7 is written before block 6: their data lies in the file out of
  // the disk's order.
  ASSERT_TRUE(winsim::WriteVirtualDisk(host_, 7 * MiB, std::vector<std::uint8_t>(512, 0x77)));
  ASSERT_TRUE(winsim::WriteVirtualDisk(host_, 6 * MiB - 4096, std::vector<std::uint8_t>(8192, 0x66)));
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
  EXPECT_EQ(kernel_->AttachedVirtualDisks(), std::vector<std::uint32_t>{n});

  // Byte for byte what qemu-img converts the image to.
  Reply dev = kernel_->Open(session_, phys["path"].get<std::string>(), kGenericRead | kGenericWrite, 0);
  ASSERT_EQ(dev.status, 0u);
  Reply all = kernel_->Read(session_, dev.value, 0, 8 * MiB);
  ASSERT_EQ(all.status, 0u);
  std::string raw = m_->File("raw.img");
  ASSERT_EQ(testing::run("qemu-img convert -O raw " + host_ + " " + raw).second, 0);
  std::ifstream in(raw, std::ios::binary);
  std::vector<std::uint8_t> want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(all.data == want);
  // Pieces across block boundaries (data to data not page-aligned, data to
  // none, none to data, the disk's end) through the daemon's socket and its
  // data pipe.
  auto conn = Connection::Dial(SocketPath(*m_));
  ASSERT_TRUE(conn);
  Request dopen{Op::Open};
  dopen.name = phys["path"].get<std::string>();
  dopen.access = kGenericRead;
  Reply dh = (*conn)->Call(dopen);
  ASSERT_EQ(dh.status, 0u);
  struct Piece {
    std::int64_t offset, length;
  } pieces[] = {{4 * MiB + 512, 3 * MiB}, {2 * MiB - 4096, 8192}, {MiB - 512, MiB + 1024}, {0, 8 * MiB},
                {6 * MiB - 512, 2 * MiB + 512}};
  for (bool piped : {false, true}) {
    if (piped) {
      ASSERT_TRUE((*conn)->UseDataPipe());
    }
    for (const auto& p : pieces) {
      SCOPED_TRACE(::testing::Message() << piped << " " << p.offset << "+" << p.length);
      std::vector<std::uint8_t> got(static_cast<size_t>(p.length), 0xEE);
      Reply r = (*conn)->ReadInto(dh.value, p.offset, got);
      ASSERT_EQ(r.status, 0u);
      ASSERT_EQ(r.value, got.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + p.offset));
    }
  }
  EXPECT_EQ(kernel_->Write(session_, dev.value, 0, std::vector<std::uint8_t>(512, 1)).status, kErrWriteProtect);

  // Blocks without data are deallocated: 1 and 4 to 7 hold data.
  std::vector<std::uint8_t> cdb(kScsiWireInput, 0);
  cdb[0] = 0x9E, cdb[1] = 0x12, cdb[16] = 0xF8, cdb[17] = 0xFF;
  Reply lba = kernel_->Ioctl(session_, dev.value, kIoctlScsiPassThroughDirect, cdb, 0);
  ASSERT_EQ(lba.status, 0u);
  std::span<const std::uint8_t> p(lba.data.data() + 1 + kScsiSenseBytes, lba.data.size() - 1 - kScsiSenseBytes);
  auto be = [&](size_t at, int len) {
    std::uint64_t v = 0;
    for (int i = 0; i < len; ++i) v = v << 8 | p[at + i];
    return v;
  };
  struct Want {
    std::uint64_t lba, blocks, status;
  } wants[] = {{0, 2048, 1}, {2048, 2048, 0}, {4096, 4096, 1}, {8192, 8192, 0}};
  ASSERT_EQ((be(0, 4) - 4) / 16, std::size(wants));
  for (size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(be(8 + 16 * i, 8), wants[i].lba);
    EXPECT_EQ(be(16 + 16 * i, 4), wants[i].blocks);
    EXPECT_EQ(p[8 + 16 * i + 12], wants[i].status);
  }

  // Closing the handle detaches the disk; the device's handle sees it gone.
  EXPECT_EQ(kernel_->Close(session_, h).status, 0u);
  EXPECT_TRUE(kernel_->AttachedVirtualDisks().empty());
  EXPECT_NE(kernel_->Read(session_, dev.value, 0, 512).status, 0u);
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
  // Allocation states this reader cannot read right, and a block whose data
  // the file does not hold, are refused rather than read as wrong bytes.
  struct Damage {
    const char* name;
    std::uint8_t state;  // the first block's new state, or 0: the file cut inside its data
  } damages[] = {{"partial", 7}, {"reserved", 4}, {"cut", 0}};
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    std::string file = m_->File(std::string("drives/C/VMs/") + d.name + ".vhdx");
    ASSERT_EQ(testing::run("qemu-img create -q -f vhdx -o block_size=1M " + file + " 8M").second, 0);
    ASSERT_TRUE(winsim::WriteVirtualDisk(file, 0, std::vector<std::uint8_t>(512, 1)));
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // The region table's entry for the block allocation table gives its
    // offset; its first entry is the first block's.
    const std::string batID("\x66\x77\xC2\x2D\x23\xF6\x00\x42\x9D\x64\x11\x5E\x9B\xFD\x4A\x08", 16);
    std::uint64_t bat = 0, entry = 0;
    for (int i = 0; i < 16 && !bat; ++i) {
      char e[24];
      f.seekg(192 * 1024 + 16 + 32 * i);
      f.read(e, sizeof e);
      if (std::string(e, 16) == batID) std::memcpy(&bat, e + 16, 8);
    }
    ASSERT_NE(bat, 0u);
    f.seekg(static_cast<std::streamoff>(bat));
    f.read(reinterpret_cast<char*>(&entry), 8);
    ASSERT_EQ(entry & 7, 6u);
    if (d.state) {
      entry = (entry & ~std::uint64_t{7}) | d.state;
      f.seekp(static_cast<std::streamoff>(bat));
      f.write(reinterpret_cast<const char*>(&entry), 8);
    }
    f.close();
    if (!d.state) std::filesystem::resize_file(file, (entry >> 20) * MiB + 4096);
    EXPECT_EQ(call("vdisk_open", {{"path", std::string("C:\\VMs\\") + d.name + ".vhdx"}}).status, 1392u);
  }
  Reply open = call("vdisk_open", {{"path", path_}});
  ASSERT_EQ(call("vdisk_attach", {{"handle", open.value}}).status, 0u);
  EXPECT_EQ(call("vdisk_attach", {{"handle", open.value}}).status, kErrBusy);
  EXPECT_EQ(Storage(m_).Load()->disks.size(), 1u);
  kernel_->EndSession(session_);
  EXPECT_TRUE(Storage(m_).Load()->disks.empty());
  EXPECT_TRUE(kernel_->AttachedVirtualDisks().empty());
}

// Sizes and counts of a damaged file are held against the file before the
// daemon uses or allocates by them: the open is refused, the daemon stays
// up and its memory stays near the file's size.
TEST_F(VirtualDiskTest, DamagedSizesAreRefusedWithoutCrashOrBloat) {
  // Where a region (by its GUID's stored bytes) lies, from the region table.
  auto region = [](std::fstream& f, const std::string& id) {
    std::uint64_t at = 0;
    for (int i = 0; i < 16 && !at; ++i) {
      char e[24];
      f.seekg(192 * 1024 + 16 + 32 * i);
      f.read(e, sizeof e);
      if (std::string(e, 16) == id) std::memcpy(&at, e + 16, 8);
    }
    return at;
  };
  const std::string batID("\x66\x77\xC2\x2D\x23\xF6\x00\x42\x9D\x64\x11\x5E\x9B\xFD\x4A\x08", 16);
  const std::string metaID("\x06\xA2\x7C\x8B\x90\x47\x9A\x4B\xB8\xFE\x57\x5F\x05\x0F\x88\x6E", 16);
  const std::string sizeItem("\x24\x42\xA5\x2F\x1B\xCD\x76\x48\xB2\x11\x5D\xBE\xD8\x3B\xF4\xB8", 16);
  auto put64 = [](std::fstream& f, std::uint64_t at, std::uint64_t v) {
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(&v), 8);
  };
  struct Damage {
    const char* name;
    std::function<void(std::fstream&)> apply;
  } damages[] = {
      // 2^64 - 512: the block count wrapped to 0, the open was accepted and
      // the first read of the attached disk ended the daemon.
      {"virtual size near 2^64",
       [&](std::fstream& f) {
         std::uint64_t meta = region(f, metaID);
         for (int i = 0; i < 16; ++i) {
           char e[24];
           f.seekg(static_cast<std::streamoff>(meta + 32 + 32 * i));
           f.read(e, sizeof e);
           if (std::string(e, 16) != sizeItem) continue;
           std::uint32_t off = 0;
           std::memcpy(&off, e + 16, 4);
           put64(f, meta + off, ~std::uint64_t{0} - 511);
         }
       }},
      // A metadata region of 1 GiB in an 8 MiB file was read whole, into
      // memory, before the short read refused it.
      {"metadata region of 1 GiB",
       [&](std::fstream& f) {
         for (int i = 0; i < 16; ++i) {
           char e[16];
           f.seekg(192 * 1024 + 16 + 32 * i);
           f.read(e, sizeof e);
           if (std::string(e, 16) != metaID) continue;
           std::uint32_t len = 1u << 30;
           f.seekp(192 * 1024 + 16 + 32 * i + 24);
           f.write(reinterpret_cast<const char*>(&len), 4);
         }
       }},
      // A block's offset of 2^44 - 1 MiB wrapped past 2^64 when its length
      // was added, and passed the check against the file's end.
      {"block offset wrapping past 2^64",
       [&](std::fstream& f) {
         std::uint64_t bat = region(f, batID);
         put64(f, bat, ((std::uint64_t{1} << 44) - 1) << 20 | 6);
       }},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    const std::string file = m_->File("drives/C/VMs/damaged.vhdx");
    std::filesystem::remove(file);
    ASSERT_EQ(testing::run("qemu-img create -q -f vhdx -o block_size=1M " + file + " 8M").second, 0);
    {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      d.apply(f);
    }
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    Reply open = call("vdisk_open", {{"path", "C:\\VMs\\damaged.vhdx"}});
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(open.status, 1392u);
    if (open.status == 0) {
      // The old road: attach and read, which is what ended the daemon.
      Reply att = call("vdisk_attach", {{"handle", open.value}});
      if (att.status == 0) {
        std::string dev = "\\\\.\\PhysicalDrive" + std::to_string(body(att)["number"].get<std::uint32_t>());
        Reply h = kernel_->Open(session_, dev, kGenericRead, 0);
        if (h.status == 0) (void)kernel_->Read(session_, h.value, 0, 4096);
      }
    }
    // The peak resident size (KiB) grew by far less than the damage asked for.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);
  }
  // The daemon still serves a sound image.
  Reply open = call("vdisk_open", {{"path", path_}});
  EXPECT_EQ(open.status, 0u);
  EXPECT_EQ(call("vdisk_attach", {{"handle", open.value}}).status, 0u);
}

}  // namespace
}  // namespace kelvo::platform::simkernel
