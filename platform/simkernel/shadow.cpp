#include "platform/simkernel/shadow.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/simkernel/filesystem.h"
#include "platform/simkernel/json_fields.h"
#include "platform/winsim/state_file.h"

namespace kelvo::platform::simkernel {

using nlohmann::json;

namespace {

constexpr std::uint32_t kOK = 0;
constexpr std::uint32_t kErrBadParameter = 87;  // ERROR_INVALID_PARAMETER
constexpr std::uint32_t kErrGone = 1167;        // ERROR_DEVICE_NOT_CONNECTED

// [offset, offset + length) inside [0, total), without adding the two.
bool within(std::int64_t offset, std::uint64_t length, std::int64_t total) {
  return offset >= 0 && offset <= total && length <= static_cast<std::uint64_t>(total - offset);
}

bool preadAll(int fd, std::uint8_t* p, size_t n, std::int64_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r, n -= static_cast<size_t>(r), off += r;
  }
  return true;
}

bool pwriteAll(int fd, const std::uint8_t* p, size_t n, std::int64_t off) {
  while (n > 0) {
    ssize_t r = ::pwrite(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r, n -= static_cast<size_t>(r), off += r;
  }
  return true;
}

}  // namespace

json ShadowToJSON(const ShadowRec& s) {
  return {{"id", s.id},
          {"set", s.set},
          {"volume", s.volume},
          {"number", s.number},
          {"length", s.length},
          {"created", s.created},
          {"provider", s.provider},
          {"attributes", s.attributes},
          {"originating_machine", s.originatingMachine},
          {"service_machine", s.serviceMachine},
          {"origin_device", s.originDevice}};
}

namespace {
// Throws json::exception for a field of the wrong type or a copy that
// cannot be (its number or length).
ShadowRec shadowFromJSON(const json& j) {
  ShadowRec s;
  s.id = Required<std::string>(j, "id");
  s.set = Field<std::string>(j, "set", "");
  s.volume = Required<std::string>(j, "volume");
  s.number = Required<std::uint32_t>(j, "number");
  s.length = Required<std::int64_t>(j, "length");
  s.created = Field<std::int64_t>(j, "created", 0);
  s.provider = Field<std::string>(j, "provider", "");
  s.attributes = Field<std::uint32_t>(j, "attributes", 0);
  s.originatingMachine = Field<std::string>(j, "originating_machine", "");
  s.serviceMachine = Field<std::string>(j, "service_machine", "");
  s.originDevice = Field<std::string>(j, "origin_device", "");
  if (s.number == 0 || s.length <= 0) {
    throw json::out_of_range::create(406, "copy " + s.id + ": number and length must be positive", nullptr);
  }
  return s;
}
}  // namespace

Shadows::Shadows(std::string dir) : dir_(std::move(dir)) {}

Shadows::~Shadows() {
  for (auto& [n, c] : copies_) close(c);
}

void Shadows::close(Copy& c) {
  if (c.diff >= 0) ::close(c.diff);
  if (c.map >= 0) ::close(c.map);
  c.diff = c.map = -1;
}

errs::Status Shadows::open(Copy& c, bool fresh, bool* madeDiff, bool* madeMap) {
  std::string base = dir_ + "/" + std::to_string(c.rec.number);
  // A fresh copy's files replace any left by a crash before its index
  // named it.
  int flags = O_RDWR | O_CLOEXEC | (fresh ? O_CREAT | O_TRUNC : 0);
  c.diff = ::open((base + ".diff").c_str(), flags, 0644);
  if (c.diff < 0) return std::unexpected(errs::Errno(errno, "open " + base + ".diff"));
  if (madeDiff) *madeDiff = fresh;
  c.map = ::open((base + ".map").c_str(), flags, 0644);
  if (c.map < 0) return std::unexpected(errs::Errno(errno, "open " + base + ".map"));
  if (madeMap) *madeMap = fresh;
  size_t chunks = static_cast<size_t>((c.rec.length + kChunk - 1) / kChunk);
  c.bits.assign((chunks + 7) / 8, 0);
  if (fresh) {
    if (::ftruncate(c.diff, c.rec.length) != 0 || ::ftruncate(c.map, static_cast<off_t>(c.bits.size())) != 0) {
      return std::unexpected(errs::Errno(errno, "size " + base));
    }
  } else if (!c.bits.empty() && !preadAll(c.map, c.bits.data(), c.bits.size(), 0)) {
    return std::unexpected(errs::Plain("short chunk map " + base + ".map"));
  }
  return {};
}

errs::Status Shadows::Load() {
  for (auto& [n, c] : copies_) close(c);
  copies_.clear();
  next_ = 1;
  std::string path = dir_ + "/shadows.json";
  auto j = winsim::StateFile(path).Read();
  if (!j) {
    // No file: no copies were ever made. One that cannot be read or
    // parsed (cut short, say) is no machine without copies: power-on
    // fails and says which file.
    auto se = errs::As<errs::SysError>(j.error());
    if (se && se->code() == ENOENT) return {};
    return std::unexpected(j.error());
  }
  std::vector<ShadowRec> recs;
  try {
    if (!j->is_object()) throw json::type_error::create(302, "the index must be an object", nullptr);
    next_ = Field<std::uint32_t>(*j, "next", 1);
    const json& list = j->at("shadows");
    if (!list.is_array()) throw json::type_error::create(302, "shadows must be a list", nullptr);
    for (const auto& e : list) {
      recs.push_back(shadowFromJSON(e));
      if (recs.back().number >= next_) throw json::out_of_range::create(406, "a copy's number is not below next", nullptr);
    }
  } catch (const json::exception& e) {
    next_ = 1;
    return std::unexpected(errs::Plain("malformed state file " + path + ": " + e.what()));
  }
  for (auto& rec : recs) {
    Copy c;
    c.rec = std::move(rec);
    // A copy whose files are gone or cut short cannot be read: it is
    // dropped rather than keeping the machine from starting.
    if (auto s = open(c, false); !s) {
      close(c);
      continue;
    }
    std::uint32_t n = c.rec.number;
    copies_.emplace(n, std::move(c));
  }
  return {};
}

errs::Status Shadows::writeIndex() const {
  json list = json::array();
  for (const auto& [n, c] : copies_) list.push_back(ShadowToJSON(c.rec));
  return winsim::StateFile(dir_ + "/shadows.json").Write({{"next", next_}, {"shadows", list}});
}

void Shadows::Bind(const Tables& t) {
  for (auto& [n, c] : copies_) {
    const VolumeRec* origin = t.Volume(c.rec.volume);
    c.device = {};
    // Without its volume (or the volume's media) a copy has no device.
    if (!origin || origin->extents.empty()) continue;
    c.device = *origin;
    std::string id = c.rec.id;
    std::erase_if(id, [](char ch) { return ch == '{' || ch == '}'; });
    for (auto& ch : id) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    c.device.guid = id;
    c.device.shadowCopy = n;
    c.device.readOnly = true;
    c.device.letter.clear();
    c.device.mountPoints.clear();
  }
}

std::vector<const ShadowRec*> Shadows::List() const {
  std::vector<const ShadowRec*> out;
  for (const auto& [n, c] : copies_) out.push_back(&c.rec);
  return out;
}

const ShadowRec* Shadows::ByNumber(std::uint32_t n) const {
  auto it = copies_.find(n);
  return it == copies_.end() ? nullptr : &it->second.rec;
}

const VolumeRec* Shadows::Device(std::uint32_t n) const {
  auto it = copies_.find(n);
  return it == copies_.end() || it->second.device.guid.empty() ? nullptr : &it->second.device;
}

const VolumeRec* Shadows::DeviceByGUID(std::string_view guid) const {
  for (const auto& [n, c] : copies_) {
    if (!c.device.guid.empty() && c.device.guid == guid) return &c.device;
  }
  return nullptr;
}

size_t Shadows::CountOf(const std::string& set) const {
  return static_cast<size_t>(std::count_if(copies_.begin(), copies_.end(), [&](auto& kv) { return kv.second.rec.set == set; }));
}

errs::Result<const ShadowRec*> Shadows::Add(ShadowRec rec, const VolumeRec& origin) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return std::unexpected(errs::Plain("create " + dir_ + ": " + ec.message()));
  Copy c;
  rec.number = next_;
  rec.length = origin.Length();
  rec.volume = origin.guid;
  rec.originDevice = origin.DeviceName();
  c.rec = std::move(rec);
  std::uint32_t n = c.rec.number;
  // A copy that is not made leaves no files behind (files it did not make,
  // such as a folder in the way, stay).
  std::string base = dir_ + "/" + std::to_string(n);
  bool madeDiff = false, madeMap = false;
  auto discard = [&] {
    if (madeDiff) ::unlink((base + ".diff").c_str());
    if (madeMap) ::unlink((base + ".map").c_str());
  };
  if (auto s = open(c, true, &madeDiff, &madeMap); !s) {
    close(c);
    discard();
    return std::unexpected(s.error());
  }
  auto [it, _] = copies_.emplace(n, std::move(c));
  ++next_;
  if (auto s = writeIndex(); !s) {
    close(it->second);
    copies_.erase(it);
    discard();
    return std::unexpected(s.error());
  }
  return &it->second.rec;
}

errs::Status Shadows::Remove(std::uint32_t n) {
  auto it = copies_.find(n);
  if (it == copies_.end()) return {};
  close(it->second);
  copies_.erase(it);
  std::string base = dir_ + "/" + std::to_string(n);
  ::unlink((base + ".diff").c_str());
  ::unlink((base + ".map").c_str());
  return writeIndex();
}

std::uint32_t Shadows::save(Copy& c, std::int64_t chunk, const OriginRead& origin) {
  if (c.saved(chunk)) return kOK;
  std::int64_t at = chunk * kChunk;
  std::vector<std::uint8_t> old(static_cast<size_t>(std::min(kChunk, c.rec.length - at)));
  if (auto e = origin(at, old)) return e;
  if (!pwriteAll(c.diff, old.data(), old.size(), at)) return kErrDiskFull;
  std::uint8_t& byte = c.bits[static_cast<size_t>(chunk / 8)];
  byte = static_cast<std::uint8_t>(byte | (1u << (chunk % 8)));
  if (!pwriteAll(c.map, &byte, 1, chunk / 8)) return kErrDiskFull;
  return kOK;
}

std::uint32_t Shadows::SaveBefore(const std::string& volume, std::int64_t offset, std::int64_t length,
                                  const OriginRead& origin) {
  if (length <= 0 || offset < 0) return kOK;
  for (auto& [n, c] : copies_) {
    if (c.rec.volume != volume || offset >= c.rec.length) continue;
    std::int64_t end = length > c.rec.length - offset ? c.rec.length : offset + length;
    for (std::int64_t k = offset / kChunk; k * kChunk < end; ++k) {
      if (auto e = save(c, k, origin)) return e;
    }
  }
  return kOK;
}

std::uint32_t Shadows::Read(std::uint32_t n, std::int64_t offset, std::span<std::uint8_t> out,
                            const OriginRead& origin) {
  auto it = copies_.find(n);
  if (it == copies_.end()) return kErrGone;
  Copy& c = it->second;
  if (!within(offset, out.size(), c.rec.length)) return kErrBadParameter;
  size_t at = 0;
  while (at < out.size()) {
    std::int64_t pos = offset + static_cast<std::int64_t>(at);
    std::int64_t k = pos / kChunk;
    bool fromDiff = c.saved(k);
    // A run of chunks from one source.
    std::int64_t end = (k + 1) * kChunk;
    while (end < offset + static_cast<std::int64_t>(out.size()) && c.saved(end / kChunk) == fromDiff) end += kChunk;
    size_t n = static_cast<size_t>(std::min<std::int64_t>(end, offset + static_cast<std::int64_t>(out.size())) - pos);
    auto piece = out.subspan(at, n);
    if (fromDiff) {
      if (!preadAll(c.diff, piece.data(), piece.size(), pos)) return kErrGone;
    } else if (auto e = origin(pos, piece)) {
      return e;
    }
    at += n;
  }
  return kOK;
}

std::uint32_t Shadows::Write(std::uint32_t n, std::int64_t offset, std::span<const std::uint8_t> data,
                             const OriginRead& origin) {
  auto it = copies_.find(n);
  if (it == copies_.end()) return kErrGone;
  Copy& c = it->second;
  if (!within(offset, data.size(), c.rec.length)) return kErrBadParameter;
  if (data.empty()) return kOK;
  // The chunks are the copy's own from now on: their volume bytes come over
  // first, then the write changes them.
  std::int64_t end = offset + static_cast<std::int64_t>(data.size());
  for (std::int64_t k = offset / kChunk; k * kChunk < end; ++k) {
    if (auto e = save(c, k, origin)) return e;
  }
  return pwriteAll(c.diff, data.data(), data.size(), offset) ? kOK : kErrDiskFull;
}

}  // namespace kelvo::platform::simkernel
