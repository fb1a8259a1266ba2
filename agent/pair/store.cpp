#include "agent/pair/csr.h"

#include <chrono>

#include "common/db/sql.h"
#include "common/os/datafile.h"
#include "common/os/os.h"
#include "common/util/random.h"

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
  for (const auto& f : files) {
    auto h = folder.Open(f, common::os::ItemOpen::Read);
    if (h) continue;
    if (common::os::IsUntrusted(h.error())) {
      refused.push_back({folder.PathOf(f), h.error(), {}});
    } else if (!common::fs::IsNotExist(h.error())) {
      return std::unexpected(h.error());
    }
  }
  if (refused.empty()) return refused;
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

namespace {

// How long the copy waits for another process's lock on the store (a
// command's), as the store's own start-up does.
constexpr std::chrono::seconds copyBusyTimeout{15};

// The store name replaced by a copy in a new file of the service's
// account's alone; whatever fails leaves the store as it was.
errs::Status replaceWithPrivateCopy(const common::os::Folder& folder, const std::string& name) {
  const std::string tmp = name + ".tmp-" + std::to_string(common::util::UniformN(1ull << 32));
  auto made = folder.Open(tmp, common::os::ItemOpen::CreateNew, 0600);
  if (!made) return std::unexpected(made.error());
  *made = common::os::OwnedHandle();
  auto removeCopy = [&] { (void)folder.Remove(tmp); };
  auto from = common::os::NativePath(folder.PathOf(name));
  auto to = common::os::NativePath(folder.PathOf(tmp));
  errs::Status st = !from ? std::unexpected(from.error())
                    : !to ? std::unexpected(to.error())
                          : common::db::CopyDatabase(*from, *to, copyBusyTimeout);
  if (st) st = folder.Rename(tmp, name);
  if (!st) {
    removeCopy();
    return st;
  }
  // The old store's companions belong to the file just replaced: its
  // write-ahead log is in the copy, and left beside it the log would be
  // read into the copy and written on again. The rename is made lasting
  // first: a power cut must not bring back the old store without its log.
  if (auto flushed = folder.Flush(); !flushed) return flushed;
  for (auto suffix : companions) {
    if (auto gone = folder.Remove(name + std::string(suffix)); !gone && !common::fs::IsNotExist(gone.error())) {
      return gone;
    }
  }
  return {};
}

}  // namespace

errs::Result<PrivateStore> MakeStorePrivate(const common::os::Folder& folder, const std::string& name) {
  PrivateStore out;
  for (const auto& f : StoreFiles(name)) {
    auto h = folder.Open(f, common::os::ItemOpen::Read);
    if (!h) {
      if (common::fs::IsNotExist(h.error())) continue;
      return std::unexpected(h.error());
    }
    auto wider = folder.Wider(*h, f);
    if (!wider) return std::unexpected(wider.error());
    if (*wider) out.readable.push_back(folder.PathOf(f));
  }
  if (out.readable.empty()) return out;
  out.copyFailed = [&]() -> errs::Err {
    auto st = replaceWithPrivateCopy(folder, name);
    return st ? nullptr : st.error();
  }();
  if (!out.copyFailed) return out;
  // No other account may open it from now on, and so lock it.
  for (const auto& f : StoreFiles(name)) {
    auto h = folder.Open(f, common::os::ItemOpen::Read);
    if (!h) {
      if (common::fs::IsNotExist(h.error())) continue;
      return std::unexpected(h.error());
    }
    if (auto st = folder.Narrow(*h, f); !st) return std::unexpected(st.error());
  }
  return out;
}

}  // namespace kelvo::agent::pair
