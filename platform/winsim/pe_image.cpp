/*
 * Builds a small 64-bit DLL image in memory whose only content is a version resource.
 * ParseFourPartVersion turns a dotted text into numbers, BuildVersionBlock nests length-prefixed
 * nodes into the version tree, and BuildPEImage wraps that block in headers and a .rsrc section.
 * The image holds no code and no entry point. Numbers are written byte by byte in little-endian
 * order, so the result does not depend on the host.
 */
#include "platform/winsim/pe_image.h"

#include <charconv>
#include <cstring>
#include <optional>

namespace kelvo::platform::winsim {

namespace {

// Overwrites bytes in place and does not grow the string, so at + 1 must already lie inside b;
// app16 and app32 extend it first.
void put16(std::string& b, size_t at, std::uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& b, size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
void put64(std::string& b, size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
void app16(std::string& b, std::uint32_t v) {
  b.append(2, '\0');
  put16(b, b.size() - 2, v);
}
void app32(std::string& b, std::uint32_t v) {
  b.append(4, '\0');
  put32(b, b.size() - 4, v);
}
void align4(std::string& b) {
  while (b.size() % 4) b += '\0';
}

// UTF-16LE of a UTF-8 text, with a terminating zero.
std::string utf16z(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0 && i + 3 < s.size() + 0) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      n = 2;
    }
    i += n;
    if (cp >= 0x10000) {
      // Code points above 0xFFFF need a surrogate pair: U+1F600 leaves 0xF600, which splits into
      // 0xD83D and 0xDE00.
      cp -= 0x10000;
      app16(out, 0xD800 + (cp >> 10));
      app16(out, 0xDC00 + (cp & 0x3FF));
    } else {
      app16(out, cp);
    }
  }
  app16(out, 0);
  return out;
}

// One node of the version tree: header, key, padding, value, padding,
// children; wLength covers all of it except the padding after the node.
std::string node(std::string_view key, std::uint16_t type, const std::string& value, std::uint16_t valueLength,
                 const std::vector<std::string>& children) {
  // Reserves the three 16-bit header fields, which are filled in last because the total length is
  // known only once the children are in.
  std::string b(6, '\0');
  b += utf16z(key);
  align4(b);
  b += value;
  for (const auto& c : children) {
    // Each child starts at a multiple of four within its parent and was padded from its own start,
    // so its inner alignment still holds in the finished block.
    align4(b);
    b += c;
  }
  // The length field has 16 bits, so a node with all its children has to stay below 65,536 bytes.
  put16(b, 0, static_cast<std::uint32_t>(b.size()));
  put16(b, 2, valueLength);
  put16(b, 4, type);
  return b;
}

}  // namespace

// Accepts one to four decimal parts and leaves the missing ones zero: "10.0" gives {10, 0, 0, 0}.
// An empty text, an empty part or a fifth part gives none.
std::optional<std::array<std::uint16_t, 4>> ParseFourPartVersion(std::string_view text) {
  std::array<std::uint16_t, 4> v{};
  size_t i = 0;
  for (std::string_view rest = text; !rest.empty(); ++i) {
    if (i == 4) return std::nullopt;
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v[i]);
    // from_chars stops at the first non-digit, so p must have reached the end: "12a" is refused. A
    // part above 65535 does not fit the 16-bit element and sets ec.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    // A trailing dot leaves rest empty, which would end the loop as a success; this refuses
    // "1.2.".
    if (dot != std::string_view::npos && rest.empty()) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  return v;
}

// Builds the fixed part first, 13 words of 32 bits or 52 bytes, then the optional string and
// translation branches.
std::string BuildVersionBlock(const VersionResource& v) {
  std::string fixed;
  app32(fixed, 0xFEEF04BD);  // signature
  app32(fixed, 0x00010000);  // structure version
  // Two parts share a word with the earlier one in the high half: 10.0.19041.1 becomes 0x000A0000
  // and 0x4A610001.
  app32(fixed, (std::uint32_t{v.fileVersion[0]} << 16) | v.fileVersion[1]);
  app32(fixed, (std::uint32_t{v.fileVersion[2]} << 16) | v.fileVersion[3]);
  app32(fixed, (std::uint32_t{v.productVersion[0]} << 16) | v.productVersion[1]);
  app32(fixed, (std::uint32_t{v.productVersion[2]} << 16) | v.productVersion[3]);
  app32(fixed, 0x3F);      // flags mask
  app32(fixed, 0);         // flags
  app32(fixed, 0x40004);   // VOS_NT_WINDOWS32
  app32(fixed, v.fileType);
  app32(fixed, 0);         // subtype
  app32(fixed, 0);         // date MS
  app32(fixed, 0);         // date LS

  std::vector<std::string> children;
  // The string table's key is made from the first translation, so strings given without a
  // translation are left out.
  if (!v.strings.empty() && !v.translations.empty()) {
    std::vector<std::string> strings;
    for (const auto& [k, s] : v.strings) {
      std::string text = utf16z(s);
      // Text values count their length in 16-bit units including the terminating zero, so "ab" has
      // length 3. The binary values below count bytes.
      strings.push_back(node(k, 1, text, static_cast<std::uint16_t>(text.size() / 2), {}));
    }
    // Eight hex digits and the terminating zero: language 0x0409 with code page 0x04B0 gives
    // "040904b0".
    char table[9];
    std::snprintf(table, sizeof table, "%04x%04x", v.translations[0].first, v.translations[0].second);
    children.push_back(node("StringFileInfo", 1, "", 0, {node(table, 1, "", 0, strings)}));
  }
  if (!v.translations.empty()) {
    std::string pairs;
    for (auto [lang, cp] : v.translations) {
      app16(pairs, lang);
      app16(pairs, cp);
    }
    children.push_back(
        node("VarFileInfo", 1, "", 0,
             {node("Translation", 0, pairs, static_cast<std::uint16_t>(pairs.size()), {})}));
  }
  return node("VS_VERSION_INFO", 0, fixed, static_cast<std::uint16_t>(fixed.size()), children);
}

// Puts the headers in one 0x200-byte block and the resource section right behind it. An empty
// version block gives an image of headers alone, with no section.
std::string BuildPEImage(const std::string& versionBlock) {
  constexpr std::uint32_t kFileAlign = 0x200, kSectionAlign = 0x1000, kRsrcRva = 0x1000;
  constexpr size_t kPeAt = 0x40, kOptAt = kPeAt + 4 + 20, kOptSize = 240, kSectAt = kOptAt + kOptSize;
  const bool hasRsrc = !versionBlock.empty();

  // The resource section: root (type) directory, name directory, language
  // directory, one data entry, then the data.
  std::string rsrc;
  if (hasRsrc) {
    // Appends a directory with a single ID entry, 16 + 8 = 24 bytes. The three levels therefore
    // start at 0, 24 and 48, the 16-byte data entry at 72 and the data at 88; the fixed offsets
    // below depend on these sizes.
    auto dir = [&](std::uint32_t id, std::uint32_t target) {
      rsrc.append(12, '\0');
      app16(rsrc, 0);  // named entries
      app16(rsrc, 1);  // ID entries
      app32(rsrc, id);
      app32(rsrc, target);
    };
    // The high bit marks a target that is another directory; without it the target is a data
    // entry. Both are offsets from the section's start.
    dir(16, 0x80000000u | 24);       // RT_VERSION -> name directory at 24
    dir(1, 0x80000000u | 48);        // VS_VERSION_INFO (ID 1) -> language directory at 48
    dir(0x0409, 72);                 // language -> data entry at 72
    // Unlike the offsets above, this is an address relative to the image base, so the section's
    // own address is added.
    app32(rsrc, kRsrcRva + 88);      // data RVA
    app32(rsrc, static_cast<std::uint32_t>(versionBlock.size()));
    app32(rsrc, 0);                  // code page
    app32(rsrc, 0);
    rsrc += versionBlock;
  }
  // Rounds up to the alignment: 600 bytes of resources take 1024 in the file, and the image in
  // memory spans 0x1000 + 0x1000 = 0x2000.
  const std::uint32_t rawSize = (static_cast<std::uint32_t>(rsrc.size()) + kFileAlign - 1) / kFileAlign * kFileAlign;
  const std::uint32_t imageSize =
      kRsrcRva + (static_cast<std::uint32_t>(rsrc.size()) + kSectionAlign - 1) / kSectionAlign * kSectionAlign;

  // The section table starts at 88 + 240 = 328 and its one entry takes 40 bytes, so the headers
  // end at 368 and fit in 512.
  std::string img(kFileAlign, '\0');
  img[0] = 'M';
  img[1] = 'Z';
  put32(img, 0x3C, kPeAt);
  std::memcpy(img.data() + kPeAt, "PE\0\0", 4);
  size_t coff = kPeAt + 4;
  put16(img, coff + 0, 0x8664);                 // AMD64
  put16(img, coff + 2, hasRsrc ? 1 : 0);        // sections
  put16(img, coff + 16, kOptSize);
  put16(img, coff + 18, 0x2022);                // executable, large-address aware, DLL
  put16(img, kOptAt + 0, 0x20B);                // PE32+
  put32(img, kOptAt + 8, rawSize);              // initialised data
  put64(img, kOptAt + 24, 0x180000000ull);      // image base
  put32(img, kOptAt + 32, kSectionAlign);
  put32(img, kOptAt + 36, kFileAlign);
  put16(img, kOptAt + 40, 10);                  // OS version 10.0
  put16(img, kOptAt + 48, 6);                   // subsystem version 6.0
  put32(img, kOptAt + 56, hasRsrc ? imageSize : kSectionAlign);
  put32(img, kOptAt + 60, kFileAlign);          // headers
  put16(img, kOptAt + 68, 3);                   // console subsystem
  put16(img, kOptAt + 70, 0x0160);              // high-entropy VA, dynamic base, NX
  // Stack reserve and commit, then the same pair for the heap: 1 MiB and 4 KiB each.
  put64(img, kOptAt + 72, 0x100000);
  put64(img, kOptAt + 80, 0x1000);
  put64(img, kOptAt + 88, 0x100000);
  put64(img, kOptAt + 96, 0x1000);
  put32(img, kOptAt + 108, 16);                 // data directories
  if (hasRsrc) {
    // Data directories take 8 bytes each, an address and a size, and the resource directory has
    // index 2.
    put32(img, kOptAt + 112 + 2 * 8, kRsrcRva);  // resource directory
    put32(img, kOptAt + 112 + 2 * 8 + 4, static_cast<std::uint32_t>(rsrc.size()));
    std::memcpy(img.data() + kSectAt, ".rsrc", 5);
    put32(img, kSectAt + 8, static_cast<std::uint32_t>(rsrc.size()));  // virtual size
    put32(img, kSectAt + 12, kRsrcRva);
    put32(img, kSectAt + 16, rawSize);
    put32(img, kSectAt + 20, kFileAlign);                                // raw data at
    put32(img, kSectAt + 36, 0x40000040);                                // initialised data, readable
    // Padding comes after the true size has gone into the directory and the section header; done
    // earlier, both would record the rounded size.
    rsrc.resize(rawSize, '\0');
    img += rsrc;
  }
  return img;
}

}  // namespace kelvo::platform::winsim
