// The settings the agent service runs with, built once by the serve command
// and shared read-only by pointer once the service entry has started.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/capability/capability.h"
#include "common/env/env.h"
#include "common/errs/errors.h"

namespace kelvo::agent::server::config {

namespace errs = common::errs;

// The tray supervisor's settings. The supervisor itself adds its store, menu
// updater and notifier when the service starts.
struct GUIConfig {
  std::string CloudAddress;
  std::string ExecutablePath;
  std::string ConfigDir;
  errs::Duration UpdateInterval = std::chrono::seconds(5);
  errs::Duration InterruptTimeout = std::chrono::seconds(10);
  std::string LogFile;
  std::string LogLevel = "info";
  std::string Version;
};

// The boot-verification methods this agent knows, and those run by default.
const std::vector<std::string>& AllVerifyMethods();
const std::vector<std::string>& DefaultVerifyMethods();

struct Config {
  std::string ListenUnix;
  std::string ListenProfileHTTP;
  std::string CertFile;
  std::string KeyFile;
  std::string CASet;
  std::string CADirectory;
  std::string CloudAddress;
  std::string DatabaseFile;
  errs::Duration RequestTimeout = std::chrono::seconds(30);
  std::string Compression;
  bool Verify = false;
  std::string VerifyAddress;
  std::vector<std::string> VerifyMethods;
  std::string VSSProviderID;
  bool GUIEnabled = true;
  std::shared_ptr<GUIConfig> GUI;
  common::capability::Capabilities Capabilities;
  common::env::Env Env;
  std::string Version;
  std::string ConfigDir;

  // Exactly the 18 logged keys; the capabilities as a copy of the list. The
  // tray settings and the data directory are not logged.
  errs::FieldMap Fields() const;
};

}  // namespace kelvo::agent::server::config
