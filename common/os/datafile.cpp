#include "common/os/datafile.h"

#include "common/os/datafolder_sys.h"
#include "common/os/os.h"
#include "common/slog/slog.h"

namespace kelvo::common::os {

namespace {

constexpr std::string_view kVendor = "kelvo";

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

bool InDataVendorFolder(const std::string& path) { return detail::Within(DataVendorFolder(), path); }

bool IsUntrusted(const errs::Err& err) { return err && errs::HasCode(err, kUntrustedCode); }

std::string SetAsideName(const std::string& path) { return path + ".untrusted"; }

}  // namespace kelvo::common::os
