// The registry of features that the agent can ask the cloud about: the
// service's feature-check cache and the command "feature" look them up by name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/capability/capability.h"
#include "common/errs/errors.h"
#include "common/featureflag/featureflag.h"

namespace kelvo::common::feature {

class Feature final : public errs::Fielder {
 public:
  std::string String() const override { return name; }
  // "feature_name", "feature_feature_flag", "feature_resource_type",
  // "capabilities" and "feature_availability_feature".
  errs::FieldMap Fields() const override;

  std::string name;
  featureflag::FeatureFlag featureFlag;
  featureflag::ResourceType resourceType;
  capability::Capabilities capabilities;
  std::string agentAvailabilityFeature;
};

// The registered features; each is shared and read-only.
extern const std::shared_ptr<const Feature> QuoteHubSpotDealExempt;

// The registered feature of that exact name (the same shared record on every
// call), else the error "invalid feature".
errs::Result<std::shared_ptr<const Feature>> ParseFeature(std::string_view name);

}  // namespace kelvo::common::feature
