/*
 * Checks that lookups return the one shared record with its expected fields, and that a name which
 * is not an exact match fails with the name in the error.
 */
#include "common/feature/feature.h"

#include <gtest/gtest.h>

namespace kelvo::common::feature {
namespace {

TEST(FeatureTest, ParseFeatureReturnsTheSharedRegistryEntry) {
  auto a = ParseFeature("quote_hubspot_deal_exempt");
  auto b = ParseFeature("quote_hubspot_deal_exempt");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // Pointers are compared, not contents: a registry that built an equal copy for each call would
  // fail here.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(a->get(), QuoteHubSpotDealExempt.get());

  const Feature& f = **a;
  EXPECT_EQ(f.String(), "quote_hubspot_deal_exempt");
  EXPECT_EQ(f.Fields(), (errs::FieldMap{
                            {"feature_name", "quote_hubspot_deal_exempt"},
                            {"feature_feature_flag", "quote_hubspot_deal_exempt"},
                            {"feature_resource_type", "account"},
                            {"capabilities", std::vector<std::string>{}},
                            {"feature_availability_feature", ""},
                        }));
}

TEST(FeatureTest, UnknownNamesFail) {
  // Wrong case, a trailing space, the empty name and an unknown name: the lookup neither folds
  // case nor trims.
  for (std::string_view name : {"QUOTE_HUBSPOT_DEAL_EXEMPT", "quote_hubspot_deal_exempt ", "", "other"}) {
    auto r = ParseFeature(name);
    ASSERT_FALSE(r) << name;
    auto e = errs::Nearest(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Message(), "invalid feature");
    EXPECT_TRUE(e->Codes().empty());
    EXPECT_EQ(e->Fields().at("feature_name").Text(), name);
  }
}

}  // namespace
}  // namespace kelvo::common::feature
