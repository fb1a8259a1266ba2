// The CIM repository's query engine, methods and jobs.
#include "platform/winsim/cim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/winsim/faults.h"
#include "platform/winsim/init.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::platform::winsim::cim {
namespace {

// Apart from the damage test's look at root\cimv2 and one unknown name, every call goes to this
// namespace, so the classes and rows a test sees are those the fixture and the test put there.
constexpr std::string_view kNS = "root\\test";

// Failure HRESULTs have the top bit set and would be negative as signed 32-bit numbers. The
// unsigned form compares equal to the kWbemE constants and prints as 0x80041017.
std::uint32_t hresult(const errs::Err& e) { return static_cast<std::uint32_t>(errs::SysCode(e)); }

// Gives each test a fresh machine directory and a repository on a hand-driven clock. Tests fill it
// through put(), read it back through names() or the repository itself, and script outcomes
// through fault(), which adds to the same Machine the repository refers to.
class CIMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the path, hence the removal both here and in TearDown.
    dir_ = std::filesystem::temp_directory_path() / ("cim-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(InitMachine(dir_.string()));
    m_ = std::make_unique<Machine>(dir_.string());
    // The repository keeps references to the machine and the clock, so the machine must exist
    // first.
    repo_ = std::make_unique<Repository>(*m_, clock_);
    ASSERT_TRUE(repo_->AddNamespace(kNS));
    // CIM_Thing is named as superclass but never defined: a query on it must fail, yet a handler
    // registered under that name must still reach Kelvo_Thing.
    ASSERT_TRUE(repo_->DefineClass(kNS, {"Kelvo_Thing",
                                         "CIM_Thing",
                                         {"Name"},
                                         {{"Name", "string"}, {"Size", "uint64"}, {"On", "boolean"}, {"Mode", "uint16"}},
                                         {{"Grow", {{"By", "uint64"}}, {{"Size", "uint64"}}}}}));
    ASSERT_TRUE(repo_->DefineClass(kNS, {"Kelvo_Part", "", {"ID"}, {{"ID", "string"}}, {}}));
    // Both references form the key, so one whole can be linked to several parts; with Whole alone
    // as key, the second link would replace the first.
    ASSERT_TRUE(repo_->DefineClass(kNS, {"Kelvo_Has", "", {"Whole", "Part"}, {{"Whole", "ref"}, {"Part", "ref"}}, {}}));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the new instance's path, which tests use as a method target or reference value. A
  // failure is recorded without stopping the test and gives an empty path, since ASSERT macros
  // can't be used in a function that returns a value.
  std::string put(std::string_view cls, json props) {
    auto p = repo_->PutInstance(kNS, cls, props);
    EXPECT_TRUE(p) << (p ? "" : p.error()->Text());
    return p.value_or("");
  }
  // The names of a query's rows, or the HRESULT of its failure as text.
  std::string names(std::string_view wql, std::string_view prop = "Name") {
    auto rows = repo_->Query(kNS, wql);
    if (!rows) return fmt::format("0x{:08X}", hresult(rows.error()));
    std::string out;
    for (const auto& o : *rows) {
      // A property that is absent or no string shows as "?", so a wrong row can't pass for an
      // empty result.
      auto v = o.Prop(prop);
      out += (out.empty() ? "" : ",") + (v && v->second.is_string() ? v->second.get<std::string>() : "?");
    }
    return out;
  }
  // The text must be a valid fault, as the parsed result is dereferenced unchecked. Tests follow
  // each fault with exactly one matching call.
  void fault(const std::string& text) { ASSERT_TRUE(m_->Faults().Add(*FaultFromJSON(json::parse(text)))); }

  std::filesystem::path dir_;
  std::unique_ptr<Machine> m_;
  common::util::ManualClock clock_;
  // Declared after the machine and the clock, so it is destroyed before the two objects it refers
  // to.
  std::unique_ptr<Repository> repo_;
};

TEST_F(CIMTest, QueriesSelectExactlyTheInstancesTheyName) {
  put("Kelvo_Thing", {{"Name", "a"}, {"Size", 10}, {"On", true}, {"Mode", 2}});
  put("Kelvo_Thing", {{"Name", "it's"}, {"Size", 20}, {"On", false}, {"Mode", 3}});
  put("Kelvo_Thing", {{"Name", "back\\"}, {"Size", 30}, {"On", false}, {"Mode", 3}});
  // This row and the next leave out Size, so they also show that a missing value doesn't satisfy
  // "Size > 10".
  put("Kelvo_Thing", {{"Name", "x' OR Name = 'a"}, {"Mode", 4}});
  put("Kelvo_Thing", {{"Name", "tab\there"}});
  struct Case {
    std::string wql, want;
  };
  // Two layers of escaping apply: four backslashes in the C++ text are two in WQL and one in the
  // value. In the LIKE case, "%%" matches "b", "ACK" matches "ack" without regard to case, and the
  // last "%" matches the backslash. Rows are expected in the order they were put.
  for (const auto& c : std::vector<Case>{
           {"SELECT * FROM Kelvo_Thing", "a,it's,back\\,x' OR Name = 'a,tab\there"},
           {"select name from KELVO_THING where NAME = 'A'", "a"},
           {"SELECT * FROM Kelvo_Thing WHERE Name = 'it\\'s'", "it's"},
           {"SELECT * FROM Kelvo_Thing WHERE Name = 'back\\\\'", "back\\"},
           // the injection texts, escaped, select only themselves
           {"SELECT * FROM Kelvo_Thing WHERE Name = 'x\\' OR Name = \\'a'", "x' OR Name = 'a"},
           {"SELECT * FROM Kelvo_Thing WHERE Name = 'tab\there'", "tab\there"},
           // unescaped, they are no query at all
           {"SELECT * FROM Kelvo_Thing WHERE Name = 'it's'", "0x80041017"},
           {"SELECT * FROM Kelvo_Thing WHERE Name = 'back\\'", "0x80041017"},
           {"SELECT * FROM Kelvo_Thing WHERE Name = 'x' OR Name = 'a'", "0x80041017"},
           {"SELECT * FROM Kelvo_Thing WHERE Mode = 3 AND On = FALSE AND Size = '30'", "back\\"},
           {"SELECT * FROM Kelvo_Thing WHERE On = TRUE", "a"},
           {"SELECT * FROM Kelvo_Thing WHERE Size = 99", ""},
           {"SELECT * FROM Kelvo_Thing WHERE Size = 10 OR Size = 20", "0x80041017"},
           {"SELECT * FROM Kelvo_Thing WHERE Size > 10", "it's,back\\"},
           {"SELECT * FROM Kelvo_Thing WHERE Name LIKE '%%ACK%'", "back\\"},
           {"SELECT * FROM Kelvo_Thing WHERE Name LIKE 3", "0x80041017"},
           {"SELECT * FROM Kelvo_Thing WHERE Size < 10", "0x80041017"},
           {"SELECT Nope FROM Kelvo_Thing", "0x80041017"},
           {"SELECT * FROM Kelvo_Nothing", "0x80041017"},
           {"SELECT * FROM CIM_Thing", "0x80041017"},  // an undefined superclass is no class
           {"DELETE FROM Kelvo_Thing", "0x80041017"},
           {"SELECT * FROM Kelvo_Thing WHERE Name = 'open", "0x80041017"},
       }) {
    EXPECT_EQ(names(c.wql), c.want) << c.wql;
  }
  // Queried directly because names() is bound to the fixture's namespace.
  auto rows = repo_->Query("root\\nowhere", "SELECT * FROM Kelvo_Thing");
  ASSERT_FALSE(rows);
  EXPECT_EQ(hresult(rows.error()), kWbemEInvalidNamespace);
  EXPECT_NE(rows.error()->Text().find("Invalid namespace"), std::string::npos);
}

TEST_F(CIMTest, AssociatorsFollowReferencesByRoleAndClass) {
  std::string whole = put("Kelvo_Thing", {{"Name", "w'1"}});
  std::string p1 = put("Kelvo_Part", {{"ID", "p1"}});
  std::string p2 = put("Kelvo_Part", {{"ID", "p2"}});
  put("Kelvo_Has", {{"Whole", whole}, {"Part", p1}});
  put("Kelvo_Has", {{"Whole", whole}, {"Part", p2}});
  struct Case {
    std::string wql, want;
  };
  // From the thing, the far ends sit in the Part property, so ResultRole = Whole finds nothing;
  // from p2 the same role finds the thing. A start object that doesn't exist is an error, not an
  // empty result.
  for (const auto& c : std::vector<Case>{
           {"ASSOCIATORS OF {Kelvo_Thing.Name='w\\'1'}", "p1,p2"},
           {"associators of {Kelvo_Thing.Name=\"W'1\"} where AssocClass = Kelvo_Has ResultRole = Part", "p1,p2"},
           {"ASSOCIATORS OF {Kelvo_Thing.Name='w\\'1'} WHERE ResultClass = Kelvo_Thing", ""},
           {"ASSOCIATORS OF {Kelvo_Thing.Name='w\\'1'} WHERE ResultRole = Whole", ""},
           {"ASSOCIATORS OF {Kelvo_Part.ID='p2'} WHERE ResultRole = Whole", "w'1"},
           {"ASSOCIATORS OF {Kelvo_Thing.Name='w\\'1'} WHERE AssocClass = Kelvo_Part", ""},
           {"ASSOCIATORS OF {Kelvo_Thing.Name='nobody'}", "0x80041002"},
           {"ASSOCIATORS OF {Kelvo_Thing.Name='w\\'1'} WHERE Color = Red", "0x80041017"},
       }) {
    // The rows lie on the other side of the link from the start object: starting at a part yields
    // things, which have Name, and starting at a thing yields parts, which have ID.
    std::string prop = c.wql.find("Part.ID") != std::string::npos ? "Name" : "ID";
    EXPECT_EQ(names(c.wql, prop), c.want) << c.wql;
  }
}

TEST_F(CIMTest, MethodsRunHandlersOrScriptedOutcomesAndJobsMoveOnTheClock) {
  std::string thing = put("Kelvo_Thing", {{"Name", "t"}, {"Size", 1}});
  // The registration lasts for the whole process, beyond this test, so the handler captures
  // nothing from it.
  RegisterMethod("CIM_Thing", "Grow", [](MethodCall& c) -> errs::Result<MethodOutcome> {
    // The list holds the instances of the whole namespace, so the target has to be picked out. The
    // state is a reference, and changing it in place is what gets stored.
    for (auto& inst : c.state["instances"]) {
      if (inst["props"].value("Name", "") == c.target.props["Name"]) {
        inst["props"]["Size"] = inst["props"]["Size"].get<std::uint64_t>() + c.in["By"].get<std::uint64_t>();
      }
    }
    MethodOutcome o;
    // Deliberately not the real new size, which shows that the out-parameter comes from the
    // handler and not from the instance.
    o.out["Size"] = 99;
    // By chooses the path: 2 answers at once, 200 becomes a job.
    o.asJob = c.in["By"].get<std::uint64_t>() > 100;
    o.jobSeconds = 5;
    return o;
  });
  // Reads the repository anew at each call, so it sees the stored value; the thing must exist.
  auto size = [&] { return repo_->Get(kNS, thing)->Prop("Size")->second.get<std::uint64_t>(); };

  auto r = repo_->ExecMethod(kNS, thing, "grow", {{"By", 2}});
  ASSERT_TRUE(r) << r.error()->Text();
  EXPECT_EQ(r->returnValue, 0u);
  EXPECT_EQ(r->out.Prop("Size")->second, 99);
  EXPECT_EQ(size(), 3u);

  // A handler's job: 4096, the effect at once, the job completes on the clock.
  r = repo_->ExecMethod(kNS, thing, "Grow", {{"By", 200}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->returnValue, kReturnJobStarted);
  EXPECT_EQ(size(), 203u);
  auto state = [&](const std::string& job) { return repo_->Get(kNS, job)->Prop("JobState")->second.get<int>(); };
  EXPECT_EQ(state(r->jobPath), kJobRunning);
  // The handler left the affected list empty, so the job must be linked to its target.
  auto affected = repo_->Query(kNS, "ASSOCIATORS OF {" + r->jobPath + "} WHERE AssocClass = CIM_AffectedJobElement");
  ASSERT_TRUE(affected);
  ASSERT_EQ(affected->size(), 1u);
  EXPECT_EQ((*affected)[0].path, thing);
  // Exactly the job's five seconds: reaching the end time is enough to complete it.
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(state(r->jobPath), kJobCompleted);

  // Scripted: at once, a failed job without effect, a job that never ends.
  fault(R"({"op": "Grow", "object": "Kelvo_Thing", "call": 1, "return": 32775})");
  EXPECT_EQ(repo_->ExecMethod(kNS, thing, "Grow", {{"By", 1}})->returnValue, 32775u);
  fault(R"({"op": "Grow", "object": "Kelvo_Thing", "call": 1, "job_state": 10, "job_seconds": 1, "description": "bad"})");
  r = repo_->ExecMethod(kNS, thing, "Grow", {{"By", 1}});
  ASSERT_EQ(r->returnValue, kReturnJobStarted);
  clock_.Advance(std::chrono::seconds(1));
  auto job = repo_->Get(kNS, r->jobPath);
  EXPECT_EQ(job->Prop("JobState")->second, 10);
  EXPECT_EQ(job->Prop("ErrorDescription")->second, "bad");
  fault(R"({"op": "Grow", "object": "Kelvo_Thing", "call": 1, "job_never_ends": true})");
  r = repo_->ExecMethod(kNS, thing, "Grow", {{"By", 1}});
  clock_.Advance(std::chrono::hours(24));
  EXPECT_EQ(state(r->jobPath), kJobRunning);
  fault(R"({"op": "Grow", "object": "Kelvo_Thing", "call": 1, "error": "WBEM_E_FAILED"})");
  EXPECT_EQ(hresult(repo_->ExecMethod(kNS, thing, "Grow", {{"By", 1}}).error()), kWbemEFailed);
  // Four scripted calls asked to add 1 each; had they run the handler, this would be 207.
  EXPECT_EQ(size(), 203u);  // no scripted outcome had an effect
  // Completed with warnings: the effect, and the job ends so with its description.
  fault(R"({"op": "Grow", "object": "Kelvo_Thing", "call": 1, "job_state": 32768, "job_seconds": 1,
            "description": "slow"})");
  r = repo_->ExecMethod(kNS, thing, "Grow", {{"By", 1}});
  ASSERT_EQ(r->returnValue, kReturnJobStarted);
  // Here the handler does run, 203 + 1, before the clock moves. By is below the job threshold, so
  // the job comes from the fault alone.
  EXPECT_EQ(size(), 204u);
  clock_.Advance(std::chrono::seconds(1));
  job = repo_->Get(kNS, r->jobPath);
  EXPECT_EQ(job->Prop("JobState")->second, kJobCompletedWithWarnings);
  EXPECT_EQ(job->Prop("ErrorDescription")->second, "slow");

  EXPECT_EQ(hresult(repo_->ExecMethod(kNS, thing, "Shrink", {}).error()), kWbemEInvalidMethod);
  EXPECT_EQ(hresult(repo_->Get(kNS, "Kelvo_Thing.Name=\"none\"").error()), kWbemENotFound);
  EXPECT_EQ(hresult(repo_->Get(kNS, "Kelvo_Thing.Name=").error()), kWbemEInvalidObjectPath);
  // A path without key values names the class itself.
  auto cls = repo_->Get(kNS, "kelvo_thing");
  ASSERT_TRUE(cls);
  EXPECT_TRUE(cls->isClass);
  EXPECT_EQ(cls->methods.count("Grow"), 1u);
}

TEST_F(CIMTest, ADamagedRepositoryFailsTheCall) {
  // The unnamed stream is closed at the end of the statement, so the text is on disk before the
  // next call reads it.
  std::ofstream(StateFilePath(*m_)) << "{\"namespaces\": [";
  EXPECT_FALSE(repo_->Query(kNS, "SELECT * FROM Kelvo_Thing"));
  EXPECT_FALSE(repo_->Connect(kNS));
  EXPECT_FALSE(repo_->ExecMethod(kNS, "Kelvo_Thing.Name=\"t\"", "Grow", {}));
  // root\cimv2's facts need no repository file, but they share the engine
  EXPECT_FALSE(repo_->Query(kCIMv2, "SELECT Name FROM Win32_ComputerSystem"));
  // Well-formed, but not what the engine wrote.
  std::ofstream(StateFilePath(*m_))
      << R"({"namespaces": {"root\\test": {"classes": {"Kelvo_Thing": {"keys": [1], "properties": {"Name": 5}}},
                                              "instances": [{"class": 5}, {"class": "Kelvo_Thing", "props": []}]}}})";
  // This text parses as JSON but has wrong types inside, such as a number as key name and an array
  // as props. It must come back as an error result, not as an exception.
  auto odd = repo_->Query(kNS, "SELECT * FROM Kelvo_Thing");
  ASSERT_FALSE(odd);
  EXPECT_EQ(hresult(odd.error()), kWbemEFailed);
  EXPECT_FALSE(repo_->ExecMethod(kNS, "Kelvo_Thing.Name=\"t\"", "Grow", {}));
  // A missing file, unlike a damaged one, counts as an empty repository: root\cimv2 still answers,
  // while the fixture's namespace is gone.
  std::filesystem::remove(StateFilePath(*m_));
  EXPECT_EQ(repo_->Query(kCIMv2, "SELECT Name FROM Win32_ComputerSystem")->size(), 1u);
  EXPECT_EQ(hresult(repo_->Connect(kNS).error()), kWbemEInvalidNamespace);
}

}  // namespace
}  // namespace kelvo::platform::winsim::cim
