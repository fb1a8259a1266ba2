// Enrolment: the agent's private key, the certificate request and the
// conversation with the cloud that turns it into the endpoint certificate
// whose common name is the agent ID.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/db/db.h"
#include "common/api/api.h"
#include "common/errs/errors.h"
#include "common/fs/fs.h"
#include "common/slog/slog.h"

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
  // as the agent ID), or the result of a new enrolment.
  errs::Result<std::string> CheckAndLoadOrCreateCertificate(const std::string& pairCode);
  // Enrols with the existing key (a new one only when there is none or
  // force is set).
  errs::Result<std::string> CreateCertificate(const std::string& pairCode, bool force);

 private:
  errs::Result<std::string> createOrGetPrivateKey(bool force);
  errs::Result<std::string> makeCSR(const std::string& keyPEM);
  errs::Result<std::string> signCSR(const std::string& csrPEM, const std::string& pairCode);

  api::Config apiConfig_;
  std::string cloudAddress_;
  db::DB* db_;
  common::fs::FS* fs_;
  slog::Logger logger_;
};

// Makes the endpoint certificate readable by every local account, as the
// tray program reads it under the console user's account to learn the
// service's identity: mode 0644 here; on Windows an explicit access list
// with full control for SYSTEM and the Administrators and read access for
// the Users. The certificate is public; only the key is kept close.
errs::Status ShareCertFile(const std::string& path);

// Restricts the private key file to the service's account: mode 0600 here;
// on Windows an explicit, non-inherited access list for SYSTEM and the
// Administrators. A key file with wider access is tightened.
errs::Status RestrictKeyFile(const std::string& path);

// Makes the data folder (with its missing parents) and restricts it and
// every folder in it, so that only the service's account can create,
// replace or remove anything there: here owned by the process's user and
// not writable by group or others; on Windows owned by the Administrators,
// the data folder with a protected access list that gives SYSTEM and the
// Administrators full control and local users read access, and the folders
// in it with nothing but what it passes on. Links are not followed. Files
// keep their owner and access: their readers refuse one that another
// account could have written (CheckOwnFile), which taking it over would
// hide. A data folder in the vendor folder (common::os::DataVendorFolder)
// is secured from the vendor folder down, as every account may make that
// folder before the service first runs and its owner could swap the data
// folder at any time; a link or file in the place of either folder is set
// aside (common::os::SetAside) and a folder made. A tree too deep to walk
// is not walked further: its folder at the limit is closed to every other
// account (here mode 0700).
errs::Status SecureDataDir(const std::string& path);

// Fails when another account could have written the file: it is not a
// plain file (a link, a folder), another account owns it, or another
// account may write it, or, in the vendor folder, a folder on the way is
// not the service's account's alone: the data folder's gate
// (common::os::CheckDataFile). A missing file fails with the file system's
// not-found error (common::fs::IsNotExist).
errs::Status CheckOwnFile(const std::string& path);

// A file that is not the agent's, and why.
struct Untrusted {
  std::string path;
  errs::Err reason;
};

// Removes from the CA directory dir each ".crt" file that CheckOwnFile
// refuses, and dir itself when it is a link: the trust pool takes every
// such file, and one planted there before the folder was secured would let
// whoever planted it stand in for the cloud and the device, for the service
// and for every client command. A missing dir holds nothing. What was
// removed is returned; the first failure ends the removal.
errs::Result<std::vector<Untrusted>> RemoveUntrustedCACerts(common::fs::FS& fs, const std::string& dir);

// The files of the agent's store at path: the store itself, then the
// companions SQLite keeps beside it (its write-ahead log, the log's
// shared-memory index, its rollback journal), which it reads into the store
// when it opens it.
std::vector<std::string> StoreFiles(const std::string& path);

// The store's files that CheckOwnFile refuses (missing ones are fine): a
// store another account could have written decides the agent's identity,
// its device and its tracking state.
std::vector<Untrusted> UntrustedStoreFiles(const std::string& path);

// Sets the store at path aside when UntrustedStoreFiles refuses any of its
// files, so that a new one is made in its place: each of its files that
// exists is renamed to the same name with ".untrusted" after the store's
// name ("agent.db.untrusted", "agent.db.untrusted-wal", ...), beside it,
// which SQLite opens as one store again for an administrator to look at; a
// store set aside before is replaced. The refused files are returned; none
// when the store is the agent's own.
errs::Result<std::vector<Untrusted>> SetAsideUntrustedStore(common::fs::FS& fs, const std::string& path);

// The name SetAsideUntrustedStore gives the store at path.
std::string SetAsideStoreName(const std::string& path);

}  // namespace kelvo::agent::pair
