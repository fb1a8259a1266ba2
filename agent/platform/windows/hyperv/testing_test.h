// A simulated machine with a Hyper-V namespace for the package's tests: the
// CIM repository, a manual clock for jobs, and the automation objects over
// them, with the calls on the services object recorded.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/platform/windows/hyperv/automation_posix.h"
#include "agent/platform/windows/hyperv/wmi.h"
#include "platform/winsim/faults.h"
#include "platform/winsim/init.h"

namespace kelvo::agent::platform::windows::hyperv::testing {

namespace winsim = ::kelvo::platform::winsim;
namespace cim = winsim::cim;

// Forwards every call; records the services object's calls as "Name arg".
class Recorder final : public Dispatch {
 public:
  // With wrapResults true the recorder stands in for the locator: object results come back wrapped
  // and successful calls are not logged. With false it stands for the object the locator returned,
  // and the calls made on it are logged.
  Recorder(DispRef inner, bool wrapResults) : inner_(std::move(inner)), wrap_(wrapResults) {}
  errs::Result<Variant> Get(std::string_view name) override { return inner_->Get(name); }
  errs::Status Put(std::string_view name, const Variant& v) override { return inner_->Put(name, v); }
  errs::Status ForEach(const std::function<errs::Status(Variant&)>& fn) override { return inner_->ForEach(fn); }
  errs::Result<Variant> Call(std::string_view name, const std::vector<Variant>& args) override {
    // The inner call runs before the lock is taken, so a slow or nested call cannot block on the
    // log. Failed calls are logged too.
    auto r = inner_->Call(name, args);
    if (wrap_ && r) {  // the locator: record what its services object is asked
      if (auto* d = std::get_if<DispRef>(&*r)) *r = DispRef(std::make_shared<Recorder>(*d, false));
      return r;
    }
    // Only a string in first position is kept. Ping without arguments is logged as "Ping " with a
    // trailing space, which expected values in tests have to include.
    const auto* text = args.empty() ? nullptr : std::get_if<std::string>(&args[0]);
    std::lock_guard lock(mu());
    calls().push_back(std::string(name) + " " + (text ? *text : ""));
    return r;
  }

  // The lock and the log are static because the recorders are created inside the factory, where a
  // test has no pointer to them. Access to calls() belongs under mu().
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
  }
  static std::vector<std::string> Take() {
    std::lock_guard lock(mu());
    // Reading and emptying happen under one lock, so a call recorded at the same moment is either
    // in this result or in the next.
    return std::exchange(calls(), {});
  }

 private:
  DispRef inner_;
  bool wrap_;
};

// Builds a fresh machine for each test, with one service instance in its namespace. The repository
// and the objects from factory() work on the same machine_ and clock_, so a test can act through
// automation and check the stored result through repo_.
class HyperVMachine : public ::testing::Test {
 protected:
  static constexpr std::string_view kNS = "root\\virtualization\\v2";

  void SetUp() override {
    // The test name and process id keep parallel runs apart. The directory is still cleared first,
    // since a process id can come round again after a run that never reached TearDown.
    dir_ = std::filesystem::temp_directory_path() /
           ("hyperv-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(winsim::InitMachine(dir_.string()));
    machine_ = std::make_shared<winsim::Machine>(dir_.string());
    repo_ = std::make_unique<cim::Repository>(*machine_, clock_);
    ASSERT_TRUE(repo_->AddNamespace(kNS));
    // A service class with a method that takes in-parameters and one that takes none.
    ASSERT_TRUE(repo_->DefineClass(
        kNS, {"Kelvo_TestService",
              "",
              {"Name"},
              {{"Name", "string"}, {"Count", "uint32"}, {"Big", "uint64"}, {"Tags", "string[]"},
               {"Born", "datetime"}, {"On", "boolean"}, {"Note", "string"}},
              {{"Touch", {{"Note", "string"}, {"By", "uint32"}}, {{"Count", "uint32"}}}, {"Ping", {}, {}}}}));
    ASSERT_TRUE(repo_->DefineClass(kNS, {"Kelvo_Item", "", {"InstanceID"}, {{"InstanceID", "string"}, {"Kind", "string"}}, {}}));
    // The values sit at awkward edges: Count is above the signed 32-bit maximum of 2147483647, and
    // Big is 1099511627776, beyond 32 bits. Born carries an offset of 60 minutes, so 03:04:05
    // local is 02:04:05 UTC.
    auto path = repo_->PutInstance(kNS, "Kelvo_TestService",
                                   {{"Name", "svc"}, {"Count", 3000000000u}, {"Big", 1ull << 40},
                                    {"Tags", {"a", "b"}}, {"Born", "20240102030405.000006+060"}, {"On", true},
                                    {"Note", ""}});
    ASSERT_TRUE(path);
    servicePath_ = *path;
    // The handler captures nothing from the fixture and works only on the call's own state, so it
    // holds no pointer into a test that has ended.
    cim::RegisterMethod("Kelvo_TestService", "Touch", [](cim::MethodCall& c) -> errs::Result<cim::MethodOutcome> {
      for (auto& inst : c.state["instances"]) {
        if (inst.value("class", "") != "Kelvo_TestService") continue;
        inst["props"]["Note"] = c.in.value("Note", std::string());
        // With By 5, Count goes from 3000000000 to 3000000005. The sum is unsigned 32-bit and
        // wraps past 4294967295.
        inst["props"]["Count"] = inst["props"].value("Count", 0u) + c.in.value("By", 0u);
      }
      cim::MethodOutcome o;
      // The returned Count is fixed at 7 and differs from the stored property, so a test can tell
      // an out-parameter from a property read.
      o.out["Count"] = 7;
      // By chooses the path: zero or absent leaves asJob false, a positive value sets it. The
      // properties above are already changed in both cases.
      o.asJob = c.in.value("By", 0u) > 0;
      return o;
    });
    // The log outlives a fixture, so entries left by an earlier test in the same process are
    // dropped here.
    Recorder::Take();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ObjectFactory factory() {
    return [inner = SimulatedObjectFactory(machine_, clock_)](std::string_view progID) -> errs::Result<DispRef> {
      auto loc = inner(progID);
      if (!loc) return loc;
      return DispRef(std::make_shared<Recorder>(*loc, true));
    };
  }
  // A failed ASSERT here returns from this helper only. The test body carries on unless it checks
  // for fatal failures itself.
  void fault(const std::string& text) {
    auto f = winsim::FaultFromJSON(nlohmann::json::parse(text));
    ASSERT_TRUE(f) << f.error()->Text();
    ASSERT_TRUE(machine_->Faults().Add(*f));
  }
  // Reads through the repository rather than the automation objects, so the check adds nothing to
  // the call log. The instance and its Note must exist, as neither lookup is tested.
  std::string note() { return repo_->Get(kNS, servicePath_)->Prop("Note")->second.get<std::string>(); }

  std::filesystem::path dir_;
  std::shared_ptr<winsim::Machine> machine_;
  common::util::ManualClock clock_;
  std::unique_ptr<cim::Repository> repo_;
  std::string servicePath_;
};

}  // namespace kelvo::agent::platform::windows::hyperv::testing
