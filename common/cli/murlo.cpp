#include "common/cli/murlo.h"

#include <utility>

#include "common/fs/fs.h"
#include "common/os/datafile.h"
#include "common/os/os.h"
#include "common/os/rotating_file_sys.h"
#include "common/slog/slog.h"

namespace kelvo::common::cli {

namespace {

using namespace std::chrono_literals;

constexpr errs::Duration kCertWaitInterval = 60s;
constexpr errs::Duration kDialDelay = 1s;
constexpr char kMurloEndpointID[] = "murlo";

// The shipper's view of the RPC client: one request, ended by the shipper's
// context.
class clientRequester final : public slog::shipper::Requester {
 public:
  explicit clientRequester(std::shared_ptr<api::Client> c) : c_(std::move(c)) {}
  errs::Status Request(const sync::Context& ctx, const google::protobuf::Message& request,
                       google::protobuf::Message* response) override {
    return c_->RequestCtx(ctx, request, *response);
  }

 private:
  std::shared_ptr<api::Client> c_;
};

// Murlo runs on the shipper's queue loop, inside the log pipeline: its own
// records leave from a thread of their own.
template <typename... Args>
void logAsync(slog::Level level, std::string msg, Args... args) {
  sync::Go([level, msg = std::move(msg), args...] { slog::Default().Log(level, msg, args...); });
}

}  // namespace

RealLazyMurlo::RealLazyMurlo(std::string murloAddress, SettingFunc settings, util::TimeProvider* clock)
    : murloAddress_(std::move(murloAddress)),
      settings_(std::move(settings)),
      clock_(clock ? clock : &util::SystemTime()) {
  std::tie(life_, endLife_) = sync::WithCancel(sync::Context::Background());
}

RealLazyMurlo::~RealLazyMurlo() {
  endLife_();
  tasks_.Wait();
  std::lock_guard lock(mu_);
  if (client_) client_->Stop();
}

std::shared_ptr<slog::shipper::Requester> RealLazyMurlo::Murlo(const sync::Context& done) {
  std::lock_guard lock(mu_);
  if (requester_) return requester_;

  auto setting = [this](std::string_view key) { return settings_ ? settings_(key) : std::string(); };
  auto files = fs::NewFS();
  for (;;) {
    const std::string certFile = setting("cert-file");
    const std::string keyFile = setting("key-file");
    // Only an endpoint with neither file is not enrolled yet; with one of
    // them the client is tried (and a failure reported) at once.
    if (files->FileExists(certFile) || files->FileExists(keyFile)) break;
    logAsync(slog::LevelInfo, "Waiting for cert files to exist", "cert_file", certFile, "key_file", keyFile);
    if (!util::SleepCtx(*clock_, done, kCertWaitInterval)) return nullptr;
  }

  // The identity the log service knows the agent by: files that another
  // account could have written are not used (the service replaces such a
  // key at start, and the next call looks again).
  for (const std::string& file : {setting("cert-file"), setting("key-file")}) {
    auto judged = os::CheckDataFile(file);
    errs::Err refused = judged || fs::IsNotExist(judged.error()) ? nullptr : judged.error();
    if (refused) {
      logAsync(slog::LevelWarn, "Log service client file may have been written by another account, not using it",
               "error", refused, "file", file);
      return nullptr;
    }
  }

  api::Config cfg;
  cfg.CertFile = setting("cert-file");
  cfg.KeyFile = setting("key-file");
  cfg.CASet = setting("ca-set");
  cfg.CADirectory = setting("ca-directory");
  auto made = api::NewClient(cfg, api::ClientOptions{.clock = clock_});
  if (!made) {
    logAsync(slog::LevelWarn, "Error creating murlo client", "error", made.error());
    return nullptr;
  }
  client_ = std::shared_ptr<api::Client>(std::move(*made));
  requester_ = std::make_shared<clientRequester>(client_);

  // Returned at once, not yet connected: requests fail (and the shipper
  // retries) until the background dial has a connection.
  tasks_.Go([client = client_, address = murloAddress_, clock = clock_, life = life_] {
    if (util::SleepCtx(*clock, life, kDialDelay)) client->DialBackground(kMurloEndpointID, {address});
  });
  return requester_;
}

LazyMurloMaker RealLazyMurloMaker(SettingFunc settings) {
  return [settings = std::move(settings)](const std::string& murloAddress) {
    return std::make_shared<RealLazyMurlo>(murloAddress, settings);
  };
}

}  // namespace kelvo::common::cli
