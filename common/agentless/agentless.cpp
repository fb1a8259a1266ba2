#include "common/agentless/agentless.h"

#include <cctype>

#include <fmt/format.h>

namespace kelvo::common::agentless {

namespace {

// The extension of the last path element, from its last dot, lowered.
std::string lowerExtension(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

errs::FieldMap ConfigFile::Fields() const {
  return {{"vm_config_file", errs::Value(Name)}, {"size_bytes", errs::Value(Data.size())}};
}

std::string ConfigFile::String() const { return fmt::format("{} ({} bytes)", Quoted(Name), Data.size()); }

std::string ConfigHypervisor(std::string_view name) {
  std::string ext = lowerExtension(name);
  return ext == ".vmcx" || ext == ".vmgs" ? "hyperv" : "";
}

errs::Result<std::string> NormalizeConfigName(std::string_view name) {
  if (ConfigHypervisor(name).empty()) {
    return std::unexpected(errs::New("unrecognized config file extension", "name", std::string(name)));
  }
  return "vm_config" + lowerExtension(name);
}

}  // namespace kelvo::common::agentless
