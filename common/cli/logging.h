// Logging set-up of every command: the level, the log file (a leading "|"
// also tees to the console), the rotation policy and the log service; the
// coloured console handler; the process-wide fields of the service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/cli/log_setup.h"
#include "common/errs/errors.h"
#include "common/os/rotating_file.h"
#include "common/slog/handler.h"

namespace kelvo::common::cli {

// Compared without regard to case: trace, debug, info, warn, error; anything
// else is info.
slog::Level ToLogLevel(std::string_view text);

// "<count>x<size><unit>" (units g, m, k, b, any case), e.g. "10x100M". An
// empty text is no policy; a text that does not fit warns "Invalid rotate
// policy, falling back to no rotation" on the logging in place and is no
// policy either.
std::optional<os::RotationPolicy> ToRotationPolicy(std::string_view text);

// Human-readable coloured lines: "2006-01-02 15:04:05 LEVEL msg key=value".
// Its threshold follows the level: info, warn and debug stand for
// themselves, every other level (error, trace) shows errors only.
slog::HandlerPtr NewConsoleHandler(std::shared_ptr<slog::Writer> w, slog::Level level);

// Makes the process's logging, until SetupLogger replaces it, plain text
// lines on standard error at level info ("2006/01/02 15:04:05 WARN msg
// key=value"): the program's own logging before its set-up, which also
// takes the set-up's own warnings.
void InstallDefaultTextLogging();

struct LoggerOptions {
  // Where console lines go; standard output when none.
  std::shared_ptr<slog::Writer> console;
  // The log-service client maker; the service's own when none.
  LazyMurloMaker makeMurlo;
  // The service's own logging: only it writes a log file in the vendor
  // folder (NewJSONFileHandler).
  bool service = false;
};

// Installs the process's default handler: nothing for "off"; for a file
// beginning with "|" the JSON file and the console; for a file the JSON
// file alone; else the console. A file that cannot be opened warns "Failed
// to open log file, falling back to text handler" and logs to the console;
// that warning and the rotation policy's go to the logging in place before.
// Each item set aside at the log's names or folders (NewJSONFileHandler)
// warns "Log file may have been written by another account, setting it
// aside" through the new handler (os::LogSetAside).
void SetupLogger(const std::string& level, const std::string& file, const std::string& rotate,
                 const std::string& murlo, LoggerOptions opts = {});

// The common name of the certificate at certFile, read through the data
// folder's gate (os::ReadDataFile); "(unknown)" when there is none, it
// cannot be read, or the gate refuses it.
std::string CertificateName(const std::string& certFile);

// The log and error fields of every later record and error: "app",
// "version", "hostname", "endpoint_id" (CertificateName of certFile), then
// the extra pairs.
void SetGlobalFields(const std::string& app, const std::string& version, const std::string& certFile,
                     errs::KV extra);

// Makes the console show colours where it needs to be told (Windows).
void EnableConsoleColors();

}  // namespace kelvo::common::cli
