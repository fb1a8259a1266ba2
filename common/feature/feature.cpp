/*
 * Builds one map from feature name to shared record and answers lookups from it. The exported
 * constant and ParseFeature both read that map, so they hand out the same object and callers may
 * compare pointers. A record is filled while still mutable and then only reachable through a
 * pointer to const.
 */
#include "common/feature/feature.h"

#include <map>

namespace kelvo::common::feature {

namespace {

std::shared_ptr<const Feature> makeFeature(std::string_view name, std::string_view flag,
                                           std::string_view resourceType) {
  // The capabilities and the availability feature are not set here and stay at their defaults.
  auto f = std::make_shared<Feature>();
  f->name = name;
  f->featureFlag = featureflag::FeatureFlag(flag);
  f->resourceType = featureflag::ResourceType(resourceType);
  return f;
}

}  // namespace

errs::FieldMap Feature::Fields() const {
  return {
      {"feature_name", name},
      {"feature_feature_flag", featureFlag.String()},
      {"feature_resource_type", resourceType.String()},
      {"capabilities", capabilities.Strings()},
      {"feature_availability_feature", agentAvailabilityFeature},
  };
}

namespace {

// Filled on first use, so that a lookup made while the process starts finds
// every feature whatever the order in which files are initialised.
const std::map<std::string, std::shared_ptr<const Feature>, std::less<>>& registry() {
  static const std::map<std::string, std::shared_ptr<const Feature>, std::less<>> all = [] {
    std::map<std::string, std::shared_ptr<const Feature>, std::less<>> m;
    for (auto f : {
             makeFeature("quote_hubspot_deal_exempt", "quote_hubspot_deal_exempt", featureflag::ResourceTypeAccount),
         }) {
      // emplace keeps the first of two entries with the same name, so names in the list must be
      // unique.
      m.emplace(f->name, f);
    }
    return m;
  }();
  return all;
}

}  // namespace

// at() throws for an unregistered name, and here that would end the process during start-up, so
// this name must match one in the list above.
const std::shared_ptr<const Feature> QuoteHubSpotDealExempt = registry().at("quote_hubspot_deal_exempt");

errs::Result<std::shared_ptr<const Feature>> ParseFeature(std::string_view name) {
  const auto& all = registry();
  auto it = all.find(name);
  if (it == all.end()) return std::unexpected(errs::New("invalid feature", "feature_name", name));
  return it->second;
}

}  // namespace kelvo::common::feature
