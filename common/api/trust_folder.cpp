#include "common/api/trust_folder.h"

#include <algorithm>

#include "common/fs/fs.h"
#include "common/os/datafile.h"
#include "common/os/datafolder.h"

namespace kelvo::common::api {

errs::Result<std::vector<std::string>> ReadDataFolderCAs(const std::string& directory, const slog::Logger& log) {
  std::vector<std::string> pems;
  auto dir = os::Folder::OpenService(directory);
  if (!dir) {
    if (fs::IsNotExist(dir.error())) return pems;
    if (os::IsUntrusted(dir.error())) {
      log.Warn("CA directory may have been made by another account, not trusting it", dir.error(), "dir", directory);
      return pems;
    }
    return std::unexpected(dir.error());
  }
  auto names = dir->Names();
  if (!names) return std::unexpected(names.error());
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (!name.ends_with(".crt")) {
      log.Debug("Ignoring non-certificate file in CA directory", "file", name);
      continue;
    }
    auto data = dir->Read(name);
    if (!data) {
      // Another account's certificate would let whoever wrote it stand in
      // for the cloud and the device; a folder at the name is no
      // certificate either.
      if (os::IsUntrusted(data.error())) {
        log.Warn("CA certificate may have been written by another account, not trusting it", data.error(), "file",
                 dir->PathOf(name));
        continue;
      }
      // A CA of the service's that another open holds just now (a reader
      // that shares nothing) stays where it is: this connection goes
      // without it, the next reads it again.
      if (os::IsInUse(data.error())) {
        log.Warn("CA certificate is in use by another program, leaving it out of this connection's trust", data.error(),
                 "file", dir->PathOf(name));
        continue;
      }
      if (fs::IsNotExist(data.error())) continue;
      return std::unexpected(data.error());
    }
    log.Debug("Adding cert to trust store", "file", name);
    pems.push_back(std::move(*data));
  }
  return pems;
}

}  // namespace kelvo::common::api
