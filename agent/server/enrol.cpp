#include "agent/server/enrol.h"

#include <mutex>

#include "agent/pair/csr.h"
#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "common/api/trust.h"
#include "common/cert/cert.h"
#include "common/os/datafile.h"
#include "common/os/os.h"
#include "common/util/random.h"

namespace kelvo::agent::server {

namespace {

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string pairCodePath(const config::Config& cfg) {
  return common::os::Join({cfg.ConfigDir, pairCodeFileName});
}

// The last two characters only: the short code is a claim secret.
std::string redactedShortCode(const std::string& code) {
  if (code.size() <= 2) return std::string(code.size(), '*');
  return std::string(code.size() - 2, '*') + code.substr(code.size() - 2);
}

// Sets aside what another account may have left at path; a failure is
// logged, as the file is then ignored all the same.
void setAside(const slog::Logger& logger, const std::string& path) {
  if (auto st = common::os::SetAside(path); !st && !common::fs::IsNotExist(st.error())) {
    logger.Warn("Failed to set aside untrusted file", st.error(), "file", path);
  }
}

// Sets aside the identity files, for an administrator to look at; a failure
// to do so ends the start, as the service would go on with them.
errs::Status setAsideIdentity(const slog::Logger& logger, std::initializer_list<std::string> files) {
  for (const std::string& file : files) {
    if (auto st = common::os::SetAside(file); !st && !common::fs::IsNotExist(st.error())) {
      logger.Error("Error setting aside identity file", st.error(), "file", file);
      return std::unexpected(errs::WrapMessage("error setting aside identity file", st.error(), "file", file));
    }
  }
  return {};
}

// Whether the certificate chains to the agent's own trust set (the
// embedded set and the CA directory), its dates aside. The peers the agent
// connects to trust the same authorities, and its own pipe admits the
// client commands by it: a certificate of another authority is refused on
// every connection. A trust set that cannot be read just now judges
// nothing: the server reports it.
errs::Status chainsToTrustSet(const config::Config& cfg, common::fs::FS& fileSystem, const std::string& cert) {
  auto pool = common::api::LoadCertPool(cfg.CASet, cfg.CADirectory, fileSystem);
  if (!pool) return {};
  return common::api::VerifyOwnCertificate(**pool, cert);
}

// What a start finds at the identity files' names that the service cannot
// take as its own is set aside, never a reason to stop or to retry for
// ever, and enrolment makes what is then missing:
//  - a key that another account could have written (and so may know), with
//    any certificate issued for it; whatever lies at the names (a folder, a
//    pipe, a link) is judged without blocking;
//  - a key the service cannot read as one (cut short by a crash while an
//    earlier release wrote it in place, a disk fault, an edit), with its
//    certificate: every start would fail on it;
//  - a certificate another account could have written (it names whatever
//    agent ID it likes, and need not be the key's), or one that cannot be
//    read as a certificate (enrolment would retry it for ever);
//  - a certificate that is not the key's: one left without its key (the
//    key moved away, or a crash between the two renames of an earlier
//    set-aside) or issued for another key (another agent's, copied in).
//    Every connection would fail on it, and enrolment would never run.
//    A usable key is kept;
//  - a certificate the cloud's peers refuse whatever its dates: one of an
//    authority outside the agent's trust set, or one whose key writes its
//    curve as explicit parameters. The key is kept (written again by its
//    curve's name when it is written that way);
//  - when enrolment must run (no certificate, or one set aside), a key of a
//    kind the cloud does not sign (anything but EC P-256), with the
//    certificate, in one warning.
// An identity is set aside certificate first: a crash between its two
// renames leaves at worst a key without a certificate, which enrols.
// A file that cannot be read just now is left for the enrolment or the
// server to report. Temporary files that a crash left while the key or the
// certificate was being replaced are removed.
errs::Status setAsideUnusableIdentity(const slog::Logger& logger, const config::Config& cfg,
                                      common::fs::FS& fileSystem) {
  for (const std::string& file : {cfg.KeyFile, cfg.CertFile}) {
    if (auto st = fileSystem.RemoveAtomicTemporaries(file); !st) {
      logger.Warn("Failed to remove temporary file", st.error(), "file", file);
    }
  }

  auto key = common::os::ReadJudgedFile(cfg.KeyFile);
  if (!key && common::os::IsUntrusted(key.error())) {
    logger.Warn("Key file may have been written by another account, making a new one", key.error(), "key_file",
                cfg.KeyFile);
    return setAsideIdentity(logger, {cfg.CertFile, cfg.KeyFile});
  }
  if (key) {
    if (auto usable = common::api::CheckPrivateKey(*key); !usable) {
      logger.Warn("Key file cannot be used, making a new one", usable.error(), "key_file", cfg.KeyFile);
      return setAsideIdentity(logger, {cfg.CertFile, cfg.KeyFile});
    }
    // A key left from an earlier start keeps no wider access than a new one.
    if (auto st = pair::RestrictKeyFile(cfg.KeyFile); !st) logger.Warn("Failed to restrict key file access", st.error());
    // A key that writes its curve as explicit parameters (a conversion
    // tool's choice) would be sent that way in the certificate request, and
    // the cloud's peers refuse a certificate of it on every connection: it
    // is written again by its curve's name, the same key, so the identity
    // stays. One that cannot be is set aside.
    auto named = common::cert::NamedCurveKey(*key);
    errs::Status rewritten;
    if (!named) {
      rewritten = std::unexpected(named.error());
    } else if (*named) {
      rewritten = fileSystem.WriteFileAtomic(cfg.KeyFile, **named, common::fs::RWOwnerOnly);
    }
    if (!rewritten) {
      logger.Warn("Key file cannot be used, making a new one", rewritten.error(), "key_file", cfg.KeyFile);
      return setAsideIdentity(logger, {cfg.CertFile, cfg.KeyFile});
    }
    if (*named) {
      logger.Warn("Key file writes its curve as explicit parameters, writing it again by the curve's name",
                  "key_file", cfg.KeyFile);
      key = std::move(**named);
    }
  }

  auto cert = common::os::ReadJudgedFile(cfg.CertFile);
  // Why the certificate cannot be used, when it cannot: enrolment then asks
  // for another.
  const char* certUnusable = nullptr;
  errs::Err certReason;
  if (!cert && common::os::IsUntrusted(cert.error())) {
    certUnusable = "Certificate file may have been written by another account, enrolling again";
    certReason = cert.error();
  } else if (cert) {
    if (auto parsed = common::cert::ParseCertificate(*cert); !parsed) {
      certUnusable = "Certificate file cannot be used, enrolling again";
      certReason = parsed.error();
    } else if (!key && common::fs::IsNotExist(key.error())) {
      certUnusable = "Certificate file has no key, enrolling again";
      certReason = key.error();
    } else if (key) {
      if (auto pair = common::api::CheckKeyPair(*cert, *key); !pair) {
        certUnusable = "Certificate file is not the key's, enrolling again";
        certReason = pair.error();
      } else if (parsed->ExplicitCurveKey()) {
        certUnusable = "Certificate file cannot be used, enrolling again";
        certReason = errs::Plain("the certificate's key writes its curve as explicit parameters");
      } else if (auto trusted = chainsToTrustSet(cfg, fileSystem, *cert); !trusted) {
        certUnusable = "Certificate file is not of an authority the agent trusts, enrolling again";
        certReason = trusted.error();
      }
    }
  }
  const bool mustEnrol = certUnusable != nullptr || (!cert && common::fs::IsNotExist(cert.error()));

  // Enrolment signs its request with the key, and the cloud signs P-256
  // keys only: any other kind would fail every attempt for ever. A key with
  // a certificate of its own that works is the agent's identity all the
  // same, and is kept.
  if (mustEnrol && key) {
    if (auto usable = common::cert::CheckRequestKey(*key); !usable) {
      logger.Warn("Key file cannot be used to enrol, making a new one", usable.error(), "key_file", cfg.KeyFile);
      return setAsideIdentity(logger, {cfg.CertFile, cfg.KeyFile});
    }
  }
  if (certUnusable) {
    logger.Warn(certUnusable, certReason, "cert_file", cfg.CertFile);
    return setAsideIdentity(logger, {cfg.CertFile});
  }
  return {};
}

// The certificate enrolment obtained last in this process, and this
// machine's time then.
std::mutex obtainedMu;
std::string obtainedDER;     // under obtainedMu
errs::TimePoint obtainedAt;  // under obtainedMu

void noteObtainedCertificate(const config::Config& cfg, common::util::TimeProvider& clock) {
  auto pem = common::os::ReadDataFile(cfg.CertFile);
  if (!pem) return;
  auto cert = common::cert::ParseCertificate(*pem);
  if (!cert) return;
  std::lock_guard lock(obtainedMu);
  obtainedDER = cert->DER();
  obtainedAt = clock.Now();
}

}  // namespace

std::optional<errs::TimePoint> certificateObtainedAt(const common::cert::Certificate& cert) {
  std::lock_guard lock(obtainedMu);
  if (obtainedDER.empty() || cert.DER() != obtainedDER) return std::nullopt;
  return obtainedAt;
}

errs::Result<std::string> getPairCode(const slog::Logger& logger, const config::Config& cfg,
                                      common::fs::FS&) {
  // Only the installer, running as the service's account, places a pair
  // code: one that another account could have written would pair the agent
  // with whoever wrote it. It is set aside unread, and the agent goes on as
  // with a code the cloud refuses.
  auto data = common::os::ReadDataFile(pairCodePath(cfg));
  if (!data) {
    if (common::fs::IsNotExist(data.error())) return std::string();
    if (common::os::IsUntrusted(data.error())) {
      logger.Warn("Pair code file may have been written by another account, ignoring it", data.error());
      setAside(logger, pairCodePath(cfg));
      return std::string();
    }
    // Another open holds the administrator's file: enrolment does not wait
    // on whoever holds it. The file is left for a later read.
    if (common::os::IsInUse(data.error())) {
      logger.Warn("Pair code file is in use by another program, going on without it", data.error());
      return std::string();
    }
    logger.Error("Error reading pair code file", data.error());
    return std::unexpected(errs::WrapMessage("error reading pair code file", data.error()));
  }
  return trimmed(*data);
}

void deletePairCodeFile(const slog::Logger& logger, const config::Config& cfg, common::fs::FS& fileSystem) {
  auto st = fileSystem.Remove(pairCodePath(cfg));
  if (!st && !common::fs::IsNotExist(st.error())) logger.Warn("Failed to delete pair code file", st.error());
}

errs::Status certificateCheck(const common::sync::Context& ctx, const slog::Logger& logger,
                              const config::Config& cfg, db::DB& store, common::fs::FS& fileSystem,
                              common::util::TimeProvider& clock) {
  logger.Info("Checking for client certificate", "cert_file", cfg.CertFile);
  common::api::Config apiCfg;
  apiCfg.CertFile = cfg.CertFile;
  apiCfg.KeyFile = cfg.KeyFile;
  apiCfg.CASet = cfg.CASet;
  apiCfg.CADirectory = cfg.CADirectory;
  apiCfg.Version = cfg.Version;
  // The enrolment client's connection events stay on a bus of its own.
  pair::CSR csr(apiCfg, cfg.CloudAddress, &store, &fileSystem);

  if (auto st = setAsideUnusableIdentity(logger, cfg, fileSystem); !st) return st;
  const auto certFound = common::os::CheckDataFile(cfg.CertFile);
  const bool haveCert = certFound.has_value();
  // Without a certificate, the one the loop ends with is the cloud's answer.
  const bool enrols = !certFound && common::fs::IsNotExist(certFound.error());

  // A certificate an earlier release left readable by every account is
  // made the service's alone: the tray reads the service's public copy.
  if (haveCert) {
    if (auto st = pair::RestrictCertFile(cfg.CertFile); !st) {
      logger.Warn("Failed to restrict certificate file access", st.error());
    }
  }

  for (size_t attempt = 0;;) {
    auto cached = store.AgentID();
    if (!cached) {
      logger.Error("Error getting cached agent ID from database", cached.error());
      return std::unexpected(cached.error());
    }
    auto pairCode = getPairCode(logger, cfg, fileSystem);
    if (!pairCode) {
      logger.Error("Error getting pair code", pairCode.error());
      return std::unexpected(pairCode.error());
    }
    auto agentID = csr.CheckAndLoadOrCreateCertificate(ctx, *pairCode);
    if (agentID) {
      if (enrols) noteObtainedCertificate(cfg, clock);
      if (!cached->Text().empty() && !agentID->empty() && cached->Text() != *agentID) {
        logger.Warn("Agent ID mismatch", "cert_agent_id", *agentID, "cached_agent_id", cached->Text());
      }
      if (!pairCode->empty()) deletePairCodeFile(logger, cfg, fileSystem);
      return {};
    }
    if (!pairCode->empty() && errs::HasCode(agentID.error(), errCodeInvalidPairSecret)) {
      logger.Warn("Pair secret invalid, falling back to manual pairing flow");
      deletePairCodeFile(logger, cfg, fileSystem);
      attempt = 0;
      continue;
    }
    auto wait = common::util::NextBackoffWaitTime(certCheckBackoffSeconds, certCheckJitter, attempt);
    logger.Warn("Waiting to retry create certificate", agentID.error(), "wait_time", wait);
    if (auto st = common::util::SleepCtx(clock, ctx, wait); !st) return st;
    ++attempt;
  }
}

errs::Status shortAndQRCodeCheck(const common::sync::Context& ctx, const slog::Logger& logger,
                                 common::api::Client& cloud, db::DB& store) {
  logger.Info("Requesting short code and QR code from cloud");
  std::string stored;
  if (auto code = store.ShortCode(); code) {
    stored = *code;
  } else {
    logger.Warn("Unable to get short code data from database", code.error());
  }
  cloudpb::agent::v1::AgentShortQRCodeRequest req;
  cloudpb::agent::v1::AgentShortQRCodeResponse resp;
  if (auto st = cloud.RequestCtx(ctx, req, resp, {common::api::WithTimeout(common::api::DefaultRequestTimeout)});
      !st) {
    if (stored.empty()) {
      return std::unexpected(errs::WrapMessage("unable to get short code and QR code data from cloud", st.error()));
    }
    logger.Warn("Unable to verify short code and QR code data from cloud, but we have one", st.error(), "short_code",
                redactedShortCode(stored));
    return {};
  }
  if (resp.short_code() != stored) {
    if (auto st = store.SetShortCode(resp.short_code()); !st) {
      return std::unexpected(errs::WrapMessage("unable to set short code and QR code data in database", st.error()));
    }
  }
  return {};
}

}  // namespace kelvo::agent::server
