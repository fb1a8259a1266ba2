// The log set-up of the command line: the JSON-lines handler over the log
// file (a rotating file when a rotation setting is given) and, when a
// log-service address is set, the log shipper behind the file.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errs/errors.h"
#include "common/os/datafolder.h"
#include "common/os/rotating_file.h"
#include "common/slog/handler.h"
#include "common/slog/shipper/shipper.h"

namespace kelvo::common::cli {

// Makes the holder of the log-service client for an address. The service
// passes the maker of its RealLazyMurlo (which needs the RPC client); tests
// pass a fake.
using LazyMurloMaker = std::function<std::shared_ptr<slog::shipper::LazyMurlo>(const std::string& murloAddress)>;

// Writes each line to every writer in order and stops at the first one that
// fails, returning its failure.
class FanOutWriter final : public slog::Writer {
 public:
  explicit FanOutWriter(std::vector<std::shared_ptr<slog::Writer>> writers) : writers_(std::move(writers)) {}
  errs::Status Write(std::span<const std::byte> data) override;

 private:
  const std::vector<std::shared_ptr<slog::Writer>> writers_;
};

// The log shipper of the log file, with the client holder that makeMurlo
// makes for murloAddress. A shipper without a client holder would drop every
// batch, so a missing maker (or one that makes nothing) is an error.
// shipperOpts: the defaults unless a test sets a clock.
errs::Result<std::shared_ptr<slog::shipper::Shipper>> ShipperWriter(const std::string& file,
                                                                    const std::string& murloAddress,
                                                                    const LazyMurloMaker& makeMurlo,
                                                                    slog::shipper::Options shipperOpts = {});

// A JSON-lines handler at the minimum level over the log file, reached
// through its folder held open (os::Folder). In the vendor folder a log
// file is the service's alone (service): its data folder and each folder
// below it down to the log's are made (0700 below the data folder) and
// judged on their handles, whatever lies at their names set aside whole;
// any other program is refused there. Elsewhere, an administrator's
// explicit path, the folder is made when missing (0755 less the umask) and
// judged, never taken. A failure is "failed to create log directory" with
// "file". The file is then opened as a RotatingFile when a policy is given,
// else for appending, made 0600; either way whatever lies at its names that
// is not the log's own is set aside under a fresh name
// (os::rotsys::OpenOwnAppend, os::OpenRotatingFile); a failure is "failed
// to open log file" with "file". What was set aside goes to setAside when
// given, for the caller to log once the handler is in place
// (os::LogSetAside).
// With a log-service address each line goes first to the file, then, if the
// file took it, to the shipper of ShipperWriter; the address without a
// maker fails before anything is created.
errs::Result<slog::HandlerPtr> NewJSONFileHandler(const std::string& file, slog::Level level,
                                                  std::optional<os::RotationPolicy> policy,
                                                  const std::string& murloAddress, const LazyMurloMaker& makeMurlo,
                                                  slog::shipper::Options shipperOpts = {},
                                                  os::SetAsides* setAside = nullptr, bool service = false);

}  // namespace kelvo::common::cli
