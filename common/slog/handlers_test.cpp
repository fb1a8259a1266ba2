/*
 * Tests the fan-out, discard and trace handlers, mostly around a fake that keeps the records it
 * receives and answers with a fixed enabled flag and an optional fixed error. The kept records
 * show which handlers were reached and what the record held on arrival. The real JSON handler
 * stands in where the nesting of derived output matters.
 */
#include "common/slog/handlers.h"

#include <gtest/gtest.h>

namespace kelvo::common::slog {
namespace {

// Records what it was given; fails or refuses levels when told to.
class FakeHandler final : public Handler {
 public:
  FakeHandler(bool enabled, errs::Err fail = nullptr) : enabled_(enabled), fail_(std::move(fail)) {}
  bool Enabled(const sync::Context&, Level) const override { return enabled_; }
  errs::Status Handle(const sync::Context&, Record r) const override {
    // The record is kept before the failure is returned, so a failing fake still shows that it was
    // reached.
    records.push_back(std::move(r));
    if (fail_) return std::unexpected(fail_);
    return {};
  }
  // The derived fake is a new object with an empty record list, and it shows just the last
  // derivation: WithGroup after WithAttrs does not carry the attributes over.
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    auto h = std::make_shared<FakeHandler>(enabled_, fail_);
    h->attrs = std::move(attrs);
    return h;
  }
  HandlerPtr WithGroup(std::string_view name) const override {
    auto h = std::make_shared<FakeHandler>(enabled_, fail_);
    h->group = name;
    return h;
  }

  // Mutable because Handle is const in the interface and still has to store what it gets.
  mutable std::vector<Record> records;
  std::vector<Attr> attrs;
  std::string group;

 private:
  bool enabled_;
  errs::Err fail_;
};

Record Rec() { return Record{errs::TimePoint{}, LevelInfo, "m", {{"k", 1}}}; }

TEST(MultiHandlerTest, FansOutInOrderAndStopsAtFirstFailure) {
  errs::Err broken = errs::Plain("disk full");
  auto off = std::make_shared<FakeHandler>(false);
  auto failing = std::make_shared<FakeHandler>(true, broken);
  auto after = std::make_shared<FakeHandler>(true);
  // The order matters: off stands before the failing handler to show it is reached although
  // disabled, and after stands behind it to show that the failure ends the loop.
  HandlerPtr m = NewMultiHandler({off, failing, after});

  EXPECT_TRUE(m->Enabled(EmptyContext(), LevelInfo));
  EXPECT_FALSE(NewMultiHandler({off})->Enabled(EmptyContext(), LevelInfo));
  // With no handlers there is none to say yes, so the answer is false.
  EXPECT_FALSE(NewMultiHandler({})->Enabled(EmptyContext(), LevelInfo));

  auto st = m->Handle(EmptyContext(), Rec());
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), broken));
  EXPECT_EQ(off->records.size(), 1u);  // handed the record without being asked
  EXPECT_EQ(failing->records.size(), 1u);
  EXPECT_TRUE(after->records.empty());
  EXPECT_EQ(off->records[0].attrs.size(), 1u);

  // Deriving derives every handler.
  auto w1 = std::make_shared<StringWriter>(), w2 = std::make_shared<StringWriter>();
  // "a" is added before the group opens and the record's "k" after it, so both writers must show
  // "a" outside "g" and "k" inside.
  HandlerPtr derived = NewMultiHandler({NewJSONHandler(w1), NewJSONHandler(w2)})->WithAttrs({{"a", 1}})->WithGroup("g");
  ASSERT_TRUE(derived->Handle(EmptyContext(), Rec()));
  for (const auto& w : {w1, w2}) EXPECT_NE(w->String().find(R"("a":1,"g":{"k":1}})"), std::string::npos) << w->String();
}

TEST(DiscardHandlerTest, AcceptsNothingAndStaysItself) {
  auto d = std::make_shared<DiscardHandler>();
  EXPECT_FALSE(d->Enabled(EmptyContext(), LevelError));
  EXPECT_TRUE(d->Handle(EmptyContext(), Rec()));
  // This identity holds because d is owned by a shared_ptr; a handler on the stack would give back
  // a new object.
  EXPECT_EQ(d->WithAttrs({{"a", 1}}), d);
  EXPECT_EQ(d->WithGroup("g"), d);
}

TEST(TraceHandlerTest, AddsIdsOnlyForAValidSpan) {
  TraceSpan valid;
  valid.traceId = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6, 0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
  // The leading zero byte is deliberate input: one zero byte does not make an id invalid, and the
  // text must keep it as "00".
  valid.spanId = {0x00, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7};
  // Both start as copies of the valid span and lose one id each, so a refusal can come only from
  // that id.
  TraceSpan noTrace = valid, noSpan = valid;
  noTrace.traceId = {};
  noSpan.spanId = {};

  struct Case {
    const char* name;
    std::optional<TraceSpan> span;
    bool ids;
  };
  const Case cases[] = {{"no span", std::nullopt, false},
                        {"zero trace id", noTrace, false},
                        {"zero span id", noSpan, false},
                        {"valid", valid, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<FakeHandler>(true);
    HandlerPtr h = NewTraceHandler(inner);
    sync::Context ctx = c.span ? WithTraceSpan(sync::Context::Background(), *c.span) : sync::Context::Background();
    ASSERT_TRUE(h->Handle(ctx, Rec()));
    // at() throws when the inner handler received no record, where plain indexing would read past
    // the end.
    const auto& attrs = inner->records.at(0).attrs;
    if (!c.ids) {
      EXPECT_EQ(attrs.size(), 1u);
      continue;
    }
    // ASSERT, because the lines below index entries 1 and 2; entry 0 is the "k" that Rec() put
    // there.
    ASSERT_EQ(attrs.size(), 3u);
    EXPECT_EQ(attrs[1].key, "trace_id");
    EXPECT_EQ(attrs[1].value.Text(), "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_EQ(attrs[2].key, "span_id");
    EXPECT_EQ(attrs[2].value.Text(), "00f067aa0ba902b7");
  }

  // Derived handlers keep adding the ids.
  auto w = std::make_shared<StringWriter>();
  HandlerPtr derived = NewTraceHandler(NewJSONHandler(w))->WithAttrs({{"a", 1}});
  // The level question passes through the trace handler to the JSON handler, whose default refuses
  // debug.
  EXPECT_FALSE(derived->Enabled(EmptyContext(), LevelDebug));
  ASSERT_TRUE(derived->Handle(WithTraceSpan(sync::Context::Background(), valid), Rec()));
  // Expected order: "a" from the derivation, "k" from the record, then the two ids appended last.
  EXPECT_NE(
      w->String().find(R"("a":1,"k":1,"trace_id":"4bf92f3577b34da6a3ce929d0e0e4736","span_id":"00f067aa0ba902b7"})"),
      std::string::npos)
      << w->String();
}

}  // namespace
}  // namespace kelvo::common::slog
