#include "common/cli/log_setup.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "common/os/os.h"
#include "common/os/rotating_file_sys.h"

namespace kelvo::common::cli {

namespace sfs = std::filesystem;
namespace rotsys = os::rotsys;

namespace {

constexpr std::uint32_t kLogFilePerm = 0644;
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

// The log file without rotation: appended to, never truncated.
class appendFile final : public slog::Writer {
 public:
  appendFile(std::string name, rotsys::Handle h) : name_(std::move(name)), h_(h) {}
  ~appendFile() override { (void)rotsys::Close(h_); }
  appendFile(const appendFile&) = delete;
  appendFile& operator=(const appendFile&) = delete;

  errs::Status Write(std::span<const std::byte> data) override {
    rotsys::Written w = rotsys::Write(h_, data);
    if (w.err) return std::unexpected(errs::Wrap(w.err, "file", name_));
    return {};
  }

 private:
  const std::string name_;
  const rotsys::Handle h_;
};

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
                                                  slog::shipper::Options shipperOpts, errs::Err* setAside) {
  // Checked before anything is created.
  std::shared_ptr<slog::shipper::LazyMurlo> murlo;
  if (!murloAddress.empty()) {
    auto made = holderFor(murloAddress, makeMurlo);
    if (!made) return std::unexpected(made.error());
    murlo = std::move(*made);
  }
  // The application's path text stays in errors; the file calls take the
  // platform's form of it.
  auto native = os::NativePath(file);
  if (!native) {
    return std::unexpected(errs::WrapMessage("failed to create log directory", native.error(), "file", file));
  }
  if (auto st = mkdirAll(toPath(*native).parent_path()); !st) {
    return std::unexpected(errs::WrapMessage("failed to create log directory", st.error(), "file", file));
  }
  std::shared_ptr<slog::Writer> out;
  errs::Err refused;
  if (policy) {
    auto rf = os::OpenRotatingFile(*native, *policy);
    if (!rf) return std::unexpected(errs::WrapMessage("failed to open log file", rf.error(), "file", file));
    refused = (*rf)->SetAside();
    out = *rf;
  } else {
    auto a = rotsys::OpenOwnAppend(*native, kLogFilePerm);
    if (!a) return std::unexpected(errs::WrapMessage("failed to open log file", a.error(), "file", file));
    refused = a->setAside;
    out = std::make_shared<appendFile>(file, a->h);
  }
  if (setAside) *setAside = refused;
  if (murlo) {
    // The file first: a line the file did not take is not shipped either.
    auto shipper = slog::shipper::NewWithOpts(*native, std::move(murlo), std::move(shipperOpts));
    out = std::make_shared<FanOutWriter>(std::vector<std::shared_ptr<slog::Writer>>{out, shipper});
  }
  return slog::NewJSONHandler(std::move(out), slog::HandlerOptions{.level = level});
}

}  // namespace kelvo::common::cli
