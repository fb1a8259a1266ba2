#include "common/agentless/agentless.h"

#include <gtest/gtest.h>

namespace kelvo::common::agentless {
namespace {

TEST(NormalizeConfigName, NamesByTheLastElementsExtension) {
  struct Case {
    std::string in, want;  // want empty: refused
  };
  for (const auto& c : std::vector<Case>{
           {"C:\\VMs\\Virtual Machines\\1A2B.vmcx", "vm_config.vmcx"},
           {"/x/y/STATE.VMGS", "vm_config.vmgs"},
           {"a.b.Vmcx", "vm_config.vmcx"},
           {"C:\\dir.vmcx\\file", ""},  // the dot sits in a folder, not the file
           {"C:\\dir\\file.vmrs", ""},
           {"vmcx", ""},
           {"", ""},
       }) {
    auto got = NormalizeConfigName(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error()->Text().substr(0, 34), "unrecognized config file extension") << c.in;
      EXPECT_EQ(errs::Nearest(got.error())->Fields().at("name").Text(), c.in);
      EXPECT_EQ(ConfigHypervisor(c.in), "");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(ConfigHypervisor(c.in), "hyperv");
    }
  }
}

TEST(ConfigFile, TextAndFields) {
  ConfigFile f;
  f.Name = "vm \"a\".vmcx";
  f.Data = {1, 2, 3};
  EXPECT_EQ(f.String(), R"("vm \"a\".vmcx" (3 bytes))");
  auto fields = f.Fields();
  EXPECT_EQ(fields.at("vm_config_file").Text(), "vm \"a\".vmcx");
  EXPECT_EQ(fields.at("size_bytes").Text(), "3");
  EXPECT_EQ(VMID("ABC").Fields().at("vm_id").Text(), "ABC");
  EXPECT_EQ(VMDiskCBTID("r").Fields().count("vm_disk_cbt_id"), 1u);
}

}  // namespace
}  // namespace kelvo::common::agentless
