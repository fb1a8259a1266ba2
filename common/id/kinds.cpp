// Patterns of the kinds that this system only carries: it neither parses nor
// makes them, so a table of regular expressions compiled on first use is
// enough.

#include <map>
#include <regex>
#include <string>
#include <utility>

#include "common/id/id.h"

namespace kelvo::common::id {

namespace {

// Kinds of the common form: "<prefix>_" and commonIDLength of [a-z0-9].
constexpr std::pair<std::string_view, std::string_view> kCommonForm[] = {
    {"agent_passphrase_entry", "ape"},
    {"stick", "st"},
    {"hypervisor", "hv"},
    {"hypervisor_guest", "hvg"},
    {"replicate", "repl"},
    {"migration", "m"},
    {"migration_step", "ms"},
    {"order", "o"},
    {"certificate", "cert"},
    {"release", "rel"},
    {"release_channel", "rc"},
    {"user", "u"},
    {"virt", "virt"},
    {"file_restore", "fr"},
    {"bare_metal_restore", "bmr"},
    {"alert", "al"},
    {"service_model", "sm"},
    {"service_instance", "si"},
    {"service_instance_pause", "sip"},
    {"hardware_model", "h"},
    {"hardware_instance", "hi"},
    {"hardware_installment", "hin"},
    {"hardware_fto", "fto"},
    {"api_token", "tk"},
    {"address", "addr"},
    {"site", "site"},
    {"region", "region"},
    {"wireguard_peer", "wgp"},
    {"port_forward", "pfw"},
    {"ipsec", "ipsec"},
    {"chat", "chat"},
    {"audit", "aud"},
    {"terms_of_service", "tos"},
    {"terms_of_service_agreement", "tosa"},
    {"cw_account", "cwa"},
    {"cw_company", "cwc"},
    {"cw_company_status", "cws"},
    {"psa_account", "psa"},
    {"psa_company", "psc"},
    {"price_book", "pb"},
    {"price_book_entry", "pbe"},
    {"saas_rate_card", "rtc"},
    {"saas_rate_card_tier", "rtct"},
    {"service", "svc"},
    {"sso_domain_verification", "sso"},
    {"contract", "ctr"},
    {"vault_request", "vreq"},
    {"saas_billing", "sb"},
    {"tenant", "tnt"},
    {"resource", "res"},
    {"application", "app"},
    {"job", "job"},
    {"oauth_token", "otk"},
    {"tenant_config", "tc"},
    {"app_credential", "acr"},
    {"application_config", "ac"},
    {"resource_config", "rc"},
    {"tenant_passphrase_entry", "tpe"},
};

// Kinds with a pattern of their own.
constexpr std::pair<std::string_view, std::string_view> kOwnForm[] = {
    {"role", "^r_[a-z0-9_]+$"},
    {"permission", "^p_[a-z0-9_]+$"},
    {"gateway", "^gw_[a-z0-9_]+$"},
    {"jump", "^j_[a-z0-9_]+$"},
    {"minion", "^min_[a-z0-9_]+$"},
    {"image_export", "^ie_[a-z0-9_]{12}$"},
    {"network", "^net_[a-z0-9]{6}$"},
    {"vlan", "^vlan_[a-z0-9]{6}$"},
    {"asset_version", "^av_[a-z0-9]{14,15}$"},
    {"pack", "^pck_[a-z0-9]{12,15}$"},
    {"blob", "^blb_[a-z0-9]{14,15}$"},
    {"saas_snapshot", "^s_[a-z0-9]{12,13}$"},
    {"restore", "^rst_[a-z0-9]+$"},
    {"stream", "^stm_[a-z0-9]+$"},
    {"cell", "^cell_[0-9]{5}$"},
    {"account_pair_secret", "^aps_[A-Za-z0-9]{16}$"},
    {"device_pair_secret", "^dps_[A-Za-z0-9]{16}$"},
    {"network_short_name", "^n([0-9a-z]{6})-"},
    {"serial_number", "^SN(\\d+)$"},
};

// The one kind matched at the start of the text only.
constexpr std::string_view kPrefixMatchKind = "network_short_name";

const std::map<std::string_view, std::regex>& patterns() {
  // Never destroyed, like the sentinels: parses may run while the process exits.
  static const auto& table = *new const std::map<std::string_view, std::regex>([] {
    std::map<std::string_view, std::regex> t;
    // Built by appending: GCC 12 at -O3 reports a false -Wrestrict for chained
    // string additions.
    std::string tail = "_[a-z0-9]{";
    tail += std::to_string(commonIDLength);
    tail += "}$";
    for (auto [kind, prefix] : kCommonForm) {
      std::string pattern = "^";
      pattern += prefix;
      pattern += tail;
      t.emplace(kind, std::regex(pattern));
    }
    for (auto [kind, pattern] : kOwnForm) t.emplace(kind, std::regex(std::string(pattern)));
    return t;
  }());
  return table;
}

}  // namespace

bool MatchKind(std::string_view kind, std::string_view text) {
  const auto& table = patterns();
  auto it = table.find(kind);
  if (it == table.end()) return false;
  if (kind == kPrefixMatchKind) return std::regex_search(text.begin(), text.end(), it->second);
  return std::regex_match(text.begin(), text.end(), it->second);
}

}  // namespace kelvo::common::id
