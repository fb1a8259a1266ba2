#include "agent/pair/csr.h"

namespace kelvo::agent::pair {

errs::Result<std::vector<Untrusted>> RemoveUntrustedCACerts(common::fs::FS& fs, const std::string& dir) {
  std::vector<Untrusted> removed;
  auto info = fs.Lstat(dir);
  if (!info) {
    if (common::fs::IsNotExist(info.error())) return removed;
    return std::unexpected(info.error());
  }
  // The trust pool reads the folder a link leads to, wherever that is.
  if (info->mode & common::fs::ModeSymLink) {
    if (auto st = fs.Remove(dir); !st) return std::unexpected(st.error());
    removed.push_back({dir, errs::New("not a folder", "path", dir)});
    return removed;
  }
  if (!info->isDir) return removed;
  auto entries = fs.ReadDir(dir);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    // The names the trust pool reads; other entries are not trusted.
    if (e.IsDir() || !e.Name().ends_with(".crt")) continue;
    // Named as the trust pool names it when it reads the file.
    std::string path = dir;
    if (!path.ends_with('/') && !path.ends_with('\\')) path += dir.find('\\') != std::string::npos ? '\\' : '/';
    path += e.Name();
    auto own = CheckOwnFile(path);
    if (own) continue;
    if (common::fs::IsNotExist(own.error())) continue;
    if (auto st = fs.Remove(path); !st) return std::unexpected(st.error());
    removed.push_back({path, own.error()});
  }
  return removed;
}

}  // namespace kelvo::agent::pair
