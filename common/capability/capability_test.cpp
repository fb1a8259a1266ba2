/*
 * Tests the capability lists and the override parser against literal texts. The expected lists are
 * written out in full because order and duplicates are part of the result. The parser tests start
 * mostly from DefaultAgentCapabilities(), so a change to the defaults also changes the expected
 * rows here.
 */
#include "common/capability/capability.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace kelvo::common::capability {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(CapabilityTest, AllHoldsTheOverridableNamesInOrder) {
  const auto& all = All();
  ASSERT_EQ(all.size(), 49u);
  EXPECT_EQ(all.front(), Capability(DeviceBackupEnvelopeData));
  // Positions 25 and 32 hold the two names whose texts lack the "device_" prefix of their
  // constants, so they are pinned literally.
  EXPECT_EQ(all[25].String(), "local_bridge_vlan");
  EXPECT_EQ(all[32].String(), "virt_purpose_update");
  EXPECT_EQ(all.back().String(), "device_no_checkin_loop");
  const auto names = all.Strings();
  // A set drops duplicates, so a size of 49 proves that all names differ.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 49u);
  EXPECT_FALSE(all.Has(AgentGracefulDisconnect));
  EXPECT_THAT(DefaultAgentCapabilities().Strings(),
              ElementsAre("agent_push_file_restores", "agent_service_verification", "agent_volumes_v2",
                          "agent_graceful_disconnect", "agent_generations", "agent_hyperv_proxy"));
}

TEST(CapabilityTest, ParseOverridesAppliesItemsInOrder) {
  const Capabilities defaults = DefaultAgentCapabilities();
  // The lambda is called at once; the added name is expected at the end, after the defaults.
  const auto withVLAN = [&] {
    auto l = defaults.Strings();
    l.push_back("device_vlan");
    return l;
  }();
  struct Case {
    std::string overrides;
    std::vector<std::string> want;
  };
  // Blank items between commas are skipped. Removing a name and then adding it moves it to the
  // end, adding a present name leaves two copies, and removing an absent but known name changes
  // nothing.
  const Case cases[] = {
      {"", defaults.Strings()},
      {" \t ", defaults.Strings()},
      {" , ,+device_vlan , ", withVLAN},
      {"+agent_volumes_v2",
       {"agent_push_file_restores", "agent_service_verification", "agent_volumes_v2", "agent_graceful_disconnect",
        "agent_generations", "agent_hyperv_proxy", "agent_volumes_v2"}},
      {"-agent_generations,+agent_generations",
       {"agent_push_file_restores", "agent_service_verification", "agent_volumes_v2", "agent_graceful_disconnect",
        "agent_hyperv_proxy", "agent_generations"}},
      {"-agent_hyperv_proxy, +device_vlan, +agent_hyperv_proxy",
       {"agent_push_file_restores", "agent_service_verification", "agent_volumes_v2", "agent_graceful_disconnect",
        "agent_generations", "device_vlan", "agent_hyperv_proxy"}},
      {"-agent_generations,-device_vlan",
       {"agent_push_file_restores", "agent_service_verification", "agent_volumes_v2", "agent_graceful_disconnect",
        "agent_hyperv_proxy"}},
  };
  for (const auto& c : cases) {
    auto r = ParseOverrides(defaults, c.overrides);
    // ASSERT rather than EXPECT, because the next line reads the value, which exists only on
    // success.
    ASSERT_TRUE(r) << c.overrides << ": " << r.error()->Text();
    EXPECT_THAT(r->Strings(), ElementsAreArray(c.want)) << c.overrides;
  }
  EXPECT_EQ(defaults.Strings(), DefaultAgentCapabilities().Strings());  // the input is never changed
}

TEST(CapabilityTest, MinusRemovesEveryCopy) {
  // The two copies stand on either side of another name, so removing just the first or the last
  // would show.
  auto r = ParseOverrides({"device_vlan", "agent_generations", "device_vlan"}, "-device_vlan");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->Strings(), ElementsAre("agent_generations"));
}

TEST(CapabilityTest, ParseOverridesRejectsTheWholeTextOnABadItem) {
  struct Case {
    std::string overrides;
    std::string item;
  };
  // Both signs are refused for the name outside All(). In the last row two good items come before
  // "-bogus", yet the call fails, and the error names the item without its surrounding spaces.
  const Case cases[] = {
      {"-agent_graceful_disconnect", "-agent_graceful_disconnect"},
      {"+agent_graceful_disconnect", "+agent_graceful_disconnect"},
      {"+no_such_capability", "+no_such_capability"},
      {"device_vlan", "device_vlan"},
      {"+", "+"},
      {"*device_vlan", "*device_vlan"},
      {"+Device_vlan", "+Device_vlan"},
      {"+device_vlan, -agent_generations , -bogus ,+device_vlan", "-bogus"},
  };
  for (const auto& c : cases) {
    auto r = ParseOverrides(DefaultAgentCapabilities(), c.overrides);
    ASSERT_FALSE(r) << c.overrides;
    auto e = errs::Nearest(r.error());
    // The lines below dereference e, so a null ends the test here.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Message(), "capability overrides must start with + or -, and must exist");
    EXPECT_TRUE(e->Codes().empty());
    EXPECT_EQ(e->Fields().at("capability_override").Text(), c.item);
  }
}

TEST(CapabilityTest, EqualsIgnoresOrderButCountsCopies) {
  struct Case {
    Capabilities a, b;
    bool equal;
  };
  const Case cases[] = {
      {{"a", "b"}, {"b", "a"}, true},
      {{"a", "a", "b"}, {"a", "b", "b"}, false},
      {{"a"}, {"a", "a"}, false},
      {{}, Capabilities(), true},
      {{}, {"a"}, false},
  };
  // Each pair is compared in both directions, since Equals must be symmetric.
  for (const auto& c : cases) {
    Capabilities a = c.a, b = c.b;
    EXPECT_EQ(a.Equals(b), c.equal) << testing::PrintToString(a.Strings());
    EXPECT_EQ(b.Equals(a), c.equal);
    EXPECT_EQ(a.Strings(), c.a.Strings());  // not sorted in place
  }
}

TEST(CapabilityTest, HasAndFields) {
  Capabilities caps{AgentHyperVProxy, "device_vlan"};
  EXPECT_TRUE(caps.Has(AgentHyperVProxy));
  // The text is only the beginning of a name in the list, which must not count as a match.
  EXPECT_FALSE(caps.Has("agent_hyperv"));
  EXPECT_EQ(caps.Fields(),
            (errs::FieldMap{{"capabilities", std::vector<std::string>{"agent_hyperv_proxy", "device_vlan"}}}));
}

}  // namespace
}  // namespace kelvo::common::capability
