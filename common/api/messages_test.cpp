/*
 * Holds the name rules and the two envelope encoders to what Protocol Buffers itself says. The
 * naming tests run a table of full names through ResponseName, then walk the linked package files
 * and look up each answer through ResponseType. The encoding tests build the same message twice,
 * once through the code under test and once through the library, and compare the bytes. Output
 * strings start with leftover text there, so an encoder that appended instead of replacing would
 * fail.
 */
#include "common/api/messages.h"

#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "agentpb/cli/v1/agent_cli.pb.h"
#include "agentpb/cloud/v1/agent_cloud.pb.h"
#include "agentpb/device/v1/agent_device.pb.h"
#include "agentpb/gui/v1/agent_gui.pb.h"
#include "apipb/v1/api.pb.h"
#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "commonpb/v1/common.pb.h"
#include "commonpb/v1/transfer.pb.h"
#include "devicepb/agent/v1/device_agent.pb.h"
#include "murlopb/any/v1/murlo_any.pb.h"

namespace kelvo::common::api {
namespace {

using google::protobuf::Descriptor;

// One message of every package file; walking their files reaches every
// message of every package.
std::vector<const google::protobuf::FileDescriptor*> AllFiles() {
  // Ten files for nine packages: commonpb.v1 is split over two files, so it takes both Policy and
  // Data to reach all of it.
  return {
      apipb::v1::Message::descriptor()->file(),
      commonpb::v1::Policy::descriptor()->file(),
      commonpb::v1::Data::descriptor()->file(),
      murlopb::any::v1::LogRequest::descriptor()->file(),
      agentpb::device::v1::Backup::descriptor()->file(),
      agentpb::cloud::v1::AskCheckinRequest::descriptor()->file(),
      agentpb::cli::v1::Backup::descriptor()->file(),
      agentpb::gui::v1::Action::descriptor()->file(),
      devicepb::agent::v1::HelloRequest::descriptor()->file(),
      cloudpb::agent::v1::AgentService::descriptor()->file(),
  };
}

// Besides plain pairs, the table holds names that must give an empty answer.
// "agentpb.cli.v1.Request" ends in "Request", but the character before that is the package's dot,
// so no stem is left and it is refused.
TEST(ResponseName, Pairing) {
  struct Case {
    const char* request;
    const char* response;
  };
  const Case cases[] = {
      {"agentpb.cli.v1.BackupListRequest", "agentpb.cli.v1.BackupListResponse"},
      {"agentpb.cli.v1.CBTTChangeFileInfoRequest", "agentpb.cli.v1.CBTTChangeFileInfoResponse"},
      {"agentpb.device.v1.AskCheckinRequest", "agentpb.device.v1.AskCheckinResponse"},
      {"agentpb.cloud.v1.AskCheckinRequest", "agentpb.cloud.v1.AskCheckinResponse"},
      {"commonpb.v1.TransferCancelRequest", "commonpb.v1.TransferCancelResponse"},
      // The two exceptions answer from the shared package.
      {"agentpb.cli.v1.BackupStatusRequest", "commonpb.v1.BackupStatusResponse"},
      {"agentpb.device.v1.BackupStatusRequest", "commonpb.v1.BackupStatusResponse"},
      // No requests.
      {"apipb.v1.CancelRequest", ""},
      {"commonpb.v1.BackupStatusResponse", ""},
      {"agentpb.cli.v1.CBTState", ""},
      {"agentpb.cli.v1.Request", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ResponseName(c.request), c.response) << c.request;
}

TEST(ResponseName, EveryRequestOfEveryPackageHasItsAnswer) {
  int requests = 0;
  for (const auto* file : AllFiles()) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      // Only top-level messages are visited; nested ones, such as map entries, are not counted.
      const Descriptor* d = file->message_type(i);
      if (!d->name().ends_with("Request") || d->full_name() == "apipb.v1.CancelRequest") continue;
      // Counted after the skip, so CancelRequest is not in the total: 8 from commonpb, 1 from
      // murlopb, 22, 3, 20 and 3 from agentpb's device, cloud, cli and gui, 6 from devicepb and 10
      // from cloudpb make the 73 expected below. A new request must raise that number.
      ++requests;
      const Descriptor* resp = ResponseType(*d);
      // Fatal, because the package check below dereferences resp.
      ASSERT_NE(resp, nullptr) << d->full_name();
      // The short name is enough here: it matches the device and the cli request alike, and both
      // are answered from commonpb.v1.
      bool shared = d->name() == "BackupStatusRequest";
      EXPECT_EQ(resp->file()->package(), shared ? "commonpb.v1" : file->package()) << d->full_name();
    }
  }
  // Every package but the envelope's has requests; count them so a lost file
  // cannot pass quietly.
  EXPECT_EQ(requests, 73);
}

TEST(MessageName, AnyPayloadTypeURLEndsWithTheFullName) {
  // Default instances will do, since the type URL depends on the message's type and not on its
  // contents.
  const google::protobuf::Message* samples[] = {
      &agentpb::cli::v1::BackupListRequest::default_instance(),
      &commonpb::v1::BackupStatusResponse::default_instance(),
      &cloudpb::agent::v1::AgentCheckinRequest::default_instance(),
      &apipb::v1::Error::default_instance(),
  };
  for (const auto* m : samples) {
    apipb::v1::Message env;
    env.mutable_payload()->PackFrom(*m);
    // Pins the prefix that the envelope encoder writes by hand in place of calling PackFrom.
    EXPECT_EQ(env.payload().type_url(), "type.googleapis.com/" + m->GetDescriptor()->full_name());
    EXPECT_EQ(MessageName(env.payload().type_url()), m->GetDescriptor()->full_name());
  }
  // Without a slash the whole input is returned, so an empty URL stays empty; with several, the
  // text after the last one counts.
  EXPECT_EQ(MessageName(""), "");
  EXPECT_EQ(MessageName("example.com/a/b/pkg.Msg"), "pkg.Msg");
}

}  // namespace

TEST(SerializeInto, SameBytesAsTheLibraryAndReplacesWhatWasThere) {
  commonpb::v1::TransferDataRequest big;
  big.set_transfer_id("tr_000000000001");
  big.set_sequence(7);
  big.add_ranges()->set_data(std::string(3 << 20, 'x'));
  big.add_ranges()->set_length(4096);  // a hole
  // Nothing is set, so it serializes to zero bytes and the leftover text must vanish entirely.
  const agentpb::cli::v1::InfoRequest empty;
  const std::vector<const google::protobuf::Message*> msgs = {&big, &empty};
  for (const auto* m : msgs) {
    std::string out = "left over from before";
    ASSERT_TRUE(SerializeInto(*m, out));
    EXPECT_EQ(out, m->SerializeAsString());
  }
}

TEST(EncodeEnvelope, SameBytesAsPackingAndSerializing) {
  commonpb::v1::TransferDataRequest big;
  big.set_transfer_id("tr_000000000001");
  big.add_ranges()->set_data(std::string(5 << 20, 'x'));  // a value length of four varint bytes
  const agentpb::cli::v1::InfoRequest empty;              // no value at all
  apipb::v1::CancelRequest small;
  small.set_request_id("m_00000001");

  // With no field set, the parts before and after the payload are empty and the payload stands
  // alone.
  apipb::v1::Message bare;
  apipb::v1::Message full;
  // Fills fields on both sides of the payload. There is a single metadata entry because the
  // library promises no order for map entries, and with several the two encodings could differ
  // without either being wrong.
  full.set_message_id("m_12345678");
  full.set_request_id("m_87654321");
  full.mutable_auth_context()->set_role("admin");
  full.set_purpose("backup_data");
  full.add_data("chunk one");
  // A length of 200 needs two varint bytes, where the entry before it needs one.
  full.add_data(std::string(200, 'd'));
  (*full.mutable_metadata())["key"] = "value";
  apipb::v1::Message withOldPayload = full;
  withOldPayload.mutable_payload()->PackFrom(small);  // replaced, not kept

  const std::vector<const google::protobuf::Message*> payloads = {&big, &empty, &small};
  const std::vector<const apipb::v1::Message*> envelopes = {&bare, &full, &withOldPayload};
  for (const auto* env : envelopes) {
    for (const auto* payload : payloads) {
      SCOPED_TRACE(env->ShortDebugString().substr(0, 80) + " / " + payload->GetDescriptor()->full_name());
      apipb::v1::Message packed = *env;
      ASSERT_TRUE(packed.mutable_payload()->PackFrom(*payload));
      std::string out = "left over from before";
      // The envelope is passed by value, so the encoder takes apart a copy and *env can serve the
      // next payload unchanged.
      ASSERT_TRUE(EncodeEnvelope(*env, *payload, out));
      EXPECT_EQ(out, packed.SerializeAsString());
      // Data entries given from the caller's memory follow the envelope's
      // own, before the metadata, as if they had been added to it.
      const std::string large(3 << 20, 'v');
      // The empty entry matters: it still takes a tag and a zero length, as a repeated field keeps
      // its empty elements.
      const std::vector<std::string_view> views = {"view one", "", large};
      for (const auto& v : views) packed.add_data(std::string(v));
      ASSERT_TRUE(EncodeEnvelope(*env, *payload, out, views));
      EXPECT_EQ(out, packed.SerializeAsString());
      // Borrowed instead of copied: the same bytes once put together, and
      // none of the entries' bytes among the message's own.
      grpc::Gathered lent("left over from before");
      ASSERT_TRUE(EncodeEnvelope(*env, *payload, lent, views));
      size_t borrowed = 0;
      for (const auto& v : views) borrowed += v.size();
      // The entries hold 8 + 0 + 3145728 bytes, so the message's own bytes must be exactly 3145736
      // fewer than the copied form. This comes before Flatten, which is called on the moved
      // object.
      EXPECT_EQ(lent.bytes.size() + borrowed, out.size());
      EXPECT_EQ(std::move(lent).Flatten(), packed.SerializeAsString());
    }
  }
}

}  // namespace kelvo::common::api
