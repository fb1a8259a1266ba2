/*
 * Holds the path and handle groundwork that the folder operations share. Place is the entry for
 * callers with a path: it splits off the last name, tests by text whether the path lies in the
 * vendor folder, and opens the parent either judged or as it is. Within and Below make that test
 * and list the folders on the way down, both measuring against the same normalised vendor text.
 * The remaining helpers build names and coded errors, and keep one process-wide hook behind a
 * mutex.
 */
#include "common/os/datafolder.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "common/os/datafile.h"
#include "common/os/datafolder_sys.h"
#include "common/os/os.h"

namespace kelvo::common::os {

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& o) noexcept {
  // Without this test a move onto itself would close the handle and then keep its dead value, to
  // be closed again by the destructor.
  if (this != &o) {
    if (Valid()) detail::CloseNative(h_);
    h_ = o.Release();
  }
  return *this;
}

OwnedHandle::~OwnedHandle() {
  if (Valid()) detail::CloseNative(h_);
}

std::string Folder::PathOf(std::string_view name) const { return detail::JoinPath(path_, name); }

errs::Result<Folder> Folder::MakeService(const std::string& path, SetAsides* setAside) {
  return MakeServiceIn(DataVendorFolder(), path, setAside);
}

errs::Result<Folder> Folder::OpenService(const std::string& path) { return OpenServiceIn(DataVendorFolder(), path); }

std::string Folder::FreshName(std::string_view name) { return std::string(name) + detail::FreshSuffix(); }

// Trailing separators are dropped first, so "/a/b/" gives "/a" and "b". A bare name gets "." as
// its folder, and "/a" gives "/" and "a".
std::pair<std::string, std::string> FolderAndName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  const size_t at = p.find_last_of("/\\");
  if (at == std::string::npos) return {".", p};
  // A drive's root keeps its separator ("C:\\"), as the host's root does.
  const size_t keep = at == 0 || (at == 2 && p[1] == ':') ? at + 1 : at;
  return {p.substr(0, keep), p.substr(at + 1)};
}

std::vector<std::string> FoldersBelowVendor(const std::string& path) {
  return detail::Below(DataVendorFolder(), path);
}

namespace detail {

std::string FreshSuffix() {
  static thread_local std::random_device rd;
  // Two 32-bit draws fill the 64 bits, printed as exactly 16 hex digits with leading zeros, so
  // every suffix has the same length.
  const std::uint64_t n = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return fmt::format(".untrusted-{:016x}", n);
}

std::string JoinPath(const std::string& folder, std::string_view name) {
  // A Windows path text (also on the simulated machine) is joined as
  // Windows joins it; a host path (the tests') with the host's separator.
  if (folder.find('\\') != std::string::npos || (folder.size() >= 2 && folder[1] == ':')) return Join({folder, name});
  if (folder.empty() || folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// Returns null for a usable name. Separators and the dot names are refused because they would lead
// out of the folder whose handle the name is opened against.
errs::Err ValidName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos) {
    return errs::New("not a name in a folder", "name", std::string(name));
  }
  return nullptr;
}

errs::Err Refused(std::string msg, const std::string& path) {
  return errs::NewCode(kUntrustedCode, std::move(msg), "path", path);
}

errs::Err InUse(std::string msg, const std::string& path) {
  return errs::NewCode(kInUseCode, std::move(msg), "path", path);
}

namespace {

// The text compared: the native path, with one kind of separator and, on
// Windows, one case, without a trailing separator.
std::string comparable(const std::string& path) {
  // A path with no native form is compared as it was given.
  std::string s = NativePath(path).value_or(path);
#ifdef _WIN32
  std::replace(s.begin(), s.end(), '/', '\\');
  // Lowering byte by byte keeps the length, which Below relies on. The unsigned char matters:
  // tolower is undefined for the negative values a plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (s.size() > 1 && s.back() == '\\') s.pop_back();
#else
  while (s.size() > 1 && s.back() == '/') s.pop_back();
#endif
  return s;
}

}  // namespace

bool Within(const std::string& vendor, const std::string& path) {
  const std::string v = comparable(vendor);
  const std::string p = comparable(path);
  // The character after the prefix must be a separator; otherwise "/data/kelvo2" would count as
  // lying in "/data/kelvo". The vendor folder itself counts as within.
  return p == v || (p.size() > v.size() && p.starts_with(v) && (p[v.size()] == '/' || p[v.size()] == '\\'));
}

// Expects a path that Within accepts, as the vendor's length is cut off without comparing the
// text. The vendor folder itself gives an empty list.
std::vector<std::string> Below(const std::string& vendor, const std::string& path) {
  // The names are the path's own (its case kept); comparable() keeps the
  // length of what it compares.
  const std::string p = NativePath(path).value_or(path);
  const std::string v = comparable(vendor);
  std::vector<std::string> parts;
  if (p.size() <= v.size()) return parts;
  std::string rest = p.substr(v.size() + 1);
  // Empty pieces are skipped: "a//b" yields "a" at 0, nothing at 2 and "b" at 3, then b becomes 5,
  // past the size of 4, and the loop ends.
  for (size_t b = 0; b <= rest.size();) {
    size_t e = rest.find_first_of("/\\", b);
    if (e == std::string::npos) e = rest.size();
    if (e > b) parts.push_back(rest.substr(b, e - b));
    b = e + 1;
  }
  return parts;
}

// The folder handle travels with the name in the result, so the caller's later steps use the
// folder opened here instead of resolving the path again.
errs::Result<Placed> Place(const std::string& path) {
  auto [parent, name] = FolderAndName(path);
  if (!InDataVendorFolder(path)) {
    auto f = Folder::OpenAsIs(parent);
    if (!f) return std::unexpected(f.error());
    return Placed{std::move(*f), std::move(name)};
  }
  // The vendor folder itself is no item of a folder of the service's.
  if (!InDataVendorFolder(parent)) return std::unexpected(Refused("not a plain file", path));
  auto f = Folder::OpenService(parent);
  if (!f) return std::unexpected(f.error());
  return Placed{std::move(*f), std::move(name)};
}

namespace {

std::mutex hookMu;
std::function<void(const std::string&)> afterJudged;

}  // namespace

void AfterJudged(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(hookMu);
    // Copied under the lock and called after it is released, so a hook may itself call
    // SetAfterJudged without deadlocking, and a slow one holds up no other thread.
    hook = afterJudged;
  }
  if (hook) hook(path);
}

// An empty function turns the hook off. A call that has already copied the old hook may still run
// it after this returns.
void SetAfterJudged(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(hookMu);
  afterJudged = std::move(hook);
}

}  // namespace detail

}  // namespace kelvo::common::os
