/*
 * Checks the deframer with split input, oversized lengths and bad flags, then the timeout, percent
 * and base64 encodings.
 */
#include "common/api/grpc/frame.h"

#include <gtest/gtest.h>

#include "common/api/grpc/status.h"

namespace kelvo::common::api::grpc {
namespace {

// Stops at the first failed Feed and stores its error in st; without a failure st keeps the
// caller's value.
std::vector<Deframer::Message> FeedAll(Deframer& d, std::string_view data, size_t step, errs::Status* st = nullptr) {
  std::vector<Deframer::Message> out;
  for (size_t i = 0; i < data.size(); i += step) {
    auto r = d.Feed(data.substr(i, step), [&](Deframer::Message&& m) { out.push_back(std::move(m)); });
    if (!r) {
      if (st) *st = r;
      break;
    }
  }
  return out;
}

TEST(Deframer, SplitsMessagesAcrossAnyChunking) {
  std::string wire;
  AppendFrame(wire, "hello", false);
  AppendFrame(wire, "", false);
  AppendFrame(wire, std::string(70000, 'x'), true);
  // Steps of 1 and 3 cut through the 5-byte prefix, 5 ends exactly on the first one, and
  // wire.size() (70020) delivers all three messages in one Feed.
  for (size_t step : {size_t{1}, size_t{3}, size_t{5}, size_t{4096}, wire.size()}) {
    Deframer d;
    auto msgs = FeedAll(d, wire, step);
    ASSERT_EQ(msgs.size(), 3u) << step;
    EXPECT_EQ(msgs[0].payload, "hello");
    EXPECT_FALSE(msgs[0].compressed);
    EXPECT_EQ(msgs[1].payload, "");
    EXPECT_EQ(msgs[2].payload.size(), 70000u);
    EXPECT_TRUE(msgs[2].compressed);
    EXPECT_FALSE(d.Partial());
  }
}

TEST(Deframer, RefusesOversizedDeclarationBeforeBody) {
  // A 4 GiB declaration with no body: refused on the prefix alone.
  std::string prefix = {0, '\xff', '\xff', '\xff', '\xff'};
  Deframer d;
  errs::Status st;
  FeedAll(d, prefix, 5, &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), Code::kResourceExhausted);
  EXPECT_EQ(d.Buffered(), 0u);
  // Stays failed.
  EXPECT_FALSE(d.Feed("x", [](Deframer::Message&&) {}));

  // Exactly the limit passes the prefix check; one more does not.
  for (auto [len, ok] : {std::pair{kMaxMessageBytes, true}, std::pair{kMaxMessageBytes + 1, false}}) {
    // Just the prefix is fed, so a permitted length leaves the message partly received, which is
    // still a success.
    std::string p = {0, char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
    Deframer d2;
    EXPECT_EQ(d2.Feed(p, [](Deframer::Message&&) {}).has_value(), ok) << len;
  }
}

TEST(Deframer, RefusesBadFlag) {
  Deframer d;
  std::string p = {2, 0, 0, 0, 0};
  auto r = d.Feed(p, [](Deframer::Message&&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kInternal);
}

TEST(Timeout, FormatsAndParses) {
  using namespace std::chrono;
  // The value may have at most eight digits, so the finest unit that fits is chosen: 1000000 hours
  // are 60000000 minutes, but 2000000 hours would need nine digits and stay in hours.
  EXPECT_EQ(FormatTimeout(milliseconds(1500)), "1500000u");
  EXPECT_EQ(FormatTimeout(hours(1000000)), "60000000M");
  EXPECT_EQ(FormatTimeout(hours(2000000)), "2000000H");
  EXPECT_EQ(FormatTimeout(nanoseconds(-5)), "1n");
  for (auto d : {nanoseconds(7), nanoseconds(milliseconds(250)), nanoseconds(seconds(100000)), nanoseconds(hours(3))}) {
    auto p = ParseTimeout(FormatTimeout(d));
    ASSERT_TRUE(p);
    // Formatting may round up to a coarser unit but must not shorten the timeout.
    EXPECT_GE(*p, d);
  }
  for (const char* bad : {"", "5", "12x", "123456789S", "-1S", "S"}) EXPECT_FALSE(ParseTimeout(bad)) << bad;
  EXPECT_EQ(ParseTimeout("2M"), minutes(2));
  // Legal values beyond what nanoseconds hold saturate instead of wrapping.
  for (const char* huge : {"99999999H", "2562048H"}) EXPECT_EQ(ParseTimeout(huge), nanoseconds::max()) << huge;
  // A 64-bit count of nanoseconds ends at about 2562047.79 hours: 2562047H still fits, and
  // formatting the maximum rounds up to 2562048H.
  EXPECT_EQ(ParseTimeout("2562047H"), hours(2562047));
  EXPECT_EQ(FormatTimeout(nanoseconds::max()), "2562048H");
}

TEST(Encodings, PercentAndBase64RoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(PercentDecode(PercentEncode(all)), all);
  EXPECT_EQ(PercentEncode("a b%c\xc3\xa9"), "a b%25c%C3%A9");
  EXPECT_EQ(PercentDecode("bad %zz %4"), "bad %zz %4");
  // Lengths 0 to 7 cover each remainder modulo 3, hence each size of the last base64 group.
  for (size_t n = 0; n < 8; ++n) {
    std::string s = all.substr(100, n);
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
  }
  EXPECT_EQ(Base64Decode("aGk="), "hi");
  // One base64 character carries six bits, too few for a byte.
  EXPECT_FALSE(Base64Decode("a"));
  EXPECT_FALSE(Base64Decode("a$bc"));
}

}  // namespace
}  // namespace kelvo::common::api::grpc
