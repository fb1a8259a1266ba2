// Enrolment: the agent's private key, the certificate request and the
// conversation with the cloud that turns it into the endpoint certificate
// whose common name is the agent ID.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/db/db.h"
#include "common/api/api.h"
#include "common/errs/errors.h"
#include "common/fs/fs.h"
#include "common/os/datafolder.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"

namespace kelvo::agent::pair {

namespace errs = common::errs;
namespace api = common::api;
namespace slog = common::slog;

// The names the certificate request carries; the cloud issues the
// certificate under the agent ID whatever the request names.
inline constexpr std::string_view csrName = "replaceme";

class CSR {
 public:
  // apiConfig: CertFile and KeyFile (paths as the machine names them),
  // CASet, CADirectory and the version. db and fileSystem are not owned.
  CSR(api::Config apiConfig, std::string cloudAddress, db::DB* db, common::fs::FS* fileSystem,
      slog::Logger logger = slog::With("tag", "pair"));

  // The agent ID: the common name of the existing certificate (stored again
  // as the agent ID), or the result of a new enrolment. The conversation
  // with the cloud ends when ctx ends (its error); what was written stays
  // whole, as every write is atomic.
  errs::Result<std::string> CheckAndLoadOrCreateCertificate(const common::sync::Context& ctx,
                                                            const std::string& pairCode);
  // Enrols with the existing key (a new one only when there is none or
  // force is set).
  errs::Result<std::string> CreateCertificate(const common::sync::Context& ctx, const std::string& pairCode,
                                              bool force);

 private:
  errs::Result<std::string> createOrGetPrivateKey(bool force);
  errs::Result<std::string> makeCSR(const std::string& keyPEM);
  errs::Result<std::string> signCSR(const common::sync::Context& ctx, const std::string& csrPEM,
                                    const std::string& pairCode);

  api::Config apiConfig_;
  std::string cloudAddress_;
  db::DB* db_;
  common::fs::FS* fs_;
  slog::Logger logger_;
};

// Restricts the endpoint certificate to the service's account, as the key
// (mode 0600; on Windows SYSTEM and the Administrators only): a certificate
// another account may open it may also hold, and keep the service from
// reading its identity. Other accounts read the service's public copy
// (publish.h). One that an earlier release left readable is narrowed.
errs::Status RestrictCertFile(const std::string& path);

// Restricts the private key file to the service's account: mode 0600 here;
// on Windows an explicit, non-inherited access list for SYSTEM and the
// Administrators. A key file with wider access is tightened.
errs::Status RestrictKeyFile(const std::string& path);

// Fails when another account could have written the file: it is not a
// plain file (a link, a folder), another account owns it, or another
// account may write it, or, in the vendor folder, a folder on the way is
// not the service's account's alone: the data folder's gate
// (common::os::CheckDataFile). A missing file fails with the file system's
// not-found error (common::fs::IsNotExist).
errs::Status CheckOwnFile(const std::string& path);

// A file that is not the agent's, and why; where it was set aside to,
// when it was.
struct Untrusted {
  std::string path;
  errs::Err reason;
  std::string setAsideAs;
};

// The data folder's CA directory (trusted.d), made ready for the trust
// pools that read it: whatever lies at its name that is not a folder of
// the service's (a file, a pipe, a link, another account's folder) is set
// aside whole (Folder::Sub) and a folder made, and in it each ".crt" item
// that the data folder's gate refuses is set aside (renamed to a fresh
// name, which the trust pool does not read): the trust pool takes every
// such file, and one planted there would let whoever planted it stand in
// for the cloud and the device, for the service and for every client
// command. The folder and the certificates the service keeps are its
// account's alone (0700 and 0600; wider ones are narrowed), so that no
// other account may hold one and keep it out of the service's trust; a
// certificate another open holds just now stays where it is. The tray
// reads the service's public copies (publish.h). What was set aside is
// returned; nothing is removed.
errs::Result<std::vector<Untrusted>> SetAsideUntrustedCACerts(const common::os::Folder& data);

// The files of the agent's store at path: the store itself, then the
// companions SQLite keeps beside it (its write-ahead log, the log's
// shared-memory index, its rollback journal), which it reads into the store
// when it opens it.
std::vector<std::string> StoreFiles(const std::string& path);

// The store's files that CheckOwnFile refuses (missing ones are fine): a
// store another account could have written decides the agent's identity,
// its device and its tracking state.
std::vector<Untrusted> UntrustedStoreFiles(const std::string& path);

// The store name in folder made ready for SQLite to open. Each of its
// files that exists is opened through the folder and judged on its handle;
// when any is refused, every one of them that exists is set aside to a
// fresh name, all with one suffix ("agent.db.untrusted-<random>",
// "agent.db.untrusted-<random>-wal", ...), which SQLite opens as one store
// again for an administrator to look at, and SQLite makes a new store.
// The refused files are returned (with where they went); none when the
// store is the agent's own. Nothing is removed.
errs::Result<std::vector<Untrusted>> SetAsideUntrustedStore(const common::os::Folder& folder, const std::string& name);

// The store name in folder and its companions, whatever they are, set
// aside under one fresh suffix as SetAsideUntrustedStore sets them aside
// (a store SQLite cannot read, for an administrator to look at); SQLite
// then makes a new store. Returns where the store went. Nothing is removed.
errs::Result<std::string> SetAsideStore(const common::os::Folder& folder, const std::string& name);

// What lies at the store's mark name ("<name>.private-pending") judged as
// every name of the service's is: a plain file of the service's is the
// mark; anything else (a folder an administrator made, a file of another
// account, a link) was never made by the service and is set aside under a
// fresh name, never removed. Returns what was set aside.
errs::Result<std::optional<common::os::SetAsideItem>> SetAsideForeignStoreMark(const common::os::Folder& folder,
                                                                                const std::string& name);

// What MakeStorePrivate found and did.
struct PrivateStore {
  // The store's files another account could open (paths); none when the
  // store was the service's account's alone already.
  std::vector<std::string> readable;
  // The store's files another open holds (paths), which could not be
  // judged: the store is narrowed and marked as when its copy fails (the
  // copy's open would wait for the holder), and copied at a later start.
  std::vector<std::string> held;
  // An earlier start could not replace the store by its copy and narrowed
  // it in place: this start copied again.
  bool pending = false;
  // Why the store could not be replaced by a private copy; it was then
  // narrowed in place (what another open holds left as it was), and every
  // later start copies again until a copy has replaced it.
  errs::Err copyFailed;
};

// The agent's own store name in folder (SetAsideUntrustedStore kept it)
// made the service's account's alone before SQLite opens it. Narrowing a
// file another account could open would not end an open that account took
// before: when any of the store's files is readable by another account (an
// earlier release's store, or one a command made), the store, with what its
// write-ahead log holds, is copied with SQLite's backup interface into a
// new file that is private from its creation ("<name>.tmp-<digits>", the
// name of an atomic write's temporary, removed as one after a crash), which
// is renamed over it, and the old companions are removed; an old open then
// reads nothing written after. Should the copy fail, or another open hold
// one of the files (SQLite's open for the copy would wait for the holder),
// the files are narrowed in place instead (what another open holds is
// left), and the store is marked beside it ("<name>.private-pending") so
// that every later start copies again until the copy has replaced it; the
// old companions are removed only through an open that shares nothing. The end of ctx ends the copy (its busy wait
// included) with ctx's error, the store left as it was.
errs::Result<PrivateStore> MakeStorePrivate(const common::sync::Context& ctx, const common::os::Folder& folder,
                                            const std::string& name);

}  // namespace kelvo::agent::pair
