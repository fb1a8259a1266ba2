/*
 * Checks that StateFile::Update loses no change when several processes write the same file, and
 * that a failing callback changes nothing. Forked children each increment one counter, and the
 * parent compares the total after they have all ended.
 */
#include "platform/winsim/state_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

namespace kelvo::platform::winsim {
namespace {

// Writers in separate processes must not lose each other's updates.
TEST(StateFile, ConcurrentUpdatesFromSeveralProcessesAllLand) {
  auto dir = std::filesystem::temp_directory_path() / ("winsim-state-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  StateFile file((dir / "counter.json").string());
  constexpr int kProcs = 4, kEach = 50;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        auto st = file.Update([](nlohmann::json& j) {
          // The very first update finds no file and gets null. Each later one adds 1, so a lost
          // update would leave the total below 4 * 50 = 200.
          j["n"] = j.is_null() ? 1 : j["n"].get<int>() + 1;
          return errs::Ok();
        });
        // A child reports through its exit status, since a gtest failure recorded there would not
        // reach the parent.
        if (!st) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ::waitpid(k, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto j = file.Read();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["n"].get<int>(), kProcs * kEach);
  // A failed change leaves the file as it was.
  EXPECT_FALSE(file.Update([](nlohmann::json& j) {
    // The value is changed before the failure to show that the edited copy is dropped.
    j["n"] = 0;
    return errs::Status(std::unexpected(errs::Plain("no")));
  }));
  EXPECT_EQ((*file.Read())["n"].get<int>(), kProcs * kEach);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvo::platform::winsim
