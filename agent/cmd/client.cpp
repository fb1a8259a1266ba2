// The pipe client of the client commands: they have no identity of their
// own and present the agent's certificate and key, which the service's
// guard accepts as its own identity.
#include <filesystem>

#include "agent/cmd/cmd.h"
#include "common/cli/scaffold.h"
#include "common/os/os.h"
#include "common/util/random.h"

namespace kelvo::agent::cmd {

namespace api = common::api;

namespace {

const std::vector<std::string> apiClientKeys = {"cert-file", "key-file", "ca-set", "ca-directory", "connect-address"};

errs::Result<std::string> nativePath(const std::string& path) { return common::os::NativePath(path); }

}  // namespace

errs::Result<std::unique_ptr<api::Client>> newAPIClient(cli::Command& cmd) {
  cli::BindFlags(cmd, apiClientKeys);
  cli::Store& s = cli::GlobalStore();
  std::string certFile = s.GetString("cert-file");
  auto certNative = nativePath(certFile);
  std::error_code ec;
  // Only the certificate tells "never enrolled"; a missing key is the
  // client's construction error below.
  if (!certNative || !std::filesystem::exists(std::filesystem::status(*certNative, ec)) || ec) {
    return std::unexpected(errs::New("client service is not provisioned, no certificate file found", "cert_file",
                                     certFile));
  }
  cli::MaybeSetDefaultCASetBasedOnEnvFlag();
  auto keyNative = nativePath(s.GetString("key-file"));
  if (!keyNative) return std::unexpected(keyNative.error());
  api::Config c;
  c.CertFile = *certNative;
  c.KeyFile = *keyNative;
  c.CASet = s.GetString("ca-set");
  c.CADirectory = s.GetString("ca-directory");
  c.Usage = common::util::RandomStringPrefix("cli_", api::CLIUsageLength);
  return api::NewClient(c);
}

errs::Result<std::unique_ptr<api::Client>> NewAPIClient(cli::Command& cmd) {
  auto c = newAPIClient(cmd);
  if (!c) return c;
  // The service runs under the same certificate: its ID is our own. One
  // attempt; a service that does not listen is the command's failure.
  if (auto st = (*c)->Dial((*c)->ID(), cli::GlobalStore().GetString("connect-address")); !st) {
    return std::unexpected(st.error());
  }
  return c;
}

errs::Result<ClientAndDial> NewAPIClientNoDial(cli::Command& cmd) {
  auto c = newAPIClient(cmd);
  if (!c) return std::unexpected(c.error());
  std::string address = cli::GlobalStore().GetString("connect-address");
  api::Client* raw = c->get();
  ClientAndDial out;
  out.client = std::move(*c);
  out.dial = [raw, address]() { return raw->Dial(raw->ID(), address); };
  return out;
}

cli::Action RunWithAPIClient(ClientAction body) {
  return [body = std::move(body)](cli::Command& cmd, const std::vector<std::string>& args) -> errs::Status {
    auto c = NewAPIClient(cmd);
    if (!c) return std::unexpected(c.error());
    return body(**c, cmd, args);
  };
}

cli::Action RunWithAPIClientNoDial(ClientNoDialAction body) {
  return [body = std::move(body)](cli::Command& cmd, const std::vector<std::string>& args) -> errs::Status {
    auto c = NewAPIClientNoDial(cmd);
    if (!c) return std::unexpected(c.error());
    return body(*c->client, c->dial, cmd, args);
  };
}

}  // namespace kelvo::agent::cmd
