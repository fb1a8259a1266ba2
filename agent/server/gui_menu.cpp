/*
 * Builds the tray menu as JSON text and words the connection status shown in it. The menu
 * functions return templates, which TemplateParser fills from its name-to-value map; cloudStatus
 * and deviceStatus turn a connection event, or its absence, into a phrase. Website addresses are
 * put in when a template is first built, the other values at each Parse. Both go through jsonText,
 * so neither can break the JSON strings around them.
 */
#include "agent/server/gui_menu.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#ifndef KELVO_WEBSITE_ADDRESS
#define KELVO_WEBSITE_ADDRESS "https://www.kelvo.example"
#endif
#ifndef KELVO_DOCUMENTATION_ADDRESS
#define KELVO_DOCUMENTATION_ADDRESS "https://docs.kelvo.example"
#endif

namespace kelvo::agent::server {

namespace api = common::api;

namespace menu {

std::string_view WebsiteAddress() { return KELVO_WEBSITE_ADDRESS; }
std::string_view DocumentationAddress() { return KELVO_DOCUMENTATION_ADDRESS; }

namespace {

// The address as a JSON string without its quotes, for the template texts.
std::string jsonText(std::string_view s) {
  // dump() adds the quotes and escapes: a"b becomes "a\"b", and cutting one character at each end
  // leaves a\"b. dump() throws on text that is not UTF-8, so s must be valid UTF-8.
  std::string q = nlohmann::json(std::string(s)).dump();
  return q.substr(1, q.size() - 2);
}

}  // namespace

const std::string& InitialMenu() {
  // Plain text that never passes through fmt, so its braces are single. It has no placeholders and
  // can be shown before any status is known.
  static const std::string t = R"({
  "icon": "default",
  "tooltip": "Kelvo Agent starting ...",
  "items": [
    {
      "label": "Kelvo Agent starting ...",
      "disabled": true
    }
  ]
}
)";
  return t;
}

const std::string& PairedMenu() {
  // fmt halves doubled braces: "{{{{.Tooltip}}}}" comes out as "{{.Tooltip}}" for Parse, "{{" as a
  // JSON brace, and the lone "{}" takes the address. Parse needs Tooltip, ConnectedStatus and
  // AgentVersion in its data.
  static const std::string t = fmt::format(R"({{
  "icon": "paired",
  "tooltip": "Kelvo Agent: {{{{.Tooltip}}}}",
  "items": [
    {{
      "label": "{{{{.ConnectedStatus}}}}",
      "disabled": true
    }},
    {{
      "separator": true
    }},
    {{
      "label": "Kelvo Agent {{{{.AgentVersion}}}}",
      "disabled": true
    }},
    {{
      "label": "About Kelvo",
      "action": {{
        "type": "open-url",
        "action": {{
          "url": "{}"
        }}
      }}
    }}
  ]
}}
)",
                                                 jsonText(WebsiteAddress()));
  return t;
}

const std::string& UnpairedMenu() {
  // Braces are doubled as in PairedMenu. Parse needs ShortCode, used three times, and
  // AgentVersion.
  static const std::string t = fmt::format(R"({{
  "icon": "unpaired",
  "tooltip": "Kelvo Agent Pairing Code: {{{{.ShortCode}}}}",
  "items": [
    {{
      "label": "Kelvo Agent {{{{.AgentVersion}}}}",
      "disabled": true
    }},
    {{
      "separator": true
    }},
    {{
      "label": "Copy pairing code {{{{.ShortCode}}}}",
      "action": {{
        "type": "copy-text",
        "action": {{
          "text": "{{{{.ShortCode}}}}"
        }}
      }}
    }},
    {{
      "label": "About Kelvo",
      "action": {{
        "type": "open-url",
        "action": {{
          "url": "{}"
        }}
      }}
    }}
  ]
}}
)",
                                                 jsonText(WebsiteAddress()));
  return t;
}

// Works in two passes, so a syntax error is reported before any name is looked up. The pieces are
// views into text, which outlives them.
errs::Result<std::string> TemplateParser::Parse(std::string_view text) const {
  // Parse first: the template is split into literal text and names.
  struct piece {
    bool name;
    std::string_view text;
  };
  std::vector<piece> pieces;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find("{{", at);
    if (open == std::string_view::npos) {
      pieces.push_back({false, text.substr(at)});
      break;
    }
    pieces.push_back({false, text.substr(at, open - at)});
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return std::unexpected(errs::WrapMessage(
          "could not parse menu-template", errs::New("template: menu-template: unclosed action")));
    }
    // In "a{{.X}}b" open is 1 and close is 5, so the action is the two characters ".X" and the
    // scan resumes at 7.
    std::string_view action = text.substr(open + 2, close - open - 2);
    // Only a dot followed directly by a name is understood: "{{ .X }}" with spaces and "{{.}}" are
    // both errors.
    if (action.size() < 2 || action[0] != '.') {
      return std::unexpected(errs::WrapMessage(
          "could not parse menu-template",
          errs::New(fmt::format("template: menu-template: unexpected \"{}\" in command", action))));
    }
    pieces.push_back({true, action.substr(1)});
    at = close + 2;
  }
  std::string out;
  for (const auto& p : pieces) {
    if (!p.name) {
      out += p.text;
      continue;
    }
    // An unknown name is an error, so a menu is never shown with a silent gap.
    auto it = td.find(std::string(p.text));
    if (it == td.end()) {
      return std::unexpected(errs::WrapMessage(
          "could not write menu-template output",
          errs::New(fmt::format("template: menu-template: map has no entry for key \"{}\"", p.text))));
    }
    // Inserted values are not scanned again; a "{{" inside one stays plain text.
    out += jsonText(it->second);
  }
  return out;
}

}  // namespace menu

std::string cloudStatus(const api::ConnStateChangeEvent* ev, const std::string& cloudAddress) {
  if (!ev) return "Not connected to cloud";
  // The event's first address wins; the configured cloud address stands in when the event has
  // none.
  const std::string& address = ev->RemoteEndpointAddresses.empty() ? cloudAddress : ev->RemoteEndpointAddresses[0];
  if (ev->State == api::ConnStateConnected) return "Cloud connected";
  if (ev->State == api::ConnStateConnecting) return fmt::format("Connecting to {}", address);
  if (ev->State == api::ConnStateDisconnected) return "Cloud disconnected";
  if (ev->State == api::ConnStateWaitingToReconnect) return fmt::format("Waiting to reconnect to {}", address);
  return "Not connected to cloud";
}

std::string deviceStatus(const api::ConnStateChangeEvent* ev) {
  if (!ev) return "Not connected to device";
  const auto& a = ev->RemoteEndpointAddresses;
  if (ev->State == api::ConnStateConnected) {
    return a.empty() ? "device connected" : fmt::format("device connected to {}", a[0]);
  }
  if (ev->State == api::ConnStateConnecting) {
    return a.empty() ? "connecting to device ..." : fmt::format("connecting to device at {} ...", a[0]);
  }
  if (ev->State == api::ConnStateDisconnected) return "device disconnected";
  if (ev->State == api::ConnStateWaitingToReconnect) {
    if (a.empty()) return "waiting to reconnect to device ...";
    if (a.size() == 1) return fmt::format("waiting to reconnect to device at {} ...", a[0]);
    // Only the first address is named and the rest are counted: three addresses give "(and 2
    // other)".
    return fmt::format("waiting to reconnect to device at {} (and {} other) ...", a[0], a.size() - 1);
  }
  return "Not connected to device";
}

// size() counts bytes, so the mask has the code's length in bytes.
std::string maskShortCode(std::string_view code) { return std::string(code.size(), '*'); }

}  // namespace kelvo::agent::server
