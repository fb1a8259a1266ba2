/*
 * These tests pin the exact text the JSON handler writes and the way the process-wide default
 * handler is swapped. Records are built by hand with fixed times and passed straight to Handle,
 * and the result is read back from a StringWriter. Derived handlers write to the same writer as
 * the one they came from, so lines from several of them can be compared in one string. The last
 * test changes global state and puts the earlier handler back before it ends.
 */
#include "common/slog/handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace kelvo::common::slog {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A level between two names prints as the name below it plus the distance: 7 is warn (4) plus 3,
// so "warn+3". Below debug there is no lower name, so the distance turns negative: -8 is debug
// (-4) minus 4, "debug-4".
TEST(LevelTest, StringNamesTheNearestLevelBelow) {
  const std::pair<int, const char*> cases[] = {
      {-8, "debug-4"}, {-4, "debug"}, {-1, "debug+3"}, {0, "info"},     {2, "info+2"},
      {4, "warn"},     {7, "warn+3"}, {8, "error"},    {10, "error+2"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(Level(v).String(), want) << v;
}

// The extra 456789ns keeps the digits below a millisecond nonzero, so a clock cut to milliseconds
// would show: At(123) ends in .123456789 and At(0) in .000456789.
errs::TimePoint At(int ms) {
  return errs::TimePoint(sys_days{2026y / 12 / 14} + 9h + 21min + 19s + milliseconds(ms) + 456789ns);
}

TEST(JSONHandlerTest, WritesOneJSONLinePerRecord) {
  auto w = std::make_shared<StringWriter>();
  HandlerPtr h = NewJSONHandler(w);
  errs::ErrorPtr boom = errs::New("boom");
  // Values whose JSON form is not obvious: the byte 0xff is not valid UTF-8 and becomes U+FFFD (EF
  // BF BD), NaN has no JSON number and becomes the string "nan", and 1500ms becomes "1.5s". The
  // literal is split after \xff because the b would otherwise be read as one more hex digit.
  Record r{At(123),
           LevelWarn,
           "disk \"C:\" full\n",
           {{"bad",
             "a\xff"
             "b"},
            {"codes", std::vector<std::string>{"e_x", "e_y"}},
            {"d", 1500ms},
            {"err", boom},
            {"n", -3},
            {"nan", std::numeric_limits<double>::quiet_NaN()},
            {"none", nullptr}}};
  ASSERT_TRUE(h->Handle(EmptyContext(), r));
  // Handle takes the record by value, so r is unchanged by the first call and can be altered and
  // sent again.
  r.time = At(0);
  r.attrs.clear();
  ASSERT_TRUE(h->Handle(EmptyContext(), r));

  std::string err;
  boom->AppendJSON(err);  // an error is written as its own JSON object
  EXPECT_EQ(w->String(),
            "{\"time\":\"2026-12-14T09:21:19.123456789Z\",\"level\":\"WARN\",\"msg\":\"disk \\\"C:\\\" full\\n\","
            "\"bad\":\"a\xEF\xBF\xBD"
            "b\",\"codes\":[\"e_x\",\"e_y\"],\"d\":\"1.5s\",\"err\":" +
                err +
                ",\"n\":-3,\"nan\":\"nan\",\"none\":null}\n"
                "{\"time\":\"2026-12-14T09:21:19.000456789Z\",\"level\":\"WARN\",\"msg\":\"disk \\\"C:\\\" full\\n\"}\n");
}

TEST(JSONHandlerTest, TimeAndLevelForms) {
  const errs::TimePoint second(sys_days{2026y / 12 / 14} + 9h + 21min + 19s);
  struct Case {
    errs::TimePoint t;
    Level level;
    const char* time;
    const char* label;
  };
  // Trailing zeros of the fraction are dropped and leading ones stay: 120us gives .00012, 1ns
  // gives .000000001, and a whole second has no fraction or point.
  const Case cases[] = {
      {second, LevelInfo, "2026-12-14T09:21:19Z", "INFO"},
      {second + 500ms, LevelTrace, "2026-12-14T09:21:19.5Z", "DEBUG-4"},
      {second + 1ns, LevelDebug, "2026-12-14T09:21:19.000000001Z", "DEBUG"},
      {second + 120us, Level(2), "2026-12-14T09:21:19.00012Z", "INFO+2"},
      {second + 999999999ns, LevelWarn, "2026-12-14T09:21:19.999999999Z", "WARN"},
      {second + 10ms, Level(10), "2026-12-14T09:21:19.01Z", "ERROR+2"},
  };
  for (const auto& c : cases) {
    auto w = std::make_shared<StringWriter>();
    // A time among the attributes, as a field of an error and as an
    // attribute of its own: the same form as the record's own time.
    auto err = errs::New("late", "deadline", c.t);
    ASSERT_TRUE(NewJSONHandler(w, {.level = LevelTrace})
                    ->Handle(EmptyContext(), Record{c.t, c.level, "m", {{"at", c.t}, {"err", err}}}));
    const std::string line = w->String();
    const std::string quoted = std::string("\"") + c.time + "\"";
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    EXPECT_EQ(line.rfind(std::string("{\"time\":") + quoted + ",\"level\":\"" + c.label + "\",", 0), 0u) << line;
    EXPECT_NE(line.find("\"at\":" + quoted), std::string::npos) << line;
    // The deadline sits inside the error's own object, so it is looked for by key and not by its
    // place in the line.
    EXPECT_NE(line.find("\"deadline\":" + quoted), std::string::npos) << line;
  }
}

TEST(JSONHandlerTest, AttrsAndGroupsNest) {
  auto w = std::make_shared<StringWriter>();
  HandlerPtr base = NewJSONHandler(w);
  // The order of derivation decides the nesting: "a" is added before a group is open and stays at
  // the top, "b" lands in "g", and the record's own "c" lands in "h" inside "g".
  HandlerPtr h = base->WithAttrs({{"a", 1}})->WithGroup("g")->WithAttrs({{"b", 2}})->WithGroup("h");
  // Pointers are compared here: an empty name or list must give back the same handler, not an
  // equal copy.
  EXPECT_EQ(base->WithGroup(""), base);
  EXPECT_EQ(base->WithAttrs({}), base);

  Record r{At(1), LevelInfo, "m", {{"c", 3}}};
  ASSERT_TRUE(h->Handle(EmptyContext(), r));
  r.attrs.clear();
  ASSERT_TRUE(h->Handle(EmptyContext(), r));  // the empty group "h" is left out
  ASSERT_TRUE(base->WithGroup("x")->Handle(EmptyContext(), r));

  const std::string head = "{\"time\":\"2026-12-14T09:21:19.001456789Z\",\"level\":\"INFO\",\"msg\":\"m\"";
  EXPECT_EQ(w->String(), head + ",\"a\":1,\"g\":{\"b\":2,\"h\":{\"c\":3}}}\n" +  //
                             head + ",\"a\":1,\"g\":{\"b\":2}}\n" +              //
                             head + "}\n");
}

TEST(JSONHandlerTest, OptionsSetLevelAndLevelText) {
  auto w = std::make_shared<StringWriter>();
  // The function replaces the built-in level text; debug is -4, hence "L-4" below.
  HandlerPtr h = NewJSONHandler(w, {LevelDebug, [](Level l) { return "L" + std::to_string(l.Int()); }});
  EXPECT_FALSE(h->Enabled(EmptyContext(), LevelTrace));
  EXPECT_TRUE(h->Enabled(EmptyContext(), LevelDebug));
  // With no options debug is refused, so it was the option that let it through above.
  EXPECT_FALSE(NewJSONHandler(w)->Enabled(EmptyContext(), LevelDebug));
  ASSERT_TRUE(h->Handle(EmptyContext(), Record{At(5), LevelDebug, "m", {}}));
  EXPECT_NE(w->String().find("\"level\":\"L-4\""), std::string::npos) << w->String();
}

TEST(DefaultSinkTest, ReplaceAndRestore) {
  auto w = std::make_shared<StringWriter>();
  HandlerPtr mine = NewJSONHandler(w);
  // The replaced handler is returned and is needed for the restore. The checks up to that point
  // are EXPECT, which carry on after a failure; a failing ASSERT would leave the test with mine
  // still installed.
  HandlerPtr prev = SetDefaultHandler(mine);
  EXPECT_EQ(DefaultHandler(), mine);
  EXPECT_EQ(&DefaultSink(), mine.get());
  EXPECT_EQ(SetDefaultHandler(prev), mine);
  EXPECT_EQ(&DefaultSink(), prev.get());
  // Before anything else is installed the default is a stderr sink at info.
  EXPECT_TRUE(prev->Enabled(EmptyContext(), LevelInfo));
  EXPECT_FALSE(prev->Enabled(EmptyContext(), LevelDebug));
}

}  // namespace
}  // namespace kelvo::common::slog
