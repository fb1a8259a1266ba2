#include "tools/kelvo-box/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backup/excluded_files.h"
#include "common/disk/device/device.h"
#include "common/fs/wildcard.h"
#include "platform/simkernel/client.h"
#include "platform/winsim/machine.h"
#include "tools/kelvo-box/ntfs_map.h"
#include "tools/kelvo-box/tsk_text.h"

namespace kelvo::tools::box {

namespace errs = common::errs;

const errs::Err& ErrReferenceGone() {
  static const errs::Err err = errs::Plain("the shadow copy went away");
  return err;
}

namespace {

struct fd {
  int v = -1;
  ~fd() {
    if (v >= 0) ::close(v);
  }
};

// Repeats a positional read or write (io(done) does the rest from done on)
// until all n bytes are through.
template <typename IO>
errs::Status whole(size_t n, const char* what, IO io) {
  for (size_t done = 0; done < n;) {
    const ssize_t r = io(done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::unexpected(errs::New(what, "errno", errno));
    done += static_cast<size_t>(r);
  }
  return {};
}

errs::Status readFull(int f, char* buf, size_t n, uint64_t off) {
  return whole(n, "cannot read for comparison",
               [&](size_t done) { return ::pread(f, buf + done, n - done, static_cast<off_t>(off + done)); });
}

errs::Status writeFull(int f, const uint8_t* buf, size_t n, uint64_t off) {
  return whole(n, "cannot write",
               [&](size_t done) { return ::pwrite(f, buf + done, n - done, static_cast<off_t>(off + done)); });
}

bool allZero(std::span<const uint8_t> b) {
  return b.empty() || (b[0] == 0 && std::memcmp(b.data(), b.data() + 1, b.size() - 1) == 0);
}

}  // namespace

std::string MismatchList(const std::vector<uint64_t>& clusters, uint64_t cluster_size, uint64_t mismatched) {
  std::string out;
  for (uint64_t c : clusters) {
    out += (out.empty() ? "" : " ") + std::to_string(c) + "@" + std::to_string(c * cluster_size);
  }
  if (mismatched > clusters.size()) out += " +" + std::to_string(mismatched - clusters.size()) + " more";
  return out;
}

errs::Result<Comparison> CompareFiles(const std::string& image, const std::string& reference, uint64_t cluster_size) {
  if (cluster_size == 0) return std::unexpected(errs::New("cluster size must not be 0"));
  fd a{::open(image.c_str(), O_RDONLY | O_CLOEXEC)}, b{::open(reference.c_str(), O_RDONLY | O_CLOEXEC)};
  if (a.v < 0) return std::unexpected(errs::New("cannot open image", "path", image, "errno", errno));
  if (b.v < 0) return std::unexpected(errs::New("cannot open reference", "path", reference, "errno", errno));
  struct stat sa {}, sb {};
  ::fstat(a.v, &sa);
  ::fstat(b.v, &sb);
  Comparison c;
  c.imageSize = static_cast<uint64_t>(sa.st_size);
  c.referenceSize = static_cast<uint64_t>(sb.st_size);
  if (c.imageSize != c.referenceSize) {
    c.sizeDiffers = true;
    return c;
  }
  // Whole clusters per read, about 4 MiB at a time.
  const uint64_t step = std::max<uint64_t>(1, (4u << 20) / cluster_size) * cluster_size;
  std::vector<char> x(step), y(step);
  for (uint64_t off = 0; off < c.imageSize; off += step) {
    const size_t n = static_cast<size_t>(std::min(step, c.imageSize - off));
    if (auto st = readFull(a.v, x.data(), n, off); !st) return std::unexpected(st.error());
    if (auto st = readFull(b.v, y.data(), n, off); !st) return std::unexpected(st.error());
    for (size_t k = 0; k < n; k += cluster_size) {
      const size_t len = std::min<size_t>(cluster_size, n - k);
      if (std::memcmp(x.data() + k, y.data() + k, len) != 0) {
        if (c.mismatched++ == 0) c.firstMismatch = (off + k) / cluster_size;
        if (c.mismatches.size() < maxListed) c.mismatches.push_back((off + k) / cluster_size);
      }
      ++c.clusters;
    }
    c.bytes += n;
  }
  return c;
}

}  // namespace kelvo::tools::box

// ---------------------------------------------------------------------------

namespace kelvo::tools::box {

namespace {

// "{ABC...}", "\\?\Volume{abc...}\" and "abc..." alike.
std::string bareGUID(std::string g) {
  if (auto at = g.find('{'); at != std::string::npos) g = g.substr(at + 1);
  if (auto at = g.find('}'); at != std::string::npos) g = g.substr(0, at);
  for (auto& c : g) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return g;
}

// The output of a command of The Sleuth Kit (arguments are our own paths).
errs::Result<std::string> tsk(const std::string& command) {
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return std::unexpected(errs::New("cannot run", "command", command));
  std::string out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) return std::unexpected(errs::New("command failed", "command", command));
  return out;
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The entries of a folder of the copy (the root without an inode) that
// are in use: (type, inode, name), where type is "r" for a file and "d" for
// a folder. Named streams (shown as "name:stream") are left out.
struct entry {
  std::string type, inode, name;
};
errs::Result<std::vector<entry>> listFolder(const std::string& ref, const std::string& inode) {
  auto out = tsk("fls -u " + quote(ref) + (inode.empty() ? "" : " " + quote(inode)));
  if (!out) return std::unexpected(out.error());
  std::vector<entry> entries;
  std::istringstream lines(*out);
  // "r/r 64-128-2:\thiberfil.sys"
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t'), colon = line.rfind(':', tab);
    if (tab == std::string::npos || colon == std::string::npos || line.size() < 4) continue;
    const size_t num = line.find_first_of("0123456789");
    if (num == std::string::npos || num > colon) continue;
    entry e{line.substr(2, 1), line.substr(num, line.find('-', num) - num), line.substr(tab + 1)};
    if (e.name.find(':') != std::string::npos) continue;
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string fileText(const std::string& inode, const std::string& name) {
  return "file " + (name.empty() ? "?" : name) + " (inode " + inode + ")";
}

errs::Result<uint64_t> recordNumber(const std::string& inode, const std::string& name) {
  uint64_t number = 0;
  const auto [end, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), number);
  if (inode.empty() || ec != std::errc() || end != inode.data() + inode.size()) {
    return std::unexpected(errs::Plain(fileText(inode, name) + ": its inode is not a file record's number"));
  }
  return number;
}

// fls takes a file's inode from its folder's index, and gives it on trust:
// an excluded file's name listed with another file's inode would leave that
// file's clusters uncompared. The file's own record must carry the name
// the listing gives, in the folder listed (a file of the root: file record
// 5). Its record number once it does.
constexpr uint64_t kRootFolder = 5;
errs::Result<uint64_t> listedAs(const std::string& ref, const NtfsMap& map, const entry& e, uint64_t folder) {
  auto number = recordNumber(e.inode, e.name);
  if (!number) return std::unexpected(number.error());
  auto names = ReadFileNames(ref, map, *number);
  if (!names) return std::unexpected(errs::Plain(fileText(e.inode, e.name) + ": " + names.error()->Text()));
  std::string has;
  for (const auto& n : *names) {
    if (n.name == e.name && n.parent == folder) return *number;
    has += (has.empty() ? "" : ", ") + n.name + " in file record " + std::to_string(n.parent);
  }
  return std::unexpected(errs::Plain(fileText(e.inode, e.name) + ": its file record is " +
                                     (has.empty() ? "without a name" : "named " + has) + ", not " + e.name +
                                     " in file record " + std::to_string(folder)));
}

// istat's answers on the files whose clusters the comparison leaves out in
// part, each file read once (a lengthened paging file is both left out and
// past its valid data). A file whose answer is not understood whole leaves
// nothing out: it is compared whole, and wholes says which and why, once.
// An answer understood whole must be what the file's own record holds (its
// clusters, its size and valid data length): a well-formed run list moved
// onto another file's clusters would leave that file's uncompared. Any
// difference, or a record the box cannot read whole, fails the check.
class fileLayouts {
 public:
  fileLayouts(std::string ref, const NtfsMap& map) : ref_(std::move(ref)), map_(map) {}

  // The file's unnamed data; none when the file is compared whole.
  errs::Result<const DataRuns*> Get(const std::string& inode, const std::string& name) {
    auto at = seen_.find(inode);
    if (at == seen_.end()) {
      auto d = read(inode, name);
      if (!d) return std::unexpected(d.error());
      at = seen_.emplace(inode, std::move(*d)).first;
    }
    return at->second ? &*at->second : nullptr;
  }

  void Whole(const std::string& inode, const std::string& name, const std::string& why) {
    if (!said_.insert(inode).second) return;
    wholes.push_back("file " + (name.empty() ? "?" : name) + " (inode " + inode + ") compared whole: " + why);
  }

  std::vector<std::string> wholes;

 private:
  errs::Result<std::optional<DataRuns>> read(const std::string& inode, const std::string& name) {
    // "-r": the runs as the file holds them, also past its valid data,
    // whose clusters istat's address list shows as 0, as if they were holes.
    auto st = tsk("istat -r " + quote(ref_) + " " + quote(inode));
    if (!st) {
      Whole(inode, name, "istat failed: " + st.error()->Text());
      return std::nullopt;
    }
    auto d = ParseUnnamedData(*st, map_.clusterSize, map_.clusters);
    if (!d) {
      Whole(inode, name, d.error()->Text());
      return std::nullopt;
    }
    auto number = recordNumber(inode, name);
    if (!number) return std::unexpected(number.error());
    auto record = ReadFileRecord(ref_, map_, *number);
    if (!record) return std::unexpected(errs::Plain(fileText(inode, name) + ": " + record.error()->Text()));
    if (auto same = CheckAgainstRecord(*d, *record); !same) {
      return std::unexpected(errs::Plain(fileText(inode, name) + ": " + same.error()->Text()));
    }
    return std::move(*d);
  }

  std::string ref_;
  const NtfsMap& map_;
  std::map<std::string, std::optional<DataRuns>> seen_;
  std::set<std::string> said_;
};

// The clusters of the files the agent's exclusion rules name, found on the
// copy: the root's hibernation and paging files, the shadow-copy storage
// files and the change tracker's shutdown file, each with every run its
// data holds, also past its valid data. A file the copy does not hold, or
// whose data is resident, adds none.
errs::Result<std::set<uint64_t>> excludedClusters(const std::string& ref, const NtfsMap& map, fileLayouts& layouts) {
  namespace rules = common::backup;
  std::set<uint64_t> out;
  auto take = [&](const entry& e, uint64_t folder) -> errs::Status {
    if (auto n = listedAs(ref, map, e, folder); !n) return std::unexpected(n.error());
    auto d = layouts.Get(e.inode, e.name);
    if (!d) return std::unexpected(d.error());
    if (!*d) return {};
    for (const auto& r : (*d)->runs) {
      for (uint64_t c = r.first; !r.hole && c < r.first + r.length; ++c) out.insert(c);
    }
    return {};
  };
  auto root = listFolder(ref, "");
  if (!root) return std::unexpected(root.error());
  auto isFolder = [](const auto& e, std::string_view name) {
    return e.type == "d" && e.name.size() == name.size() && common::fs::WildcardMatch(name, e.name);
  };
  for (const auto& e : *root) {
    if (e.type == "r" && rules::IsExcludedRootFile(e.name)) {
      if (auto st = take(e, kRootFolder); !st) return std::unexpected(st.error());
    }
    const bool storage = isFolder(e, rules::kStorageFileFolder), changeFiles = isFolder(e, rules::kChangeFileFolder);
    if (!storage && !changeFiles) continue;
    auto folder = listFolder(ref, e.inode);
    if (!folder) return std::unexpected(folder.error());
    std::optional<uint64_t> folderNumber;  // once a file of it is taken: the folder is held against its record too
    for (const auto& f : *folder) {
      if (f.type != "r") continue;
      if (!(storage ? rules::IsStorageFile(f.name) : rules::IsShutdownFile(f.name))) continue;
      if (!folderNumber) {
        auto n = listedAs(ref, map, e, kRootFolder);
        if (!n) return std::unexpected(n.error());
        folderNumber = *n;
      }
      if (auto st = take(f, *folderNumber); !st) return std::unexpected(st.error());
    }
  }
  return out;
}

// The clusters of the copy's files that lie wholly past their file's valid
// data length. A file lengthened without writing (SetEndOfFile) keeps on
// them whatever the disk held before: no write reaches them, so change
// tracking cannot see them and an incremental leaves the box's copy as it
// was there, while the file system reads zeros. The cluster that holds a
// file's last valid bytes is compared whole like the rest. fiwalk walks
// every file in one run and shows such data as a "fill" run of zeros (as
// it shows holes), without the clusters it lies on; only those files are
// read with istat. A file whose valid data length and runs istat does not
// give whole is compared whole rather than left out in part (a valid data
// length taken as 0 would leave out all of it).
errs::Result<std::set<uint64_t>> pastValidDataClusters(const std::string& ref, uint64_t cluster_size,
                                                       fileLayouts& layouts) {
  auto walk = tsk("fiwalk -z -O -x " + quote(ref));
  if (!walk) return std::unexpected(walk.error());
  std::map<std::string, std::string> filled;  // inode -> file name
  constexpr std::string_view kObject = "<fileobject>", kObjectEnd = "</fileobject>", kParentEnd = "</parent_object>",
                             kInode = "<inode>", kName = "<filename>";
  for (size_t at = walk->find(kObject); at != std::string::npos; at = walk->find(kObject, at + kObject.size())) {
    const std::string_view object =
        std::string_view(*walk).substr(at, walk->find(kObjectEnd, at) - at);
    if (object.find(" fill=") == std::string_view::npos) continue;
    // The parent folder's inode comes first.
    const size_t parent = object.find(kParentEnd);
    const size_t inode = object.find(kInode, parent == std::string_view::npos ? 0 : parent);
    if (inode == std::string_view::npos) continue;
    const std::string_view digits = object.substr(inode + kInode.size());
    std::string name;
    if (const size_t n = object.find(kName); n != std::string_view::npos) {
      const std::string_view rest = object.substr(n + kName.size());
      name = rest.substr(0, rest.find('<'));
    }
    filled.emplace(digits.substr(0, digits.find('<')), std::move(name));
  }
  std::set<uint64_t> out;
  for (const auto& [inode, name] : filled) {
    auto got = layouts.Get(inode, name);
    if (!got) return std::unexpected(got.error());
    const DataRuns* d = *got;
    if (!d) continue;
    if (!d->found) {
      layouts.Whole(inode, name, "istat shows no header of its unnamed non-resident data");
      continue;
    }
    uint64_t vcn = 0;
    for (const auto& r : d->runs) {
      for (uint64_t i = 0; !r.hole && i < r.length; ++i) {
        if ((vcn + i) * cluster_size >= d->validData) out.insert(r.first + i);
      }
      vcn += r.length;
    }
  }
  return out;
}

}  // namespace

namespace {

// The machine's shadow copies, as its kernel lists them.
errs::Result<nlohmann::json> shadowCopies() {
  auto machine = platform::winsim::Machine::Default();
  if (!machine) return std::unexpected(errs::New("not a program of a simulated machine"));
  auto list = platform::simkernel::Administer(machine, {{"op", "vss_list"}});
  if (!list) return std::unexpected(list.error());
  return (*list)["shadows"];
}

int64_t numberOf(const nlohmann::json& copy) { return copy.value("number", int64_t{0}); }

}  // namespace

errs::Result<int64_t> NewestShadowNumber() {
  auto list = shadowCopies();
  if (!list) return std::unexpected(list.error());
  int64_t newest = 0;
  for (const auto& s : *list) newest = std::max(newest, numberOf(s));
  return newest;
}

errs::Result<VolumeCheck> VerifyVolumeAgainstShadow(const std::string& image, const std::string& volume_guid,
                                                    const std::string& work_dir, const std::string& name,
                                                    int64_t after_number) {
  namespace device = common::disk::device;
  const std::string want = bareGUID(volume_guid);
  // The newest copy of the volume made since the order; none when it has
  // none (the backup's own copy is already deleted).
  auto newest = [&]() -> errs::Result<nlohmann::json> {
    auto list = shadowCopies();
    if (!list) return std::unexpected(list.error());
    nlohmann::json copy;
    for (const auto& s : *list) {
      if (bareGUID(s.value("volume", "")) != want || numberOf(s) <= after_number) continue;
      if (copy.is_null() || numberOf(s) > numberOf(copy)) copy = s;
    }
    return copy;
  };
  auto copy = newest();
  if (!copy) return std::unexpected(copy.error());
  if (copy->is_null()) return std::unexpected(ErrReferenceGone());
  const std::string copyID = copy->value("id", "");

  // The copy's bytes, through the device calls, as a file for the checker.
  // Any failure to read them is the copy going away under the reader (its
  // owner deletes it once the backup ends): nothing can be compared.
  std::filesystem::create_directories(work_dir);
  const std::string ref = work_dir + "/" + name + ".ref";
  const int64_t length = copy->value("length", int64_t{0});
  {
    auto gone = [](const errs::Err& e) { return errs::Annotate(ErrReferenceGone(), "reading it failed with " + e->Text()); };
    auto dev = device::Default();
    const std::string devName = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" +
                                std::to_string(numberOf(*copy));
    auto h = dev->CreateFileW(devName, device::GenericRead, device::FileShareReadWrite, device::OpenExisting, 0);
    if (!h) return std::unexpected(gone(h.error()));
    fd out{::open(ref.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (out.v < 0) {
      (void)dev->CloseHandle(*h);
      return std::unexpected(errs::New("cannot write reference", "path", ref, "errno", errno));
    }
    std::vector<uint8_t> buf(4 << 20);
    errs::Status written;
    for (int64_t off = 0; off < length && written;) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), length - off));
      auto n = dev->ReadFile(*h, std::span(buf.data(), want), off);
      if (!n || *n == 0) {
        (void)dev->CloseHandle(*h);
        return std::unexpected(gone(n ? errs::New("short read of shadow copy", "offset", off) : n.error()));
      }
      // Most of a large volume is free and reads as zeros: those pieces
      // stay holes of the reference, which keeps it small on disk.
      if (!allZero(std::span(buf.data(), *n))) written = writeFull(out.v, buf.data(), *n, static_cast<uint64_t>(off));
      off += static_cast<int64_t>(*n);
    }
    (void)dev->CloseHandle(*h);
    if (!written) return std::unexpected(errs::WrapMessage("cannot write reference", written.error(), "path", ref));
    if (::ftruncate(out.v, static_cast<off_t>(length)) != 0) {
      return std::unexpected(errs::New("cannot write reference", "path", ref, "errno", errno));
    }
  }
  // A copy deleted while it was read may have given bytes that are not its
  // own: the reference holds only when the same copy is still there.
  auto still = newest();
  if (!still) return std::unexpected(still.error());
  if (still->is_null() || still->value("id", "") != copyID) {
    return std::unexpected(errs::Annotate(ErrReferenceGone(), "it was deleted while it was read"));
  }

  // The layout comes from the checker's text: a line of it not understood
  // fails the check, or has the file it describes compared whole, rather
  // than leave clusters out of the comparison.
  // Text that parses whole may still be cut short or say another cluster
  // size (a tool's answer ended at a line, a line lost, exit status 0): it
  // must agree with the copy's boot sector and allocation bitmap as the box
  // reads them itself, so that no cluster in use is left out unseen.
  VolumeCheck c;
  auto map = ReadNtfsMap(ref, static_cast<uint64_t>(length));
  if (!map) return std::unexpected(map.error());
  auto stat = tsk("fsstat " + quote(ref));
  if (!stat) return std::unexpected(stat.error());
  auto clusterSize = ParseClusterSize(*stat);
  if (!clusterSize) return std::unexpected(clusterSize.error());
  c.clusterSize = map->clusterSize;
  const uint64_t volumeClusters = map->clusters;
  auto alloc = tsk("blkls -l -a " + quote(ref));
  if (!alloc) return std::unexpected(alloc.error());
  auto inUse = ParseAllocated(*alloc, volumeClusters);
  if (!inUse) return std::unexpected(inUse.error());
  if (auto st = CheckAgainstMap(*map, *clusterSize, *inUse); !st) return std::unexpected(st.error());

  fd a{::open(image.c_str(), O_RDONLY | O_CLOEXEC)}, b{::open(ref.c_str(), O_RDONLY | O_CLOEXEC)};
  if (a.v < 0 || b.v < 0) return std::unexpected(errs::New("cannot open image or reference", "image", image));
  fileLayouts layouts(ref, *map);
  auto excludedFiles = excludedClusters(ref, *map, layouts);
  if (!excludedFiles) return std::unexpected(excludedFiles.error());
  const std::set<uint64_t>& excluded = *excludedFiles;
  auto unwritten = pastValidDataClusters(ref, c.clusterSize, layouts);
  if (!unwritten) return std::unexpected(unwritten.error());
  c.comparedWhole = std::move(layouts.wholes);
  std::vector<char> x(c.clusterSize), y(c.clusterSize);
  for (const uint64_t cluster : *inUse) {
    if (excluded.contains(cluster)) {
      ++c.excluded;
      continue;
    }
    if (unwritten->contains(cluster)) {
      ++c.pastValidData;
      continue;
    }
    const uint64_t off = cluster * c.clusterSize;
    std::fill(x.begin(), x.end(), 0);
    std::fill(y.begin(), y.end(), 0);
    (void)!::pread(a.v, x.data(), x.size(), static_cast<off_t>(off));
    (void)!::pread(b.v, y.data(), y.size(), static_cast<off_t>(off));
    ++c.clusters;
    if (x != y) {
      if (c.mismatched++ == 0) c.firstMismatch = cluster;
      if (c.mismatches.size() < maxListed) c.mismatches.push_back(cluster);
    }
  }
  return c;
}

}  // namespace kelvo::tools::box

namespace kelvo::tools::box {

errs::Result<RawCheck> VerifyRawAgainstDisk(const std::string& image, int64_t disk_number,
                                            const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  namespace device = common::disk::device;
  RawCheck c;
  if (ranges.empty()) return c;
  if (!platform::winsim::Machine::Default()) return std::unexpected(errs::New("not a program of a simulated machine"));
  auto dev = device::Default();
  auto h = dev->CreateFileW("\\\\.\\PhysicalDrive" + std::to_string(disk_number), device::GenericRead,
                            device::FileShareReadWrite, device::OpenExisting, 0);
  if (!h) return std::unexpected(h.error());
  int f = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) {
    (void)dev->CloseHandle(*h);
    return std::unexpected(errs::New("cannot open image", "path", image));
  }
  errs::Err failed;
  for (const auto& [off, len] : ranges) {
    std::vector<uint8_t> live(static_cast<size_t>(len)), held(static_cast<size_t>(len));
    size_t got = 0;
    while (got < live.size()) {
      auto n = dev->ReadFile(*h, std::span(live.data() + got, live.size() - got), off + static_cast<int64_t>(got));
      if (!n || *n == 0) {
        failed = n ? errs::New("short read of disk", "offset", off) : n.error();
        break;
      }
      got += *n;
    }
    if (failed) break;
    (void)!::pread(f, held.data(), held.size(), off);
    c.bytes += live.size();
    if (live != held) {
      size_t i = 0;
      while (live[i] == held[i]) ++i;
      if (c.mismatched++ == 0) c.firstMismatch = static_cast<uint64_t>(off) + i;
      if (c.mismatches.size() < maxListed) c.mismatches.push_back(static_cast<uint64_t>(off) + i);
    }
  }
  ::close(f);
  (void)dev->CloseHandle(*h);
  if (failed) return std::unexpected(failed);
  return c;
}

}  // namespace kelvo::tools::box
