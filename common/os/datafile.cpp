#include "common/os/datafile.h"

#include <algorithm>
#include <cctype>

#include "common/os/os.h"
#include "common/slog/slog.h"

namespace kelvo::common::os {

namespace {

constexpr std::string_view kVendor = "kelvo";

// The text compared: the native path, with one kind of separator and, on
// Windows, one case, without a trailing separator.
std::string comparable(const std::string& path) {
  std::string s = NativePath(path).value_or(path);
#ifdef _WIN32
  std::replace(s.begin(), s.end(), '/', '\\');
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (s.size() > 1 && s.back() == '\\') s.pop_back();
#else
  while (s.size() > 1 && s.back() == '/') s.pop_back();
#endif
  return s;
}

}  // namespace

const std::string& DataVendorFolder() {
  static const std::string dir = [] {
    auto pd = ProgramDataFolder();
    if (!pd) {
      slog::Error("Can not determine ProgramData folder: ", pd.error());
      return Join({"C:\\ProgramData\\", kVendor});
    }
    return Join({*pd, kVendor});
  }();
  return dir;
}

bool InDataVendorFolder(const std::string& path) {
  const std::string vendor = comparable(DataVendorFolder());
  const std::string p = comparable(path);
#ifdef _WIN32
  constexpr char sep = '\\';
#else
  constexpr char sep = '/';
#endif
  return p == vendor || (p.size() > vendor.size() && p.starts_with(vendor) && p[vendor.size()] == sep);
}

bool IsUntrusted(const errs::Err& err) { return err && errs::HasCode(err, kUntrustedCode); }

std::string SetAsideName(const std::string& path) { return path + ".untrusted"; }

}  // namespace kelvo::common::os
