#include "agent/pair/csr.h"

#include <cerrno>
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

namespace {

// The marker of a store that still needs its private copy: the copy failed
// (the rename could not replace a store another open holds, a lock held
// past the busy wait, a full disk) and the files were narrowed in place,
// which leaves nothing in their rights to tell a later start that an open
// taken before may still read what the service writes. Every start copies
// again while it is there.
std::string pendingName(const std::string& name) { return name + ".private-pending"; }

// Removes the mark; only ever a plain file of the service's lies at its
// name by now (SetAsideForeignStoreMark ran first).
errs::Status removeMark(const common::os::Folder& folder, const std::string& name) {
  if (auto gone = folder.Remove(pendingName(name)); !gone && !common::fs::IsNotExist(gone.error())) return gone;
  return {};
}

// Each of the store's files that exists renamed to one fresh suffix (names
// SQLite opens as one store again); what each went to.
errs::Result<std::vector<std::pair<std::string, std::string>>> setAsideWhole(const common::os::Folder& folder,
                                                                               const std::string& name) {
  const auto files = StoreFiles(name);
  const auto aside = StoreFiles(common::os::Folder::FreshName(name));
  std::vector<std::pair<std::string, std::string>> moved;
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
    moved.emplace_back(folder.PathOf(files[i]), folder.PathOf(as));
  }
  // A new store is private from its creation.
  if (auto gone = removeMark(folder, name); !gone) return std::unexpected(gone.error());
  return moved;
}

}  // namespace

errs::Result<std::optional<common::os::SetAsideItem>> SetAsideForeignStoreMark(const common::os::Folder& folder,
                                                                                const std::string& name) {
  const std::string pending = pendingName(name);
  auto h = folder.Open(pending, common::os::ItemOpen::Read);
  if (h || common::fs::IsNotExist(h.error()) || common::os::IsInUse(h.error())) return std::nullopt;
  if (!common::os::IsUntrusted(h.error())) return std::unexpected(h.error());
  auto as = folder.SetAsideFresh(pending);
  if (!as) return std::unexpected(as.error());
  return common::os::SetAsideItem{folder.PathOf(pending), folder.PathOf(*as), h.error()};
}

errs::Result<std::vector<Untrusted>> SetAsideUntrustedStore(const common::os::Folder& folder, const std::string& name) {
  std::vector<Untrusted> refused;
  for (const auto& f : StoreFiles(name)) {
    auto h = folder.Open(f, common::os::ItemOpen::Read);
    // A file another open holds was judged the service's (Open refuses
    // what is not): no reason to set the store aside.
    if (h || common::os::IsInUse(h.error())) continue;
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
  auto moved = setAsideWhole(folder, name);
  if (!moved) return std::unexpected(moved.error());
  for (const auto& [from, as] : *moved) {
    for (auto& r : refused) {
      if (r.path == from) r.setAsideAs = as;
    }
  }
  return refused;
}

errs::Result<std::string> SetAsideStore(const common::os::Folder& folder, const std::string& name) {
  auto moved = setAsideWhole(folder, name);
  if (!moved) return std::unexpected(moved.error());
  for (const auto& [from, as] : *moved) {
    if (from == folder.PathOf(name)) return as;
  }
  return std::unexpected(errs::Errno(ENOENT, "set aside " + folder.PathOf(name)));
}

namespace {

// How long the copy waits for another process's lock on the store (a
// command's), as the store's own start-up does.
constexpr std::chrono::seconds copyBusyTimeout{15};

// The store name replaced by a copy in a new file of the service's
// account's alone; whatever fails leaves the store as it was. Each step is
// asked of the machine's fault table first, as an atomic write's are, so
// that a crash can be put at any of them.
errs::Status replaceWithPrivateCopy(const common::sync::Context& ctx, const common::os::Folder& folder,
                                    const std::string& name) {
  const std::string path = folder.PathOf(name);
  const std::string tmp = name + ".tmp-" + std::to_string(common::util::UniformN(1ull << 32));
  auto made = folder.Open(tmp, common::os::ItemOpen::CreateNew, 0600);
  if (!made) return std::unexpected(made.error());
  *made = common::os::OwnedHandle();
  auto removeCopy = [&] { (void)folder.Remove(tmp); };
  auto from = common::os::NativePath(path);
  auto to = common::os::NativePath(folder.PathOf(tmp));
  errs::Status st = !from ? std::unexpected(from.error())
                    : !to ? std::unexpected(to.error())
                          : common::os::StepOf(path, "WriteFile", [&] {
                              return common::db::CopyDatabase(ctx, *from, *to, copyBusyTimeout);
                            });
  // A rename over the store waits, like an open, for the break of a lock
  // another open holds on it: one that appeared since the store was judged
  // leaves the store for a later start.
  if (st) st = folder.ProbeUnheld(name);
  if (st) st = common::os::StepOf(path, "MoveFileEx", [&] { return folder.Rename(tmp, name); });
  if (!st) {
    removeCopy();
    return st;
  }
  // The old store's companions belong to the file just replaced: its
  // write-ahead log is in the copy, and left beside it the log would be
  // read into the copy and written on again. The rename is made lasting
  // first: a power cut must not bring back the old store without its log.
  if (auto flushed = common::os::StepOf(path, "FlushFolder", [&] { return folder.Flush(); }); !flushed) return flushed;
  for (auto suffix : companions) {
    const std::string companion = name + std::string(suffix);
    // Removed only through an open that shares nothing: a removal waits
    // for the acknowledgement of another open's opportunistic lock, which
    // a user's program need never give. A companion held so fails the copy
    // at once (the store is then marked and copied again later).
    auto gone = common::os::StepOf(folder.PathOf(companion), "DeleteFile",
                                   [&] { return folder.RemoveUnheld(companion); });
    if (!gone && !common::fs::IsNotExist(gone.error())) return gone;
  }
  return {};
}

}  // namespace

errs::Result<PrivateStore> MakeStorePrivate(const common::sync::Context& ctx, const common::os::Folder& folder,
                                            const std::string& name) {
  PrivateStore out;
  const std::string pending = pendingName(name);
  // Anything at the marker's name counts: at worst the store is copied
  // once more.
  auto marker = folder.Open(pending, common::os::ItemOpen::Read);
  const bool wasPending = marker || !common::fs::IsNotExist(marker.error());
  marker = common::os::OwnedHandle();
  bool exists = false;
  errs::Err held;
  for (const auto& f : StoreFiles(name)) {
    auto h = folder.Open(f, common::os::ItemOpen::Read);
    if (!h) {
      if (common::fs::IsNotExist(h.error())) continue;
      exists = true;
      // Another open holds it: only a copy ends what that open reads.
      if (common::os::IsInUse(h.error())) {
        out.held.push_back(folder.PathOf(f));
        if (!held) held = h.error();
        continue;
      }
      return std::unexpected(h.error());
    }
    exists = true;
    auto wider = folder.Wider(*h, f);
    if (!wider) return std::unexpected(wider.error());
    *h = common::os::OwnedHandle();
    // The judging open shares everything, so on Windows it never meets a
    // holder that caches the file under an opportunistic lock, whose break
    // SQLite's own open would wait for without a bound: only an open that
    // shares nothing does.
    if (auto probe = folder.ProbeUnheld(f); !probe) {
      if (common::fs::IsNotExist(probe.error())) continue;
      if (!common::os::IsInUse(probe.error())) return std::unexpected(probe.error());
      out.held.push_back(folder.PathOf(f));
      if (!held) held = probe.error();
      continue;
    }
    if (*wider) out.readable.push_back(folder.PathOf(f));
  }
  if (!exists) {
    // No store: SQLite makes a private one.
    if (auto gone = removeMark(folder, name); !gone) return std::unexpected(gone.error());
    return out;
  }
  out.pending = wasPending;
  if (out.readable.empty() && out.held.empty() && !wasPending) return out;
  out.copyFailed = [&]() -> errs::Err {
    // The copy opens the store through SQLite, whose open waits for the
    // holder of an opportunistic lock (a lease here) to let it go, without
    // a bound on Windows: a store another open holds is copied at a later
    // start, once it is let go, and only narrowed and marked now.
    if (held) return held;
    auto st = replaceWithPrivateCopy(ctx, folder, name);
    return st ? nullptr : st.error();
  }();
  // A stop cut the copy short: the store is as it was, for the next start.
  if (out.copyFailed && ctx.Done()) return std::unexpected(ctx.Err());
  if (!out.copyFailed) {
    // Only now: a marker a crash leaves from here on costs one more copy,
    // where one removed before the copy would be lost with a failed or cut
    // short copy.
    if (auto gone = removeMark(folder, name); !gone) return std::unexpected(gone.error());
    return out;
  }
  // Marked before the rights change, so that no crash leaves a narrowed
  // store that no later start copies.
  if (!wasPending) {
    auto made = folder.Open(pending, common::os::ItemOpen::CreateNew, 0600);
    if (!made) return std::unexpected(made.error());
    if (auto flushed = folder.Flush(); !flushed) return std::unexpected(flushed.error());
  }
  // No other account may open it from now on, and so lock it. A file
  // another open holds is left as it is: the next start tries again.
  for (const auto& f : StoreFiles(name)) {
    auto h = folder.Open(f, common::os::ItemOpen::Read);
    if (!h) {
      if (common::fs::IsNotExist(h.error()) || common::os::IsInUse(h.error())) continue;
      return std::unexpected(h.error());
    }
    if (auto st = folder.Narrow(*h, f); !st) return std::unexpected(st.error());
  }
  return out;
}

}  // namespace kelvo::agent::pair
