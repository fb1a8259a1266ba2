/*
 * Matches wildcard patterns and composes larger file operations, such as recursive creation,
 * removal, walking, globbing and whole-file reads and writes, from primitives like OpenFile, Stat,
 * Lstat, Mkdir, Remove and ReadDir. Separators are looked up for the path at hand rather than
 * fixed once, so the same code serves both slash and backslash paths. Match takes a pattern apart
 * chunk by chunk, and glob applies it one directory level at a time. The walk steers itself
 * through the sentinel errors SkipDir and SkipAll, which WalkDir turns into success before
 * returning.
 */
#include "common/fs/fs.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/fs/fs_internal.h"
#include "common/util/random.h"

namespace kelvo::common::fs {

const errs::Err& SkipDir() {
  // The object is allocated and never freed, so the reference stays valid even for code that runs
  // while static objects are being destroyed. The other two sentinels do the same.
  static const errs::Err& e = *new errs::Err(errs::Plain("skip this directory"));
  return e;
}

const errs::Err& SkipAll() {
  static const errs::Err& e = *new errs::Err(errs::Plain("skip everything and stop the walk"));
  return e;
}

const errs::Err& ErrBadPattern() {
  static const errs::Err& e = *new errs::Err(errs::Plain("syntax error in pattern"));
  return e;
}

namespace {

// One UTF-8 character of s at the front: its code point and length (a
// malformed byte reads as itself, length 1, code point -1).
std::pair<std::int32_t, size_t> decode(std::string_view s) {
  // The caller must pass a non-empty s.
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < n) return {-1, 1};
  // The mask keeps the payload bits of the lead byte. For the bytes C3 A9, n is 2, the mask 1F
  // leaves 3, and the loop yields 3 * 64 + 41 = 233, which is U+00E9.
  std::int32_t cp = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n};
}

struct Chunk {
  bool star;
  std::string_view chunk, rest;
};

// Splits off the leading stars and the text up to the next free star. "*a*b" gives star, chunk "a"
// and rest "*b". A run of stars counts as one, and a star that is escaped or inside brackets does
// not end the chunk.
Chunk scanChunk(std::string_view pattern, bool escapes) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && escapes) {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One end of a character-class range.
errs::Result<std::int32_t> getEsc(std::string_view& chunk, bool escapes) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return std::unexpected(ErrBadPattern());
  if (chunk[0] == '\\' && escapes) {
    chunk.remove_prefix(1);
    if (chunk.empty()) return std::unexpected(ErrBadPattern());
  }
  auto [r, n] = decode(chunk);
  chunk.remove_prefix(n);
  // A class still needs its closing bracket, so running out of text here is a syntax error. This
  // also guarantees that matchChunk can read chunk[0] after a successful call.
  if (r < 0 || chunk.empty()) return std::unexpected(ErrBadPattern());
  return r;
}

// Matches chunk against the start of s: the rest of s and whether it
// matched. After a mismatch the chunk is still checked for syntax.
errs::Result<std::optional<std::string_view>> matchChunk(std::string_view chunk, std::string_view s, char sep) {
  const bool escapes = sep != '\\';
  bool failed = false;
  while (!chunk.empty()) {
    // Once failed is set, s is no longer read, but the loop goes on through the chunk so that a
    // syntax error behind the mismatch is still found.
    if (!failed && s.empty()) failed = true;
    char c = chunk[0];
    if (c == '[') {
      std::int32_t r = 0;
      if (!failed) {
        auto [cp, n] = decode(s);
        r = cp;
        s.remove_prefix(n);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk[0] == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int nrange = 0;
      for (;;) {
        // A closing bracket ends the class only after at least one range, so "[]" falls through to
        // getEsc and is reported as a bad pattern.
        if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
          chunk.remove_prefix(1);
          break;
        }
        auto lo = getEsc(chunk, escapes);
        if (!lo) return std::unexpected(lo.error());
        std::int32_t hi = *lo;
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          auto h = getEsc(chunk, escapes);
          if (!h) return std::unexpected(h.error());
          hi = *h;
        }
        if (*lo <= r && r <= hi) match = true;
        ++nrange;
      }
      // Fails when a plain class did not match or a negated one did.
      if (match == negated) failed = true;
    } else if (c == '?') {
      if (!failed) {
        if (s[0] == sep) failed = true;
        // A question mark consumes a whole UTF-8 character, whereas literals below are compared
        // byte by byte.
        s.remove_prefix(decode(s).second);
      }
      chunk.remove_prefix(1);
    } else {
      if (c == '\\' && escapes) {
        chunk.remove_prefix(1);
        if (chunk.empty()) return std::unexpected(ErrBadPattern());
      }
      if (!failed) {
        if (chunk[0] != s[0]) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  if (failed) return std::optional<std::string_view>();
  return std::optional<std::string_view>(s);
}

}  // namespace

errs::Result<bool> Match(std::string_view pattern, std::string_view name, char sep) {
  const bool escapes = sep != '\\';
  while (!pattern.empty()) {
    auto [star, chunk, rest] = scanChunk(pattern, escapes);
    pattern = rest;
    // A final star takes all that is left of the name, but does not cross a separator.
    if (star && chunk.empty()) return name.find(sep) == std::string_view::npos;
    auto t = matchChunk(chunk, name, sep);
    // The last chunk must use up the whole name. With "*b" and "bab" the first try matches the
    // leading "b" but leaves "ab", so it is refused here and the star loop below moves on to the
    // final "b".
    if (t && *t && (t->value().empty() || !pattern.empty())) {
      name = t->value();
      continue;
    }
    if (!t) return std::unexpected(t.error());
    bool advanced = false;
    if (star) {
      // Lets the star swallow one more byte per round, stopping at a separator.
      for (size_t i = 0; i < name.size() && name[i] != sep; ++i) {
        auto t2 = matchChunk(chunk, name.substr(i + 1), sep);
        if (t2 && *t2) {
          if (pattern.empty() && !t2->value().empty()) continue;
          name = t2->value();
          advanced = true;
          break;
        }
        if (!t2) return std::unexpected(t2.error());
      }
    }
    if (advanced) continue;
    // No match: still report a malformed rest of the pattern.
    while (!pattern.empty()) {
      auto c = scanChunk(pattern, escapes);
      pattern = c.rest;
      if (auto r = matchChunk(c.chunk, "", sep); !r) return std::unexpected(r.error());
    }
    return false;
  }
  return name.empty();
}

// Stops at the first piece that fails: its error is stored in that piece and the later pieces are
// left untouched. A piece may get fewer bytes than its buffer holds, so callers must look at got.
void File::ReadPieces(std::span<ReadPiece> pieces) {
  for (auto& p : pieces) {
    auto n = ReadAt(p.buf, p.offset);
    if (!n) {
      p.err = n.error();
      return;
    }
    p.got = *n;
  }
}

namespace internal {

// For the name "a.txt", "a.txt.tmp-42" qualifies, while "a.txt.tmp-" and "a.txt.tmp-4x" do not.
bool IsAtomicTemporary(std::string_view name, std::string_view item) {
  constexpr std::string_view kTmp = ".tmp-";
  if (name.empty() || !item.starts_with(name) || !item.substr(name.size()).starts_with(kTmp)) return false;
  const std::string_view digits = item.substr(name.size() + kTmp.size());
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

DirEntry EntryFromInfo(const FileInfo& info) {
  // The closure holds its own copy of info, so the entry can outlive the argument and later
  // reports this snapshot instead of asking the file system again.
  return DirEntry(info.name, info.mode & ModeType, [info] { return errs::Result<FileInfo>(info); });
}

std::string BaseFS::Join(std::string_view dir, std::string_view name) const {
  if (dir.empty() || dir == ".") return std::string(name);
  std::string out(dir);
  if (!IsSeparator(dir, out.back())) out += Separator(dir);
  out += name;
  return out;
}

// Any Lstat error counts as absent, and a symbolic link whose target is gone counts as present.
// FileExistsOrError follows links and reports errors other than "not found".
bool BaseFS::FileExists(const std::string& path) { return Lstat(path).has_value(); }

errs::Result<bool> BaseFS::FileExistsOrError(const std::string& path) {
  auto st = Stat(path);
  if (st) return true;
  if (IsNotExist(st.error())) return false;
  return std::unexpected(errs::WrapMessage("error from Stat for file", st.error(), "file", path));
}

errs::Status BaseFS::MkdirAll(const std::string& path, std::uint32_t perm) {
  if (auto st = Stat(path)) {
    if (st->isDir) return {};
    return std::unexpected(errs::Errno(ENOTDIR, "mkdir " + path));
  }
  size_t i = path.size();
  while (i > 0 && IsSeparator(path, path[i - 1])) --i;
  size_t j = i;
  while (j > 0 && !IsSeparator(path, path[j - 1])) --j;
  // Creates the parents first. For "a/b/" the trailing separator is skipped, j is 2 and the parent
  // is "a". For "/a" j is 1, so the recursion stops before the root.
  if (j > 1) {
    std::string parent = path.substr(0, j - 1);
    // "C:" is the current directory of drive C, its root is "C:\".
    if (VolumeLen(parent) == parent.size() && !parent.empty()) parent += Separator(path);
    if (auto st = MkdirAll(parent, perm); !st) return st;
  }
  auto st = Mkdir(path, perm);
  if (!st) {
    // "x/." and a directory made meanwhile by someone else both end here.
    if (auto l = Lstat(path); l && l->isDir) return {};
    return st;
  }
  return {};
}

errs::Result<std::pair<std::string, std::string>> BaseFS::tempParts(const std::string& pattern) const {
  for (char c : pattern) {
    if (IsSeparator(pattern, c) || c == '/') {
      return std::unexpected(errs::Errno(EINVAL, "pattern contains path separator: " + pattern));
    }
  }
  // The last star marks where the number goes: "log*.txt" gives "log" and ".txt". Without a star
  // the number is appended at the end.
  size_t star = pattern.rfind('*');
  if (star == std::string::npos) return std::pair{pattern, std::string()};
  return std::pair{pattern.substr(0, star), pattern.substr(star + 1)};
}

errs::Result<std::string> BaseFS::MkdirTemp(const std::string& pattern) {
  auto parts = tempParts(pattern);
  if (!parts) return std::unexpected(parts.error());
  std::string dir = TempDir();
  for (int tries = 0; tries < 10000; ++tries) {
    std::string name = Join(dir, parts->first + std::to_string(util::UniformN(1ull << 32)) + parts->second);
    auto st = Mkdir(name, RWEOwnerOnly);
    if (st) return name;
    // Only a name that is already taken is worth another draw; any other error would recur and is
    // returned at once.
    if (!IsExist(st.error())) return std::unexpected(st.error());
  }
  return std::unexpected(errs::Errno(EEXIST, "mkdirtemp " + Join(dir, pattern)));
}

errs::Result<std::unique_ptr<File>> BaseFS::OpenFileReadOnly(const std::string& path) {
  return OpenFile(path, OpenReadOnly, ROwnerOnly);
}

errs::Result<std::string> BaseFS::ReadFile(const std::string& path) {
  auto f = OpenFile(path, OpenReadOnly, 0);
  if (!f) return std::unexpected(f.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = (*f)->Read(buf);
    if (!n) {
      (void)(*f)->Close();
      return std::unexpected(n.error());
    }
    // A read of zero bytes is the end of the file; shorter reads before that are simply appended.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  (void)(*f)->Close();
  return out;
}

// A missing path is success at every step, so entries deleted by someone else meanwhile do no
// harm. Lstat is used so that a symbolic link is removed itself and its target is not entered. The
// first other error stops the removal with the rest still in place.
errs::Status BaseFS::RemoveAll(const std::string& path) {
  auto info = Lstat(path);
  if (!info) return IsNotExist(info.error()) ? errs::Ok() : errs::Status(std::unexpected(info.error()));
  if (info->isDir) {
    auto entries = ReadDir(path);
    if (!entries) {
      if (IsNotExist(entries.error())) return {};
      return std::unexpected(entries.error());
    }
    for (const auto& e : *entries) {
      if (auto st = RemoveAll(Join(path, e.Name())); !st) return st;
    }
  }
  auto st = Remove(path);
  if (!st && IsNotExist(st.error())) return {};
  return st;
}

errs::Status BaseFS::Touch(const std::string& path, std::uint32_t perm) {
  // Without OpenTruncate, the contents of an existing file are kept.
  auto f = OpenFile(path, OpenReadOnly | OpenCreate, perm);
  if (!f) return std::unexpected(f.error());
  return (*f)->Close();
}

errs::Status BaseFS::walk(const std::string& path, const DirEntry& d, const WalkDirFunc& fn) {
  auto st = fn(path, &d, nullptr);
  if (!st || !d.IsDir()) {
    // SkipDir for a directory skips only its contents. For any other entry it is returned, and the
    // loop in the parent's call then drops the remaining siblings.
    if (!st && errs::Is(st.error(), SkipDir()) && d.IsDir()) return {};
    return st;
  }
  auto entries = ReadDir(path);
  if (!entries) {
    // The function sees this directory a second time, now with the read error. If it returns
    // success, the walk continues as though the directory were empty.
    auto again = fn(path, &d, entries.error());
    if (!again) {
      if (errs::Is(again.error(), SkipDir()) && d.IsDir()) return {};
      return again;
    }
  }
  if (entries) {
    for (const auto& e : *entries) {
      auto r = walk(Join(path, e.Name()), e, fn);
      if (!r) {
        if (errs::Is(r.error(), SkipDir())) break;
        return r;
      }
    }
  }
  return {};
}

errs::Status BaseFS::WalkDir(const std::string& root, const WalkDirFunc& fn) {
  auto info = Lstat(root);
  // When the root cannot be examined, the function receives a null entry along with the error, so
  // it must check the error before using the entry.
  errs::Status st = info ? walk(root, EntryFromInfo(*info), fn) : fn(root, nullptr, info.error());
  if (!st && (errs::Is(st.error(), SkipDir()) || errs::Is(st.error(), SkipAll()))) return {};
  return st;
}

errs::Status BaseFS::WriteFile(const std::string& path, std::string_view data, std::uint32_t perm) {
  auto f = OpenFile(path, OpenWriteOnly | OpenCreate | OpenTruncate, perm);
  if (!f) return std::unexpected(f.error());
  size_t done = 0;
  // Write may accept only part of the data, so the rest is offered again from where it stopped.
  while (done < data.size()) {
    auto n = (*f)->Write(std::span<const char>(data.data() + done, data.size() - done));
    if (!n) {
      (void)(*f)->Close();
      return std::unexpected(n.error());
    }
    done += *n;
  }
  // Closing can report a write failure that surfaced late, so its result is returned.
  return (*f)->Close();
}

errs::Result<std::string> BaseFS::WriteTempFile(std::string_view data, const std::string& pattern) {
  auto parts = tempParts(pattern);
  if (!parts) return std::unexpected(parts.error());
  std::string dir = TempDir();
  std::unique_ptr<File> f;
  std::string name;
  for (int tries = 0; !f; ++tries) {
    if (tries == 10000) return std::unexpected(errs::Errno(EEXIST, "createtemp " + Join(dir, pattern)));
    name = Join(dir, parts->first + std::to_string(util::UniformN(1ull << 32)) + parts->second);
    // The exclusive flag makes creation fail if the name exists, so no existing file is
    // overwritten and a clash leads to another draw.
    auto opened = OpenFile(name, OpenReadWrite | OpenCreate | OpenExclusive, RWOwnerOnly);
    if (opened) {
      f = std::move(*opened);
    } else if (!IsExist(opened.error())) {
      return std::unexpected(opened.error());
    }
  }
  size_t done = 0;
  while (done < data.size()) {
    auto n = f->Write(std::span<const char>(data.data() + done, data.size() - done));
    if (!n) {
      // The handle is released; the partly written file stays where it is.
      (void)f->Close();
      return std::unexpected(n.error());
    }
    done += *n;
  }
  if (auto st = f->Close(); !st) return std::unexpected(st.error());
  return name;
}

errs::Result<std::vector<std::string>> BaseFS::Glob(const std::string& pattern) { return glob(pattern, 0); }

errs::Result<std::vector<std::string>> BaseFS::glob(const std::string& pattern, int depth) {
  const char sep = Separator(pattern);
  if (depth > 10000) return std::unexpected(ErrBadPattern());
  // Checks the syntax of the whole pattern up front, so a malformed one is an error even when no
  // directory would be searched.
  if (auto ok = Match(pattern, "", sep); !ok) return std::unexpected(ok.error());
  auto hasMeta = [&](std::string_view p) {
    // A backslash counts as special only where it is the escape character and not the separator.
    return p.find_first_of(sep == '\\' ? "*?[" : "*?[\\") != std::string_view::npos;
  };
  std::vector<std::string> out;
  if (!hasMeta(pattern)) {
    if (Lstat(pattern)) out.push_back(pattern);
    return out;
  }
  size_t vol = VolumeLen(pattern);
  size_t i = pattern.size();
  while (i > vol && !IsSeparator(pattern, pattern[i - 1])) --i;
  std::string dir = pattern.substr(0, i), file = pattern.substr(i);
  size_t dirVol = VolumeLen(dir);
  // The directory part without its final separator, keeping a root ("\", "C:\").
  if (dir.empty()) {
    dir = ".";
  } else if (dirVol + 1 == dir.size() && IsSeparator(dir, dir.back())) {
    dirVol = dir.size();
  } else if (dirVol == dir.size() && dir.size() == 2) {
    dir += ".";
  } else {
    dir.pop_back();
  }
  // The volume prefix is left out of the test, so a question mark inside it is not taken for a
  // wildcard.
  if (!hasMeta(std::string_view(dir).substr(std::min(dirVol, dir.size())))) {
    if (auto st = globDir(dir, file, out); !st) return std::unexpected(st.error());
    return out;
  }
  // An unchanged directory part would make the recursion repeat itself without progress.
  if (dir == pattern) return std::unexpected(ErrBadPattern());
  auto dirs = glob(dir, depth + 1);
  if (!dirs) return std::unexpected(dirs.error());
  for (const auto& d : *dirs) {
    if (auto st = globDir(d, file, out); !st) return std::unexpected(st.error());
  }
  return out;
}

// Appends to out, so results from several directories accumulate in the order they are visited.
// The only error returned is a malformed pattern.
errs::Status BaseFS::globDir(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  auto info = Stat(dir);
  if (!info || !info->isDir) return {};  // unreadable places just match nothing
  auto entries = ReadDir(dir);
  if (!entries) return {};
  for (const auto& e : *entries) {
    auto m = Match(pattern, e.Name(), Separator(dir));
    if (!m) return std::unexpected(m.error());
    if (*m) out.push_back(Join(dir, e.Name()));
  }
  return {};
}

}  // namespace internal
}  // namespace kelvo::common::fs
