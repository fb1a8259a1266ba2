// The tray programs' menu document and the pairing notification, as the
// tray supervisor renders them: three built-in templates, the status line
// and tooltip over the last cloud and device connection events, and the
// template rendering.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/api/api.h"
#include "common/errs/errors.h"

namespace kelvo::agent::server {

namespace errs = common::errs;

namespace menu {

// The product's web site (the "About Kelvo" items) and the documentation
// site whose getting-started page the pairing notification points to; both
// are build settings.
std::string_view WebsiteAddress();
std::string_view DocumentationAddress();

// The three templates, JSON in the menu document's format with {{.Name}}
// placeholders.
const std::string& InitialMenu();
const std::string& PairedMenu();
const std::string& UnpairedMenu();

using TemplateData = std::map<std::string, std::string>;

// Renders a template. Every value is inserted JSON-escaped: the values come
// from outside (the cloud's short code, peer addresses), and a quote or a
// backslash in one must show as that text, never end the string it stands
// in or add items to the document.
class TemplateParser {
 public:
  explicit TemplateParser(TemplateData td) : td(std::move(td)) {}
  errs::Result<std::string> Parse(std::string_view text) const;

 private:
  TemplateData td;
};

}  // namespace menu

// The status line's two halves.
std::string cloudStatus(const common::api::ConnStateChangeEvent* ev, const std::string& cloudAddress);
std::string deviceStatus(const common::api::ConnStateChangeEvent* ev);

// A short code as logs may show it: one '*' per character.
std::string maskShortCode(std::string_view code);

}  // namespace kelvo::agent::server
