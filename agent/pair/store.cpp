#include "agent/pair/csr.h"
#include "common/os/datafile.h"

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

std::vector<Untrusted> UntrustedStoreFiles(const std::string& path) {
  std::vector<Untrusted> refused;
  for (const auto& file : StoreFiles(path)) {
    auto own = CheckOwnFile(file);
    if (!own && !common::fs::IsNotExist(own.error())) refused.push_back({file, own.error(), {}});
  }
  return refused;
}

errs::Result<std::vector<Untrusted>> SetAsideUntrustedStore(const common::os::Folder& folder, const std::string& name) {
  const auto files = StoreFiles(name);
  std::vector<Untrusted> refused;
  std::vector<std::pair<std::string, common::os::OwnedHandle>> own;
  for (const auto& f : files) {
    auto h = folder.Open(f, common::os::ItemOpen::Read);
    if (h) {
      own.emplace_back(f, std::move(*h));
    } else if (common::os::IsUntrusted(h.error())) {
      refused.push_back({folder.PathOf(f), h.error(), {}});
    } else if (!common::fs::IsNotExist(h.error())) {
      return std::unexpected(h.error());
    }
  }
  if (refused.empty()) {
    // The agent's own store: no other account may open it, and so lock it.
    for (const auto& [f, h] : own) {
      if (auto st = folder.Narrow(h, f); !st) return std::unexpected(st.error());
    }
    return refused;
  }
  own.clear();
  // The files go together: a companion is read into the store when it is
  // opened, so one another account wrote decides the store's content as
  // much as the store itself, and a store without the log it was written
  // with may be torn. They take one fresh suffix, so that SQLite opens
  // them as one store again.
  const auto aside = StoreFiles(common::os::Folder::FreshName(name));
  for (size_t i = 0; i < files.size(); ++i) {
    std::string as = aside[i];
    if (auto st = folder.RenameNew(files[i], as); !st) {
      if (common::fs::IsNotExist(st.error())) continue;
      // Its name was taken after all (never in a folder of the service's):
      // a fresh one of its own.
      auto fresh = folder.SetAsideFresh(files[i]);
      if (!fresh) return std::unexpected(fresh.error());
      as = *fresh;
    }
    for (auto& r : refused) {
      if (r.path == folder.PathOf(files[i])) r.setAsideAs = folder.PathOf(as);
    }
  }
  return refused;
}

}  // namespace kelvo::agent::pair
