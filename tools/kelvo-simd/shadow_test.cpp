// Shadow copies of NTFS volumes: the copy mounts as a read-only file system
// of its own, and a copy made while many writers are busy holds exactly one
// moment of the volume, checked block by block and with ntfs-3g's ntfscat.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/simkernel/kernel.h"
#include "platform/simkernel/testing.h"
#include "tools/kelvo-simd/ntfs.h"

namespace kelvo::tools::simd {
namespace {

using namespace platform::simkernel;

using nlohmann::json;
using testing::MiB;
using testing::hex;
using testing::random;
using testing::run;

std::string unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

constexpr const char* kShadow1 = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";

class ShadowNTFSTest : public testing::MachineFixture {
 protected:
  static constexpr std::int64_t kSize = 32 * MiB;

  void SetUp() override {
    MachineFixture::SetUp();
    addDisk("gpt", 64 * MiB);
    VolumeParams v;
    v.disk = 0, v.size = kSize, v.letter = "D";
    addVolume(v);
    k_ = std::make_unique<Kernel>(m_);
    k_->SetMounter(ntfs::NewMounter());
    ASSERT_TRUE(k_->Boot());
    session_ = k_->NewSession();
  }
  std::pair<std::uint32_t, json> call(json req, const std::string& volume = "\\\\.\\D:") {
    if (!req.contains("volume")) req["volume"] = volume;
    Reply r = k_->Admin(req);
    return {r.status, json::parse(r.data.begin(), r.data.end())};
  }
  json ok(json req, const std::string& volume = "\\\\.\\D:") {
    auto [st, j] = call(std::move(req), volume);
    EXPECT_EQ(st, 0u) << j.dump();
    return j;
  }
  void put(const std::string& path, const std::string& contents) {
    ok({{"op", "file_put"}, {"path", path}, {"data", hex(contents)}});
  }
  // The bytes of a device, through the kernel.
  std::string readDevice(const std::string& name, std::int64_t offset, std::uint32_t n) {
    Reply h = k_->Open(session_, name, kGenericRead, 0);
    EXPECT_EQ(h.status, 0u) << name;
    std::string out;
    while (out.size() < n) {
      std::uint32_t chunk = std::min<std::uint32_t>(n - static_cast<std::uint32_t>(out.size()), 4 * MiB);
      Reply r = k_->Read(session_, h.value, offset + static_cast<std::int64_t>(out.size()), chunk);
      EXPECT_EQ(r.status, 0u);
      if (r.data.empty()) break;
      out.append(r.data.begin(), r.data.end());
    }
    k_->Close(session_, h.value);
    return out;
  }
  // A device's bytes as a file, for the ntfs-3g tools.
  std::string deviceFile(const std::string& name) {
    std::string path = (dir_ / "shadow.img").string();
    std::string b = readDevice(name, 0, kSize);
    std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
    return path;
  }

  std::unique_ptr<Kernel> k_;
  std::uint64_t session_ = 0;
};

// Eight writers stamp 4 KiB blocks into the clusters of their own file
// (through the volume, below the file system) and one more replaces a file
// through the file system, while the copy is made. In the copy every
// writer's blocks must be exactly the state after some number of its
// writes, a number between what it had finished before the copy was asked
// for and what it had begun when the copy was made; the replaced file must
// be one whole version.
TEST_F(ShadowNTFSTest, CopyMadeUnderBusyWritersHoldsOneMoment) {
  constexpr int kThreads = 8;
  constexpr std::int64_t kBlocks = 64;
  constexpr std::int64_t kBlock = 4096;
  put("\\keep.bin", random(100000, 7));
  std::vector<std::int64_t> firstByte(kThreads);  // volume offset of each file's data (one run)
  for (int t = 0; t < kThreads; ++t) {
    std::string path = fmt::format("\\w{}.bin", t);
    put(path, random(kBlocks * kBlock, 100 + t));
    json ext = ok({{"op", "file_extents"}, {"path", path}});
    ASSERT_EQ(ext["extents"].size(), 1u) << ext.dump();
    firstByte[t] = ext["extents"][0]["lcn"].get<std::int64_t>() * ext["cluster_size"].get<std::int64_t>();
  }
  auto stamp = [](int t, std::uint64_t n) {
    std::string b(kBlock, '\0');
    for (size_t i = 0; i + 16 <= b.size(); i += 16) {
      std::uint64_t words[2] = {static_cast<std::uint64_t>(t), n};
      std::memcpy(b.data() + i, words, 16);
    }
    return b;
  };

  std::atomic<bool> stop{false}, broken{false};
  std::vector<std::atomic<std::uint64_t>> started(kThreads), done(kThreads);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::uint64_t s = k_->NewSession();
      Reply h = k_->Open(s, "\\\\.\\D:", kGenericRead | kGenericWrite, 0);
      if (h.status) broken = true;
      for (std::uint64_t n = 0; !stop && !broken; ++n) {
        std::string b = stamp(t, n);
        started[t] = n + 1;
        Reply r = k_->Write(s, h.value, firstByte[t] + static_cast<std::int64_t>(n % kBlocks) * kBlock,
                            std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
        if (r.status) broken = true;
        done[t] = n + 1;
      }
      k_->EndSession(s);
    });
  }
  std::atomic<std::uint64_t> versionsStarted{0}, versionsDone{0};
  std::thread replacer([&] {
    for (std::uint64_t v = 0; !stop && !broken; ++v) {
      versionsStarted = v + 1;
      Reply r = k_->Admin({{"op", "file_put"}, {"volume", "\\\\.\\D:"}, {"path", "\\busy.txt"},
                           {"data", hex(fmt::format("version {} ", v) + std::string(5000 + v % 3000, 'x'))}});
      if (r.status) broken = true;
      versionsDone = v + 1;
    }
  });
  auto allAtLeast = [&](auto& counters, std::uint64_t n) {
    for (auto& c : counters) {
      if (c < n) return false;
    }
    return true;
  };
  // Every block has been stamped before the copy: nothing of the files'
  // first contents is left to confuse the check.
  while (!broken && (!allAtLeast(done, kBlocks * 2) || versionsDone < 2)) std::this_thread::yield();
  std::vector<std::uint64_t> low(kThreads), high(kThreads);
  for (int t = 0; t < kThreads; ++t) low[t] = done[t];
  std::uint64_t versionLow = versionsDone;
  json set = ok({{"op", "vss_create"}, {"volumes", {"\\\\.\\D:"}}});
  for (int t = 0; t < kThreads; ++t) high[t] = started[t];
  std::uint64_t versionHigh = versionsStarted;
  // Every block is stamped again after the copy.
  std::vector<std::uint64_t> target(kThreads);
  for (int t = 0; t < kThreads; ++t) target[t] = high[t] + kBlocks;
  while (true) {
    bool all = versionsDone > versionHigh;
    for (int t = 0; t < kThreads; ++t) all = all && done[t] >= target[t];
    if (all || broken) break;
    std::this_thread::yield();
  }
  stop = true;
  for (auto& w : writers) w.join();
  replacer.join();
  ASSERT_FALSE(broken);

  std::string shadowFile = deviceFile(kShadow1);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    std::string blocks = readDevice(kShadow1, firstByte[t], kBlocks * kBlock);
    ASSERT_EQ(blocks.size(), static_cast<size_t>(kBlocks * kBlock));
    // The number of writes the copy holds: one past the newest stamp.
    std::uint64_t newest = 0;
    for (std::int64_t b = 0; b < kBlocks; ++b) {
      std::uint64_t n;
      std::memcpy(&n, blocks.data() + b * kBlock + 8, 8);
      newest = std::max(newest, n);
    }
    std::uint64_t held = newest + 1;
    EXPECT_GE(held, low[t]);
    EXPECT_LE(held, high[t]);
    for (std::int64_t b = 0; b < kBlocks; ++b) {
      // The last of the held writes that went to block b.
      std::uint64_t last = (held - 1) - ((held - 1 - static_cast<std::uint64_t>(b)) % kBlocks);
      ASSERT_EQ(blocks.substr(b * kBlock, kBlock), stamp(t, last)) << "block " << b;
    }
    // An independent reader of the copy's file system sees the same bytes.
    EXPECT_EQ(run(fmt::format("ntfscat {} /w{}.bin", shadowFile, t)).first, blocks);
  }
  EXPECT_EQ(run("ntfscat " + shadowFile + " /keep.bin").first, random(100000, 7));
  std::string busy = run("ntfscat " + shadowFile + " /busy.txt").first;
  std::uint64_t v = 0;
  ASSERT_EQ(std::sscanf(busy.c_str(), "version %lu ", &v), 1) << busy.substr(0, 40);
  EXPECT_GE(v + 1, versionLow);
  EXPECT_LE(v + 1, versionHigh);
  EXPECT_EQ(busy, fmt::format("version {} ", v) + std::string(5000 + v % 3000, 'x'));
  EXPECT_EQ(run("ntfsfix -n " + shadowFile).second, 0);
}

// The copy's file system: read through its device names, read-only, with
// the storage file where readers look for it, and the volume bitmap of the
// copy's moment.
TEST_F(ShadowNTFSTest, CopyMountsAsAReadOnlyFileSystemOfItsMoment) {
  put("\\before.txt", "here before the copy");
  json set = ok({{"op", "vss_create"}, {"volumes", {"\\\\.\\D:"}}});
  std::string id = set["shadows"][0]["id"];
  put("\\before.txt", "changed after the copy");
  put("\\after.txt", random(300000, 3));

  for (const char* name : {kShadow1, "\\Device\\HarddiskVolumeShadowCopy1"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(unhex(ok({{"op", "file_get"}, {"path", "\\before.txt"}}, name)["data"]), "here before the copy");
    EXPECT_NE(call({{"op", "file_get"}, {"path", "\\after.txt"}}, name).first, 0u);
  }
  auto [st, refused] = call({{"op", "file_put"}, {"path", "\\new.txt"}, {"data", "00"}}, kShadow1);
  EXPECT_NE(st, 0u);
  EXPECT_NE(refused["error"].get<std::string>().find("write-protected"), std::string::npos) << refused.dump();

  json svi = ok({{"op", "file_list"}, {"path", "\\System Volume Information"}}, kShadow1)["entries"];
  bool found = false;
  for (const auto& e : svi) found |= e["name"] == id + kDiffAreaSuffix && e["size"].get<std::int64_t>() > 0;
  EXPECT_TRUE(found) << svi.dump();
  // The storage files, found as the snapshot code globs them.
  Reply glob = k_->FileCall(session_, {{"call", "find"},
                                       {"pattern", std::string(kShadow1) + "\\System Volume Information\\*" +
                                                       kDiffAreaSuffix + "*"}});
  ASSERT_EQ(glob.status, 0u);
  json globbed = json::parse(glob.data.begin(), glob.data.end())["entries"];
  ASSERT_EQ(globbed.size(), 1u) << globbed.dump();
  EXPECT_EQ(globbed[0]["name"], id + kDiffAreaSuffix);

  // File handles on the copy and the copy's volume bitmap: the clusters
  // taken after the copy are free in it.
  Reply fh = k_->Open(session_, std::string(kShadow1) + "\\before.txt", kGenericRead, 0);
  EXPECT_EQ(fh.status, 0u);
  json after = ok({{"op", "file_extents"}, {"path", "\\after.txt"}});
  std::int64_t lcn = after["extents"][0]["lcn"];
  auto bitmapBit = [&](const std::string& device) {
    Reply h = k_->Open(session_, device, kGenericRead, 0);
    std::vector<std::uint8_t> in(8, 0);
    for (int i = 0; i < 8; ++i) in[i] = static_cast<std::uint8_t>((lcn / 8 * 8) >> (8 * i));
    Reply r = k_->Ioctl(session_, h.value, kFsctlGetVolumeBitmap, in, 64);
    EXPECT_TRUE(r.status == 0 || r.status == kErrMoreData) << r.status;
    return (r.data.at(16) >> (lcn % 8)) & 1;
  };
  EXPECT_EQ(bitmapBit("\\\\.\\D:"), 1);
  EXPECT_EQ(bitmapBit(kShadow1), 0);

  // Once deleted, the copy's names are gone and so is its storage file.
  ok({{"op", "vss_delete"}, {"id", id}});
  EXPECT_NE(call({{"op", "file_get"}, {"path", "\\before.txt"}}, kShadow1).first, 0u);
  json left = ok({{"op", "file_list"}, {"path", "\\System Volume Information"}})["entries"];
  for (const auto& e : left) EXPECT_NE(e["name"], id + kDiffAreaSuffix) << "the storage file stayed";
}

}  // namespace
}  // namespace kelvo::tools::simd
