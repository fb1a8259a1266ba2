#include "common/os/fileversion/fileversion.h"

#include <cstring>

#include "common/os/fileversion/fileversion_internal.h"

namespace kelvo::common::os::fileversion {

namespace {

std::uint16_t u16(std::span<const std::uint8_t> b, size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, size_t at) {
  return u16(b, at) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}
std::uint32_t u32(std::string_view s, size_t at) {
  return u32(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), at);
}

size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

char16_t foldCase(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

struct Node {
  size_t end = 0;       // one past the node's last byte
  size_t keyAt = 0;     // first key character
  size_t keyLen = 0;    // characters
  size_t valueAt = 0;
  size_t valueLen = 0;  // as stored: bytes, or characters for text
  bool text = false;
  size_t childrenAt = 0;
};

std::optional<Node> parseNode(std::span<const std::uint8_t> b, size_t at, size_t limit) {
  if (at + 6 > limit) return std::nullopt;
  size_t length = u16(b, at);
  if (length < 6 || at + length > limit) return std::nullopt;
  Node n;
  n.end = at + length;
  n.valueLen = u16(b, at + 2);
  n.text = u16(b, at + 4) == 1;
  n.keyAt = at + 6;
  size_t p = n.keyAt;
  while (true) {
    if (p + 2 > n.end) return std::nullopt;
    if (u16(b, p) == 0) break;
    p += 2;
  }
  n.keyLen = (p - n.keyAt) / 2;
  n.valueAt = align4(p + 2);
  size_t valueBytes = n.text ? n.valueLen * 2 : n.valueLen;
  if (n.valueAt + valueBytes > n.end) {
    // A node without a value may end right after its key.
    if (valueBytes != 0) return std::nullopt;
    n.valueAt = n.end;
  }
  n.childrenAt = align4(n.valueAt + valueBytes);
  return n;
}

bool keyIs(std::span<const std::uint8_t> b, const Node& n, std::u16string_view name) {
  if (n.keyLen != name.size()) return false;
  for (size_t i = 0; i < n.keyLen; ++i) {
    if (foldCase(static_cast<char16_t>(u16(b, n.keyAt + 2 * i))) != foldCase(name[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<BlockValue> WalkBlock(std::span<const std::uint8_t> block, std::u16string_view subBlock) {
  auto node = parseNode(block, 0, block.size());
  if (!node) return std::nullopt;
  size_t i = 0;
  while (i < subBlock.size()) {
    while (i < subBlock.size() && subBlock[i] == u'\\') ++i;
    size_t j = i;
    while (j < subBlock.size() && subBlock[j] != u'\\') ++j;
    if (i == j) break;
    std::u16string_view name = subBlock.substr(i, j - i);
    i = j;
    std::optional<Node> found;
    for (size_t at = node->childrenAt; at < node->end;) {
      auto child = parseNode(block, at, node->end);
      if (!child) return std::nullopt;
      if (keyIs(block, *child, name)) {
        found = child;
        break;
      }
      at = align4(child->end);
    }
    if (!found) return std::nullopt;
    node = found;
  }
  return BlockValue{node->valueAt, node->valueLen, node->text};
}

errs::Result<std::string_view> Info::Query(std::string_view subBlock) const {
  auto v = internal::QueryBlock(block_, subBlock);
  if (!v) return std::unexpected(v.error());
  size_t bytes = v->text ? v->length * 2 : v->length;
  if (v->offset > block_.size() || bytes > block_.size() - v->offset) {
    return std::unexpected(errs::Plain("index out of range"));
  }
  return std::string_view(block_).substr(v->offset, bytes);
}

FixedFileInfo Info::FixedInfo() const {
  auto v = Query("\\");
  FixedFileInfo f;
  if (!v || v->size() < 52) return f;
  std::string_view d = *v;
  std::uint32_t fileMS = u32(d, 8), fileLS = u32(d, 12), prodMS = u32(d, 16), prodLS = u32(d, 20);
  f.Major = static_cast<std::uint16_t>(fileMS >> 16);
  f.Minor = static_cast<std::uint16_t>(fileMS);
  f.Patch = static_cast<std::uint16_t>(fileLS);
  f.Build = static_cast<std::uint16_t>(fileLS >> 16);
  f.ProductMajor = static_cast<std::uint16_t>(prodMS >> 16);
  f.ProductMinor = static_cast<std::uint16_t>(prodMS);
  f.ProductPatch = static_cast<std::uint16_t>(prodLS);
  f.ProductBuild = static_cast<std::uint16_t>(prodLS >> 16);
  f.FileFlagsMask = u32(d, 24);
  f.FileFlags = u32(d, 28);
  f.FileOs = u32(d, 32);
  f.FileType = u32(d, 36);
  f.FileSubType = u32(d, 40);
  f.FileDateMS = u32(d, 44);
  f.FileDateLS = u32(d, 48);
  return f;
}

namespace internal {

errs::Result<std::vector<Locale>> ReadLocales(const Info& info) {
  auto v = info.Query("\\VarFileInfo\\Translation");
  if (!v) return std::unexpected(Prefixed("failed to get Translation property from a windows object", v.error()));
  if (v->size() < 4) return std::unexpected(errs::Plain("get empty locales array in a windows object"));
  if (v->size() % 4) return std::unexpected(errs::Plain("get wrong locales len in a windows object"));
  std::vector<Locale> out;
  for (size_t at = 0; at < v->size(); at += 4) {
    std::uint32_t pair = u32(*v, at);
    out.push_back({static_cast<std::uint16_t>(pair), static_cast<std::uint16_t>(pair >> 16)});
  }
  return out;
}

namespace {
class PrefixedError final : public errs::Failure {
 public:
  PrefixedError(std::string prefix, errs::Err cause) : prefix_(std::move(prefix)), cause_(std::move(cause)) {}
  std::string Text() const override { return prefix_ + ": " + cause_->Text(); }
  errs::Err Unwrap() const override { return cause_; }

 private:
  std::string prefix_;
  errs::Err cause_;
};
}  // namespace

errs::Err Prefixed(std::string prefix, errs::Err cause) {
  return std::make_shared<PrefixedError>(std::move(prefix), std::move(cause));
}

}  // namespace internal

Info FromBlock(std::string block) {
  Info info(std::move(block));
  // A missing or malformed translation table is common and harmless: the
  // default locales stand in and the file still has its version.
  info.Locales = internal::ReadLocales(info).value_or(DefaultLocales);
  return info;
}

std::expected<std::string, std::uint32_t> VersionResourceOfImage(std::string_view image) {
  constexpr std::uint32_t kBadExeFormat = 193, kNoResources = 1812, kNoType = 1813, kNoName = 1814,
                          kNoLang = 1815;
  auto b = std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
  auto fits = [&](size_t at, size_t n) { return at <= b.size() && n <= b.size() - at; };
  if (!fits(0, 64) || b[0] != 'M' || b[1] != 'Z') return std::unexpected(kBadExeFormat);
  size_t pe = u32(b, 0x3C);
  if (!fits(pe, 24) || std::memcmp(b.data() + pe, "PE\0\0", 4) != 0) return std::unexpected(kBadExeFormat);
  size_t coff = pe + 4;
  size_t sections = u16(b, coff + 2), optSize = u16(b, coff + 16), opt = coff + 20;
  if (!fits(opt, 2)) return std::unexpected(kBadExeFormat);
  std::uint16_t magic = u16(b, opt);
  size_t dirs = magic == 0x10B ? 96 : magic == 0x20B ? 112 : 0;
  if (dirs == 0 || optSize < dirs || !fits(opt, optSize)) return std::unexpected(kBadExeFormat);
  std::uint32_t count = u32(b, opt + dirs - 4);
  if (count < 3 || optSize < dirs + 3 * 8) return std::unexpected(kNoResources);
  std::uint32_t rsrcRva = u32(b, opt + dirs + 16), rsrcSize = u32(b, opt + dirs + 20);
  if (rsrcRva == 0 || rsrcSize == 0) return std::unexpected(kNoResources);

  size_t table = opt + optSize;
  if (!fits(table, sections * 40)) return std::unexpected(kBadExeFormat);
  // The file offset of an RVA and how many bytes of its section follow it.
  auto locate = [&](std::uint32_t rva) -> std::optional<std::pair<size_t, size_t>> {
    for (size_t s = 0; s < sections; ++s) {
      size_t h = table + s * 40;
      std::uint32_t vsize = u32(b, h + 8), va = u32(b, h + 12), raw = u32(b, h + 16), ptr = u32(b, h + 20);
      std::uint32_t span = raw < vsize || vsize == 0 ? raw : vsize;
      if (rva >= va && rva - va < span) {
        size_t at = size_t{ptr} + (rva - va);
        size_t avail = span - (rva - va);
        if (!fits(at, 0)) return std::nullopt;
        return std::pair{at, std::min(avail, b.size() - at)};
      }
    }
    return std::nullopt;
  };
  auto root = locate(rsrcRva);
  if (!root) return std::unexpected(kNoResources);
  const size_t base = root->first, limit = root->second;
  // An entry of the directory at off (relative to the resource base): the
  // one with the ID, or the first when id is 0.
  auto entry = [&](size_t off, std::uint32_t id) -> std::optional<std::uint32_t> {
    if (off + 16 > limit) return std::nullopt;
    size_t n = size_t{u16(b, base + off + 12)} + u16(b, base + off + 14);
    for (size_t i = 0; i < n; ++i) {
      size_t e = off + 16 + i * 8;
      if (e + 8 > limit) return std::nullopt;
      std::uint32_t name = u32(b, base + e);
      if (id == 0 || (!(name & 0x80000000u) && name == id)) return u32(b, base + e + 4);
    }
    return std::nullopt;
  };
  auto type = entry(0, 16);  // RT_VERSION
  if (!type || !(*type & 0x80000000u)) return std::unexpected(kNoType);
  auto name = entry(*type & 0x7FFFFFFFu, 0);
  if (!name || !(*name & 0x80000000u)) return std::unexpected(kNoName);
  auto lang = entry(*name & 0x7FFFFFFFu, 0);
  if (!lang || (*lang & 0x80000000u) || *lang + 16 > limit) return std::unexpected(kNoLang);
  std::uint32_t dataRva = u32(b, base + *lang), dataSize = u32(b, base + *lang + 4);
  auto data = locate(dataRva);
  if (!data || data->second < dataSize) return std::unexpected(kNoResources);
  return std::string(image.substr(data->first, dataSize));
}

}  // namespace kelvo::common::os::fileversion
