#include "common/cli/log_setup.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "common/os/datafile.h"
#include "common/os/datafolder.h"
#include "common/os/os.h"
#include "common/os/rotating_file_sys.h"
#include "common/sync/sync.h"

namespace kelvo::common::cli {

namespace sfs = std::filesystem;
namespace rotsys = os::rotsys;

namespace {

constexpr std::string_view kNoClientMaker = "no log-service client for the log-service address";

// Paths are UTF-8 texts on every platform.
sfs::path toPath(const std::string& s) { return sfs::path(std::u8string(s.begin(), s.end())); }

errs::Err fsErr(std::string_view op, const sfs::path& p, const std::error_code& ec) {
  return errs::Plain(std::string(op) + " " + p.string() + ": " + ec.message());
}

// Creates dir and its missing parents as mkdir with 0755 would (the umask
// still applies); an existing directory is left as it is.
errs::Status mkdirAll(const sfs::path& dir) {
  std::error_code ec;
  std::vector<sfs::path> missing;
  for (sfs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (sfs::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!sfs::create_directory(*it, ec) && ec) return std::unexpected(fsErr("mkdir", *it, ec));
    sfs::permissions(*it, sfs::perms::group_write | sfs::perms::others_write, sfs::perm_options::remove, ec);
  }
  if (!dir.empty() && !sfs::is_directory(dir, ec)) {
    return std::unexpected(fsErr("mkdir", dir, std::make_error_code(std::errc::not_a_directory)));
  }
  return {};
}

// The log file without rotation: appended to, never truncated. It holds
// its folder, as the rotating file does.
class appendFile final : public slog::Writer {
 public:
  appendFile(std::string name, os::Folder dir, os::OwnedHandle h)
      : name_(std::move(name)), dir_(std::move(dir)), h_(std::move(h)) {}

  errs::Status Write(std::span<const std::byte> data) override {
    rotsys::Written w = rotsys::Write(h_.Get(), data);
    if (w.err) return std::unexpected(errs::Wrap(w.err, "file", name_));
    return {};
  }

 private:
  const std::string name_;
  const os::Folder dir_;
  const os::OwnedHandle h_;
};

// The log file's folder, held open, and the file's name in it.
struct logPlace {
  os::Folder dir;
  std::string name;
};

// In the vendor folder the log is the service's alone: its data folder and
// each folder below it down to the log's are made and judged on their
// handles, whatever lies at their names set aside whole (and told in
// setAside); no other program writes a log file there. Elsewhere, an
// administrator's explicit choice, the folder is made when missing as
// mkdir with 0755 would (the umask still applies) and judged, never taken.
errs::Result<logPlace> logFolder(const std::string& file, bool service, os::SetAsides& setAside) {
  const size_t cut = file.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? file : file.substr(cut + 1);
  const std::string folder = cut == std::string::npos ? "." : file.substr(0, cut == 0 ? 1 : cut);
  if (name.empty()) return std::unexpected(errs::New("no file name", "path", file));
  if (!os::InDataVendorFolder(folder)) {
    auto native = os::NativePath(folder);
    if (!native) return std::unexpected(native.error());
    if (auto st = mkdirAll(toPath(*native)); !st) return std::unexpected(st.error());
    auto dir = os::Folder::OpenService(folder);
    if (!dir) return std::unexpected(dir.error());
    return logPlace{std::move(*dir), name};
  }
  const std::vector<std::string> parts = os::FoldersBelowVendor(folder);
  if (!service || parts.empty()) {
    return std::unexpected(errs::New("a log file in the vendor folder is the service's", "path", folder));
  }
  auto dir = os::Folder::MakeService(os::Join({os::DataVendorFolder(), parts[0]}), &setAside);
  for (size_t i = 1; dir && i < parts.size(); ++i) dir = dir->Sub(parts[i], true, os::kSubFolderMode, &setAside);
  if (!dir) return std::unexpected(dir.error());
  return logPlace{std::move(*dir), name};
}

}  // namespace

errs::Status FanOutWriter::Write(std::span<const std::byte> data) {
  for (const auto& w : writers_) {
    if (auto st = w->Write(data); !st) return st;
  }
  return {};
}

namespace {

// The client holder for a log-service address: a shipper without one would
// drop every batch, so none is an error of the set-up.
errs::Result<std::shared_ptr<slog::shipper::LazyMurlo>> holderFor(const std::string& murloAddress,
                                                                  const LazyMurloMaker& makeMurlo) {
  std::shared_ptr<slog::shipper::LazyMurlo> murlo = makeMurlo ? makeMurlo(murloAddress) : nullptr;
  if (!murlo) return std::unexpected(errs::New(std::string(kNoClientMaker), "murlo", murloAddress));
  return murlo;
}

}  // namespace

errs::Result<std::shared_ptr<slog::shipper::Shipper>> ShipperWriter(const std::string& file,
                                                                    const std::string& murloAddress,
                                                                    const LazyMurloMaker& makeMurlo,
                                                                    slog::shipper::Options shipperOpts) {
  auto murlo = holderFor(murloAddress, makeMurlo);
  if (!murlo) return std::unexpected(murlo.error());
  return slog::shipper::NewWithOpts(file, std::move(*murlo), std::move(shipperOpts));
}

errs::Result<slog::HandlerPtr> NewJSONFileHandler(const std::string& file, slog::Level level,
                                                  std::optional<os::RotationPolicy> policy,
                                                  const std::string& murloAddress, const LazyMurloMaker& makeMurlo,
                                                  slog::shipper::Options shipperOpts, os::SetAsides* setAside,
                                                  bool service) {
  // Checked before anything is created.
  std::shared_ptr<slog::shipper::LazyMurlo> murlo;
  if (!murloAddress.empty()) {
    auto made = holderFor(murloAddress, makeMurlo);
    if (!made) return std::unexpected(made.error());
    murlo = std::move(*made);
  }
  // The application's path text stays in errors; the shipper takes the
  // platform's form of it.
  auto native = os::NativePath(file);
  if (!native) {
    return std::unexpected(errs::WrapMessage("failed to create log directory", native.error(), "file", file));
  }
  os::SetAsides refused;
  // Told even when the set-up fails later: the items are set aside.
  sync::Defer tell([&] {
    if (setAside) *setAside = std::move(refused);
  });
  auto place = logFolder(file, service, refused);
  if (!place) return std::unexpected(errs::WrapMessage("failed to create log directory", place.error(), "file", file));
  std::shared_ptr<slog::Writer> out;
  if (policy) {
    auto rf = os::OpenRotatingFile(std::move(place->dir), place->name, *policy);
    if (!rf) return std::unexpected(errs::WrapMessage("failed to open log file", rf.error(), "file", file));
    refused.insert(refused.end(), (*rf)->SetAside().begin(), (*rf)->SetAside().end());
    out = *rf;
  } else {
    auto a = rotsys::OpenOwnAppend(place->dir, place->name, refused);
    if (!a) return std::unexpected(errs::WrapMessage("failed to open log file", a.error(), "file", file));
    out = std::make_shared<appendFile>(file, std::move(place->dir), std::move(*a));
  }
  if (murlo) {
    // The file first: a line the file did not take is not shipped either.
    auto shipper = slog::shipper::NewWithOpts(*native, std::move(murlo), std::move(shipperOpts));
    out = std::make_shared<FanOutWriter>(std::vector<std::shared_ptr<slog::Writer>>{out, shipper});
  }
  return slog::NewJSONHandler(std::move(out), slog::HandlerOptions{.level = level});
}

}  // namespace kelvo::common::cli
