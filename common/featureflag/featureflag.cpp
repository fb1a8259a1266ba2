/*
 * Validates the type and identifier of a flag's subject and renders these values as error fields
 * and JSON text. ParseResource runs the type check first, then hands the identifier to the parser
 * for that type, and builds a Resource only when both succeed.
 */
#include "common/featureflag/featureflag.h"

#include "common/id/id.h"

namespace kelvo::common::featureflag {

namespace {

// The identifier text as its kind's parser returns it.
template <typename T>
errs::Result<std::string> idText(errs::Result<T> parsed) {
  // The error is passed on as it is, so that ParseResource can wrap it and callers can still find
  // the identifier's own error inside.
  if (!parsed) return std::unexpected(parsed.error());
  return parsed->Text();
}

}  // namespace

errs::FieldMap FeatureFlag::Fields() const { return {{"feature_flag", name_}}; }

void FeatureFlag::AppendJSON(std::string& out) const { errs::AppendJSONString(out, name_); }

// A default-constructed type has empty text and is therefore not valid.
bool ResourceType::Valid() const {
  return text_ == ResourceTypeAccount || text_ == ResourceTypeClient || text_ == ResourceTypeDevice ||
         text_ == ResourceTypeAgent;
}

errs::FieldMap ResourceType::Fields() const { return {{"feature_flag_resource_type", text_}}; }

void ResourceType::AppendJSON(std::string& out) const { errs::AppendJSONString(out, text_); }

bool Resource::Valid() const { return resourceType.Valid() && !resourceID.empty(); }

errs::FieldMap Resource::Fields() const {
  return {{"feature_flag_resource_type", resourceType.String()}, {"feature_flag_resource_id", resourceID}};
}

errs::Result<ResourceType> ParseResourceType(std::string_view text) {
  ResourceType t(text);
  if (!t.Valid()) {
    return std::unexpected(errs::New("invalid feature flag resource type", "feature_flag_resource_type", text));
  }
  return t;
}

errs::Result<Resource> ParseResource(std::string_view resourceType, std::string_view resourceID) {
  auto type = ParseResourceType(resourceType);
  if (!type) return std::unexpected(type.error());

  errs::Result<std::string> parsed;
  std::string_view msg;
  if (resourceType == ResourceTypeAccount) {
    parsed = idText(id::ParseAccountID(resourceID));
    msg = "invalid feature flag resource account id";
  } else if (resourceType == ResourceTypeClient) {
    parsed = idText(id::ParseClientID(resourceID));
    msg = "invalid feature flag resource client id";
  } else if (resourceType == ResourceTypeDevice) {
    parsed = idText(id::ParseDeviceID(resourceID));
    msg = "invalid feature flag resource device id";
  } else {
    // Only the agent type can reach this branch, because ParseResourceType has already rejected
    // everything else. A fifth type would need its own branch, or its identifiers would be parsed
    // as agent identifiers.
    parsed = idText(id::ParseAgentID(resourceID));
    msg = "invalid feature flag resource agent id";
  }
  if (!parsed) {
    return std::unexpected(
        errs::WrapMessage(msg, parsed.error(), "feature_flag_resource_type", std::string(resourceType)));
  }
  // The identifier stored is the text the parser returned, not the caller's input.
  return Resource(std::move(*type), std::move(*parsed));
}

}  // namespace kelvo::common::featureflag
