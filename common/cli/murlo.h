// The holder of the log-service client that the log shipper asks for its
// client: the client is made on first use, once the endpoint's certificate
// and key exist, and dialled in the background.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/api/client.h"
#include "common/cli/log_setup.h"
#include "common/slog/shipper/shipper.h"
#include "common/sync/sync.h"
#include "common/util/clock.h"

namespace kelvo::common::cli {

// Reads one setting ("cert-file", "key-file", "ca-set", "ca-directory");
// empty when unset.
using SettingFunc = std::function<std::string(std::string_view key)>;

class RealLazyMurlo final : public slog::shipper::LazyMurlo {
 public:
  // clock: of the waits for the certificate files and of the client's dial
  // loop; the system clock when null. It must outlive the holder.
  RealLazyMurlo(std::string murloAddress, SettingFunc settings, util::TimeProvider* clock = nullptr);
  // Stops the client, if one was made.
  ~RealLazyMurlo() override;
  RealLazyMurlo(const RealLazyMurlo&) = delete;
  RealLazyMurlo& operator=(const RealLazyMurlo&) = delete;

  // The client made before, else: waits (checking every 60 s, until done
  // ends) while neither the certificate nor the key file exists, makes a mutual-TLS
  // client and starts its background dial of "murlo" 1 s later. None when
  // done ended or the client cannot be made (the next call tries again),
  // also when another account could have written either file (a link, a
  // file of another account or one it may write: "Log service client file
  // may have been written by another account, not using it").
  std::shared_ptr<slog::shipper::Requester> Murlo(const sync::Context& done) override;

 private:
  const std::string murloAddress_;
  const SettingFunc settings_;
  util::TimeProvider* const clock_;
  std::mutex mu_;  // over client_ and requester_; held while the client is made
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<slog::shipper::Requester> requester_;
  sync::Context life_;  // ends with the holder: the delayed dial is dropped
  sync::CancelFunc endLife_;
  sync::WaitGroup tasks_;
};

// The maker of ShipperWriter and NewJSONFileHandler for the service.
LazyMurloMaker RealLazyMurloMaker(SettingFunc settings);

}  // namespace kelvo::common::cli
