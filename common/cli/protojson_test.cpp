/*
 * Checks the two JSON forms of a message against exact expected text, so a change in key names,
 * field order or left-out fields fails a test. Each test fills a generated message, converts it
 * and compares the whole string. MarshalProtoJSON returns a result that is tested before use,
 * while ProtoRecordJSON returns a JSON value that is dumped first.
 */
#include "common/cli/protojson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

  // Holds a reference, so the messages must outlive the table: two are locals of this test and the
  // third is the static default instance.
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
    // ASSERT ends the whole test at the first failed conversion, since *got has no value to
    // compare then.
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
  // Beyond the 32-bit range (4294967295), so only a 64-bit field can hold it, and the expected
  // text has it in quotes.
  p->set_start_byte_position(8000000000);
  auto got = MarshalProtoJSON(disk);
  ASSERT_TRUE(got.has_value()) << got.error()->Text();
  EXPECT_EQ(*got,
            R"({"diskId":"disk_disk00000001","partitions":[{"partitionId":"part_partition0001",)"
            R"("partitionRole":"primary","startBytePosition":"8000000000"}]})");
}

// The plain-record form: declaration order (not number order), empty
// values left out except set messages, map keys sorted, numbers as numbers.
TEST(ProtoRecordJSON, DeclarationOrderAndEmptyValues) {
  commonpb::v1::BackupStatusResponse r;
  r.set_backup_id("b_000000000001");
  // An explicit zero is still an empty value here: the expected text has no error_code key.
  r.set_error_code(0);
  (*r.mutable_error_fields())["z"] = "last";
  (*r.mutable_error_fields())["a"] = "first";
  auto* v = r.add_volume();
  v->set_volume_id("v_000000000001");
  v->set_bytes_sent(1);
  // A negative number is not empty, so it stays, and as a number rather than a string.
  v->set_bytes_processed(-2);
  v->set_bytes_total(3);
  v->mutable_start_time();  // set, all zero
  v->mutable_end_time()->set_seconds(1709647629);
  v->mutable_end_time()->set_nanos(5);
  // Added after the map was filled, yet disk comes before error_fields in the text: the schema's
  // order counts, not the order of the calls.
  auto* d = r.add_disk();
  d->set_disk_id("dsk_000000000001");
  d->add_partitions()->set_bytes_total(9);
  EXPECT_EQ(ProtoRecordJSON(r).dump(),
            R"({"backup_id":"b_000000000001","volume":[{"volume_id":"v_000000000001","bytes_sent":1,)"
            R"("bytes_processed":-2,"bytes_total":3,"start_time":{},"end_time":{"seconds":1709647629,"nanos":5}}],)"
            R"("disk":[{"disk_id":"dsk_000000000001","partitions":[{"bytes_total":9}]}],)"
            R"("error_fields":{"a":"first","z":"last"}})");
  // With no field set the result is an empty object, not null.
  EXPECT_EQ(ProtoRecordJSON(commonpb::v1::BackupStatusResponse{}).dump(), "{}");
}

}  // namespace
}  // namespace kelvo::common::cli
