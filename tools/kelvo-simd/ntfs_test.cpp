// NTFS volumes of the simulated kernel, checked with readers nobody here
// wrote: the ntfs-3g tools on the volume's bytes and The Sleuth Kit on the
// disk image.
#include "tools/kelvo-simd/ntfs.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/simkernel/kernel.h"
#include "platform/simkernel/testing.h"

namespace kelvo::tools::simd {
namespace {

using namespace platform::simkernel;

using nlohmann::json;
using testing::MiB;
using testing::hex;
using testing::random;
using testing::run;

class NTFSTest : public testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    disk_ = addDisk("gpt", 80 * MiB);
    VolumeParams v;
    v.disk = disk_, v.size = 32 * MiB, v.letter = "D", v.label = "Data";
    guid_ = addVolume(v);
    v.letter = "E", v.size = 16 * MiB, v.label = "";
    second_ = addVolume(v);
    auto t = Storage(m_).Load();
    volOffset_ = t->Volume(guid_)->extents.front().offset;
  }

  void boot() {
    k_ = std::make_unique<Kernel>(m_);
    k_->SetMounter(ntfs::NewMounter());
    ASSERT_TRUE(k_->Boot());
  }

  // A file request; the answer, or {"error": text} with the status.
  std::pair<std::uint32_t, json> call(json req) {
    if (!req.contains("volume")) req["volume"] = "\\\\.\\D:";
    Reply r = k_->Admin(req);
    return {r.status, json::parse(r.data.begin(), r.data.end())};
  }
  json ok(json req) {
    auto [st, j] = call(std::move(req));
    EXPECT_EQ(st, 0u) << j.dump();
    return j;
  }

  // The volume's bytes as a file of their own, for the ntfs-3g tools.
  std::string volumeFile() {
    std::string path = (dir_ / "volume.img").string();
    auto b = imageBytes(disk_, volOffset_, 32 * MiB);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return path;
  }
  std::string sleuth(const std::string& tool, const std::string& args) {
    return run(fmt::format("{} -o {} {} {}", tool, volOffset_ / 512, image(disk_), args)).first;
  }

  std::uint32_t disk_ = 0;
  std::string guid_, second_;
  std::int64_t volOffset_ = 0;
  std::unique_ptr<Kernel> k_;
};

// What the daemon writes, the independent readers find: contents, names,
// the runs it reports, and a consistent volume.
TEST_F(NTFSTest, FilesAreReadBackByIndependentReaders) {
  auto before = imageBytes(disk_, volOffset_, 32 * MiB);
  boot();
  struct File {
    std::string path, contents;
  };
  std::vector<File> files = {
      {"\\small.txt", "small enough to stay in its record"},
      {"\\.KelvoAgent\\x.cbt", random(300 * 1024, 1)},
      {"\\a\\b\\c\\deep.bin", random(70000, 2)},
      {"\\replaced.bin", random(50000, 3)},
  };
  for (const auto& f : files) ok({{"op", "file_put"}, {"path", f.path}, {"data", hex(f.contents)}});
  // Replacing a file leaves only its new contents.
  files.back().contents = random(9000, 4);
  ok({{"op", "file_put"}, {"path", files.back().path}, {"data", hex(files.back().contents)}});

  std::map<std::string, json> extents;
  for (const auto& f : files) {
    // Names compare without regard to case, as on Windows.
    std::string upper = f.path;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ok({{"op", "file_get"}, {"path", upper}})["data"], hex(f.contents)) << f.path;
    extents[f.path] = ok({{"op", "file_extents"}, {"path", f.path}});
  }
  EXPECT_TRUE(extents["\\small.txt"]["resident"]);
  EXPECT_FALSE(extents["\\.KelvoAgent\\x.cbt"]["resident"]);

  auto root = ok({{"op", "file_list"}, {"path", "\\"}})["entries"];
  std::vector<std::string> names;
  for (const auto& e : root) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{".KelvoAgent", "a", "replaced.bin", "small.txt"})) << root.dump();
  std::map<std::string, std::uint64_t> ids;
  for (const auto& e : root) ids[e["name"]] = e["file_id"];
  k_->Shutdown();

  std::string vol = volumeFile();
  EXPECT_EQ(run("ntfsfix -n " + vol).second, 0);
  for (const auto& f : files) {
    std::string posix = f.path;
    for (auto& c : posix) c = c == '\\' ? '/' : c;
    EXPECT_EQ(run("ntfscat " + vol + " " + posix).first, f.contents) << f.path;
  }
  EXPECT_NE(run("ntfsls -p /a/b/c " + vol).first.find("deep.bin"), std::string::npos);

  // The Sleuth Kit by record number: the contents, and the clusters of
  // the data attribute in the order of the runs we report.
  std::string fls = sleuth("fls", "");
  for (const char* name : {"replaced.bin", "small.txt", "a"}) {
    std::uint64_t mft = ids[name] & 0xFFFFFFFFFFFFull;
    EXPECT_NE(fls.find(fmt::format("{}-", mft)), std::string::npos) << name << "\n" << fls;
  }
  std::uint64_t replaced = ids["replaced.bin"] & 0xFFFFFFFFFFFFull;
  EXPECT_EQ(sleuth("icat", std::to_string(replaced)), files.back().contents);
  std::string istat = sleuth("istat", std::to_string(replaced));
  auto at = istat.find("Type: $DATA");
  ASSERT_NE(at, std::string::npos) << istat;
  std::istringstream runs(istat.substr(istat.find('\n', at) + 1));
  std::vector<std::int64_t> seen, reported;
  for (std::int64_t c; runs >> c;) seen.push_back(c);
  for (const auto& r : extents["\\replaced.bin"]["extents"]) {
    for (std::int64_t i = 0; i < r["clusters"].get<std::int64_t>(); ++i) reported.push_back(r["lcn"].get<std::int64_t>() + i);
  }
  EXPECT_EQ(seen, reported);

  // Every block NTFS changed went down the volume's filter stack.
  auto after = imageBytes(disk_, volOffset_, 32 * MiB);
  std::vector<std::pair<std::int64_t, std::int64_t>> written;
  for (const auto& e : recorded()) {
    if (e["event"] == "write" && e["volume"] == guid_) written.emplace_back(e["offset"], e["offset"].get<std::int64_t>() + e["length"].get<std::int64_t>());
  }
  ASSERT_FALSE(written.empty());
  for (size_t b = 0; b < before.size(); b += 512) {
    if (std::equal(before.begin() + b, before.begin() + b + 512, after.begin() + b)) continue;
    auto off = static_cast<std::int64_t>(b);
    bool covered = std::any_of(written.begin(), written.end(), [&](auto& w) { return w.first <= off && off + 512 <= w.second; });
    ASSERT_TRUE(covered) << "sector at " << off << " changed without passing the filters";
  }
}

TEST_F(NTFSTest, RefusedRequests) {
  // A volume whose boot sector is gone is refused with a clear error; the
  // other volumes are served.
  auto t = Storage(m_).Load();
  auto img = ImageFile::Open(image(disk_));
  ASSERT_TRUE(img);
  VolumeParams ro;
  ro.disk = disk_, ro.size = 4 * MiB, ro.letter = "R", ro.readOnly = true;
  addVolume(ro);
  std::vector<char> zeros(4096, 0);
  ASSERT_TRUE((*img)->WriteAt(zeros, t->Volume(second_)->extents.front().offset));
  boot();
  ok({{"op", "file_put"}, {"path", "\\f.txt"}, {"data", "6869"}});
  ok({{"op", "file_put"}, {"path", "\\dir\\g.txt"}, {"data", "6869"}});
  struct Case {
    std::string name;
    json req;
    std::uint32_t status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"missing file", {{"op", "file_get"}, {"path", "\\nope.txt"}}, kErrInvalidParameter, "open /nope.txt"},
      {"path above the root", {{"op", "file_get"}, {"path", "\\..\\f.txt"}}, kErrInvalidParameter, "path leaves the volume"},
      {"listing a file", {{"op", "file_list"}, {"path", "\\f.txt"}}, kErrInvalidParameter, "is not a directory"},
      {"file over a folder", {{"op", "file_put"}, {"path", "\\dir"}, {"data", ""}}, kErrInvalidParameter, "dir is a directory"},
      {"odd data", {{"op", "file_put"}, {"path", "\\h.txt"}, {"data", "abc"}}, kErrInvalidParameter, "hexadecimal"},
      {"no volume", {{"op", "file_get"}, {"volume", "\\\\.\\Q:"}, {"path", "\\f.txt"}}, kErrFileNotFound, "no volume"},
      {"read-only volume", {{"op", "file_put"}, {"volume", "\\\\.\\R:"}, {"path", "\\f.txt"}, {"data", ""}},
       kErrInvalidParameter, "the volume is write-protected"},
      {"read-only volume mounts", {{"op", "file_get"}, {"volume", "\\\\.\\R:"}, {"path", "\\f.txt"}},
       kErrInvalidParameter, "No such file"},
      {"corrupt volume", {{"op", "file_get"}, {"volume", "\\\\.\\E:"}, {"path", "\\f.txt"}}, kErrInvalidParameter,
       "is not a readable NTFS volume"},
  };
  for (const auto& c : cases) {
    auto [st, j] = call(c.req);
    EXPECT_EQ(st, c.status) << c.name;
    EXPECT_NE(j.value("error", "").find(c.error), std::string::npos) << c.name << ": " << j.dump();
  }
  EXPECT_EQ(ok({{"op", "file_get"}, {"path", "\\f.txt"}})["data"], "6869");
  // The corrupt volume's handle opens, but its file system answers no control.
  std::uint64_t s = k_->NewSession();
  Reply h = k_->Open(s, "\\\\.\\E:", kGenericRead, 0);
  ASSERT_EQ(h.status, 0u);
  EXPECT_EQ(k_->Ioctl(s, h.value, kFsctlGetNtfsVolumeData, {}, 96).status, kErrUnrecognizedVolume);
}

std::uint64_t le64(const std::vector<std::uint8_t>& b, size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
  return v;
}
std::vector<std::uint8_t> lcn(std::uint64_t v) {
  std::vector<std::uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

// The volume's controls come from the real NTFS structures: a copy of only
// the clusters the bitmap marks in use (and the boot sectors) is a whole
// volume to the ntfs-3g tools.
TEST_F(NTFSTest, VolumeDataAndBitmap) {
  boot();
  std::vector<std::pair<std::string, std::string>> files = {
      {"/one.bin", random(200000, 5)}, {"/d/two.bin", random(90000, 6)}, {"/three.txt", "resident"}};
  for (const auto& [path, contents] : files) ok({{"op", "file_put"}, {"path", path}, {"data", hex(contents)}});
  json ext = ok({{"op", "file_extents"}, {"path", "/one.bin"}});

  std::uint64_t s = k_->NewSession();
  Reply h = k_->Open(s, "\\\\.\\D:", kGenericRead, 0);
  ASSERT_EQ(h.status, 0u);
  Reply data = k_->Ioctl(s, h.value, kFsctlGetNtfsVolumeData, {}, 96);
  ASSERT_EQ(data.status, 0u);
  auto t = Storage(m_).Load();
  EXPECT_EQ(static_cast<std::uint32_t>(le64(data.data, 0)), t->Volume(guid_)->serial);
  std::uint64_t total = le64(data.data, 16), free = le64(data.data, 24);
  EXPECT_EQ(le64(data.data, 8) * 512 / 4096, total);
  EXPECT_EQ(data.data[44] | data.data[45] << 8, 4096);

  Reply all = k_->Ioctl(s, h.value, kFsctlGetVolumeBitmap, lcn(0), 1 << 20);
  ASSERT_EQ(all.status, 0u);
  ASSERT_EQ(le64(all.data, 8), total);
  auto used = [&](std::uint64_t c) { return all.data[16 + c / 8] >> (c % 8) & 1; };
  std::uint64_t inUse = 0;
  for (std::uint64_t c = 0; c < total; ++c) inUse += used(c);
  EXPECT_EQ(total - inUse, free);
  for (const auto& r : ext["extents"]) {
    for (std::int64_t c = 0; c < r["clusters"].get<std::int64_t>(); ++c) {
      EXPECT_TRUE(used(static_cast<std::uint64_t>(r["lcn"].get<std::int64_t>() + c)));
    }
  }

  // The start rounds down to a whole byte; a short buffer gets what fits.
  Reply part = k_->Ioctl(s, h.value, kFsctlGetVolumeBitmap, lcn(13), 16 + 4);
  EXPECT_EQ(part.status, kErrMoreData);
  ASSERT_EQ(part.data.size(), 20u);
  EXPECT_EQ(le64(part.data, 0), 8u);
  EXPECT_EQ(le64(part.data, 8), total - 8);
  EXPECT_TRUE(std::equal(part.data.begin() + 16, part.data.end(), all.data.begin() + 17));
  struct Case {
    const char* name;
    std::uint32_t code;
    std::vector<std::uint8_t> in;
    std::uint32_t out, status;
  };
  for (const auto& c : std::vector<Case>{
           {"start past the end", kFsctlGetVolumeBitmap, lcn(total), 4096, kErrInvalidParameter},
           {"no start", kFsctlGetVolumeBitmap, {0, 0}, 4096, kErrInvalidParameter},
           {"no room for the header", kFsctlGetVolumeBitmap, lcn(0), 15, kErrInsufficientBuffer},
           {"volume data too short", kFsctlGetNtfsVolumeData, {}, 95, kErrInsufficientBuffer},
       }) {
    EXPECT_EQ(k_->Ioctl(s, h.value, c.code, c.in, c.out).status, c.status) << c.name;
  }
  k_->Shutdown();

  std::string vol = volumeFile();
  std::string copy = (dir_ / "copy.img").string();
  {
    std::ifstream in(vol, std::ios::binary);
    std::fstream out(copy, std::ios::binary | std::ios::out | std::ios::trunc);
    std::filesystem::resize_file(copy, 32 * MiB);
    std::vector<char> buf(4096);
    auto copyAt = [&](std::int64_t at, size_t n) {
      in.seekg(at);
      in.read(buf.data(), static_cast<std::streamsize>(n));
      out.seekp(at);
      out.write(buf.data(), static_cast<std::streamsize>(n));
    };
    for (std::uint64_t c = 0; c < total; ++c) {
      if (used(c)) copyAt(static_cast<std::int64_t>(c * 4096), 4096);
    }
    copyAt(32 * MiB - 512, 512);  // the boot sector's copy, past the last cluster
  }
  EXPECT_EQ(run("ntfsfix -n " + copy).second, 0);
  for (const auto& [path, contents] : files) EXPECT_EQ(run("ntfscat " + copy + " " + path).first, contents) << path;
}

// Clients working on one volume at once lose nothing: each volume's calls
// into the library are serialised, and two volumes proceed side by side.
TEST_F(NTFSTest, ConcurrentClients) {
  boot();
  constexpr int kThreads = 4, kFiles = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int f = 0; f < kFiles; ++f) {
        json req = {{"op", "file_put"},
                    {"volume", t % 2 ? "\\\\.\\E:" : "\\\\.\\D:"},
                    {"path", fmt::format("/t{}/f{}.bin", t, f)},
                    {"data", hex(random(5000 + 3000 * f, t * 100 + f))}};
        EXPECT_EQ(k_->Admin(req).status, 0u);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int f = 0; f < kFiles; ++f) {
      json got = ok({{"op", "file_get"},
                     {"volume", t % 2 ? "\\\\.\\E:" : "\\\\.\\D:"},
                     {"path", fmt::format("/t{}/f{}.bin", t, f)}});
      EXPECT_EQ(got["data"], hex(random(5000 + 3000 * f, t * 100 + f))) << t << " " << f;
    }
  }
  k_->Shutdown();
  std::string vol = volumeFile();
  EXPECT_EQ(run("ntfsfix -n " + vol).second, 0);
  EXPECT_EQ(run("ntfscat " + vol + " /t2/f5.bin").first, random(5000 + 3000 * 5, 205));
}

std::vector<std::pair<std::int64_t, std::int64_t>> pointers(const Reply& r) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;  // (next vcn, lcn)
  std::uint32_t n = r.data[0] | r.data[1] << 8;
  for (std::uint32_t i = 0; i < n; ++i) {
    out.emplace_back(static_cast<std::int64_t>(le64(r.data, 16 + 16 * i)), static_cast<std::int64_t>(le64(r.data, 24 + 16 * i)));
  }
  return out;
}

// A file handle's retrieval pointers are the runs the Sleuth Kit-checked
// extents report, paged when the buffer is short.
TEST_F(NTFSTest, RetrievalPointers) {
  VolumeParams small;
  small.disk = disk_, small.size = 4 * MiB, small.letter = "F";
  addVolume(small);
  boot();
  // A nearly full volume with holes between files: the last file's
  // clusters come from the holes, in several runs.
  const std::string e = "\\\\.\\F:";
  for (int i = 0; i < 8; ++i) {
    ok({{"op", "file_put"}, {"volume", e}, {"path", fmt::format("/s{}", i)}, {"data", hex(random(8192, i))}});
  }
  std::uint64_t s = k_->NewSession();
  Reply vh = k_->Open(s, e, kGenericRead, 0);
  Reply data = k_->Ioctl(s, vh.value, kFsctlGetNtfsVolumeData, {}, 96);
  std::uint64_t free = le64(data.data, 24);
  ok({{"op", "file_put"}, {"volume", e}, {"path", "/filler"}, {"data", hex(std::string((free - 6) * 4096, 'f'))}});
  for (int i = 1; i < 8; i += 2) ok({{"op", "file_put"}, {"volume", e}, {"path", fmt::format("/s{}", i)}, {"data", ""}});
  ok({{"op", "file_put"}, {"volume", e}, {"path", "/frag"}, {"data", hex(random(5 * 4096, 9))}});
  json ext = ok({{"op", "file_extents"}, {"volume", e}, {"path", "/frag"}});
  ASSERT_GE(ext["extents"].size(), 2u) << ext.dump();
  std::vector<std::pair<std::int64_t, std::int64_t>> want;
  for (const auto& r : ext["extents"]) want.emplace_back(r["vcn"].get<std::int64_t>() + r["clusters"].get<std::int64_t>(), r["lcn"]);

  Reply h = k_->Open(s, "\\\\.\\F:\\FRAG", kGenericRead, 0);
  ASSERT_EQ(h.status, 0u);
  Reply all = k_->Ioctl(s, h.value, kFsctlGetRetrievalPointers, lcn(0), 4096);
  ASSERT_EQ(all.status, 0u);
  EXPECT_EQ(le64(all.data, 8), 0u);
  EXPECT_EQ(pointers(all), want);
  // One run at a time, each time from the next VCN; a VCN inside a run
  // answers from that run's start.
  std::vector<std::pair<std::int64_t, std::int64_t>> paged;
  std::int64_t next = 0;
  for (Reply r; (r = k_->Ioctl(s, h.value, kFsctlGetRetrievalPointers, lcn(next), 32)).status != kErrHandleEOF;) {
    ASSERT_TRUE(r.status == kErrMoreData || r.status == 0) << r.status;
    auto p = pointers(r);
    ASSERT_EQ(p.size(), 1u);
    paged.push_back(p[0]);
    next = p[0].first;
  }
  EXPECT_EQ(paged, want);
  Reply inside = k_->Ioctl(s, h.value, kFsctlGetRetrievalPointers, lcn(static_cast<std::uint64_t>(want[0].first - 1)), 4096);
  EXPECT_EQ(le64(inside.data, 8), 0u);

  ok({{"op", "file_put"}, {"volume", e}, {"path", "/tiny"}, {"data", "00"}});
  Reply tiny = k_->Open(s, "\\\\.\\F:\\tiny", kGenericRead, 0);
  struct Case {
    const char* name;
    std::uint64_t handle;
    std::vector<std::uint8_t> in;
    std::uint32_t out, status;
  };
  for (const auto& c : std::vector<Case>{
           {"resident data", tiny.value, lcn(0), 4096, kErrHandleEOF},
           {"past the end", h.value, lcn(1000), 4096, kErrHandleEOF},
           {"no starting VCN", h.value, {1}, 4096, kErrInvalidParameter},
           {"no room for one run", h.value, lcn(0), 31, kErrInsufficientBuffer},
           {"a volume control on a file", h.value, lcn(0), 4096, kErrInvalidFunction},
       }) {
    std::uint32_t code = std::string(c.name).starts_with("a volume") ? kFsctlGetVolumeBitmap : kFsctlGetRetrievalPointers;
    EXPECT_EQ(k_->Ioctl(s, c.handle, code, c.in, c.out).status, c.status) << c.name;
  }
  Reply head = k_->Read(s, h.value, 0, 512);
  ASSERT_EQ(head.status, 0u);
  EXPECT_EQ(std::string(head.data.begin(), head.data.end()), random(5 * 4096, 9).substr(0, 512));
  EXPECT_EQ(k_->Open(s, "\\\\.\\F:\\missing", kGenericRead, 0).status, kErrFileNotFound);
  EXPECT_EQ(k_->Ioctl(s, vh.value, kFsctlGetRetrievalPointers, lcn(0), 4096).status, kErrInvalidFunction);
}

}  // namespace
}  // namespace kelvo::tools::simd

namespace kelvo::tools::simd {
namespace {

using namespace platform::simkernel;
using nlohmann::json;
using testing::MiB;

constexpr std::uint32_t kRW = kGenericRead | kGenericWrite, kShareAll = 7, kDeleteAccess = 0x10000;
constexpr std::uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4;

// The Win32 file calls as the kernel serves them to a client session.
class FileCallsTest : public NTFSTest {
 protected:
  void SetUp() override {
    NTFSTest::SetUp();
    boot();
    s_ = k_->NewSession(::getpid());
  }
  Reply open(const std::string& name, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
             std::uint32_t flags = 0) {
    return k_->OpenFile(s_, name, access, share, disposition, flags);
  }
  std::uint64_t must(const std::string& name, std::uint32_t access, std::uint32_t disposition, std::uint32_t flags = 0) {
    Reply r = open(name, access, kShareAll, disposition, flags);
    EXPECT_EQ(r.status, 0u) << name;
    return r.value;
  }
  std::pair<std::uint32_t, json> fcall(json req) {
    Reply r = k_->FileCall(s_, req);
    json j = r.data.empty() ? json::object() : json::parse(r.data.begin(), r.data.end());
    return {r.status, j};
  }
  json info(std::uint64_t h) {
    auto [st, j] = fcall({{"call", "info"}, {"handle", h}});
    EXPECT_EQ(st, 0u);
    return j;
  }
  std::uint32_t write(std::uint64_t h, const std::string& data, std::int64_t at) {
    return k_->Write(s_, h, at, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}).status;
  }
  std::string read(std::uint64_t h, std::int64_t at, std::uint32_t n) {
    Reply r = k_->Read(s_, h, at, n);
    EXPECT_EQ(r.status, 0u);
    return std::string(r.data.begin(), r.data.end());
  }
  std::uint64_t s_ = 0;
};

// A change file's life: created, sized without writing, its clusters
// written underneath the file system through the volume, its valid data
// raised; the file then reads those bytes, and so do the independent
// readers after power-off.
TEST_F(FileCallsTest, ChangeFileWrittenUnderneathTheFileSystem) {
  ASSERT_EQ(fcall({{"call", "mkdir"}, {"path", "\\\\?\\D:\\.KelvoAgent"}}).first, 0u);
  std::uint64_t h = must("\\\\?\\D:\\.KelvoAgent\\x.cbt", kRW | kDeleteAccess, kCreateNew);
  const std::int64_t size = 256 * 1024;
  ASSERT_EQ(fcall({{"call", "set_end"}, {"handle", h}, {"length", size}}).first, 0u);
  json f = info(h);
  EXPECT_EQ(f["size"], size);
  EXPECT_EQ(f["valid_data"], 0);
  EXPECT_GE(f["allocation"].get<std::int64_t>(), size);
  EXPECT_EQ(f["links"], 1);
  // Past the valid data length the file reads as zeros.
  EXPECT_EQ(read(h, 4096, 16), std::string(16, '\0'));

  Reply rp = k_->Ioctl(s_, h, kFsctlGetRetrievalPointers, lcn(0), 4096);
  ASSERT_EQ(rp.status, 0u);
  auto runs = pointers(rp);
  ASSERT_FALSE(runs.empty());
  std::int64_t prev = 0, clusters = 0;
  for (auto [next, l] : runs) {
    ASSERT_GE(l, 0) << "a hole in a file sized without writing";
    clusters += next - prev;
    prev = next;
  }
  EXPECT_EQ(clusters * 4096, size);

  // The bytes go into the file's first cluster through the volume handle.
  Reply vol = k_->Open(s_, "\\\\.\\D:", kRW, 0);
  ASSERT_EQ(vol.status, 0u);
  std::string payload = random(8192, 7);
  ASSERT_EQ(k_->Write(s_, vol.value, runs[0].second * 4096, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}).status, 0u);
  EXPECT_EQ(fcall({{"call", "set_valid"}, {"handle", h}, {"length", 8192}}).first, kErrPrivilegeNotHeld);
  ASSERT_EQ(fcall({{"call", "set_valid"}, {"handle", h}, {"length", 8192}, {"privilege", true}}).first, 0u);
  EXPECT_EQ(fcall({{"call", "set_valid"}, {"handle", h}, {"length", 4096}, {"privilege", true}}).first, kErrInvalidParameter);
  EXPECT_EQ(fcall({{"call", "set_valid"}, {"handle", h}, {"length", size + 1}, {"privilege", true}}).first, kErrInvalidParameter);
  EXPECT_EQ(read(h, 0, 8192), payload);
  EXPECT_EQ(read(h, 8192, 16), std::string(16, '\0'));
  EXPECT_EQ(info(h)["valid_data"], 8192);
  std::uint64_t id = info(h)["file_id"];
  // Held as the driver holds it: marked, then deleted at its last close.
  std::vector<std::uint8_t> mark(24, 0);
  EXPECT_EQ(k_->Ioctl(s_, h, kFsctlMarkHandle, mark, 0).status, 0u);
  EXPECT_EQ(k_->Close(s_, h).status, 0u);
  EXPECT_EQ(k_->Close(s_, vol.value).status, 0u);
  k_->Shutdown();

  std::string v = volumeFile();
  EXPECT_EQ(run("ntfsfix -n " + v).second, 0);
  EXPECT_EQ(run("ntfscat " + v + " /.KelvoAgent/x.cbt").first, payload + std::string(size - 8192, '\0'));
  std::string icat = sleuth("icat", std::to_string(id & 0xFFFFFFFFFFFFull));
  EXPECT_EQ(icat.substr(0, 8192), payload);
}

// A handle value resolves, for its own process only, to its volume and
// file, whose controls the driver can then send by the file's ID.
TEST_F(FileCallsTest, HandlesResolveForTheirProcess) {
  std::uint64_t h = must("\\\\?\\D:\\held.bin", kRW, kCreateNew);
  ASSERT_EQ(fcall({{"call", "set_end"}, {"handle", h}, {"length", 65536}}).first, 0u);
  Reply vol = k_->Open(s_, "\\\\.\\D:", kGenericRead, 0);
  auto t = k_->ResolveHandle(::getpid(), h);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->volume, guid_);
  EXPECT_EQ(t->path, "\\held.bin");
  EXPECT_EQ(t->fileId, info(h)["file_id"].get<std::uint64_t>());
  EXPECT_EQ(t->access, kRW);
  Reply rp = k_->FileControl(t->volume, t->fileId, kFsctlGetRetrievalPointers, lcn(0), 4096);
  ASSERT_EQ(rp.status, 0u);
  EXPECT_EQ(pointers(rp).back().first, 16);
  auto v = k_->ResolveHandle(::getpid(), vol.value);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->volume, guid_);
  EXPECT_TRUE(v->path.empty());
  EXPECT_FALSE(k_->ResolveHandle(::getpid() + 1, h)) << "another process's handle";
  EXPECT_FALSE(k_->ResolveHandle(::getpid(), h + 4000));
  // A renamed file's handle follows it.
  ASSERT_EQ(fcall({{"call", "move"}, {"from", "D:\\held.bin"}, {"to", "D:\\kept.bin"}}).first, 0u);
  EXPECT_EQ(k_->ResolveHandle(::getpid(), h)->path, "\\kept.bin");
  k_->EndSession(s_);
  EXPECT_FALSE(k_->ResolveHandle(::getpid(), h));
}

// CreateFileW's dispositions on a file that exists and one that does not,
// and the whole sectors of unbuffered file handles.
TEST_F(FileCallsTest, DispositionsAndUnbufferedFiles) {
  constexpr std::uint32_t kTruncateExisting = 5;
  const std::string f = "\\\\?\\D:\\disp.bin";
  struct Case {
    const char* name;
    bool exists;
    std::uint32_t disposition, status;
    std::int64_t sizeAfter;  // -1: no file
  } cases[] = {
      {"create new", false, kCreateNew, 0, 0},
      {"create new over a file", true, kCreateNew, kErrFileExists, 6},
      {"create always truncates", true, kCreateAlways, 0, 0},
      {"create always makes", false, kCreateAlways, 0, 0},
      {"open existing", true, kOpenExisting, 0, 6},
      {"open existing, none", false, kOpenExisting, kErrFileNotFound, -1},
      {"open always keeps", true, kOpenAlways, 0, 6},
      {"open always makes", false, kOpenAlways, 0, 0},
      {"truncate existing", true, kTruncateExisting, 0, 0},
      {"truncate existing, none", false, kTruncateExisting, kErrFileNotFound, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fcall({{"call", "delete"}, {"path", f}});
    if (c.exists) {
      std::uint64_t h = must(f, kRW, kCreateNew);
      ASSERT_EQ(write(h, "sixsix", 0), 0u);
      ASSERT_EQ(k_->Close(s_, h).status, 0u);
    }
    Reply r = open(f, kRW, kShareAll, c.disposition);
    EXPECT_EQ(r.status, c.status);
    if (r.status == 0) {
      ASSERT_EQ(k_->Close(s_, r.value).status, 0u);
    }
    auto [st, j] = fcall({{"call", "find"}, {"pattern", f}});
    if (c.sizeAfter < 0) {
      EXPECT_EQ(st, kErrFileNotFound);
    } else {
      ASSERT_EQ(st, 0u);
      EXPECT_EQ(j["entries"][0]["size"], c.sizeAfter);
    }
  }

  std::uint64_t h = must("\\\\?\\D:\\raw.bin", kRW, kCreateNew, kFlagNoBuffering);
  std::string sector = random(4096, 3);
  EXPECT_EQ(write(h, sector, 0), 0u);
  EXPECT_EQ(write(h, "odd", 0), kErrInvalidParameter);
  EXPECT_EQ(k_->Read(s_, h, 100, 512).status, kErrInvalidParameter);
  EXPECT_EQ(read(h, 512, 512), sector.substr(512, 512));
}

// A volume whose free space is split into many small runs still takes a
// file as large as its free clusters, in as many runs as it takes (a file
// sized in one step, as a change file is, and one written as it grows);
// one cluster more than is free fails with the disk full and leaves the
// free space as it was. The independent readers find the files whole.
TEST_F(FileCallsTest, SplitFreeSpaceStillTakesWhatFits) {
  const std::string piece = random(16 * 1024, 11);
  int n = 0;
  for (;;) {
    auto [st, j] = call({{"op", "file_put"}, {"path", fmt::format("/fill/{}", n)}, {"data", hex(piece)}});
    if (st != 0) break;
    ++n;
  }
  ASSERT_GT(n, 1000);
  for (int i = 0; i < n; i += 2) {
    ASSERT_EQ(fcall({{"call", "delete"}, {"path", fmt::format("\\\\?\\D:\\fill\\{}", i)}}).first, 0u);
  }
  auto freeClusters = [&] {
    Reply h = k_->Open(s_, "\\\\.\\D:", kGenericRead, 0);
    Reply d = k_->Ioctl(s_, h.value, kFsctlGetNtfsVolumeData, {}, 96);
    k_->Close(s_, h.value);
    return static_cast<std::int64_t>(le64(d.data, 24));
  };
  const std::int64_t before = freeClusters();
  ASSERT_GT(before * 4096, 10 * MiB);

  // Sized at once: more than is free fails and changes nothing.
  std::uint64_t h = must("\\\\?\\D:\\sized.bin", kRW | kDeleteAccess, kCreateNew);
  EXPECT_EQ(fcall({{"call", "set_end"}, {"handle", h}, {"length", (before + 1) * 4096}}).first, kErrDiskFull);
  EXPECT_EQ(freeClusters(), before);
  // Room is left for the records that hold the runs.
  const std::int64_t sized = (before - 64) / 2 * 4096;
  ASSERT_EQ(fcall({{"call", "set_end"}, {"handle", h}, {"length", sized}}).first, 0u);
  const std::string head = random(4096, 12), tail = random(4096, 13);
  ASSERT_EQ(write(h, head, 0), 0u);
  ASSERT_EQ(write(h, tail, sized - 4096), 0u);
  ASSERT_EQ(k_->Close(s_, h).status, 0u);
  json sizedRuns = ok({{"op", "file_extents"}, {"path", "/sized.bin"}})["extents"];
  EXPECT_GT(sizedRuns.size(), 100u);

  // Written as it grows, into what is left.
  const std::string grown = random(static_cast<size_t>(freeClusters() - 64) * 4096, 14);
  ok({{"op", "file_put"}, {"path", "/grown.bin"}, {"data", hex(grown)}});
  EXPECT_LE(freeClusters(), 64);
  k_->Shutdown();

  std::string vol = volumeFile();
  EXPECT_EQ(run("ntfsfix -n " + vol).second, 0);
  EXPECT_EQ(run("ntfscat " + vol + " grown.bin").first, grown);
  std::string back = run("ntfscat " + vol + " sized.bin").first;
  ASSERT_EQ(static_cast<std::int64_t>(back.size()), sized);
  EXPECT_EQ(back.substr(0, 4096), head);
  EXPECT_EQ(back.substr(back.size() - 4096), tail);
  EXPECT_EQ(back.substr(4096, 4096), std::string(4096, '\0'));
}

}  // namespace
}  // namespace kelvo::tools::simd
