// A simulated machine as a user makes one: the real kelvo-sim builds and
// powers it (starting the real kelvo-simd), for tests of the agent against
// a running machine. The including test target defines KELVO_SIM and
// KELVO_SIMD (the two programs) and KELVO_TEST_DIR.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/command/command.h"

namespace kelvo::tools::sim::testing {

// A fresh machine, made by kelvo-sim init in a folder of its own whose bin
// holds the programs (kelvo-sim, kelvo-simd and the test's own) beside their
// machine's configuration; it is crashed and removed at the end.
class SimMachineFixture : public ::testing::Test {
 protected:
  // prefix names the folder: short, as the machine's socket path must fit a
  // socket address.
  // programs: more (host file, name in bin) for the machine to run.
  explicit SimMachineFixture(std::string prefix, std::vector<std::pair<std::string, std::string>> programs = {})
      : prefix_(std::move(prefix)), programs_(std::move(programs)) {
    programs_.insert(programs_.begin(), {{KELVO_SIM, "kelvo-sim"}, {KELVO_SIMD, "kelvo-simd"}});
  }

  void SetUp() override {
    static int seq = 0;
    dir_ = std::filesystem::path(KELVO_TEST_DIR) / (prefix_ + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "bin");
    machine_ = (dir_ / "m").string();
    for (const auto& [from, to] : programs_) std::filesystem::create_hard_link(from, dir_ / "bin" / to);
    std::ofstream(dir_ / "bin" / "kelvo-machine.conf") << machine_ << "\n";
    ASSERT_TRUE(runner_->RunWithOutput(KELVO_SIM, {"init", machine_}));
  }
  void TearDown() override {
    sim({"power", "crash"});
    std::filesystem::remove_all(dir_);
  }

  common::command::Output sim(std::vector<std::string> args) {
    return runner_->RunWithOutput((dir_ / "bin" / "kelvo-sim").string(), args);
  }
  // The output of a command that must succeed, without its final newlines.
  std::string simOK(std::vector<std::string> args) {
    auto out = sim(args);
    EXPECT_TRUE(out) << out.output;
    std::string s = out.output;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  std::filesystem::path dir_;
  std::string machine_;
  std::shared_ptr<common::command::Runner> runner_ = common::command::NewRunner();

 private:
  std::string prefix_;
  std::vector<std::pair<std::string, std::string>> programs_;
};

}  // namespace kelvo::tools::sim::testing
