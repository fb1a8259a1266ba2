// Until enrolment and the server object exist, Run takes the
// existing-certificate path of the certificate check and a stand-in server
// whose behaviour the machine's administrator (a test) chooses: the file
// "server-stub" in the data directory holds one word:
//   run            end when the run context ends (also when the file is missing)
//   end            end at once, cleanly
//   fail           fail at once with "stub server failed"
//   unpaired       end at once with the unpaired error
//   ignore-cancel  never end
#include <fstream>
#include <string>

#include "agent/server/run.h"
#include "common/cert/cert.h"
#include "common/os/os.h"
#include "common/sync/event.h"

namespace kelvo::agent::server {

namespace {

class stubServer final : public Server {
 public:
  explicit stubServer(std::string mode) : mode_(std::move(mode)) {}

  errs::Status Run(const sync::Context& ctx) override {
    if (mode_ == "end") return {};
    if (mode_ == "fail") return std::unexpected(errs::New("stub server failed"));
    if (mode_ == "unpaired") return std::unexpected(ErrUnpaired());
    if (mode_ == "ignore-cancel") {
      sync::Event never;
      never.Wait();
    }
    ctx.Wait();
    return {};
  }

 private:
  std::string mode_;
};

std::string stubMode(const config::Config& cfg) {
  auto path = common::os::NativePath(common::os::Join({cfg.ConfigDir, "server-stub"}));
  if (!path) return "run";
  std::ifstream in(*path);
  std::string mode;
  if (!(in >> mode)) return "run";
  return mode;
}

}  // namespace

Deps DefaultDeps() {
  Deps d;
  d.clock = &common::os::MachineTime();
  d.certificateCheck = [](const config::Config& cfg) -> errs::Result<std::string> {
    auto path = common::os::NativePath(cfg.CertFile);
    if (!path) return std::unexpected(path.error());
    return common::cert::CommonNameFromCertFile(*path);
  };
  d.newServer = [](const sync::Context&, std::shared_ptr<config::Config> cfg, const std::string&,
                   sync::CancelFunc) -> errs::Result<std::shared_ptr<Server>> {
    return std::make_shared<stubServer>(stubMode(*cfg));
  };
  return d;
}

}  // namespace kelvo::agent::server
