#include "agent/pair/csr.h"

#include "agent/util/timezone/timezone.h"
#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "common/api/client.h"
#include "common/cert/cert.h"
#include "common/db/sql.h"
#include "common/id/id.h"
#include "common/os/datafile.h"
#include "common/sync/sync.h"

namespace kelvo::agent::pair {

namespace id = common::id;

namespace {

constexpr std::string_view originGenerationID = "origin";

}  // namespace

CSR::CSR(api::Config apiConfig, std::string cloudAddress, db::DB* db, common::fs::FS* fileSystem,
         slog::Logger logger)
    : apiConfig_(std::move(apiConfig)),
      cloudAddress_(std::move(cloudAddress)),
      db_(db),
      fs_(fileSystem),
      logger_(std::move(logger)) {}

errs::Result<std::string> CSR::CheckAndLoadOrCreateCertificate(const common::sync::Context& ctx,
                                                               const std::string& pairCode) {
  auto pem = common::os::ReadDataFile(apiConfig_.CertFile);
  if (!pem && common::fs::IsNotExist(pem.error())) return CreateCertificate(ctx, pairCode, false);
  if (!pem) return std::unexpected(errs::WrapMessage("error reading agent cert file", pem.error()));
  auto cn = common::cert::CommonNameFromCert(*pem);
  if (!cn) return std::unexpected(errs::WrapMessage("error getting agent id from cert", cn.error()));
  if (auto st = db_->SetAgentID(id::AgentID(*cn)); !st) {
    return std::unexpected(errs::WrapMessage("error saving agent id", st.error(), "agent_id", *cn));
  }
  // The certificate is written before the store learns its agent ID and
  // starts the first generation: an enrolment cut short between the two
  // (a crash) leaves a store without a generation, which starts here.
  if (auto gen = db_->GenerationID(); !gen && errs::Is(gen.error(), common::db::ErrNoRows())) {
    if (auto st = db_->SetGenerationID(id::GenerationID(std::string(originGenerationID))); !st) {
      return std::unexpected(errs::WrapMessage("error saving generation id", st.error()));
    }
  }
  return *cn;
}

errs::Result<std::string> CSR::CreateCertificate(const common::sync::Context& ctx, const std::string& pairCode,
                                                 bool force) {
  auto key = createOrGetPrivateKey(force);
  if (!key) {
    logger_.Error("Error creating private key", key.error());
    return std::unexpected(key.error());
  }
  auto csr = makeCSR(*key);
  if (!csr) {
    logger_.Error("Error making csr", csr.error());
    return std::unexpected(csr.error());
  }
  auto agentID = signCSR(ctx, *csr, pairCode);
  if (!agentID) {
    logger_.Error("Error sending csr", agentID.error());
    return std::unexpected(agentID.error());
  }
  return agentID;
}

errs::Result<std::string> CSR::createOrGetPrivateKey(bool force) {
  if (!force) {
    auto pem = common::os::ReadDataFile(apiConfig_.KeyFile);
    if (pem || !common::fs::IsNotExist(pem.error())) return pem;
  }
  auto key = common::cert::CreateKey();
  if (!key) {
    logger_.Error("Error creating private key", key.error());
    return std::unexpected(key.error());
  }
  // Whole or not at all, and readable by the service's account alone from
  // its first moment on.
  auto st = fs_->WriteFileAtomic(apiConfig_.KeyFile, *key, common::fs::RWOwnerOnly);
  if (!st) {
    logger_.Error("Error writing private key to disk", st.error());
    return std::unexpected(st.error());
  }
  return key;
}

errs::Result<std::string> CSR::makeCSR(const std::string& keyPEM) {
  auto csr = common::cert::CreateCSR(keyPEM, {std::string(csrName)});
  if (!csr) logger_.Error("Error creating csr", csr.error());
  return csr;
}

errs::Result<std::string> CSR::signCSR(const common::sync::Context& ctx, const std::string& csrPEM,
                                       const std::string& pairCode) {
  auto client = api::NewUnauthenticatedClient(apiConfig_);
  if (!client) {
    logger_.Error("Error creating client for csr signing", client.error());
    return std::unexpected(client.error());
  }
  // A stop ends the dial and the request: enrolment's writes are atomic,
  // so nothing is left half done.
  if (auto st = (*client)->DialCtx(ctx, "cloud", {api::WithAddresses({cloudAddress_})}); !st) {
    logger_.Error("Error connecting to cloud for csr signing", st.error());
    (*client)->Stop();
    return std::unexpected(st.error());
  }
  common::sync::Defer stop([&] { (*client)->Stop(); });

  cloudpb::agent::v1::CertificateCreateRequest req;
  req.set_role("agent");
  req.set_csr(csrPEM);
  req.set_timezone(util::timezone::Guess());
  req.set_pair_code(pairCode);
  cloudpb::agent::v1::CertificateCreateResponse resp;
  if (auto st = (*client)->RequestCtx(ctx, req, resp, {api::WithTimeout(api::DefaultRequestTimeout)}); !st) {
    logger_.Error("Error sending csr to cloud for signing", st.error());
    return std::unexpected(st.error());
  }

  // The certificate names the agent: its common name is the agent ID, so an
  // answer that is not a certificate of an agent ID stores nothing.
  auto cert = common::cert::ParseCertificate(resp.cert());
  errs::Result<id::AgentID> certID = cert ? id::ParseAgentID(cert->CommonName())
                                          : errs::Result<id::AgentID>(std::unexpected(cert.error()));
  if (!certID) {
    logger_.Error("Invalid cert received from cloud", certID.error());
    return std::unexpected(certID.error());
  }
  auto answered = id::ParseAgentID(resp.agent_id());
  if (!answered) {
    logger_.Error("Error parsing agent id from the cloud", "agentID", resp.agent_id(), answered.error());
    return std::unexpected(answered.error());
  }
  if (*answered != *certID) {
    logger_.Warn("Agent ID from cloud differs from certificate, using the certificate's", "agentID",
                 resp.agent_id(), "cert_agent_id", certID->Text());
  }

  // Without the certificate on disk the service cannot build its clients:
  // the attempt fails and is retried with the same key.
  // Whole or not at all, and the service's alone, as the key: other
  // accounts read the service's public copy of it.
  auto written = fs_->WriteFileAtomic(apiConfig_.CertFile, resp.cert(), common::fs::RWOwnerOnly);
  if (!written) {
    logger_.Error("Error writing signed cert to disk", written.error());
    return std::unexpected(written.error());
  }

  auto stored = db_->AgentID();
  if (!stored) {
    logger_.Error("Error getting current agent id", stored.error());
    return std::unexpected(stored.error());
  }
  if (stored->Text() == certID->Text()) return certID->Text();
  if (auto st = db_->SetAgentID(*certID); !st) {
    logger_.Error("Error saving agent id", st.error());
    return std::unexpected(st.error());
  }
  // Only an agent ID that enrolment creates starts the first generation.
  if (stored->Text().empty()) {
    if (auto st = db_->SetGenerationID(id::GenerationID(std::string(originGenerationID))); !st) {
      logger_.Error("Error saving generation id", st.error());
      return std::unexpected(st.error());
    }
  }
  return certID->Text();
}

}  // namespace kelvo::agent::pair
