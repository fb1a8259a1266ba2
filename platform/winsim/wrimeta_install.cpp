#include <filesystem>

#include "platform/winsim/init.h"

namespace kelvo::platform::winsim {

errs::Status InstallWrimeta(const Machine& m) {
  auto dst = m.MapPath("C:\\Program Files\\kelvo\\agent\\wrimeta.dll");
  if (!dst) return std::unexpected(dst.error());
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*dst).parent_path(), ec);
  if (ec) return std::unexpected(errs::Errno(ec.value(), "mkdir " + *dst));
  // Copied to a temporary name and renamed, so a process that loads the
  // library meanwhile never sees half a file.
  std::string tmp = *dst + ".tmp";
  std::filesystem::copy_file(KELVO_WRIMETA_PATH, tmp, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(errs::Errno(ec.value(), "copy " + std::string(KELVO_WRIMETA_PATH)));
  std::filesystem::rename(tmp, *dst, ec);
  if (ec) return std::unexpected(errs::Errno(ec.value(), "rename " + tmp));
  return {};
}

}  // namespace kelvo::platform::winsim
