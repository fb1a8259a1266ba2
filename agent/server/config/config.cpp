#include "agent/server/config/config.h"

namespace kelvo::agent::server::config {

const std::vector<std::string>& AllVerifyMethods() {
  static const std::vector<std::string> all{"process_idle"};
  return all;
}

const std::vector<std::string>& DefaultVerifyMethods() {
  static const std::vector<std::string> def{"process_idle"};
  return def;
}

errs::FieldMap Config::Fields() const {
  return errs::FieldMap{
      {"listen_unix", ListenUnix},
      {"listen_profile_http", ListenProfileHTTP},
      {"cert_file", CertFile},
      {"key_file", KeyFile},
      {"ca_set", CASet},
      {"ca_directory", CADirectory},
      {"cloud_address", CloudAddress},
      {"database_file", DatabaseFile},
      {"request_timeout", RequestTimeout},
      {"compression", Compression},
      {"verify", Verify},
      {"verify_address", VerifyAddress},
      {"verify_methods", VerifyMethods},
      {"vss_provider_id", VSSProviderID},
      {"gui_enabled", GUIEnabled},
      {"capabilities", Capabilities.Strings()},
      {"env", Env.String()},
      {"version", Version},
  };
}

}  // namespace kelvo::agent::server::config
