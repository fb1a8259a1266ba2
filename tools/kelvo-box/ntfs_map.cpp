#include "tools/kelvo-box/ntfs_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <optional>
#include <set>
#include <span>

#include "common/fs/utf16.h"

namespace kelvo::tools::box {

namespace errs = common::errs;

namespace {

constexpr uint64_t kStride = 512;  // a file record's update sequence covers each 512 bytes
constexpr uint32_t kAttributeList = 0x20, kFileName = 0x30, kData = 0x80, kEnd = 0xFFFFFFFF;

uint64_t little(std::span<const uint8_t> b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | b[at + i];
  return v;
}

errs::Err copyError(std::string text) { return errs::Plain("the copy's " + std::move(text)); }

struct openFile {
  int v = -1;
  ~openFile() {
    if (v >= 0) ::close(v);
  }
};

errs::Status readCopy(int f, std::span<uint8_t> buf, uint64_t off);

VolumeReader fromFile(int f) {
  return [f](uint64_t off, std::span<uint8_t> buf) { return readCopy(f, buf, off); };
}

errs::Status readCopy(int f, std::span<uint8_t> buf, uint64_t off) {
  for (size_t done = 0; done < buf.size();) {
    const ssize_t r = ::pread(f, buf.data() + done, buf.size() - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(errs::New("cannot read the copy", "errno", errno, "offset", off + done));
    if (r == 0) return std::unexpected(copyError("bytes end before byte " + std::to_string(off + buf.size())));
    done += static_cast<size_t>(r);
  }
  return {};
}

// An unnamed non-resident $DATA attribute: its runs (lcn, clusters) in
// order, no holes, each inside the volume.
struct nonResident {
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  uint64_t size = 0, initialized = 0;
};

// Reads bytes [off, off + out.size()) of the attribute, which its runs must hold.
errs::Status readAttribute(const VolumeReader& read, const nonResident& d, uint64_t cluster_size, uint64_t off,
                           std::span<uint8_t> out, const std::string& what) {
  uint64_t vcnByte = 0;
  size_t done = 0;
  for (const auto& [lcn, length] : d.runs) {
    const uint64_t runBytes = length * cluster_size;
    if (done < out.size() && off + done < vcnByte + runBytes) {
      const uint64_t in = off + done - vcnByte;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(runBytes - in, out.size() - done));
      if (auto st = read(lcn * cluster_size + in, out.subspan(done, n)); !st) return st;
      done += n;
    }
    vcnByte += runBytes;
  }
  if (done < out.size()) {
    return std::unexpected(copyError(what + "'s runs end before byte " + std::to_string(off + out.size())));
  }
  return {};
}

// A file record, its update sequence checked and undone.
errs::Status fixUp(std::span<uint8_t> r, uint64_t number) {
  const std::string what = "file record " + std::to_string(number);
  if (std::memcmp(r.data(), "FILE", 4) != 0) return std::unexpected(copyError(what + " is not a file record"));
  const uint64_t at = little(r, 4, 2), count = little(r, 6, 2);
  if (count != r.size() / kStride + 1 || at % 2 != 0 || at < 0x2A || at + 2 * count > kStride) {
    return std::unexpected(copyError(what + " has no update sequence of its size"));
  }
  for (uint64_t i = 1; i < count; ++i) {
    const size_t end = static_cast<size_t>(i * kStride - 2);
    if (r[end] != r[at] || r[end + 1] != r[at + 1]) {
      return std::unexpected(copyError(what + "'s update sequence does not match at byte " + std::to_string(end)));
    }
    r[end] = r[at + 2 * i];
    r[end + 1] = r[at + 2 * i + 1];
  }
  if ((little(r, 0x16, 2) & 1) == 0) return std::unexpected(copyError(what + " is not in use"));
  return {};
}

// The record's attributes in order, each bounded: (type, bytes).
errs::Result<std::vector<std::pair<uint64_t, std::span<const uint8_t>>>> attributesOf(std::span<const uint8_t> r,
                                                                                      const std::string& what) {
  const uint64_t used = little(r, 0x18, 4);
  if (used > r.size()) return std::unexpected(copyError(what + " uses more bytes than it has"));
  std::vector<std::pair<uint64_t, std::span<const uint8_t>>> out;
  for (uint64_t off = little(r, 0x14, 2);;) {
    if (off + 8 > used) return std::unexpected(copyError(what + "'s attributes run past its bytes in use"));
    const uint64_t type = little(r, off, 4);
    if (type == kEnd) return out;
    const uint64_t length = little(r, off + 4, 4);
    if (length < 0x18 || length % 8 != 0 || length > used - off) {
      return std::unexpected(
          copyError(what + " has an attribute of " + std::to_string(length) + " bytes at " + std::to_string(off)));
    }
    out.emplace_back(type, r.subspan(static_cast<size_t>(off), static_cast<size_t>(length)));
    off += length;
  }
}

// The runs of a non-resident attribute's piece, from its first cluster to
// its last (the header's), appended to runs; each must lie inside the
// volume and together they must cover the piece, no more.
errs::Status pieceRuns(std::span<const uint8_t> a, const std::string& what, uint64_t clusters,
                       std::vector<DataRuns::Run>& runs) {
  if (a[8] != 1 || a.size() < 0x40) return std::unexpected(copyError(what + " is not understood"));
  const uint64_t first = little(a, 0x10, 8), last = little(a, 0x18, 8);
  const uint64_t count = last + 1 - first;  // none: the last is the first - 1
  // Mapping pairs: a header byte (the bytes of the offset, then of the
  // length, one nibble each), the length, the start as a signed step from
  // the run before; no offset bytes make a hole; a 0 header byte ends them.
  uint64_t lcn = 0, covered = 0;
  for (size_t p = static_cast<size_t>(little(a, 0x20, 2));;) {
    if (p >= a.size()) return std::unexpected(copyError(what + "'s runs have no end"));
    const uint8_t h = a[p];
    if (h == 0) break;
    const size_t ln = h & 0xF, on = h >> 4;
    if (ln == 0 || ln > 8 || on > 8 || p + 1 + ln + on > a.size()) {
      return std::unexpected(copyError(what + "'s runs are not understood"));
    }
    const uint64_t n = little(a, p + 1, ln);
    if (n == 0 || n > count - covered) {
      return std::unexpected(copyError(what + "'s runs pass its cluster " + std::to_string(last)));
    }
    covered += n;
    if (on == 0) {
      runs.push_back({.first = 0, .length = n, .hole = true});
    } else {
      uint64_t step = little(a, p + 1 + ln, on);
      if (on < 8 && (step >> (8 * on - 1)) != 0) step |= ~uint64_t{0} << (8 * on);  // negative
      lcn += step;
      if (lcn >= clusters || n > clusters - lcn) {
        return std::unexpected(
            copyError(what + " has a run past the volume's " + std::to_string(clusters) + " clusters"));
      }
      runs.push_back({.first = lcn, .length = n});
    }
    p += 1 + ln + on;
  }
  if (covered != count) {
    return std::unexpected(
        copyError(what + "'s runs cover " + std::to_string(covered) + " clusters of its " + std::to_string(count)));
  }
  return {};
}

// A file record, its update sequence checked and undone, that must be the
// one the table holds at number: in use, its own number, and an extension
// of base (0: a base record itself).
errs::Status checkRecord(std::span<uint8_t> r, uint64_t number, uint64_t base) {
  if (auto st = fixUp(r, number); !st) return st;
  const std::string what = "file record " + std::to_string(number);
  // The record's own number, kept since the records grew to 1024 bytes:
  // a table whose runs were read wrong gives another record.
  if (little(r, 0x14, 2) >= 0x30 && little(r, 0x2C, 4) != (number & 0xFFFFFFFF)) {
    return std::unexpected(copyError(what + " says it is number " + std::to_string(little(r, 0x2C, 4))));
  }
  if (const uint64_t of = little(r, 0x20, 6); of != base) {
    return std::unexpected(copyError(base == 0 ? what + " is an extension of file record " + std::to_string(of)
                                               : what + " is not an extension of file record " + std::to_string(base)));
  }
  return {};
}

// An unnamed attribute of a file and the record it is in.
struct attribute {
  uint64_t type = 0, holder = 0;
  std::span<const uint8_t> bytes;
};

// A file's unnamed attributes of some types: those of its base record, then
// those in the other records its attribute list names, which others holds.
struct unnamedAttributes {
  std::vector<attribute> found;
  bool list = false;
  std::vector<std::vector<uint8_t>> others;
};

// The unnamed attributes of the wanted types of base record r. When it has
// an attribute list, the other records that list names for such an
// attribute are read through read from the records the table holds, each
// once, and must be extensions of r.
errs::Result<unnamedAttributes> unnamedOf(std::span<const uint8_t> r, uint64_t number, const NtfsMap& map,
                                          const VolumeReader& read, std::initializer_list<uint64_t> wanted) {
  const std::string what = "file record " + std::to_string(number);
  auto isWanted = [&](uint64_t type) { return std::find(wanted.begin(), wanted.end(), type) != wanted.end(); };
  auto attributes = attributesOf(r, what);
  if (!attributes) return std::unexpected(attributes.error());
  unnamedAttributes out;
  std::optional<std::span<const uint8_t>> list;
  for (const auto& [type, a] : *attributes) {
    if (type == kAttributeList && list) return std::unexpected(copyError(what + " has a second attribute list"));
    if (type == kAttributeList) list = a;
    if (isWanted(type) && a[9] == 0) out.found.push_back({type, number, a});
  }
  if (!list) return out;
  out.list = true;
  // The list's entries: type, length, name length, name offset, first
  // cluster, the record holding the attribute; of the wanted ones, those
  // in other records are read from them.
  const auto l = *list;
  std::vector<uint8_t> value;
  if (l[8] == 0) {
    const uint64_t at = little(l, 0x14, 2), n = little(l, 0x10, 4);
    if (at > l.size() || n > l.size() - at) return std::unexpected(copyError(what + "'s attribute list is torn"));
    value.assign(l.begin() + static_cast<ptrdiff_t>(at), l.begin() + static_cast<ptrdiff_t>(at + n));
  } else {
    std::vector<DataRuns::Run> runs;
    if (auto st = pieceRuns(l, what + "'s attribute list", map.clusters, runs); !st) {
      return std::unexpected(st.error());
    }
    nonResident d{.size = little(l, 0x30, 8)};
    for (const auto& x : runs) {
      if (x.hole) return std::unexpected(copyError(what + "'s attribute list has a hole"));
      d.runs.emplace_back(x.first, x.length);
    }
    if (d.size > (1u << 20)) return std::unexpected(copyError(what + "'s attribute list is too long"));
    value.resize(static_cast<size_t>(d.size));
    if (auto st = readAttribute(read, d, map.clusterSize, 0, value, what + "'s attribute list"); !st) {
      return std::unexpected(st.error());
    }
  }
  std::set<uint64_t> seen{number};
  for (size_t at = 0; at < value.size();) {
    if (value.size() - at < 0x1A) return std::unexpected(copyError(what + "'s attribute list is torn"));
    const std::span<const uint8_t> e(value.data() + at, value.size() - at);
    const uint64_t length = little(e, 4, 2);
    if (length < 0x1A || length > e.size()) return std::unexpected(copyError(what + "'s attribute list is torn"));
    at += length;
    const uint64_t holder = little(e, 0x10, 6);
    if (!isWanted(little(e, 0, 4)) || e[6] != 0 || !seen.insert(holder).second) continue;
    if (holder >= map.records) {
      return std::unexpected(copyError(what + "'s attribute list names file record " + std::to_string(holder) +
                                       " past the table's " + std::to_string(map.records)));
    }
    std::vector<uint8_t>& other = out.others.emplace_back(map.recordSize);
    if (auto st = readAttribute(read, nonResident{.runs = map.table}, map.clusterSize, holder * map.recordSize, other,
                                "master file table");
        !st) {
      return std::unexpected(st.error());
    }
    if (auto st = checkRecord(other, holder, number); !st) return std::unexpected(st.error());
    auto more = attributesOf(other, "file record " + std::to_string(holder));
    if (!more) return std::unexpected(more.error());
    for (const auto& [type, a] : *more) {
      if (isWanted(type) && a[9] == 0) out.found.push_back({type, holder, a});
    }
  }
  return out;
}

// The record's one unnamed $DATA; found is false when it is resident or
// the record has none. Its runs must cover its allocated clusters, no
// more. When it has an attribute list, the pieces of its data that list
// names are read through read from the records the table holds, in the
// order of their first clusters, each following the one before.
errs::Result<DataRuns> recordData(std::span<const uint8_t> r, uint64_t number, const NtfsMap& map,
                                  const VolumeReader& read) {
  const std::string what = "file record " + std::to_string(number);
  auto data = unnamedOf(r, number, map, read, {kData});
  if (!data) return std::unexpected(data.error());
  const bool list = data->list;
  // Pieces of the unnamed data: (first cluster, attribute).
  std::vector<std::pair<uint64_t, std::span<const uint8_t>>> pieces;
  for (const auto& [type, holder, a] : data->found) {
    if (holder == number) {
      pieces.emplace_back(a[8] == 0 ? 0 : little(a, 0x10, 8), a);
      continue;
    }
    if (a[8] != 1 || a.size() < 0x40) {
      return std::unexpected(copyError("file record " + std::to_string(holder) + "'s unnamed data is not understood"));
    }
    pieces.emplace_back(little(a, 0x10, 8), a);
  }
  if (pieces.empty()) return std::unexpected(copyError(what + " has no unnamed data"));
  std::sort(pieces.begin(), pieces.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  const auto a = pieces.front().second;
  DataRuns d;
  if (a[8] == 0 && pieces.size() == 1) return d;  // resident: no clusters of its own
  if (a[8] != 1 || a.size() < 0x40) return std::unexpected(copyError(what + "'s unnamed data is not understood"));
  if (pieces.size() > 1 && !list) return std::unexpected(copyError(what + " has a second unnamed data attribute"));
  if (pieces.front().first != 0) {
    return std::unexpected(copyError(what + "'s unnamed data does not start at its first cluster"));
  }
  d.found = true;
  d.size = little(a, 0x30, 8);
  d.validData = little(a, 0x38, 8);
  if (d.validData > d.size) return std::unexpected(copyError(what + "'s unnamed data is valid past its size"));
  const uint64_t allocated = little(a, 0x28, 8);
  if (allocated % map.clusterSize != 0 || allocated < d.size) {
    return std::unexpected(copyError(what + "'s unnamed data has " + std::to_string(allocated) + " bytes allocated"));
  }
  uint64_t next = 0;  // the first cluster the next piece must start at
  for (const auto& [first, piece] : pieces) {
    if (first != next || piece[8] != 1) {
      return std::unexpected(copyError(what + "'s unnamed data has no piece from its cluster " + std::to_string(next)));
    }
    if (auto st = pieceRuns(piece, what + "'s unnamed data", map.clusters, d.runs); !st) {
      return std::unexpected(st.error());
    }
    next = little(piece, 0x18, 8) + 1;
  }
  if (next != allocated / map.clusterSize) {
    return std::unexpected(copyError(what + "'s unnamed data has " + std::to_string(allocated) +
                                     " bytes allocated, its runs " + std::to_string(next) + " clusters"));
  }
  return d;
}

// The names of the file whose base record r is: each $FILE_NAME value
// (resident, as NTFS keeps it) gives the folder's record number and the
// name in UTF-16.
errs::Result<std::vector<FileName>> recordNames(std::span<const uint8_t> r, uint64_t number, const NtfsMap& map,
                                                const VolumeReader& read) {
  auto names = unnamedOf(r, number, map, read, {kFileName});
  if (!names) return std::unexpected(names.error());
  std::vector<FileName> out;
  for (const auto& [type, holder, a] : names->found) {
    const uint64_t at = a[8] == 0 ? little(a, 0x14, 2) : 0, n = a[8] == 0 ? little(a, 0x10, 4) : 0;
    if (a[8] != 0 || at > a.size() || n > a.size() - at || n < 0x42 || 0x42 + 2 * uint64_t{a[at + 0x40]} > n) {
      return std::unexpected(copyError("file record " + std::to_string(holder) + "'s name is not understood"));
    }
    const auto v = a.subspan(static_cast<size_t>(at), static_cast<size_t>(n));
    std::u16string name(v[0x40], u'\0');
    for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char16_t>(little(v, 0x42 + 2 * i, 2));
    out.push_back({.parent = little(v, 0, 6), .name = common::fs::FromUTF16Lossless(name)});
  }
  return out;
}

// The record numbered number of the copy at path, which ReadNtfsMap read as
// map, given to parse with a reader of the copy.
template <typename T, typename Parse>
errs::Result<T> withRecord(const std::string& path, const NtfsMap& map, uint64_t number, Parse parse) {
  if (number >= map.records) {
    return std::unexpected(copyError("master file table holds " + std::to_string(map.records) +
                                     " file records, not number " + std::to_string(number)));
  }
  openFile f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.v < 0) return std::unexpected(errs::New("cannot open the copy", "path", path, "errno", errno));
  std::vector<uint8_t> record(map.recordSize);
  if (auto st = readAttribute(fromFile(f.v), nonResident{.runs = map.table}, map.clusterSize, number * map.recordSize,
                              record, "master file table");
      !st) {
    return std::unexpected(st.error());
  }
  return parse(std::span<uint8_t>(record), fromFile(f.v));
}

// The record's unnamed data as the table's own runs: non-resident, no
// holes.
errs::Result<nonResident> unnamedData(std::span<const uint8_t> r, uint64_t number, const NtfsMap& map,
                                      const VolumeReader& read) {
  const std::string what = "file record " + std::to_string(number);
  auto d = recordData(r, number, map, read);
  if (!d) return std::unexpected(d.error());
  if (!d->found) return std::unexpected(copyError(what + "'s unnamed data is not non-resident"));
  nonResident out{.size = d->size, .initialized = d->validData};
  for (const auto& run : d->runs) {
    if (run.hole) return std::unexpected(copyError(what + "'s unnamed data has a hole"));
    out.runs.emplace_back(run.first, run.length);
  }
  return out;
}

}  // namespace

errs::Result<NtfsMap> ReadNtfsMap(const std::string& path, uint64_t length) {
  openFile f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.v < 0) return std::unexpected(errs::New("cannot open the copy", "path", path, "errno", errno));
  std::vector<uint8_t> boot(512);
  if (auto st = readCopy(f.v, boot, 0); !st) return std::unexpected(st.error());
  if (std::memcmp(&boot[3], "NTFS    ", 8) != 0 || boot[510] != 0x55 || boot[511] != 0xAA) {
    return std::unexpected(copyError("boot sector is not an NTFS boot sector"));
  }
  const uint64_t bytesPerSector = little(boot, 0x0B, 2);
  // Above 128 the sectors per cluster byte is a negative power of two.
  const int perClusterByte = boot[0x0D];
  const uint64_t perCluster = perClusterByte <= 0x80  ? static_cast<uint64_t>(perClusterByte)
                              : perClusterByte >= 240 ? uint64_t{1} << (256 - perClusterByte)
                                                      : 0;
  NtfsMap m;
  m.clusterSize = bytesPerSector * perCluster;
  if (bytesPerSector < 256 || bytesPerSector > 4096 || !std::has_single_bit(bytesPerSector) ||
      !std::has_single_bit(perCluster) || m.clusterSize > (2u << 20)) {
    return std::unexpected(copyError("boot sector gives " + std::to_string(bytesPerSector) + " bytes per sector and " +
                                     std::to_string(perCluster) + " sectors per cluster"));
  }
  m.clusters = little(boot, 0x28, 8) / perCluster;
  if (m.clusters == 0 || m.clusters > length / m.clusterSize) {
    return std::unexpected(copyError("boot sector's " + std::to_string(m.clusters) + " clusters of " +
                                     std::to_string(m.clusterSize) + " bytes do not fit its " + std::to_string(length) +
                                     " bytes"));
  }
  const uint64_t mftCluster = little(boot, 0x30, 8);
  // Clusters per file record, or when negative the record's bytes as a
  // power of two.
  const auto perRecord = static_cast<int8_t>(boot[0x40]);
  const uint64_t recordSize = perRecord > 0     ? static_cast<uint64_t>(perRecord) * m.clusterSize
                              : perRecord > -32 ? uint64_t{1} << -perRecord
                                                : 0;
  if (mftCluster >= m.clusters || recordSize < kStride || recordSize > (64u << 10) || recordSize % kStride != 0) {
    return std::unexpected(copyError("boot sector gives the master file table at cluster " +
                                     std::to_string(mftCluster) + " in records of " + std::to_string(recordSize) +
                                     " bytes"));
  }

  // $MFT's own record, at the table's start, maps the table; $Bitmap's
  // record is number 6 of it.
  std::vector<uint8_t> record(recordSize);
  if (auto st = readCopy(f.v, record, mftCluster * m.clusterSize); !st) return std::unexpected(st.error());
  if (auto st = fixUp(record, 0); !st) return std::unexpected(st.error());
  auto mft = unnamedData(record, 0, m, fromFile(f.v));
  if (!mft) return std::unexpected(mft.error());
  constexpr uint64_t kBitmapRecord = 6;
  if (mft->initialized < (kBitmapRecord + 1) * recordSize) {
    return std::unexpected(copyError("master file table ends before file record 6"));
  }
  if (auto st =
          readAttribute(fromFile(f.v), *mft, m.clusterSize, kBitmapRecord * recordSize, record, "master file table");
      !st) {
    return std::unexpected(st.error());
  }
  m.recordSize = recordSize;
  m.records = mft->initialized / recordSize;
  m.table = mft->runs;
  if (auto st = fixUp(record, kBitmapRecord); !st) return std::unexpected(st.error());
  auto bitmap = unnamedData(record, kBitmapRecord, m, fromFile(f.v));
  if (!bitmap) return std::unexpected(bitmap.error());
  const uint64_t need = (m.clusters + 7) / 8;
  if (bitmap->size < need) {
    return std::unexpected(copyError("bitmap holds " + std::to_string(bitmap->size) + " bytes, its " +
                                     std::to_string(m.clusters) + " clusters need " + std::to_string(need)));
  }
  // Past its valid data the bitmap reads as zeros.
  m.bitmap.assign(need, 0);
  const auto valid = std::span(m.bitmap).first(static_cast<size_t>(std::min(need, bitmap->initialized)));
  if (auto st = readAttribute(fromFile(f.v), *bitmap, m.clusterSize, 0, valid, "bitmap"); !st) {
    return std::unexpected(st.error());
  }
  for (uint64_t i = 0; i < m.clusters / 8; ++i) m.inUse += static_cast<uint64_t>(std::popcount(m.bitmap[i]));
  for (uint64_t c = m.clusters / 8 * 8; c < m.clusters; ++c) m.inUse += m.InUse(c);
  return m;
}

errs::Result<DataRuns> ParseFileRecord(std::span<uint8_t> record, uint64_t number, const NtfsMap& map,
                                       const VolumeReader& read) {
  // A file's inode is its base record; an extension record holds only
  // what did not fit there.
  if (auto st = checkRecord(record, number, 0); !st) return std::unexpected(st.error());
  return recordData(record, number, map, read);
}

errs::Result<DataRuns> ReadFileRecord(const std::string& path, const NtfsMap& map, uint64_t number) {
  return withRecord<DataRuns>(path, map, number, [&](std::span<uint8_t> record, const VolumeReader& read) {
    return ParseFileRecord(record, number, map, read);
  });
}

errs::Result<std::vector<FileName>> ParseFileNames(std::span<uint8_t> record, uint64_t number, const NtfsMap& map,
                                                   const VolumeReader& read) {
  if (auto st = checkRecord(record, number, 0); !st) return std::unexpected(st.error());
  return recordNames(record, number, map, read);
}

errs::Result<std::vector<FileName>> ReadFileNames(const std::string& path, const NtfsMap& map, uint64_t number) {
  return withRecord<std::vector<FileName>>(path, map, number, [&](std::span<uint8_t> record, const VolumeReader& read) {
    return ParseFileNames(record, number, map, read);
  });
}

errs::Status CheckAgainstRecord(const DataRuns& listed, const DataRuns& record) {
  auto differ = [](std::string text) { return std::unexpected(errs::Plain(std::move(text))); };
  if (listed.found != record.found) {
    return differ(std::string("istat shows ") + (listed.found ? "" : "no ") +
                  "non-resident unnamed data, the file record " + (record.found ? "has it" : "none"));
  }
  if (listed.size != record.size) {
    return differ("istat gives the data " + std::to_string(listed.size) + " bytes, the file record " +
                  std::to_string(record.size));
  }
  if (listed.validData != record.validData) {
    return differ("istat gives the data " + std::to_string(listed.validData) +
                  " bytes of valid data, the file record " + std::to_string(record.validData));
  }
  // Both lists walked together, a piece as long as both runs have left at a
  // time.
  auto place = [](const DataRuns::Run& r, uint64_t in) {
    return r.hole ? std::string("a hole") : "cluster " + std::to_string(r.first + in);
  };
  uint64_t vcn = 0;
  size_t j = 0;
  uint64_t inJ = 0;
  for (const auto& r : listed.runs) {
    for (uint64_t in = 0; in < r.length;) {
      if (j == record.runs.size()) {
        return differ("istat lists cluster " + std::to_string(vcn) + " of the data, the file record ends before it");
      }
      const auto& o = record.runs[j];
      if (r.hole != o.hole || (!r.hole && r.first + in != o.first + inJ)) {
        return differ("istat has cluster " + std::to_string(vcn) + " of the data at " + place(r, in) +
                      ", the file record at " + place(o, inJ));
      }
      const uint64_t n = std::min(r.length - in, o.length - inJ);
      in += n;
      inJ += n;
      vcn += n;
      if (inJ == o.length) ++j, inJ = 0;
    }
  }
  return {};
}

errs::Status CheckAgainstMap(const NtfsMap& map, uint64_t fsstat_cluster_size, const std::vector<uint64_t>& listed) {
  if (fsstat_cluster_size != map.clusterSize) {
    return std::unexpected(errs::Plain("fsstat's cluster size " + std::to_string(fsstat_cluster_size) +
                                       " is not the boot sector's " + std::to_string(map.clusterSize)));
  }
  if (listed.size() != map.inUse) {
    return std::unexpected(errs::Plain("blkls lists " + std::to_string(listed.size()) +
                                       " clusters in use, the volume's bitmap " + std::to_string(map.inUse)));
  }
  for (size_t i = 0; i < listed.size(); ++i) {
    if (i > 0 && listed[i] <= listed[i - 1]) {
      return std::unexpected(errs::Plain("blkls lists cluster " + std::to_string(listed[i]) + " after cluster " +
                                         std::to_string(listed[i - 1])));
    }
    if (!map.InUse(listed[i])) {
      return std::unexpected(
          errs::Plain("blkls lists cluster " + std::to_string(listed[i]) + " in use, the volume's bitmap has it free"));
    }
  }
  return {};
}

}  // namespace kelvo::tools::box
