#include <gtest/gtest.h>

#include "agent/server/config/config.h"

namespace kelvo::agent::server::config {
namespace {

TEST(Config, FieldsAreTheEighteenLoggedKeys) {
  Config c;
  c.ConfigDir = "C:\\ProgramData\\kelvo\\agent";
  c.GUI = std::make_shared<GUIConfig>();
  c.Capabilities = {"agent_volumes_v2", "agent_generations"};
  auto f = c.Fields();
  EXPECT_EQ(f.size(), 18u);
  EXPECT_EQ(f.at("request_timeout"), errs::Value(std::chrono::seconds(30)));
  EXPECT_EQ(f.at("env"), errs::Value("prod"));
  EXPECT_EQ(f.at("gui_enabled"), errs::Value(true));
  // A copy: later changes to the list do not show in a logged map.
  c.Capabilities.push_back("agent_hyperv_proxy");
  EXPECT_EQ(f.at("capabilities"), errs::Value(std::vector<std::string>{"agent_volumes_v2", "agent_generations"}));
}

}  // namespace
}  // namespace kelvo::agent::server::config
