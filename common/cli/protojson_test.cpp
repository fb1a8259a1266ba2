#include "common/cli/protojson.h"

#include <gtest/gtest.h>

#include "agentpb/cli/v1/agent_cli.pb.h"
#include "commonpb/v1/common.pb.h"

namespace kelvo::common::cli {
namespace {

TEST(ProtoJSON, InfoResponse) {
  agentpb::cli::v1::InfoResponse full;
  full.set_agent_id("a_agent0000001");
  full.set_version("1.34.3");
  full.set_driver_version("1.2.3.4");
  full.set_pairing_code("ABC123");
  full.set_device_id("d_device000001");
  full.set_cloud_connected(true);
  full.set_device_connected(true);
  full.set_generation_id("gen_generation01");

  // Unpaired, no short code, neither connection: the two false flags and the
  // empty driver version are left out.
  agentpb::cli::v1::InfoResponse unpaired;
  unpaired.set_agent_id("a_agent0000001");
  unpaired.set_version("1.34.3");
  unpaired.set_pairing_code("Unknown");
  unpaired.set_device_id("Unpaired");
  unpaired.set_generation_id("origin");

  struct Case {
    const agentpb::cli::v1::InfoResponse& msg;
    const char* json;
  };
  const Case cases[] = {
      {full,
       R"({"agentId":"a_agent0000001","version":"1.34.3","driverVersion":"1.2.3.4","pairingCode":"ABC123",)"
       R"("deviceId":"d_device000001","cloudConnected":true,"deviceConnected":true,"generationId":"gen_generation01"})"},
      {unpaired,
       R"({"agentId":"a_agent0000001","version":"1.34.3","pairingCode":"Unknown","deviceId":"Unpaired",)"
       R"("generationId":"origin"})"},
      {agentpb::cli::v1::InfoResponse::default_instance(), "{}"},
  };
  for (const auto& c : cases) {
    auto got = MarshalProtoJSON(c.msg);
    ASSERT_TRUE(got.has_value()) << got.error()->Text();
    EXPECT_EQ(*got, c.json);
  }
}

TEST(ProtoJSON, NestedRecordsKeepDeclarationOrder) {
  // partition_role (11) is declared before start_byte_position (8); 64-bit
  // numbers are JSON strings in the standard mapping.
  commonpb::v1::AgentDisk disk;
  disk.set_disk_id("disk_disk00000001");
  auto* p = disk.add_partitions();
  p->set_partition_id("part_partition0001");
  p->set_partition_role("primary");
  p->set_start_byte_position(8000000000);
  auto got = MarshalProtoJSON(disk);
  ASSERT_TRUE(got.has_value()) << got.error()->Text();
  EXPECT_EQ(*got,
            R"({"diskId":"disk_disk00000001","partitions":[{"partitionId":"part_partition0001",)"
            R"("partitionRole":"primary","startBytePosition":"8000000000"}]})");
}

}  // namespace
}  // namespace kelvo::common::cli
