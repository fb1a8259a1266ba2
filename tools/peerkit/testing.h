// Test helpers for the peers: a peer program run as a child process (its
// output in a file, stopped with SIGTERM) and waiting for what it writes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::tools::peerkit::testing {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls pred every 10 ms for up to 30 s (real time): for what another
// process writes, which gives no event to wait on.
inline bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts exe with args; stdout and stderr go to output.
  bool Start(const std::string& exe, const std::vector<std::string>& args, const std::string& output) {
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    // Everything the child needs is made before the fork: the test's other
    // threads may hold the allocator's locks at that moment, and the child
    // would wait on them forever.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out);
    return pid_ > 0;
  }
  // Sends sig and waits; the exit code, or 128 + signal when killed.
  int Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    return Wait();
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Runs exe to its end; its exit code, its combined output in *output.
inline int Run(const std::string& exe, const std::vector<std::string>& args, const std::string& scratch,
               std::string* output = nullptr) {
  Process p;
  if (!p.Start(exe, args, scratch)) return -1;
  int rc = p.Wait();
  if (output) *output = ReadAll(scratch);
  return rc;
}

// The first line of the file, once it exists (addresses a peer writes).
inline std::string WaitLine(const std::string& path) {
  std::string line;
  Eventually([&] {
    std::ifstream in(path);
    return static_cast<bool>(std::getline(in, line)) && !line.empty();
  });
  return line;
}

}  // namespace kelvo::tools::peerkit::testing
