// The agent's file calls on a running simulated machine: the device calls
// of common/disk/device talk to a real kelvo-simd process, and what they
// wrote is checked with the ntfs-3g tools and The Sleuth Kit.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/disk/device/device.h"
#include "common/disk/device/device_posix.h"
#include "common/disk/testing/reparse.h"
#include "common/fs/fs_posix.h"
#include "platform/simkernel/client.h"
#include "platform/simkernel/testing.h"

namespace kelvo::tools::simd {
namespace {

namespace sk = platform::simkernel;
namespace errs = common::errs;
using namespace common::disk::device;
using sk::testing::MiB;
using sk::testing::code;
using sk::testing::random;
using sk::testing::run;
// Hides the POSIX symlink from unistd.h inside this namespace, so an unqualified symlink(target)
// here builds reparse data and does not make a link on the host.
constexpr auto symlink = common::disk::testing::SymlinkReparse;

// Maps success to 0, so a table can list 0 beside the error codes and compare both through one
// call. The error branch goes to the overload from sk::testing.
template <typename T>
std::uint32_t code(const errs::Result<T>& r) {
  return r ? 0 : code(r.error());
}

// A view of the string's own storage, without a copy, so the string must outlive the use. A
// temporary, as in bytes("x"), lasts until the end of the full expression, which covers the call
// it is passed to.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Little-endian whatever the host's order: byte i takes bits 8*i and up, so 0x0102 becomes 02 01
// followed by six zeros.
std::vector<std::uint8_t> le64(std::uint64_t v) {
  std::vector<std::uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}
// Folds from the highest byte down, the inverse of le64. The index is not range-checked: the span
// must hold at + 8 bytes.
std::uint64_t le64At(std::span<const std::uint8_t> b, size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
  return v;
}

// Fixture around one 64 MiB GPT disk with three volumes and a daemon process that serves them.
// Tests act through dev_ while the machine runs. Once it is powered off, they take the same bytes
// out of the disk image at volOffset_ and hand them to outside NTFS tools, which gives a second
// opinion on what the calls wrote.
class FilesTest : public sk::testing::MachineFixture {
 protected:
  // The disk and its volumes are laid out before the power goes on, and the device calls are
  // created last, against the running daemon.
  void SetUp() override {
    MachineFixture::SetUp();
    disk_ = addDisk("gpt", 64 * MiB);
    sk::VolumeParams v;
    // One parameter block serves the three volumes, so a field keeps its value until it is set
    // again. The read-only flag is set last and thus reaches R: alone. Together they take 24 + 12
    // + 8 = 44 of the disk's 64 MiB.
    v.disk = disk_, v.size = 24 * MiB, v.letter = "D", v.label = "Data";
    d_ = addVolume(v);
    v.size = 12 * MiB, v.letter = "E", v.label = "";
    addVolume(v);
    v.size = 8 * MiB, v.letter = "R", v.readOnly = true;
    addVolume(v);
    // The place of D: on the disk and its volume number come from the stored layout. They let
    // tests read D: straight from the image and spell its NT device name.
    auto t = sk::Storage(m_).Load();
    volOffset_ = t->Volume(d_)->extents.front().offset;
    volNumber_ = t->Volume(d_)->number;
    ASSERT_TRUE(sk::PowerOn(*m_, KELVO_SIMD));
    dev_ = NewOnMachine(m_);
  }
  // Drops the connections before stopping the daemon. Several tests have already powered the
  // machine off to inspect the image, hence the check that it is still running.
  void TearDown() override {
    dev_.reset();
    if (sk::Running(*m_)) (void)sk::PowerOff(*m_);
    MachineFixture::TearDown();
  }

  // Mind the argument order: the disposition comes before the share mode, the reverse of
  // CreateFileW. The default share of 7 is read, write and delete together. A failed open records
  // a test failure and returns 0, and the test goes on with that value.
  Handle create(const std::string& name, std::uint32_t access, std::uint32_t disposition, std::uint32_t share = 7,
                std::uint32_t flags = 0) {
    auto h = dev_->CreateFileW(name, access, share, disposition, flags);
    EXPECT_TRUE(h) << name << ": " << (h ? "" : h.error()->Text());
    return h.value_or(0);
  }
  // Returns just the bytes that were read, so a read across the end of a file gives a shorter
  // string. A failed read records a failure and gives an empty string.
  std::string read(Handle h, std::int64_t at, size_t n) {
    std::string s(n, '\0');
    auto r = dev_->ReadFile(h, {reinterpret_cast<std::uint8_t*>(s.data()), n}, at);
    EXPECT_TRUE(r);
    s.resize(r.value_or(0));
    return s;
  }
  // Cuts D: out of the disk image into a file of its own, because the ntfs-3g tools are given a
  // bare volume without a partition offset. The 24 MiB must match the size in SetUp. Call it after
  // power-off, as the tests do, so that the copy is of a volume at rest. A second call overwrites
  // the first file.
  std::string volumeFile() {
    std::string path = (dir_ / "volume.img").string();
    auto b = imageBytes(disk_, volOffset_, 24 * MiB);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return path;
  }

  // Position in the machine's disk list, and the N in \Device\HarddiskVolumeN.
  std::uint32_t disk_ = 0, volNumber_ = 0;
  // The ID of D:, which goes between the braces of a \\?\Volume{...} name and also marks its
  // events in the recorded log.
  std::string d_;
  // Byte offset of D: from the start of the disk. The Sleuth Kit tools want it in sectors, hence
  // the divisions by 512.
  std::int64_t volOffset_ = 0;
  std::shared_ptr<Devices> dev_;
};

// The change file's path through the agent's own calls: created and sized
// without writing, its clusters learnt and written through the volume
// handle, its valid data raised; the file reads the bytes, and so do the
// independent readers once the machine is off. Every sector that changed
// passed the volume's filters.
TEST_F(FilesTest, ChangeFileThroughTheAgentsCalls) {
  // Baseline for the sector comparison at the end. It is taken after power-on, so whatever changed
  // on the volume earlier is not held against the recorded writes.
  auto before = imageBytes(disk_, volOffset_, 24 * MiB);
  ASSERT_TRUE(dev_->CreateDirectoryW("D:\\.KelvoAgent"));
  // Shares reading only, yet the raw writes below still work: they go through a handle to the
  // volume, not through a second handle to this file.
  Handle h = create("D:\\.KelvoAgent\\x.cbt", GenericRead | GenericWrite | AccessDelete, CreateNew, FileShareRead);
  const std::int64_t size = 1 << 20;
  auto freeBefore = dev_->GetDiskFreeSpaceW("D:\\");
  // Growing the file allocates its clusters at once; the retrieval pointers and the free-space
  // count below depend on that.
  ASSERT_TRUE(dev_->SetEndOfFile(h, size));
  // The free-space query counts from the volume's bitmap.
  auto freeAfter = dev_->GetDiskFreeSpaceW("D:\\");
  ASSERT_TRUE(freeBefore && freeAfter);
  EXPECT_EQ(freeAfter->sectorsPerCluster * freeAfter->bytesPerSector, 4096u);
  EXPECT_LT(freeBefore->freeClusters, freeBefore->totalClusters);
  // 1 MiB in clusters of 4096 bytes is 256 clusters. The comparison is an inequality, so the file
  // system may take further clusters for its own records.
  EXPECT_LE(freeAfter->freeClusters + 256, freeBefore->freeClusters);
  // Room for a 16-byte header (extent count, starting VCN) and 64 extents of 16 bytes, each a next
  // VCN followed by an LCN.
  std::vector<std::uint8_t> rp(16 + 16 * 64);
  auto n = dev_->DeviceIoControl(h, FsctlGetRetrievalPointers, le64(0), rp);
  ASSERT_TRUE(n) << n.error()->Text();
  // The count is a 32-bit field, so the cast drops the four bytes that follow it in the 8-byte
  // read.
  std::uint32_t runs = static_cast<std::uint32_t>(le64At(rp, 0));
  ASSERT_GE(runs, 1u);
  // The first extent starts at byte 16, and its LCN follows the 8-byte next VCN, hence 24.
  std::uint64_t firstLcn = le64At(rp, 24);
  // The next VCN of the last extent is the file's length in clusters, since the query started at
  // VCN 0. With a single extent it lies at byte 16 and must be 256, as 256 * 4096 = 1048576.
  std::uint64_t clusters = le64At(rp, 16 + 16 * (runs - 1));
  EXPECT_EQ(clusters * 4096, static_cast<std::uint64_t>(size));

  std::vector<std::uint8_t> vd(96);
  ASSERT_TRUE(dev_->DeviceIoControl(h, FsctlGetNtfsVolumeData, {}, vd));
  // Bytes per sector lie at offset 40 and bytes per cluster at 44, both 32 bits wide. The 8-byte
  // read takes in both, and the shift keeps the second.
  EXPECT_EQ(le64At(vd, 40) >> 32, 4096u) << "bytes per cluster";
  std::vector<std::uint8_t> mark(24, 0);
  mark[20] = 1;  // MARK_HANDLE_PROTECT_CLUSTERS
  EXPECT_TRUE(dev_->DeviceIoControl(h, FsctlMarkHandle, mark, {}));

  auto vol = dev_->CreateFileW("\\\\.\\D:", GenericRead | GenericWrite, FileShareReadWrite, OpenExisting, 0);
  ASSERT_TRUE(vol);
  std::string payload = random(3 * 4096, 5);
  // An LCN times the cluster size is an offset within the volume, which is what a volume handle
  // expects. The three clusters go down in one piece, so they are the file's first three as long
  // as its first extent spans at least that many.
  ASSERT_TRUE(dev_->WriteFile(*vol, bytes(payload), static_cast<std::int64_t>(firstLcn * 4096)));
  ASSERT_TRUE(dev_->CloseHandle(*vol));

  // The privilege is this process's: off, the call is refused.
  EXPECT_EQ(dev_->PrivilegeEnabled(SeManageVolumePrivilege).value_or(true), false);
  EXPECT_EQ(code(dev_->SetFileValidData(h, 3 * 4096)), 1314u);
  ASSERT_TRUE(dev_->AdjustPrivilege(SeManageVolumePrivilege, true));
  // Until this call the file system counts nothing of the file as written. Raising the valid
  // length to 12288 is what makes the raw bytes show through the file handle.
  ASSERT_TRUE(dev_->SetFileValidData(h, 3 * 4096));
  // 4096 lies below the 12288 just set, and the valid length can only grow.
  EXPECT_EQ(code(dev_->SetFileValidData(h, 4096)), ErrorInvalidParameter) << "lowered";
  ASSERT_TRUE(dev_->AdjustPrivilege(SeManageVolumePrivilege, false));
  EXPECT_EQ(read(h, 0, payload.size()), payload);
  // Past the valid length a read gives zeros and not whatever the clusters held, here from offset
  // 12288 on.
  EXPECT_EQ(read(h, static_cast<std::int64_t>(payload.size()), 64), std::string(64, '\0'));
  EXPECT_EQ(read(h, size - 10, 100).size(), 10u) << "reads stop at the end";

  auto info = dev_->GetFileInformationByHandle(h);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, static_cast<std::uint64_t>(size));
  EXPECT_EQ(info->links, 1u);
  EXPECT_EQ(info->attributes & FileAttributeDirectory, 0u);
  // The low 48 bits of a file index are the MFT record number, the high 16 its sequence number.
  // Records below 16 belong to NTFS's own metadata, so an ordinary file must lie above them.
  std::uint64_t record = info->fileIndex & 0xFFFFFFFFFFFFull;
  EXPECT_GE(record, 16u);
  EXPECT_NE(info->fileIndex >> 48, 0u) << "the sequence number";
  ASSERT_TRUE(dev_->CloseHandle(h));
  // The image is examined only after the handle is closed and the machine is off, so the outside
  // tools see the final state.
  ASSERT_TRUE(sk::PowerOff(*m_));

  std::string v = volumeFile();
  EXPECT_EQ(run("ntfsfix -n " + v).second, 0);
  std::string want = payload + std::string(static_cast<size_t>(size) - payload.size(), '\0');
  EXPECT_EQ(run("ntfscat " + v + " /.KelvoAgent/x.cbt").first, want);
  // icat works on the whole disk image and takes the volume's start in 512-byte sectors. It finds
  // the file by MFT record, without going through the folder, so it checks the reported file index
  // as well as the contents.
  EXPECT_EQ(run(fmt::format("icat -o {} {} {}", volOffset_ / 512, image(disk_), record)).first, want);
  std::string istat = run(fmt::format("istat -o {} {} {}", volOffset_ / 512, image(disk_), record)).first;
  EXPECT_NE(istat.find(fmt::format("Sequence: {}", info->fileIndex >> 48)), std::string::npos) << istat;

  auto after = imageBytes(disk_, volOffset_, 24 * MiB);
  // Half-open byte ranges [start, end) of the writes that the filters recorded for D:.
  std::vector<std::pair<std::int64_t, std::int64_t>> written;
  for (const auto& e : recorded()) {
    if (e["event"] == "write" && e["volume"] == d_) {
      written.emplace_back(e["offset"], e["offset"].get<std::int64_t>() + e["length"].get<std::int64_t>());
    }
  }
  // Compares sector by sector. One rewritten with the same bytes counts as unchanged, so the check
  // runs one way: what changed must have been recorded.
  for (size_t b = 0; b < before.size(); b += 512) {
    if (std::equal(before.begin() + b, before.begin() + b + 512, after.begin() + b)) continue;
    auto off = static_cast<std::int64_t>(b);
    // One recorded write must contain the whole sector. A write of 8192 bytes at 8192 covers the
    // sector at 12288, as 8192 <= 12288 and 12800 <= 16384.
    bool covered = std::any_of(written.begin(), written.end(), [&](auto& w) { return w.first <= off && off + 512 <= w.second; });
    ASSERT_TRUE(covered) << "sector at " << off << " changed without passing the filters";
  }
}

// Share modes as Windows applies them, and a delete disposition set while
// another handle is open: the file goes at the last close, and no one
// opens it in between.
TEST_F(FilesTest, SharingAndDeleteDisposition) {
  const std::string f = "D:\\shared.bin";
  Handle first = create(f, GenericRead | GenericWrite, CreateAlways, FileShareRead);
  // The check goes both ways: the new handle must share what the first one may do (read and
  // write), and the first must share what the new one asks for, which is reading alone. A reader
  // that does not share writing fails on the first count, a writer or deleter on the second.
  // Asking for attributes only takes no part in the check, so even a share of 0 passes.
  struct Case {
    const char* name;
    std::uint32_t access, share, status;
  } cases[] = {
      {"reader sharing writes", GenericRead, FileShareRead | FileShareWrite, 0},
      {"reader not sharing writes", GenericRead, FileShareRead, 32},
      {"second writer", GenericWrite, FileShareRead | FileShareWrite, 32},
      {"attributes only", FileReadAttributes, 0, 0},
      {"delete access", AccessDelete, 7, 32},
  };
  for (const auto& c : cases) {
    auto h = dev_->CreateFileW(f, c.access, c.share, OpenExisting, 0);
    EXPECT_EQ(code(h), c.status) << c.name;
    if (h) {
      ASSERT_TRUE(dev_->CloseHandle(*h));
    }
  }
  ASSERT_TRUE(dev_->CloseHandle(first));

  // Both handles must share deletion because the second one asks for delete access; without that
  // its open would be a sharing violation.
  Handle a = create(f, GenericRead, OpenExisting, FileShareRead | FileShareDelete);
  Handle b = create(f, GenericRead | AccessDelete, OpenExisting, FileShareRead | FileShareDelete);
  ASSERT_TRUE(dev_->SetDeleteDisposition(b, true));
  EXPECT_EQ(code(dev_->CreateFileW(f, GenericRead, 7, OpenExisting, 0)), 5u) << "delete pending";
  ASSERT_TRUE(dev_->CloseHandle(b));
  // The name can still be queried while the first handle keeps the file, although a new open was
  // just refused.
  EXPECT_TRUE(dev_->GetFileAttributesW(f)) << "still open elsewhere";
  ASSERT_TRUE(dev_->CloseHandle(a));
  EXPECT_EQ(code(dev_->GetFileAttributesW(f)), ErrorFileNotFound);

  // DeleteFileW while a handle shares delete: gone at its close; while one
  // does not: a sharing violation.
  Handle c = create(f, GenericRead, CreateNew, FileShareRead | FileShareDelete);
  ASSERT_TRUE(dev_->DeleteFileW(f));
  ASSERT_TRUE(dev_->CloseHandle(c));
  EXPECT_EQ(code(dev_->GetFileAttributesW(f)), ErrorFileNotFound);
  // CreateNew succeeds only if the name is free, so this open also confirms that the earlier
  // deletion is complete.
  Handle d = create(f, GenericRead, CreateNew, FileShareRead);
  EXPECT_EQ(code(dev_->DeleteFileW(f)), 32u);
  ASSERT_TRUE(dev_->CloseHandle(d));
  // Delete on close, and a handle that ends with its process's connection.
  Handle e = create(f, GenericRead | AccessDelete, OpenExisting, 7, FlagDeleteOnClose);
  (void)e;
  dev_ = NewOnMachine(m_);  // the old Devices' connections close
  // The daemon notices a closed connection in its own time, so this polls for up to 200 * 10 ms =
  // 2 seconds. Any error ends the loop; the next line then requires that it is the not-found one.
  for (int i = 0; i < 200 && dev_->GetFileAttributesW(f); ++i) ::usleep(10000);
  EXPECT_EQ(code(dev_->GetFileAttributesW(f)), ErrorFileNotFound);
}

// Folders, attributes, renames, the sorted lister, compression, hard links
// and reparse points.
TEST_F(FilesTest, FoldersAttributesAndNames) {
  ASSERT_TRUE(dev_->CreateDirectoryW("D:\\dir"));
  for (const char* n : {"b.cbt", "A.cbt", "c.txt"}) {
    Handle h = create(fmt::format("D:\\dir\\{}", n), GenericWrite, CreateNew);
    // Each file holds its first name as its contents. Later reads thus tell which file a name
    // leads to after renames, replacement and links.
    ASSERT_TRUE(dev_->WriteFile(h, bytes(n), 0));
    ASSERT_TRUE(dev_->CloseHandle(h));
  }
  auto found = dev_->FindFiles("D:\\dir\\*.cbt");
  ASSERT_TRUE(found);
  std::vector<std::string> names;
  for (const auto& e : *found) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A.cbt", "b.cbt"}));
  EXPECT_EQ((*found)[0].size, 5u);
  auto all = dev_->FindFiles("\\\\?\\Volume{" + d_ + "}\\dir\\*");
  ASSERT_TRUE(all);
  // The three files plus the entries for the folder itself and its parent.
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ((*all)[0].name, ".");
  EXPECT_EQ((*all)[1].name, "..");
  // A pattern without a match is an error, not an empty list.
  EXPECT_EQ(code(dev_->FindFiles("D:\\dir\\*.none")), ErrorFileNotFound);

  // Hidden, then back; the folder compressed and expanded again, its new
  // files compressed with it.
  ASSERT_TRUE(dev_->SetFileAttributesW("D:\\dir", FileAttributeHidden));
  EXPECT_EQ(dev_->GetFileAttributesW("D:\\dir").value_or(0), FileAttributeDirectory | FileAttributeHidden);
  Handle dir = create("D:\\dir", GenericRead | GenericWrite, OpenExisting, 7, FlagBackupSemantics);
  ASSERT_EQ(code(dev_->CreateFileW("D:\\dir", GenericRead, 7, OpenExisting, 0)), 5u) << "a folder needs backup semantics";
  // The control takes a 16-bit little-endian format number; zero means no compression.
  std::vector<std::uint8_t> lznt1 = {2, 0}, none = {0, 0};
  ASSERT_TRUE(dev_->DeviceIoControl(dir, FsctlSetCompression, lznt1, {}));
  EXPECT_TRUE(dev_->GetFileAttributesW("D:\\dir").value_or(0) & FileAttributeCompressed);
  // Created while the folder is compressed, so the file takes that attribute over. Expanding it
  // again must leave its 200000 bytes as they were.
  Handle packed = create("D:\\dir\\packed.bin", GenericRead | GenericWrite, CreateNew);
  std::string text(200000, 'k');
  ASSERT_TRUE(dev_->WriteFile(packed, bytes(text), 0));
  EXPECT_TRUE(dev_->GetFileInformationByHandle(packed)->attributes & FileAttributeCompressed);
  ASSERT_TRUE(dev_->DeviceIoControl(packed, FsctlSetCompression, none, {}));
  EXPECT_FALSE(dev_->GetFileInformationByHandle(packed)->attributes & FileAttributeCompressed);
  EXPECT_EQ(read(packed, 0, text.size()), text);
  ASSERT_TRUE(dev_->CloseHandle(packed));
  // Cleared on the folder too, so files created in it from here on are plain again.
  ASSERT_TRUE(dev_->DeviceIoControl(dir, FsctlSetCompression, none, {}));
  EXPECT_FALSE(dev_->GetFileAttributesW("D:\\dir").value_or(0) & FileAttributeCompressed);
  ASSERT_TRUE(dev_->CloseHandle(dir));
  // Setting the normal attribute clears the hidden one. Being a folder is not an attribute that
  // this call can take away.
  ASSERT_TRUE(dev_->SetFileAttributesW("D:\\dir", FileAttributeNormal));
  EXPECT_EQ(dev_->GetFileAttributesW("D:\\dir").value_or(0), FileAttributeDirectory);

  // A rename keeps the file (its ID) and moves an open handle with it.
  Handle keep = create("D:\\dir\\c.txt", GenericRead, OpenExisting, 7);
  std::uint64_t id = dev_->GetFileInformationByHandle(keep)->fileIndex;
  ASSERT_TRUE(dev_->CreateDirectoryW("D:\\other"));
  // The open handle shares deletion (share 7), which a rename of an open file requires.
  ASSERT_TRUE(dev_->MoveFileExW("D:\\dir\\c.txt", "D:\\other\\moved.txt", 0));
  EXPECT_EQ(read(keep, 0, 10), "c.txt");
  EXPECT_EQ(dev_->GetFileInformationByHandle(keep)->fileIndex, id);
  ASSERT_TRUE(dev_->CloseHandle(keep));
  EXPECT_EQ(code(dev_->MoveFileExW("D:\\dir\\A.cbt", "D:\\dir\\b.cbt", 0)), 183u);
  // With the flag the target's old contents go: b.cbt now holds the text "A.cbt", which the checks
  // through the links below rely on.
  ASSERT_TRUE(dev_->MoveFileExW("D:\\dir\\A.cbt", "D:\\dir\\b.cbt", MovefileReplaceExisting));
  // A change of case alone leads to the same file, so it succeeds without the replace flag. The
  // lookup after it uses the old spelling and must return the new one.
  ASSERT_TRUE(dev_->MoveFileExW("D:\\dir\\b.cbt", "D:\\dir\\B.CBT", 0));
  EXPECT_EQ(dev_->FindFiles("D:\\dir\\b.cbt")->at(0).name, "B.CBT");
  ASSERT_TRUE(dev_->MoveFileExW("D:\\other", "D:\\dir\\sub", 0)) << "a folder with files";
  EXPECT_TRUE(dev_->GetFileAttributesW("D:\\dir\\sub\\moved.txt"));

  // A second name counts as a link.
  auto linked = sk::Administer(m_, {{"op", "file_link"}, {"volume", "\\\\.\\D:"}, {"path", "\\dir\\B.CBT"},
                                    {"link", "\\dir\\second.cbt"}});
  ASSERT_TRUE(linked) << linked.error()->Text();
  Handle two = create("D:\\dir\\second.cbt", GenericRead, OpenExisting);
  EXPECT_EQ(dev_->GetFileInformationByHandle(two)->links, 2u);
  ASSERT_TRUE(dev_->CloseHandle(two));

  // A reparse point is seen as one, its data read back.
  Handle rp = create("D:\\dir\\link", GenericRead | GenericWrite, CreateNew, 7, FlagOpenReparsePoint);
  auto data = symlink("\\??\\D:\\dir\\B.CBT");
  ASSERT_TRUE(dev_->DeviceIoControl(rp, FsctlSetReparsePoint, data, {}));
  EXPECT_TRUE(dev_->GetFileInformationByHandle(rp)->attributes & FileAttributeReparsePoint);
  std::vector<std::uint8_t> back(1024);
  auto got = dev_->DeviceIoControl(rp, FsctlGetReparsePoint, {}, back);
  ASSERT_TRUE(got);
  back.resize(*got);
  EXPECT_EQ(back, data);
  ASSERT_TRUE(dev_->CloseHandle(rp));
  // Opened without the reparse flag, the name leads to B.CBT, whose text is still the name its
  // file was created with.
  Handle through = create("D:\\dir\\link", GenericRead, OpenExisting);
  EXPECT_EQ(read(through, 0, 10), "A.cbt") << "the link is followed";
  ASSERT_TRUE(dev_->CloseHandle(through));

  // Removal: folders must be empty.
  EXPECT_EQ(code(dev_->RemoveDirectoryW("D:\\dir")), 145u);
  EXPECT_EQ(code(dev_->DeleteFileW("D:\\dir")), 5u);
  EXPECT_EQ(code(dev_->RemoveDirectoryW("D:\\dir\\B.CBT")), 267u);
  // The order matters: sub can be removed only after the file inside it is gone.
  ASSERT_TRUE(dev_->DeleteFileW("D:\\dir\\sub\\moved.txt"));
  ASSERT_TRUE(dev_->RemoveDirectoryW("D:\\dir\\sub"));
  EXPECT_EQ(code(dev_->GetFileAttributesW("D:\\dir\\sub")), ErrorFileNotFound);
  ASSERT_TRUE(sk::PowerOff(*m_));
  std::string v = volumeFile();
  EXPECT_EQ(run("ntfsfix -n " + v).second, 0);
  EXPECT_EQ(run("ntfscat " + v + " /dir/second.cbt").first, "A.cbt");
  EXPECT_EQ(run("ntfscat " + v + " /dir/packed.bin").first, text);
  std::string ls = run("ntfsls -p /dir " + v).first;
  EXPECT_NE(ls.find("B.CBT"), std::string::npos) << ls;
  // The search is case-sensitive, so it tells the replaced name apart from the ones that remain.
  EXPECT_EQ(ls.find("A.cbt"), std::string::npos) << ls;
}

// Windows' errors for what it refuses.
TEST_F(FilesTest, RefusedCalls) {
  ASSERT_TRUE(dev_->CreateDirectoryW("D:\\d"));
  Handle h = create("D:\\d\\f", GenericRead | GenericWrite, CreateNew);
  ASSERT_TRUE(dev_->SetEndOfFile(h, 100000));
  ASSERT_TRUE(dev_->CloseHandle(h));
  // Two links that point at each other.
  for (auto [from, to] : {std::pair{"D:\\loop1", "\\??\\D:\\loop2"}, std::pair{"D:\\loop2", "\\??\\D:\\loop1"}}) {
    // The reparse flag keeps the open on the link itself. The first link is made before its target
    // exists; the loop closes with the second.
    Handle l = create(from, GenericWrite, CreateNew, 7, FlagOpenReparsePoint);
    ASSERT_TRUE(dev_->DeviceIoControl(l, FsctlSetReparsePoint, symlink(to), {}));
    ASSERT_TRUE(dev_->CloseHandle(l));
  }
  struct Case {
    const char* name;
    std::string path;
    std::uint32_t access, disposition, flags, status;
  };
  // The cases open with share 7 and no other handle on the file is left, so a refusal comes from
  // the path, disposition or volume and not from sharing. A missing last component and a missing
  // folder before it have different codes, 2 and 3.
  const std::uint32_t rw = GenericRead | GenericWrite;
  std::vector<Case> cases = {
      {"missing file", "D:\\d\\nope", GenericRead, OpenExisting, 0, 2},
      {"missing folder", "D:\\nope\\f", GenericRead, OpenExisting, 0, 3},
      {"create in a missing folder", "D:\\nope\\f", rw, CreateNew, 0, 3},
      {"create over a file", "D:\\d\\f", rw, CreateNew, 0, 80},
      {"a file as a folder", "D:\\d\\f\\g", GenericRead, OpenExisting, 0, 3},
      {"bad disposition", "D:\\d\\f", GenericRead, 9, 0, 87},
      {"truncate without write", "D:\\d\\f", GenericRead, TruncateExisting, 0, 87},
      {"invalid UTF-8", "D:\\d\\\xff\xfe", GenericRead, OpenExisting, 0, 123},
      {"lone surrogate", "D:\\d\\\xed\xa0\x80", GenericRead, OpenExisting, 0, 123},
      {"reserved character", "D:\\d\\a|b", GenericRead, OpenExisting, 0, 123},
      {"name over 255", "D:\\d\\" + std::string(256, 'n'), GenericRead, OpenExisting, 0, 206},
      {"path over 32767", "D:\\" + std::string(33000, 'p'), GenericRead, OpenExisting, 0, 206},
      {"above the root", "\\\\?\\D:\\..\\d\\f", GenericRead, OpenExisting, 0, 123},
      {"reparse loop", "D:\\loop1", GenericRead, OpenExisting, 0, 1921},
      {"read-only volume", "R:\\new", rw, CreateNew, 0, 19},
      {"no such volume", "Q:\\f", GenericRead, OpenExisting, 0, 3},
      {"metadata file", "D:\\$MFT", GenericRead, OpenExisting, 0, 5},
  };
  for (const auto& c : cases) {
    auto r = dev_->CreateFileW(c.path, c.access, 7, c.disposition, c.flags);
    EXPECT_EQ(code(r), c.status) << c.name;
    // An open that unexpectedly succeeds is closed again, so that it cannot disturb the later
    // cases.
    if (r) (void)dev_->CloseHandle(*r);
  }
  // ".." inside the volume is only a step back.
  Handle up = create("D:\\d\\..\\d\\f", GenericRead, OpenExisting);
  ASSERT_TRUE(dev_->CloseHandle(up));

  Handle ro = create("D:\\d\\f", GenericRead, OpenExisting);
  EXPECT_EQ(code(dev_->SetEndOfFile(ro, 10)), 5u);
  EXPECT_EQ(code(dev_->WriteFile(ro, bytes("x"), 0)), 5u);
  EXPECT_EQ(code(dev_->SetDeleteDisposition(ro, true)), 5u);
  // Enabled first so that the next refusal comes from the handle's read-only access and not from
  // the missing privilege. It stays on, and the fault check further down needs it.
  ASSERT_TRUE(dev_->AdjustPrivilege(SeManageVolumePrivilege, true));
  EXPECT_EQ(code(dev_->SetFileValidData(ro, 4096)), 5u);
  ASSERT_TRUE(dev_->CloseHandle(ro));
  Handle big = create("D:\\d\\big", GenericWrite, CreateNew);
  // 1 GiB on a volume of 24 MiB. The refusal must leave the size at 0, with no partial growth.
  EXPECT_EQ(code(dev_->SetEndOfFile(big, std::int64_t{1} << 30)), 112u) << "more than the volume holds";
  EXPECT_EQ(dev_->GetFileInformationByHandle(big)->size, 0u);
  ASSERT_TRUE(dev_->CloseHandle(big));
  // The fault table reaches the file calls by their Win32 names.
  platform::winsim::Fault fault;
  fault.op = "SetFileValidData";
  fault.code = 1117;
  ASSERT_TRUE(m_->Faults().Add(fault));
  Handle writable = create("D:\\d\\f", GenericRead | GenericWrite, OpenExisting);
  // The injected code comes back although the call is valid: the same call succeeds once the fault
  // is cleared.
  EXPECT_EQ(code(dev_->SetFileValidData(writable, 4096)), 1117u);
  ASSERT_TRUE(m_->Faults().Clear("SetFileValidData"));
  EXPECT_TRUE(dev_->SetFileValidData(writable, 4096));
  ASSERT_TRUE(dev_->CloseHandle(writable));
  EXPECT_EQ(code(dev_->AdjustPrivilege("NoSuchThing", true)), 1313u);
  // A rename does not copy, so it cannot leave its volume.
  EXPECT_EQ(code(dev_->MoveFileExW("D:\\d\\f", "E:\\f", 0)), 17u);
  // Moving a folder to a place inside itself would cut it off from the tree.
  EXPECT_EQ(code(dev_->MoveFileExW("D:\\d", "D:\\d\\inner", 0)), 32u);
  EXPECT_EQ(code(dev_->CreateDirectoryW("D:\\d")), 183u);
  EXPECT_EQ(code(dev_->GetFileInformationByHandle(0x7777)), 6u);
  auto disk = dev_->CreateFileW("\\\\.\\PhysicalDrive0", GenericRead, 3, OpenExisting, 0);
  ASSERT_TRUE(disk);
  // The handle is live but names a disk, so the code differs from the 6 given for a handle value
  // that nobody holds.
  EXPECT_EQ(code(dev_->GetFileInformationByHandle(*disk)), 1u) << "not a file";
  ASSERT_TRUE(dev_->CloseHandle(*disk));
  // Nothing refused left the volume inconsistent.
  ASSERT_TRUE(sk::PowerOff(*m_));
  EXPECT_EQ(run("ntfsfix -n " + volumeFile()).second, 0);
}

// The native open by NT name, on every form of a volume's name.
TEST_F(FilesTest, NtCreateFileByNtName) {
  Handle h = create("D:\\n.bin", GenericWrite, CreateNew);
  ASSERT_TRUE(dev_->WriteFile(h, bytes("native"), 0));
  ASSERT_TRUE(dev_->CloseHandle(h));
  ASSERT_TRUE(dev_->CreateDirectoryW("D:\\folder"));
  std::string device = fmt::format("\\Device\\HarddiskVolume{}", volNumber_);
  // Drive letter, device name, global root and volume ID must lead to the same file. The
  // upper-case N.BIN shows that the lookup ignores case.
  for (const std::string& name : {std::string("\\??\\D:\\n.bin"), device + "\\N.BIN", "\\\\?\\GLOBALROOT" + device + "\\n.bin",
                                  "\\??\\Volume{" + d_ + "}\\n.bin"}) {
    Handle out = 0;
    ASSERT_EQ(dev_->NtCreateFile(name, GenericRead, FileAttributeNormal, 3, NtFileOpen, NtFileNonDirectoryFile, out), 0u)
        << name;
    EXPECT_EQ(read(out, 0, 6), "native") << name;
    ASSERT_TRUE(dev_->CloseHandle(out));
  }
  // Pairs each native status with the Win32 code that RtlNtStatusToDosError must make of it.
  struct Case {
    const char* name;
    std::string path;
    std::uint32_t disposition, options, status, dos;
  } cases[] = {
      {"missing", "\\??\\D:\\none", NtFileOpen, 0, 0xC0000034, 2},
      {"missing folder", "\\??\\D:\\none\\x", NtFileOpen, 0, 0xC000003A, 3},
      {"collision", "\\??\\D:\\n.bin", NtFileCreate, 0, 0xC0000035, 80},
      {"a folder as a file", "\\??\\D:\\folder", NtFileOpen, NtFileNonDirectoryFile, 0xC00000BA, 5},
      {"a file as a folder", "\\??\\D:\\n.bin", NtFileOpen, NtFileDirectoryFile, 0xC0000103, 267},
      {"not an NT name", "D:n.bin", NtFileOpen, 0, 0xC000003B, 161},
  };
  for (const auto& c : cases) {
    Handle out = 0;
    std::uint32_t st = dev_->NtCreateFile(c.path, AccessDelete, FileAttributeNormal, 3, c.disposition, c.options, out);
    EXPECT_EQ(st, c.status) << c.name;
    EXPECT_EQ(dev_->RtlNtStatusToDosError(st), c.dos) << c.name;
    if (st == 0) (void)dev_->CloseHandle(out);
  }
  // Deletion by the native open, as the change-file cleanup does it.
  Handle del = 0;
  // Delete access alone is enough to set the disposition; no read or write access is asked for.
  // The file goes when this sole handle closes.
  ASSERT_EQ(dev_->NtCreateFile("\\??\\D:\\n.bin", AccessDelete, FileAttributeNormal, 3, NtFileOpen,
                               NtFileNonDirectoryFile, del),
            0u);
  ASSERT_TRUE(dev_->SetDeleteDisposition(del, true));
  ASSERT_TRUE(dev_->CloseHandle(del));
  EXPECT_EQ(code(dev_->GetFileAttributesW("D:\\n.bin")), ErrorFileNotFound);
}

// Two processes writing files of one volume at the same time lose nothing.
TEST_F(FilesTest, TwoProcessesLoseNothing) {
  ASSERT_TRUE(dev_->CreateDirectoryW("D:\\p"));
  constexpr int kFiles = 12;
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; ++p) {
    // The child reports through its exit status, because test assertions made there would not
    // reach the parent.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens connections of its own; the parent's would be shared across the fork and
      // mix up two streams of requests.
      auto dev = NewOnMachine(m_);
      int bad = 0;
      for (int i = 0; i < kFiles; ++i) {
        // Seed and length follow from process and file number, so the parent can rebuild the
        // expected bytes later: process 1, file 3 has seed 103 and 23000 bytes.
        std::string body = random(20000 + 1000 * static_cast<size_t>(i), static_cast<unsigned>(p * 100 + i));
        auto h = dev->CreateFileW(fmt::format("D:\\p\\{}-{}.bin", p, i), GenericRead | GenericWrite, 0, CreateNew, 0);
        if (!h) {
          ++bad;
          continue;
        }
        // In pieces, so that the two processes' writes interleave.
        for (size_t at = 0; at < body.size(); at += 4096) {
          // The last piece is the remainder: 20000 bytes go as four pieces of 4096 and one of
          // 3616.
          if (!dev->WriteFile(*h, bytes(body).subspan(at, std::min<size_t>(4096, body.size() - at)),
                              static_cast<std::int64_t>(at))) {
            ++bad;
          }
        }
        if (!dev->CloseHandle(*h)) ++bad;
      }
      ::_exit(bad == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(k, &st, 0), k);
    // Checks for a normal exit as well, so a child killed by a signal counts as a failure.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto listed = dev_->FindFiles("D:\\p\\*.bin");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u * kFiles);
  ASSERT_TRUE(sk::PowerOff(*m_));
  std::string v = volumeFile();
  EXPECT_EQ(run("ntfsfix -n " + v).second, 0);
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kFiles; ++i) {
      std::string want = random(20000 + 1000 * static_cast<size_t>(i), static_cast<unsigned>(p * 100 + i));
      EXPECT_EQ(run(fmt::format("ntfscat {} /p/{}-{}.bin", v, p, i)).first, want) << p << "-" << i;
    }
  }
}

// The file facility sends the paths of imaged volumes to the daemon and
// keeps every other path (C:'s system folders too) a host folder.
TEST_F(FilesTest, FileFacilityRoutesVolumePaths) {
  auto fs = common::fs::NewFSOnMachine(m_);
  ASSERT_TRUE(fs->MkdirAll("D:\\a\\b", 0755));
  ASSERT_TRUE(fs->WriteFile("D:\\a\\b\\one.txt", "first", 0644));
  // The same folder under its volume name. The next read uses the drive letter and other capitals,
  // so both spellings must reach one file system.
  ASSERT_TRUE(fs->WriteFile("\\\\?\\Volume{" + d_ + "}\\a\\b\\two.txt", "second", 0644));
  EXPECT_EQ(fs->ReadFile("D:\\A\\B\\TWO.TXT").value_or(""), "second");
  auto st = fs->Stat("D:\\a\\b\\one.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 5);
  EXPECT_FALSE(st->isDir);
  EXPECT_TRUE(fs->Stat("D:\\a")->isDir);
  EXPECT_TRUE(fs->Stat("D:\\")->isDir);
  EXPECT_TRUE(common::fs::IsNotExist(fs->Stat("D:\\a\\none").error()));
  auto glob = fs->Glob("D:\\a\\b\\*.txt");
  ASSERT_TRUE(glob);
  EXPECT_EQ(*glob, (std::vector<std::string>{"D:\\a\\b\\one.txt", "D:\\a\\b\\two.txt"}));
  {
    auto f = fs->OpenFile("D:\\a\\b\\one.txt", common::fs::OpenReadWrite | common::fs::OpenAppend, 0644);
    ASSERT_TRUE(f);
    // Append mode writes at the end: "first" becomes "first+more", 10 bytes, which the seek to the
    // end confirms. Cutting it to 3 leaves "fir".
    ASSERT_TRUE((*f)->Write(std::string_view("+more")));
    char buf[5];
    EXPECT_EQ((*f)->ReadAt(buf, 0).value_or(0), 5u);
    EXPECT_EQ(std::string(buf, 5), "first");
    EXPECT_EQ((*f)->Seek(0, 2).value_or(0), 10);
    ASSERT_TRUE((*f)->Truncate(3));
    ASSERT_TRUE((*f)->Close());
  }
  EXPECT_EQ(fs->ReadFile("D:\\a\\b\\one.txt").value_or(""), "fir");
  auto exclusive = fs->OpenFile("D:\\a\\b\\one.txt", common::fs::OpenCreate | common::fs::OpenExclusive, 0644);
  ASSERT_FALSE(exclusive);
  // This layer reports POSIX error numbers, not the Win32 codes of the device calls beneath it.
  EXPECT_EQ(errs::As<errs::SysError>(exclusive.error())->code(), EEXIST);
  // Unlike MoveFileExW without flags, this rename takes over an existing target.
  ASSERT_TRUE(fs->Rename("D:\\a\\b\\two.txt", "D:\\a\\b\\one.txt")) << "replaces, as POSIX's rename";
  EXPECT_EQ(fs->ReadFile("D:\\a\\b\\one.txt").value_or(""), "second");
  auto entries = fs->ReadDir("D:\\a\\b");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Name(), "one.txt");
  // Writing a file does not create its missing folders; MkdirAll has to come first.
  ASSERT_TRUE(fs->WriteFile("D:\\gone\\x", "", 0644).has_value() == false) << "no folder";
  ASSERT_TRUE(fs->MkdirAll("D:\\gone\\deep", 0755));
  ASSERT_TRUE(fs->WriteFile("D:\\gone\\deep\\x", "x", 0644));
  ASSERT_TRUE(fs->RemoveAll("D:\\gone"));
  EXPECT_FALSE(fs->FileExists("D:\\gone"));

  // Host folders: C:'s system folders and drives without an imaged volume.
  ASSERT_TRUE(fs->MkdirAll("C:\\ProgramData\\Kelvo", 0755));
  ASSERT_TRUE(fs->WriteFile("C:\\ProgramData\\Kelvo\\host.txt", "host", 0644));
  EXPECT_TRUE(std::filesystem::exists(*m_->MapPath("C:\\ProgramData\\Kelvo\\host.txt")));
  // Q: has no imaged volume, so the path falls to a folder on the host.
  ASSERT_TRUE(fs->MkdirAll("Q:\\plain", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(*m_->MapPath("Q:\\plain")));

  // A physical disk opens as the device itself, for the disk areas a
  // backup reads: its bytes are the volume's at the volume's offset.
  {
    auto disk = fs->OpenFileReadOnly("\\\\.\\PhysicalDrive" + std::to_string(disk_));
    ASSERT_TRUE(disk) << disk.error()->Text();
    auto vol = fs->OpenFileReadOnly("\\\\?\\Volume{" + d_ + "}");
    ASSERT_TRUE(vol) << vol.error()->Text();
    std::string a(4096, '\0'), b(4096, '\0');
    ASSERT_EQ((*disk)->ReadAt(a, volOffset_).value_or(0), 4096u);
    ASSERT_EQ((*vol)->ReadAt(b, 0).value_or(0), 4096u);
    EXPECT_EQ(a, b);
    // A boot sector names its file system from byte 3 on, so this also proves that the two equal
    // buffers are not merely both blank.
    EXPECT_EQ(a.substr(3, 4), "NTFS");
    EXPECT_FALSE(fs->OpenFileReadOnly("\\\\.\\PhysicalDrive9"));
  }

  ASSERT_TRUE(sk::PowerOff(*m_));
  // With the machine off, a path on D: does not exist.
  EXPECT_TRUE(common::fs::IsNotExist(fs->Stat("D:\\a").error())) << "the machine is off";
  std::string v = volumeFile();
  EXPECT_EQ(run("ntfscat " + v + " /a/b/one.txt").first, "second");
  EXPECT_EQ(run("ntfsfix -n " + v).second, 0);
}

// Reads of a shadow copy racing its deletion, from two connections of their
// own, while a writer keeps rewriting the same clusters of the volume: a
// read either holds the copy's bytes (those of its moment) or fails, and
// once the copy is deleted every read fails. Several copies in turn, each
// deleted while its readers are in the middle of reading it.
TEST_F(FilesTest, ReadsOfACopyBeingDeletedHoldItsBytesOrFail) {
  // The region is eight pieces of 256 KiB; writer and readers cycle through these.
  constexpr size_t kRegion = 2 * MiB, kPiece = 256 << 10;
  auto put = sk::Administer(m_, {{"op", "file_put"}, {"volume", "\\\\.\\D:"}, {"path", "\\region.bin"},
                                 {"data", sk::testing::hex(random(kRegion, 5))}});
  ASSERT_TRUE(put) << put.error()->Text();
  auto ext = sk::Administer(m_, {{"op", "file_extents"}, {"volume", "\\\\.\\D:"}, {"path", "\\region.bin"}});
  ASSERT_TRUE(ext) << ext.error()->Text();
  // With a single extent, one offset addresses the whole region on the volume and on the copy.
  ASSERT_EQ((*ext)["extents"].size(), 1u) << ext->dump();
  const std::int64_t at = (*ext)["extents"][0]["lcn"].get<std::int64_t>() * (*ext)["cluster_size"].get<std::int64_t>();
  Handle vol = create("\\\\.\\D:", GenericRead | GenericWrite, OpenExisting);

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // The region as the copy must show it.
    const std::string moment = read(vol, at, kRegion);
    ASSERT_EQ(moment.size(), kRegion);
    auto made = sk::Administer(m_, {{"op", "vss_create"}, {"volumes", {d_}}});
    ASSERT_TRUE(made) << made.error()->Text();
    const auto number = (*made)["shadows"][0]["number"].get<std::uint32_t>();
    const std::string name = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + std::to_string(number);

    std::atomic<bool> stop{false}, deleted{false}, writerDone{false};
    // ended counts readers that have finished for whatever reason, so the wait before the deletion
    // cannot spin forever when both stop early.
    std::atomic<int> written{0}, opened{0}, unopened{0}, ended{0}, reads{0}, wrong{0}, afterDelete{0};
    std::thread writer([&, round] {
      auto d = NewOnMachine(m_);
      auto h = d->CreateFileW("\\\\.\\D:", GenericRead | GenericWrite, FileShareReadWrite, OpenExisting, 0);
      for (unsigned n = 0; h && !stop; ++n) {
        std::string b = random(kPiece, 1000 * static_cast<unsigned>(round) + n);
        // Wraps around the eight pieces: n = 10 writes piece 2, at 512 KiB.
        std::int64_t off = at + static_cast<std::int64_t>(n % (kRegion / kPiece) * kPiece);
        // A failed write ends the thread and sets writerDone, which releases the main thread from
        // its wait for the first full pass.
        if (!d->WriteFile(*h, bytes(b), off)) break;
        ++written;
      }
      if (h) (void)d->CloseHandle(*h);
      writerDone = true;
    });
    // The volume differs from the copy everywhere before the copy is read.
    while (written < static_cast<int>(kRegion / kPiece) && !writerDone) std::this_thread::yield();
    if (writerDone) {
      // Join before leaving: destroying a thread that is still joinable would terminate the whole
      // process.
      writer.join();
      FAIL() << "the writer failed";
    }
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&, r] {
        auto d = NewOnMachine(m_);
        auto h = d->CreateFileW(name, GenericRead, FileShareReadWrite, OpenExisting, 0);
        if (!h) {
          ++unopened;
          ++ended;
          return;
        }
        ++opened;
        std::vector<std::uint8_t> buf(kPiece);
        // Reader r starts at piece r, so the two begin on different pieces and then run round
        // until a read fails.
        for (size_t i = static_cast<size_t>(r);; ++i) {
          // Sampled before the read: only a read that began after the deletion had returned counts
          // against it. One already under way may still succeed.
          const bool gone = deleted;
          const size_t off = i % (kRegion / kPiece) * kPiece;
          auto n = d->ReadFile(*h, buf, at + static_cast<std::int64_t>(off));
          if (!n) break;  // the copy is gone
          ++reads;
          // Bounds the loop, so a copy that stays readable after its deletion gives a failed count
          // and not a hang.
          if (gone && ++afterDelete > 16) break;
          // A short read is as wrong as differing bytes. The writer has already replaced the
          // region on the volume, so live data returned in place of the copy's shows up here.
          if (*n != kPiece || std::memcmp(buf.data(), moment.data() + off, kPiece) != 0) ++wrong;
        }
        (void)d->CloseHandle(*h);
        ++ended;
      });
    }
    // The copy goes while both readers are at it.
    while ((reads < 8 || opened + unopened < 2) && ended < 2) std::this_thread::yield();
    auto del = sk::Administer(m_, {{"op", "vss_delete"}, {"number", number}});
    // Set after the call returns whether it succeeded or not. The result is asserted only after
    // the joins, since an early return would destroy running threads.
    deleted = true;
    for (auto& t : readers) t.join();
    stop = true;
    writer.join();
    ASSERT_TRUE(del) << del.error()->Text();
    // More than the eight writes of the first pass: the writer went on after the readers were
    // started.
    EXPECT_GT(written, static_cast<int>(kRegion / kPiece));
    EXPECT_EQ(unopened, 0);
    EXPECT_EQ(wrong, 0) << "reads of the copy returned bytes other than its own";
    EXPECT_EQ(afterDelete, 0) << "reads of the deleted copy succeeded";
  }
  ASSERT_TRUE(dev_->CloseHandle(vol));
}

// A batch of pieces asked for at once reads what ReadAt reads, piece by
// piece: on a volume device (with a piece larger than one request carries
// and the volume's end) and on a file of the volume; the first failing piece
// carries the file's path error.
TEST_F(FilesTest, ReadPiecesReadsAsReadAt) {
  auto fs = common::fs::NewFSOnMachine(m_);
  std::string content(300000, '\0');
  // The pattern repeats every 23 bytes, which divides no sector or page size (4096 % 23 = 2), so
  // data from a neighbouring block would not match.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  ASSERT_TRUE(fs->WriteFile("D:\\pieces.bin", content, 0644));
  struct Piece {
    std::int64_t offset;
    size_t length;
  };
  // The size of D: in SetUp; the pieces at the volume's end depend on it.
  const std::int64_t volume = 24 * MiB;
  // Out of order on purpose of coverage: one piece is 17 MiB long, one crosses the end with 4096
  // of its 8192 bytes left, and one starts exactly at the end.
  const std::vector<Piece> onDevice = {{0, 4096},          {8 * MiB, 4096},       {4096, 17 * MiB},
                                       {12 * MiB, 65536},  {volume - 4096, 8192}, {volume, 4096},
                                       {2 * MiB, 4096}};
  // Byte offsets without alignment, which a file allows. Of the 100 bytes asked for at 299990, 10
  // exist, and the piece at 300000 starts at the end.
  const std::vector<Piece> onFile = {{0, 1000}, {123457, 5}, {299990, 100}, {300000, 10}, {7, 70000}};
  struct Target {
    std::string path;
    std::vector<Piece> pieces;
  };
  const std::vector<Target> targets = {{"\\\\?\\Volume{" + d_ + "}", onDevice}, {"D:\\pieces.bin", onFile}};
  for (const auto& [path, pieces] : targets) {
    SCOPED_TRACE(path);
    auto f = fs->OpenFileReadOnly(path);
    ASSERT_TRUE(f) << f.error()->Text();
    std::vector<std::string> bufs;
    std::vector<common::fs::ReadPiece> asked;
    // Filled with a value the data does not contain, so bytes left untouched show up. The list
    // must be complete before pieces refer to it: growing it would move the strings.
    for (const auto& p : pieces) bufs.emplace_back(p.length, '\xEE');
    for (size_t i = 0; i < pieces.size(); ++i) asked.push_back({bufs[i], pieces[i].offset});
    (*f)->ReadPieces(asked);
    for (size_t i = 0; i < pieces.size(); ++i) {
      SCOPED_TRACE(i);
      std::string alone(pieces[i].length, '\0');
      auto n = (*f)->ReadAt(alone, pieces[i].offset);
      ASSERT_TRUE(n) << n.error()->Text();
      ASSERT_FALSE(asked[i].err) << asked[i].err->Text();
      // ReadAt sets the expected count, so short pieces at the end need no special case, and only
      // the bytes actually read are compared.
      ASSERT_EQ(asked[i].got, *n);
      EXPECT_EQ(bufs[i].substr(0, *n), alone.substr(0, *n));
    }

    // A failed piece ends the batch with the file's path error.
    std::vector<common::fs::ReadPiece> failing = {{bufs[0], 0}, {bufs[1], -4096}, {bufs[2], 0}};
    (*f)->ReadPieces(failing);
    // The piece before the bad one is still read without error; the negative offset of the second
    // is what fails.
    EXPECT_FALSE(failing[0].err);
    ASSERT_TRUE(failing[1].err);
    EXPECT_TRUE(errs::As<common::fs::PathError>(failing[1].err));
    ASSERT_TRUE((*f)->Close());
    std::vector<common::fs::ReadPiece> closed = {{bufs[0], 0}};
    (*f)->ReadPieces(closed);
    // A closed file reports through the first piece in the same way, so callers need to look in
    // one place only.
    ASSERT_TRUE(closed[0].err);
    EXPECT_TRUE(errs::As<common::fs::PathError>(closed[0].err));
  }
}

}  // namespace
}  // namespace kelvo::tools::simd
