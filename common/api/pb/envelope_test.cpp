// Envelope cases that concern the messages themselves; how the transport
// classifies and answers envelopes is tested with the transport.
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "apipb/v1/api.pb.h"

namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;
using google::protobuf::io::StringOutputStream;

TEST(Envelope, ErrorNeverWritesFieldOne) {
  const auto* d = apipb::v1::Error::descriptor();
  EXPECT_EQ(d->FindFieldByNumber(1), nullptr);
  EXPECT_TRUE(d->IsReservedNumber(1));
  EXPECT_TRUE(d->IsReservedName("code"));

  apipb::v1::Error e;
  e.set_message("request timed out");
  e.add_codes("e_common_api_request_timeout");
  std::string bytes = e.SerializeAsString();
  CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  for (uint32_t tag; (tag = in.ReadTag()) != 0;) {
    EXPECT_NE(tag >> 3, 1u);
    uint32_t len = 0;
    ASSERT_TRUE(in.ReadVarint32(&len));
    ASSERT_TRUE(in.Skip(static_cast<int>(len)));
  }
}

TEST(Envelope, PeersFieldOneIsSkipped) {
  // An older peer writes a numeric code as field 1 (varint) or as text.
  for (bool as_text : {false, true}) {
    std::string bytes;
    {
      StringOutputStream so(&bytes);
      CodedOutputStream out(&so);
      if (as_text) {
        out.WriteTag((1 << 3) | 2);
        out.WriteVarint32(4);
        out.WriteString("E123");
      } else {
        out.WriteTag(1 << 3);
        out.WriteVarint32(500);
      }
      apipb::v1::Error e;
      e.set_message("boom");
      e.add_codes("e_x");
      e.SerializeToCodedStream(&out);
    }
    apipb::v1::Error got;
    ASSERT_TRUE(got.ParseFromString(bytes)) << as_text;
    EXPECT_EQ(got.message(), "boom");
    ASSERT_EQ(got.codes_size(), 1);
    EXPECT_EQ(got.codes(0), "e_x");
  }
}

TEST(Envelope, EmptyErrorStillDecodes) {
  // An error reply without codes is still an error reply.
  apipb::v1::Message env;
  env.set_request_id("m_abcd1234");
  env.mutable_payload()->PackFrom(apipb::v1::Error{});
  apipb::v1::Message back;
  ASSERT_TRUE(back.ParseFromString(env.SerializeAsString()));
  EXPECT_TRUE(back.payload().Is<apipb::v1::Error>());
  apipb::v1::Error e;
  ASSERT_TRUE(back.payload().UnpackTo(&e));
  EXPECT_EQ(e.codes_size(), 0);
}

TEST(Envelope, PresentEmptyAuthContextTravels) {
  // Every envelope this system sends carries an empty, present auth_context:
  // field 3 with length 0.
  apipb::v1::Message env;
  env.mutable_auth_context();
  EXPECT_EQ(env.SerializeAsString(), std::string("\x1a\x00", 2));
  apipb::v1::Message back;
  ASSERT_TRUE(back.ParseFromString(env.SerializeAsString()));
  EXPECT_TRUE(back.has_auth_context());
}

}  // namespace
