#include "agent/pair/publish.h"

#include <map>
#include <set>

#include "common/fs/fs.h"
#include "common/os/datafile.h"
#include "common/os/datafolder.h"
#include "common/util/random.h"

namespace kelvo::agent::pair {

namespace {

namespace os = common::os;

constexpr std::string_view kCertCopy = "endpoint.crt";
constexpr std::uint32_t kPublicFolderMode = 0755;

// A folder of the service's by its path: judged from the vendor folder
// down in it, taken as it is elsewhere (an administrator's explicit path).
errs::Result<os::Folder> openFolder(const std::string& path) {
  return os::InDataVendorFolder(path) ? os::Folder::OpenService(path) : os::Folder::OpenAsIs(path);
}

// Replaces the copy name in folder with data, unless it holds data
// already: a copy another open holds is never waited for (in use), and an
// unchanged one is not written again.
errs::Status writeCopy(const os::Folder& folder, std::string_view name, const std::string& data) {
  auto seen = folder.Read(name);
  if (seen && *seen == data) return {};
  if (!seen && os::IsInUse(seen.error())) return std::unexpected(seen.error());
  return folder.Overwrite(name, data, common::fs::RWOwnerAndROthers);
}

errs::Status removeCopy(const os::Folder& folder, std::string_view name) {
  if (auto st = folder.RemoveUnheld(name); !st && !common::fs::IsNotExist(st.error())) return st;
  return {};
}

// The ".crt" files of the service's CA directory, by name; one the gate
// refuses is not the service's and is left out. A CA that cannot be read
// just now (another open holds it) keeps its copy as it is: held lists it
// and the first such failure is returned in failed.
std::map<std::string, std::string> readCAs(const std::string& directory, std::set<std::string>& held,
                                           errs::Err& failed) {
  std::map<std::string, std::string> cas;
  if (directory.empty()) return cas;
  auto dir = openFolder(directory);
  if (!dir) {
    if (!common::fs::IsNotExist(dir.error()) && !os::IsUntrusted(dir.error())) failed = dir.error();
    return cas;
  }
  auto names = dir->Names();
  if (!names) {
    failed = names.error();
    return cas;
  }
  for (const std::string& name : *names) {
    if (!name.ends_with(".crt")) continue;
    auto data = dir->Read(name);
    if (data) {
      cas.emplace(name, std::move(*data));
      continue;
    }
    if (common::fs::IsNotExist(data.error()) || os::IsUntrusted(data.error())) continue;
    held.insert(name);
    if (!failed) failed = data.error();
  }
  return cas;
}

}  // namespace

void LogSetAsideFolders(const common::slog::Logger& logger, const os::SetAsides& items) {
  for (const auto& f : items) {
    logger.Warn("Folder may have been made by another account, setting it aside", f.reason, "file", f.path,
                "set_aside_as", f.as);
  }
}

errs::Status PublishPublicFiles(const PublicFiles& files, os::SetAsides* setAside) {
  auto data = openFolder(files.dataDir);
  if (!data) return std::unexpected(data.error());
  auto pub = data->Sub(kPublicFolder, true, kPublicFolderMode, setAside);
  if (!pub) return std::unexpected(pub.error());
  errs::Err failed;
  auto keep = [&failed](const errs::Status& st) {
    if (!st && !failed) failed = st.error();
  };

  // What a crash left of an earlier replacement.
  keep(common::fs::NewFS()->RemoveAtomicTemporaries(pub->PathOf(kCertCopy)));
  auto cert = os::ReadDataFile(files.certFile);
  if (cert) {
    keep(writeCopy(*pub, kCertCopy, *cert));
  } else if (common::fs::IsNotExist(cert.error()) || os::IsUntrusted(cert.error())) {
    // No certificate of the service's: no copy names an identity it has not.
    keep(removeCopy(*pub, kCertCopy));
  } else {
    keep(std::unexpected(cert.error()));
  }

  auto caCopies = pub->Sub(kPublicCAFolder, true, kPublicFolderMode, setAside);
  if (!caCopies) {
    keep(std::unexpected(caCopies.error()));
  } else {
    std::set<std::string> held;
    auto cas = readCAs(files.caDirectory, held, failed);
    for (const auto& [name, pem] : cas) keep(writeCopy(*caCopies, name, pem));
    // Only the service writes here: anything else (a copy whose original
    // is gone, a temporary a crash left) is removed.
    if (auto names = caCopies->Names(); !names) {
      keep(std::unexpected(names.error()));
    } else {
      for (const std::string& name : *names) {
        if (!cas.contains(name) && !held.contains(name)) keep(removeCopy(*caCopies, name));
      }
    }
  }
  if (failed) return std::unexpected(failed);
  return {};
}

void RetryPublishPublicFiles(const common::sync::Context& ctx, const common::slog::Logger& logger,
                             common::util::TimeProvider& clock, const PublicFiles& files) {
  for (size_t attempt = 0;; ++attempt) {
    auto wait = common::util::NextBackoffWaitTime(kPublishRetrySeconds, 0.2, attempt);
    if (!common::util::SleepCtx(clock, ctx, wait)) return;
    os::SetAsides setAside;
    const auto published = PublishPublicFiles(files, &setAside);
    LogSetAsideFolders(logger, setAside);
    if (published) {
      logger.Info("Published public copies of the certificate and CA certificates");
      return;
    }
  }
}

}  // namespace kelvo::agent::pair
