// Feature flag names and the subject (account, client, device or agent) that a
// flag is evaluated for.
#pragma once

#include <string>
#include <string_view>

#include "common/errs/errors.h"

namespace kelvo::common::featureflag {

// The name of a feature flag. As a field value it is its text.
class FeatureFlag final : public errs::Fielder {
 public:
  FeatureFlag() = default;
  explicit FeatureFlag(std::string_view name) : name_(name) {}

  std::string String() const override { return name_; }
  errs::FieldMap Fields() const override;  // {"feature_flag": name}
  void AppendJSON(std::string& out) const override;

  friend bool operator==(const FeatureFlag& a, const FeatureFlag& b) noexcept { return a.name_ == b.name_; }

 private:
  std::string name_;
};

inline constexpr std::string_view ResourceTypeAccount = "account";
inline constexpr std::string_view ResourceTypeClient = "client";
inline constexpr std::string_view ResourceTypeDevice = "device";
inline constexpr std::string_view ResourceTypeAgent = "agent";

// The kind of subject a flag is evaluated for. As a field value it is its text.
class ResourceType final : public errs::Fielder {
 public:
  ResourceType() = default;
  explicit ResourceType(std::string_view text) : text_(text) {}

  std::string String() const override { return text_; }
  // Exactly one of the four types (case-sensitive).
  bool Valid() const;
  errs::FieldMap Fields() const override;  // {"feature_flag_resource_type": text}
  void AppendJSON(std::string& out) const override;

  friend bool operator==(const ResourceType& a, const ResourceType& b) noexcept { return a.text_ == b.text_; }

 private:
  std::string text_;
};

// The subject itself: its type and its identifier text.
class Resource final : public errs::Fielder {
 public:
  Resource() = default;
  Resource(featureflag::ResourceType type, std::string id) : resourceType(std::move(type)), resourceID(std::move(id)) {}

  // A valid type and a non-empty identifier (its form is not examined).
  bool Valid() const;
  // {"feature_flag_resource_type": type, "feature_flag_resource_id": id}
  errs::FieldMap Fields() const override;

  featureflag::ResourceType resourceType;
  std::string resourceID;
};

// The type given unchanged when it is one of the four, else the error
// "invalid feature flag resource type".
errs::Result<ResourceType> ParseResourceType(std::string_view text);

// The type and an identifier of the type's kind (account, client, device or
// agent identifier). A bad identifier fails with "invalid feature flag
// resource <type> id" wrapping the identifier's error.
errs::Result<Resource> ParseResource(std::string_view resourceType, std::string_view resourceID);

}  // namespace kelvo::common::featureflag
