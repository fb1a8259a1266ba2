// The WMI layer over the simulated machine's repository, and the texts CIM
// hands back.
#include "agent/platform/windows/hyperv/wmi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "agent/platform/windows/hyperv/service.h"
#include "agent/platform/windows/hyperv/testing_test.h"

namespace kelvo::agent::platform::windows::hyperv {
namespace {

using testing::Recorder;

std::string fieldOf(const errs::Err& e, std::string_view key) {
  for (errs::Err x = e; x; x = x->Unwrap()) {
    if (auto n = std::dynamic_pointer_cast<errs::Error>(x)) {
      auto f = n->Fields();
      if (auto it = f.find(key); it != f.end()) return it->second.Text();
    }
  }
  return "<none>";
}

// Gives each test an open connection to the simulated machine, the service object its methods are
// called on, and a log it can read back. The connection shares the machine's clock, so a wait
// inside a call ends only when the test moves that clock.
class WMITest : public testing::HyperVMachine {
 protected:
  void SetUp() override {
    HyperVMachine::SetUp();
    auto c = connectWMI(factory(), kNS, common::slog::NewWithLogger(common::slog::NewJSONHandler(log_)), clock_);
    ASSERT_TRUE(c) << c.error()->Text();
    conn_ = std::move(*c);
    auto svc = findObject(*conn_, "SELECT * FROM Kelvo_TestService");
    ASSERT_TRUE(svc && *svc);
    svc_ = *svc;
    // Drops the calls recorded while connecting and looking up the service, so a test sees only
    // its own.
    Recorder::Take();
  }

  std::shared_ptr<common::slog::StringWriter> log_ = std::make_shared<common::slog::StringWriter>();
  std::unique_ptr<services> conn_;
  DispRef svc_;
};

// Runs one method through the ways it can end: a finished job, a job with warnings, a failed job,
// a refused return code and a failed call. Each case checks the result, the effect on the object
// and the log together, since a warning must count as success and still be reported.
TEST_F(WMITest, MethodsAndTheirJobs) {
  struct Case {
    std::string name;
    std::string fault;  // for Touch on Kelvo_TestService, once
    std::string wantErr;  // "" = success
    std::uint32_t wantWMIError = 0;
    std::string wantNote = "hi";  // the handler's effect, or none ("")
    std::string wantWarning;      // the description the wait logs a warning with, if any
  };
  for (const auto& c : std::vector<Case>{
           {"job completes", "", ""},
           {"slow job completes", R"("job_state": 7, "job_seconds": 3)", ""},
           {"job completes with warnings", R"("job_state": 32768, "job_seconds": 1, "description": "disk is slow")", "",
            0, "hi", "disk is slow"},
           {"job fails", R"("job_state": 10, "job_seconds": 1, "description": "disk on fire")",
            "hyperv Touch: job reached terminal state", 0, ""},
           {"fails at once", R"("return": 32775)", "hyperv Touch", 32775, ""},
           {"call fails", R"("error": "WBEM_E_FAILED")", "hyperv Touch: Generic failure", 0, ""},
       }) {
    SCOPED_TRACE(c.name);
    // Clears the note left by the case before, so that "hi" afterwards can only come from this
    // case's call.
    ASSERT_TRUE(repo_->Update([](nlohmann::json& s) {
      for (auto& [ns, e] : s["namespaces"].items()) {
        for (auto& i : e["instances"]) {
          if (i["class"] == "Kelvo_TestService") i["props"]["Note"] = "";
        }
      }
      return errs::Ok();
    }));
    // The case holds only the fields that differ, and the fault's JSON is put together around
    // them. The slow job becomes {"op": "Touch", "object": "Kelvo_TestService", "call": 1,
    // "job_state": 7, "job_seconds": 3}.
    if (!c.fault.empty()) fault(R"({"op": "Touch", "object": "Kelvo_TestService", "call": 1, )" + c.fault + "}");
    // Remembers the log's length, because the log is shared by all cases and a warning from an
    // earlier one must not be found again.
    const size_t logged = log_->String().size();
    // Moves the clock while the job is polled; a job still running after
    // 10 s is taken past the wait's deadline, so that a wait that misses the
    // job's end fails at once.
    std::atomic<bool> done{false};
    // The call below blocks on the simulated clock, so a second thread has to advance it. The
    // bounded wait makes the loop look at done again when nobody is sleeping. The first 49 steps
    // of 200 ms cover 9.8 s, enough for the 3 s job; the 50th jumps 600 s.
    std::thread mover([&] {
      for (int i = 0; !done;) {
        if (!clock_.WaitForWaiters(1, std::chrono::milliseconds(50))) continue;
        clock_.Advance(++i < 50 ? jobPollInterval : wmiJobTimeout);
      }
    });
    auto r = callMethodJob(*conn_, svc_, "Touch", {{"Note", std::string("hi")}, {"By", std::uint32_t{1}}});
    // Must be set before the join, or the mover would go on waiting for sleepers for ever.
    done = true;
    mover.join();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error()->Text();
      // A path that is not empty shows that the method started a job and that the call went
      // through awaitJob; a method that finishes at once gives "".
      EXPECT_NE(*r, "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error()->Text().substr(0, c.wantErr.size()), c.wantErr);
      auto e = errs::As<Error>(r.error());
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Op, "Touch");
      EXPECT_EQ(e->WMIError, c.wantWMIError);
      // The extra wrapping checks that the code is found below the outermost error. In the cases
      // without a code the same question must be answered with false.
      EXPECT_EQ(isWMIError(errs::WrapMessage("outer", r.error()), 32775), c.wantWMIError == 32775);
      // A refused return code is the whole reason for the failure, so no inner error may come with
      // it.
      if (c.wantWMIError) {
        EXPECT_FALSE(e->Inner);
      }
    }
    if (c.name == "job fails") {
      EXPECT_EQ(fieldOf(r.error(), "job_state"), "10");
      EXPECT_EQ(fieldOf(r.error(), "description"), "disk on fire");
    }
    EXPECT_EQ(note(), c.wantNote);
    std::string warned;
    // Reads only this case's lines, each of them a JSON object. In the cases without a warning the
    // string stays empty, which also proves that none was logged.
    std::istringstream lines(log_->String().substr(logged));
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line);
      if (j["msg"] == "HyperV job completed with warnings" && j["hyperv_op"] == "Touch") warned = j["description"];
    }
    EXPECT_EQ(warned, c.wantWarning);
  }
  // A method without in-parameters, answered at once, with its out-parameters.
  auto out = callMethodOut(*conn_, svc_, "Ping", {});
  ASSERT_TRUE(out) << out.error()->Text();
  // callMethodOut has checked this value already; reading it again shows that the returned object
  // is still usable.
  EXPECT_EQ(variantUint32((*out)->Get("ReturnValue").value()), 0u);
  // The name is refused while the parameters are being set, and the error says which one it was.
  auto bad = execMethod(*conn_, svc_, "Touch", {{"Nope", std::string("x")}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error()->Text().find("set param"), std::string::npos);
  EXPECT_EQ(fieldOf(bad.error(), "param"), "Nope");
}

// Counts the polls of a job that never finishes, which fixes both the interval and the limit:
// 600,000 ms at 200 ms each make 3000 fetches. The call runs in its own thread because this one
// has to move the clock.
TEST_F(WMITest, AJobThatNeverEndsIsGivenUpAfter600sPollingEvery200ms) {
  fault(R"({"op": "Touch", "object": "Kelvo_TestService", "job_never_ends": true})");
  errs::Result<std::string> r;
  std::thread caller([&] { r = callMethodJob(*conn_, svc_, "Touch", {{"By", std::uint32_t{1}}}); });
  const int polls = 600'000 / 200;
  for (int i = 0; i < polls; ++i) {
    // Waiting for the sleeper before each step ties one advance to one poll. Advancing earlier
    // could move the time between two polls, and the count would no longer be exact.
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    clock_.Advance(jobPollInterval);
  }
  caller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Text().substr(0, 27), "hyperv Touch: wmi job timed");
  auto calls = Recorder::Take();
  size_t gets = 0;
  // Job paths start with two backslashes, while the class fetched for the in-parameters is asked
  // for by its bare name, so only the polls are counted. The last advance reaches the limit, and
  // the wait ends without another fetch.
  for (const auto& c : calls) gets += c.starts_with("Get \\\\");
  EXPECT_EQ(gets, static_cast<size_t>(polls));
}

TEST_F(WMITest, LookupsSelectOnlyTheValueTheyName) {
  // IDs with a quote, a trailing backslash, a piece of WQL and control characters, next to a plain
  // one that a query broken by them could match instead.
  for (const char* id : {"plain", "it's", "back\\", "x' OR InstanceID = 'plain", "ctl\x01\n"}) {
    ASSERT_TRUE(repo_->PutInstance(kNS, "Kelvo_Item", {{"InstanceID", id}, {"Kind", "disk"}}));
  }
  for (std::string id : {"plain", "it's", "back\\", "x' OR InstanceID = 'plain", "ctl\x01\n"}) {
    auto p = objectPathByInstanceID(*conn_, "Kelvo_Item", id);
    ASSERT_TRUE(p) << id << ": " << p.error()->Text();
    auto obj = conn_->get(*p);
    ASSERT_TRUE(obj && *obj) << *p;
    // Reading the ID back from the object found proves that the lookup hit this instance and not
    // just any instance.
    EXPECT_EQ(strProp(*obj, "InstanceID").value(), id);
  }
  EXPECT_EQ(objectPathByInstanceID(*conn_, "Kelvo_Item", "x' OR '1' = '1").value(), "");
  // Here the value brings its own backslash before the quote. If only quotes were escaped, the two
  // backslashes would pair up and the quote would end the literal, so the plain item would be
  // found.
  EXPECT_EQ(objectPathByInstanceID(*conn_, "Kelvo_Item", "\\' OR InstanceID = \\'plain").value(), "");
  Recorder::Take();
  // The second predicate is escaped by the test itself, because extra predicates are added as they
  // stand. The recorded query shows both in the order given, after the instance ID.
  auto p = objectPathByInstanceID(*conn_, "Kelvo_Item", "it's", {"Kind = 'disk'", "InstanceID = 'it\\'s'"});
  ASSERT_TRUE(p);
  EXPECT_NE(*p, "");
  EXPECT_EQ(Recorder::Take(), std::vector<std::string>{
                                  "ExecQuery SELECT * FROM Kelvo_Item WHERE InstanceID = 'it\\'s' AND Kind = 'disk' "
                                  "AND InstanceID = 'it\\'s'"});
  // The ID exists but its Kind is disk, so the added condition must remove it.
  EXPECT_EQ(objectPathByInstanceID(*conn_, "Kelvo_Item", "plain", {"Kind = 'vhd'"}).value(), "");

  auto one = singletonDisp(*conn_, "Kelvo_TestService");
  ASSERT_TRUE(one);
  // Defines a class without instances, so the query itself succeeds and the error can only come
  // from singletonDisp finding no row.
  ASSERT_TRUE(repo_->DefineClass(kNS, {"Kelvo_Empty", "", {"Name"}, {{"Name", "string"}}, {}}));
  auto none = singletonDisp(*conn_, "Kelvo_Empty");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error()->Text().substr(0, 21), "no WMI instance found");
}

TEST_F(WMITest, PropertyReadersAndConnections) {
  // 3000000000 is above the largest signed 32-bit value, 2147483647, so it comes out right only if
  // it is read as unsigned.
  EXPECT_EQ(uint32Prop(svc_, "Count").value(), 3000000000u);
  EXPECT_EQ(uint64Prop(svc_, "Big").value(), 1ull << 40);
  EXPECT_EQ(uint32Prop(svc_, "Big").value(), 0u);  // a text is no 32-bit integer
  EXPECT_EQ(strSliceProp(svc_, "Tags").value(), (std::vector<std::string>{"a", "b"}));
  // Name holds a text, not a list, and gives an empty list without an error. The same rule gives
  // "" for the number in Count below.
  EXPECT_EQ(strSliceProp(svc_, "Name").value(), std::vector<std::string>{});
  EXPECT_TRUE(boolProp(svc_, "On").value());
  EXPECT_EQ(strProp(svc_, "Count").value(), "");
  EXPECT_EQ(cimTimeProp(svc_, "Note").value(), errs::TimePoint{});
  EXPECT_EQ(errs::FormatTime(cimTimeProp(svc_, "Born").value()), errs::FormatTime(errs::TimePoint(
      std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) + std::chrono::hours(2) + std::chrono::minutes(4) +
      std::chrono::seconds(5) + std::chrono::microseconds(6))));
  // A property that does not exist is an error, unlike one of another type, which gives the zero
  // value.
  auto missing = strProp(svc_, "Nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->Text().substr(0, 13), "property read");
  EXPECT_EQ(fieldOf(missing.error(), "property"), "Nope");
  EXPECT_EQ(wmiObjectPath(svc_).value(), servicePath_);

  // The error has to keep three things through its wrappings: the operation, the failed step and
  // WMI's own message, with the namespace as a field.
  auto absent = connectWMI(factory(), "root\\nowhere", common::slog::Default(), clock_);
  ASSERT_FALSE(absent);
  EXPECT_EQ(errs::As<Error>(absent.error())->Op, "connectWMI");
  EXPECT_NE(absent.error()->Text().find("connectServer"), std::string::npos);
  EXPECT_NE(absent.error()->Text().find("Invalid namespace"), std::string::npos);
  EXPECT_EQ(fieldOf(absent.error(), "namespace"), "root\\nowhere");
  auto q = conn_->query("SELECT * FROM", [](const DispRef&) { return errs::Ok(); });
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error()->Text(), "hyperv ExecQuery: Invalid query");
  // A row function's error ends the enumeration and comes back as it is.
  int rows = 0;
  auto stop = errs::Plain("enough");
  q = conn_->query("SELECT * FROM Kelvo_TestService", [&](const DispRef&) -> errs::Status {
    ++rows;
    return std::unexpected(stop);
  });
  // Compares the error objects, not their texts, so the test fails if query wraps what the row
  // function returned.
  EXPECT_EQ(q.error(), stop);
  EXPECT_EQ(rows, 1);
}

// Checks the text functions without a connection, so a failure here points at the parsing and not
// at the simulated machine.
TEST(WMIText, FunctionsOfTheEdgeCases) {
  auto utc = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return errs::TimePoint(std::chrono::sys_days(std::chrono::year(y) / mo / d) + std::chrono::hours(h) +
                           std::chrono::minutes(mi) + std::chrono::seconds(s));
  };
  struct TimeCase {
    std::string in;
    std::optional<errs::TimePoint> want;
    std::string err;
  };
  // A positive offset is taken off and a negative one added: 03:04:05 at +060 is 02:04:05 UTC, and
  // at -300 it is 08:04:05 UTC. Each bad text breaks one rule, such as a length of 24, a letter
  // among the digits or month 13, and the prefix shows which part refused it.
  for (const auto& c : std::vector<TimeCase>{
           {"20240102030405.000000+060", utc(2024, 1, 2, 2, 4, 5), ""},
           {"20240102030405.000000-300", utc(2024, 1, 2, 8, 4, 5), ""},
           {"20240102030405.000000+000", utc(2024, 1, 2, 3, 4, 5), ""},
           {"20240102030405.000000+00", std::nullopt, "parseCIMDatetime: string too short"},
           {"", std::nullopt, "parseCIMDatetime: string too short"},
           {"2024010203040x.000000+000", std::nullopt, "parseCIMDatetime: "},
           {"20241302030405.000000+000", std::nullopt, "parseCIMDatetime: "},
           {"20240102030405.00000x+000", std::nullopt, "parseCIMDatetime: microseconds"},
           {"20240102030405.000000+0x0", std::nullopt, "parseCIMDatetime: offset"},
           {"********************.****", std::nullopt, "parseCIMDatetime: "},
       }) {
    auto r = parseCIMDatetime(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << c.in << ": " << r.error()->Text();
      EXPECT_EQ(*r, *c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error()->Text().substr(0, c.err.size()), c.err) << c.in;
    }
  }

  struct MACCase {
    std::string in;
    std::optional<std::string> want;
  };
  // The accepted forms differ only in separators, case and outer spaces, and must give the same
  // result. The refused ones are all zeros with and without dashes, one digit short, a letter past
  // F and the empty text.
  for (const auto& c : std::vector<MACCase>{
           {" 00-15-5d-0a-0b-0c ", "00:15:5D:0A:0B:0C"},
           {"00155D0A0B0C", "00:15:5D:0A:0B:0C"},
           {"000000000000", std::nullopt},
           {"00-00-00-00-00-00", std::nullopt},
           {"00155D0A0B0", std::nullopt},
           {"00155D0A0B0G", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(normalizeMAC(c.in), c.want) << c.in;
  }

  EXPECT_EQ(canonicalGUID("  {a1b2c3d4-0000-1111-2222-333344445555}  "), "A1B2C3D4-0000-1111-2222-333344445555");
  EXPECT_EQ(normalizeVMID(VMID("{{abc}}")).Str(), "ABC");

  // "10.0" would fail if versions were compared as texts, and " 6.2.1 " and "7.0.x" show that
  // spaces and a third piece do no harm.
  for (const char* v : {"6.2", "8.0", "9.0", "10.0", " 6.2.1 ", "7.0.x"}) EXPECT_TRUE(cbtAvailable(v)) << v;
  // "6.1" is just below the limit. "9" has no dot and "9.x" no numeric minor, so both are refused
  // although their major number is high enough.
  for (const char* v : {"5.0", "6.1", "", "9", "a.b", "9.x"}) EXPECT_FALSE(cbtAvailable(v)) << v;
  EXPECT_EQ(parseVersion("10.3.7"), (std::pair<int, int>{10, 3}));

  const std::set<std::string> known{"AAAA-1", "BBBB-2"};
  // Both IDs are known, so the result shows that the leftmost field wins and that case does not
  // matter.
  EXPECT_EQ(vmGUIDFromInstanceID("Microsoft:aaaa-1\\BBBB-2", known).value(), "AAAA-1");
  EXPECT_EQ(vmGUIDFromInstanceID("Microsoft:{bbbb-2}::x", known).value(), "BBBB-2");
  auto none = vmGUIDFromInstanceID("Microsoft:CCCC-3", known);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error()->Text().substr(0, 30), "no known VM GUID in InstanceID");

  // Data occurs twice to show that the later value stays, List is an array element and must be
  // missing from the result, and Empty has no VALUE and must still appear with "".
  auto props = parseCIMInstanceProps(
      R"(<INSTANCE CLASSNAME="Msvm_KvpExchangeDataItem"><PROPERTY NAME="Name" TYPE="string"><VALUE>OSName</VALUE></PROPERTY>)"
      R"(<PROPERTY NAME="Data"><VALUE>Windows</VALUE></PROPERTY><PROPERTY NAME="Data"><VALUE>Later</VALUE></PROPERTY>)"
      R"(<PROPERTY.ARRAY NAME="List"><VALUE.ARRAY><VALUE>x</VALUE></VALUE.ARRAY></PROPERTY.ARRAY>)"
      R"(<PROPERTY NAME="Empty"/></INSTANCE>)");
  ASSERT_TRUE(props);
  EXPECT_EQ(*props, (std::map<std::string, std::string>{{"Name", "OSName"}, {"Data", "Later"}, {"Empty", ""}}));
  // An unclosed element, an empty text, a text without markup and mismatched tags must each be
  // refused instead of giving an empty map.
  for (const char* bad : {"<INSTANCE><PROPERTY NAME=\"a\">", "", "not xml", "<a></b>"}) {
    auto r = parseCIMInstanceProps(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error()->Text().substr(0, 18), "parse CIM instance") << bad;
  }

  // Backslashes and quotes are escaped with a backslash, so neither a quote
  // nor a trailing backslash ends the literal early.
  EXPECT_EQ(escapeWQL("it's"), "it\\'s");
  EXPECT_EQ(escapeWQL("C:\\dir\\"), "C:\\\\dir\\\\");
  EXPECT_EQ(escapeWQL("plain"), "plain");
}

TEST(WMIText, VariantsAsUnsignedNumbers) {
  struct Case {
    Variant v;
    std::uint32_t want32;
    std::uint64_t want64;
  };
  // The two columns differ where the width or the type matters: 0x100000005 keeps only 5 in 32
  // bits, 2^63 keeps 0, and the text 4294967301, which is 2^32 + 5, is read only by the 64-bit
  // function. A signed 16-bit value and a Boolean give 0 in both.
  for (const auto& c : std::vector<Case>{
           {std::int32_t{-1}, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull},
           {std::uint32_t{7}, 7, 7},
           {std::uint16_t{65535}, 65535, 65535},
           {std::uint8_t{200}, 200, 200},
           {std::int64_t{0x100000005}, 5, 0x100000005},
           {std::uint64_t{1} << 63, 0, 1ull << 63},
           {std::string(" 4294967301 "), 0, 4294967301ull},  // only the 64-bit reader takes texts
           {std::string("12x"), 0, 0},
           {std::int16_t{3}, 0, 0},
           {true, 0, 0},
           {VNull{}, 0, 0},
           {std::monostate{}, 0, 0},
       }) {
    EXPECT_EQ(variantUint32(c.v), c.want32) << c.v.index();
    EXPECT_EQ(variantUint64(c.v), c.want64) << c.v.index();
  }
  // Any object will do here; what counts is that taking it leaves the variant empty, and that a
  // text yields no object.
  Variant obj = DispRef(std::make_shared<testing::Recorder>(nullptr, false));
  EXPECT_TRUE(takeDisp(obj));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(obj));
  Variant text = std::string("x");
  EXPECT_FALSE(takeDisp(text));
}

// Codes appear only as fields and never in the text, so the error with code 32768 reads the same
// as the one without. A field is present only when its value was given: the bare error has just
// hyperv_op.
TEST(HyperVError, TextAndFields) {
  Error bare("DestroySnapshot", nullptr);
  EXPECT_EQ(bare.Text(), "hyperv DestroySnapshot");
  EXPECT_EQ(bare.Fields().size(), 1u);
  Error coded("DestroySnapshot", nullptr, 32768);
  EXPECT_EQ(coded.Text(), "hyperv DestroySnapshot");
  EXPECT_EQ(coded.Fields().at("wmi_error").Text(), "32768");
  EXPECT_EQ(coded.Fields().at("hyperv_op").Text(), "DestroySnapshot");
  EXPECT_EQ(coded.Fields().count("hresult"), 0u);
  auto wrapped = NewError("GetVM", ErrNotFound(), 0, 0x80070005);
  EXPECT_EQ(wrapped->Text(), "hyperv GetVM: hyperv object not found");
  // The cause must stay reachable through the Hyper-V error, so callers can test for "not found"
  // without comparing texts.
  EXPECT_TRUE(errs::Is(wrapped, ErrNotFound()));
  EXPECT_EQ(errs::As<Error>(wrapped)->Fields().at("hresult").Text(), std::to_string(0x80070005u));
}

}  // namespace
}  // namespace kelvo::agent::platform::windows::hyperv
