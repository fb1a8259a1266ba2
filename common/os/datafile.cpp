/*
 * Turns a path into an open folder handle and a bare name, then works on the item through that
 * folder. detail::Place makes the split and picks how the folder is opened, so the functions here
 * share one order: place the path, open or rename the item, and hand any error back unchanged.
 * Reads alone have a second way, which opens a path outside the vendor folder directly. The
 * checks, reads and renames ask the fault table first, so a simulated failure leaves the disk
 * untouched.
 */
#include "common/os/datafile.h"

#include "common/fs/fs.h"
#include "common/os/datafolder.h"
#include "common/os/datafolder_sys.h"
#include "common/os/os.h"
#include "common/slog/slog.h"

namespace kelvo::common::os {

namespace {

constexpr std::string_view kVendor = "kelvo";

}  // namespace

const std::string& DataVendorFolder() {
  // Worked out once, on the first call, and kept for the life of the process. The fallback is kept
  // too: a failed lookup is logged once and not tried again.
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

// The null test comes first, so a success value is simply false and HasCode sees real errors only.
bool IsUntrusted(const errs::Err& err) { return err && errs::HasCode(err, kUntrustedCode); }
bool IsInUse(const errs::Err& err) { return err && errs::HasCode(err, kInUseCode); }

errs::Status CheckDataFile(const std::string& path) {
  if (auto refused = detail::Faulted(path)) return std::unexpected(refused);
  auto at = detail::Place(path);
  if (!at) return std::unexpected(at.error());
  // Only the verdict is wanted; the handle closes as the if statement ends.
  if (auto h = at->folder.Open(at->name, ItemOpen::Read); !h) return std::unexpected(h.error());
  return {};
}

namespace {

errs::Result<std::string> readFrom(const std::string& path, bool judged) {
  if (auto refused = detail::Faulted(path)) return std::unexpected(refused);
  // Both conditions are needed: a path in the vendor folder is judged whichever reader is called,
  // and judged extends that to paths outside it.
  if (!judged && !InDataVendorFolder(path)) {
    // An administrator's explicit path is read as it is.
    auto h = detail::OpenAsIs(path);
    if (!h) return std::unexpected(h.error());
    return detail::ReadAll(*h, path);
  }
  // The bytes come from the handle that was judged, never from a second
  // open of the name.
  auto at = detail::Place(path);
  if (!at) return std::unexpected(at.error());
  return at->folder.Read(at->name);
}

}  // namespace

errs::Result<std::string> ReadDataFile(const std::string& path) { return readFrom(path, false); }
errs::Result<std::string> ReadJudgedFile(const std::string& path) { return readFrom(path, true); }

errs::Status SetDataFileRights(const std::string& path, std::uint32_t perm) {
  auto at = detail::Place(path);
  if (!at) return std::unexpected(at.error());
  // The rights are set on this same handle, so they reach the file that was judged even if the
  // name is given to another one in between.
  auto h = at->folder.Open(at->name, ItemOpen::Read);
  if (!h) return std::unexpected(h.error());
  return at->folder.SetRights(*h, at->name, perm);
}

errs::Status CreatePrivateFile(const std::string& path) {
  auto at = detail::Place(path);
  if (!at) return std::unexpected(at.error());
  auto made = at->folder.Open(at->name, ItemOpen::CreateNew, 0600);
  if (made) return {};
  // Whatever lies there already is the caller's to judge.
  auto existing = at->folder.Open(at->name, ItemOpen::Read);
  if (existing || !fs::IsNotExist(existing.error())) return {};
  return std::unexpected(made.error());
}

errs::Result<std::string> SetAside(const std::string& path) {
  // The rename as the machine's fault table knows it (a crash there is a
  // crash between the renames of an identity's set-aside).
  if (auto refused = detail::Faulted(path, "MoveFileEx")) return std::unexpected(refused);
  auto at = detail::Place(path);
  if (!at) return std::unexpected(at.error());
  auto fresh = at->folder.SetAsideFresh(at->name);
  if (!fresh) return std::unexpected(fresh.error());
  return at->folder.PathOf(*fresh);
}

errs::Status StepOf(const std::string& path, const char* op, const std::function<errs::Status()>& step) {
  if (auto refused = detail::Faulted(path, op)) return std::unexpected(refused);
  return step();
}

}  // namespace kelvo::common::os
