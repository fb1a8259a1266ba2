/*
 * Checks type parsing, the pairing of each type with its own identifier parser, and the validity
 * and field rendering of the value types. The failing cases look at message, codes, fields and
 * wrapped error, since callers can depend on any of these.
 */
#include "common/featureflag/featureflag.h"

#include <gtest/gtest.h>

#include "common/id/id.h"

namespace kelvo::common::featureflag {
namespace {

TEST(FeatureFlagTest, ParseResourceTypeAcceptsExactlyTheFourTypes) {
  for (std::string_view t : {ResourceTypeAccount, ResourceTypeClient, ResourceTypeDevice, ResourceTypeAgent}) {
    auto r = ParseResourceType(t);
    ASSERT_TRUE(r) << t;
    EXPECT_EQ(r->String(), t);
  }
  // Wrong case, a trailing space, the empty text and an unknown word must all fail, and the error
  // must carry the rejected text unchanged.
  for (std::string_view t : {"Account", "account ", "", "tenant"}) {
    auto r = ParseResourceType(t);
    ASSERT_FALSE(r) << t;
    auto e = errs::Nearest(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Message(), "invalid feature flag resource type");
    EXPECT_TRUE(e->Codes().empty());
    EXPECT_EQ(e->Fields().at("feature_flag_resource_type").Text(), t);
  }
}

TEST(FeatureFlagTest, ParseResourceTakesTheIdentifierOfTheTypesKind) {
  struct Case {
    std::string type, id;
    std::string message;  // empty: success
    errs::Err sentinel;
  };
  // The first four cases pair each type with a well-formed identifier of its kind. The others give
  // an identifier of another kind, an empty one, and one whose prefix has the wrong case.
  const Case cases[] = {
      {"account", "act_abcdefgh0123", "", nullptr},
      {"client", "c_abcdefgh0123", "", nullptr},
      {"device", "d_abcdefgh0123", "", nullptr},
      {"agent", "a_abcdefgh0123", "", nullptr},
      {"account", "a_abcdefgh0123", "invalid feature flag resource account id", id::ErrInvalidAccountID},
      {"client", "", "invalid feature flag resource client id", id::ErrInvalidClientID},
      {"device", "a_abcdefgh0123", "invalid feature flag resource device id", id::ErrInvalidDeviceID},
      {"agent", "A_abcdefgh0123", "invalid feature flag resource agent id", id::ErrInvalidAgentID},
  };
  for (const auto& c : cases) {
    auto r = ParseResource(c.type, c.id);
    if (c.message.empty()) {
      // The streamed part is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(r) << c.type << " " << r.error()->Text();
      EXPECT_EQ(r->resourceType.String(), c.type);
      EXPECT_EQ(r->resourceID, c.id);
      EXPECT_TRUE(r->Valid());
      continue;
    }
    ASSERT_FALSE(r) << c.type << " " << c.id;
    auto e = errs::Nearest(r.error());
    ASSERT_NE(e, nullptr);
    // The message has three parts: the text for the type, the sentinel's text and the rejected
    // identifier. For the empty client identifier it therefore ends in a colon and a space.
    EXPECT_EQ(e->Message(), c.message + ": " + c.sentinel->Text() + ": " + c.id);
    EXPECT_TRUE(e->Codes().empty());
    // Wrapping must keep the sentinel findable, not merely repeat its text.
    EXPECT_TRUE(errs::Is(r.error(), c.sentinel));
    EXPECT_EQ(e->Fields().at("feature_flag_resource_type").Text(), c.type);
  }

  // A bad type is the type parser's error, not an identifier error.
  auto bad = ParseResource("Device", "d_abcdefgh0123");
  ASSERT_FALSE(bad);
  EXPECT_EQ(errs::Nearest(bad.error())->Message(), "invalid feature flag resource type");
}

TEST(FeatureFlagTest, ResourceValidityAndFields) {
  EXPECT_FALSE(Resource(ResourceType(ResourceTypeAgent), "").Valid());
  // Resource::Valid does not parse the identifier, so a text that ParseResource would refuse is
  // accepted here.
  EXPECT_TRUE(Resource(ResourceType(ResourceTypeAgent), "anything").Valid());
  EXPECT_FALSE(Resource(ResourceType("tenant"), "x").Valid());

  EXPECT_EQ(Resource(ResourceType(ResourceTypeDevice), "d_1").Fields(),
            (errs::FieldMap{{"feature_flag_resource_type", "device"}, {"feature_flag_resource_id", "d_1"}}));
  EXPECT_EQ(FeatureFlag("f").Fields(), (errs::FieldMap{{"feature_flag", "f"}}));
  EXPECT_EQ(ResourceType("agent").Fields(), (errs::FieldMap{{"feature_flag_resource_type", "agent"}}));

  // As a value, a flag name is its text.
  auto e = errs::New("check failed", "flag", FeatureFlag("quote_x"));
  EXPECT_NE(e->MarshalJSON().find(R"("flag":"quote_x")"), std::string::npos) << e->MarshalJSON();
}

}  // namespace
}  // namespace kelvo::common::featureflag
