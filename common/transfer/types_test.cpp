#include "common/transfer/types.h"

#include <gtest/gtest.h>

#include "commonpb/v1/transfer.pb.h"

namespace kelvo::common::transfer {
namespace {

TEST(TransferType, ValidOnlyForTheFiveExactValues) {
  struct Case {
    const char* value;
    bool valid;
  } cases[] = {{"Backup", true},          {"Replicate", true},        {"Migration", true}, {"BMR", true},
               {"AgentlessBackup", true}, {"agentlessbackup", false}, {"", false},         {"backup", false}};
  for (const auto& c : cases) EXPECT_EQ(TransferType(c.value).Valid(), c.valid) << c.value;
  EXPECT_EQ(TransferTypeBMR.Fields().at("transfer_type").Text(), "BMR");
}

TEST(TransferStatus, SenderAndReceiverSetsAndCompletion) {
  for (const auto& s : validSenderStatuses) {
    const bool receiverToo = !(s == StatusWaiting || s == StatusProceeding);
    EXPECT_TRUE(ValidSenderStatus(s)) << s.String();
    EXPECT_EQ(ValidReceiverStatus(s), receiverToo) << s.String();
    EXPECT_EQ(s.Completed(), s == StatusSucceeded || s == StatusFailed || s == StatusCanceled) << s.String();
  }
  EXPECT_FALSE(ValidSenderStatus(TransferStatus("done")));
  EXPECT_FALSE(ValidReceiverStatus(TransferStatus("")));
}

TEST(StatusInfo, FieldsCarryTheErrorKeyAlsoWithoutError) {
  SenderStatusInfo s;
  s.TransferID = "t1";
  s.Status = StatusWaiting;
  s.TransferBytesSent = 7;
  auto f = s.Fields();
  ASSERT_TRUE(f.contains("sender_status_transfer_error"));
  EXPECT_EQ(f.at("sender_status_transfer_error").Text(), "");
  EXPECT_EQ(f.at("sender_status").Text(), "waiting");
  ReceiverStatusInfo r;
  r.Status = StatusFailed;
  r.TransferError = errs::New("boom");
  EXPECT_EQ(r.Fields().at("receiver_status_transfer_error").Text().rfind("boom", 0), 0u);
}

TEST(Data, HolesAndProtoRoundTrip) {
  EXPECT_TRUE(HoleRange(0, 4096).IsHole());
  EXPECT_FALSE(Data{}.IsHole());  // no bytes and no length: not a hole
  EXPECT_FALSE(DataRange(0, "ab").IsHole());

  std::vector<Data> in = {DataRange(10, "abc"), HoleRange(4096, 8192), Data{1, {}, 0}};
  google::protobuf::RepeatedPtrField<commonpb::v1::Data> pb;
  dataToProto(std::vector<Data>(in), &pb);
  ASSERT_EQ(pb.size(), 3);
  EXPECT_EQ(pb[1].length(), 8192);
  auto out = dataFromProto(std::move(pb));
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out[i].Offset, in[i].Offset);
    EXPECT_EQ(out[i].Bytes, in[i].Bytes);
    EXPECT_EQ(out[i].Length, in[i].Length);
  }
}

TEST(Hash, IsXXH64WithSeedZero) {
  // Reference values of the algorithm for these inputs.
  EXPECT_EQ(Hash(""), 0xEF46DB3751D8E999ULL);
  EXPECT_EQ(Hash("a"), 0xD24EC4F1A98C6E5BULL);
}

TEST(Hash, InPiecesEqualsWhole) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  RangeHasher h;
  // Pieces shorter and longer than the hash's 32-byte stripe, and empty ones.
  for (const std::vector<size_t>& cuts : std::vector<std::vector<size_t>>{{}, {0, 1, 1}, {31, 33, 64}, {999}, {500}}) {
    h.Reset();
    size_t at = 0;
    for (size_t cut : cuts) {
      h.Update(std::string_view(data).substr(at, cut - at));
      at = cut;
    }
    h.Update(std::string_view(data).substr(at));
    EXPECT_EQ(h.Digest(), Hash(data)) << ::testing::PrintToString(cuts);
  }
}

}  // namespace
}  // namespace kelvo::common::transfer
