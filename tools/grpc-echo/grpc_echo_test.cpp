// The echo server as a process: a stop signal ends it cleanly, taken by a
// thread of its own rather than a signal handler.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

// The signal masks of one thread, from /proc.
struct Masks {
  unsigned long long blocked = 0, caught = 0;
};
Masks MasksOf(const std::filesystem::path& status) {
  Masks m;
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("SigBlk:")) m.blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigCgt:")) m.caught = std::stoull(line.substr(7), nullptr, 16);
  }
  return m;
}
bool Has(unsigned long long mask, int sig) { return (mask >> (sig - 1)) & 1; }

// Starts the server and waits for its "listening on" line (it prints it
// once the listener is open and its threads run).
pid_t StartServer(const std::string& socket, FILE** out) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string listen = "unix:" + socket;
  char* argv[] = {const_cast<char*>(GRPC_ECHO), const_cast<char*>("server"), const_cast<char*>("--listen"),
                  listen.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, GRPC_ECHO, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) return -1;
  *out = ::fdopen(fds[0], "r");
  char line[512];
  if (!std::fgets(line, sizeof line, *out) || std::string(line).find("listening on") == std::string::npos) return -1;
  return pid;
}

TEST(GrpcEcho, StopSignalsEndTheServerCleanly) {
  const std::string socket =
      (std::filesystem::temp_directory_path() / ("kelvo-echo-" + std::to_string(::getpid()) + ".sock")).string();
  for (int sig : {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM, SIGTERM}) {
    SCOPED_TRACE(sig);
    FILE* out = nullptr;
    pid_t pid = StartServer(socket, &out);
    ASSERT_GT(pid, 0);
    // No signal handler is installed, and every thread but the one waiting
    // in sigwait (which unblocks them while it waits) blocks the signals, so
    // only that thread can take them.
    int threads = 0, open = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      Masks m = MasksOf(task.path() / "status");
      EXPECT_FALSE(Has(m.caught, SIGTERM) || Has(m.caught, SIGINT)) << task.path();
      if (!Has(m.blocked, SIGTERM) || !Has(m.blocked, SIGINT)) ++open;
      ++threads;
    }
    EXPECT_GE(threads, 2);
    EXPECT_LE(open, 1);
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::fclose(out);
  }
  std::filesystem::remove(socket);
}

}  // namespace
