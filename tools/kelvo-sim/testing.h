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
    dir_ = base_ / (prefix_ + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "bin");
    machine_ = (dir_ / "m").string();
    for (const auto& [from, to] : programs_) LinkProgram(from, dir_ / "bin" / to);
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

  // A hard link to a built program; a copy where the folder lies on another
  // file system.
  static void LinkProgram(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::create_hard_link(from, to, ec);
    if (ec) std::filesystem::copy_file(from, to);
  }
  // A folder for machines whose programs run under other accounts (console
  // users): outside the checkout, whose folders those accounts may not be
  // allowed to enter, and open to every account for traversal.
  static std::filesystem::path OpenTestDir() {
    const auto dir = std::filesystem::temp_directory_path() / "kelvo-machines";
    std::filesystem::create_directories(dir);
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
    return dir;
  }

  // Where the machines' folders are made; a test may choose another in its
  // constructor.
  std::filesystem::path base_ = KELVO_TEST_DIR;
  std::filesystem::path dir_;
  std::string machine_;
  std::shared_ptr<common::command::Runner> runner_ = common::command::NewRunner();

 private:
  std::string prefix_;
  std::vector<std::pair<std::string, std::string>> programs_;
};

}  // namespace kelvo::tools::sim::testing
