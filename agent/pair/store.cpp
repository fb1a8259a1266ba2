#include "agent/pair/csr.h"

namespace kelvo::agent::pair {

namespace {

// The companions' suffixes: the write-ahead log, its shared-memory index,
// the rollback journal.
constexpr std::string_view companions[] = {"-wal", "-shm", "-journal"};

}  // namespace

std::vector<std::string> StoreFiles(const std::string& path) {
  std::vector<std::string> files{path};
  for (auto suffix : companions) files.push_back(path + std::string(suffix));
  return files;
}

std::string SetAsideStoreName(const std::string& path) { return path + ".untrusted"; }

std::vector<Untrusted> UntrustedStoreFiles(const std::string& path) {
  std::vector<Untrusted> refused;
  for (const auto& file : StoreFiles(path)) {
    auto own = CheckOwnFile(file);
    if (!own && !common::fs::IsNotExist(own.error())) refused.push_back({file, own.error()});
  }
  return refused;
}

errs::Result<std::vector<Untrusted>> SetAsideUntrustedStore(common::fs::FS& fs, const std::string& path) {
  auto refused = UntrustedStoreFiles(path);
  if (refused.empty()) return refused;
  // The files go together: a companion is read into the store when it is
  // opened, so one another account wrote decides the store's content as
  // much as the store itself, and a store without the log it was written
  // with may be torn. An earlier set-aside store goes first, so that no
  // companion of it joins this one, whatever lies at its names (a folder
  // there must not stop the start either; no link is followed).
  const auto files = StoreFiles(path);
  const auto aside = StoreFiles(SetAsideStoreName(path));
  for (const auto& old : aside) {
    if (auto st = fs.RemoveAll(old); !st) return std::unexpected(st.error());
  }
  for (size_t i = 0; i < files.size(); ++i) {
    // Renaming moves a link itself, never what it leads to.
    if (auto st = fs.Rename(files[i], aside[i]); !st && !common::fs::IsNotExist(st.error())) {
      return std::unexpected(st.error());
    }
  }
  return refused;
}

}  // namespace kelvo::agent::pair
