// For the tests of the agent's program: a file's bytes, and a started
// program whose output lands in files, killed at the end if still running
// so that no test leaves a process behind, also when it fails.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kelvo::agent::cmd::testing {

struct Result {
  int code = -1;
  std::string out, err;
};

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A started program with its output in two files of outDir.
class Proc {
 public:
  Proc(const std::string& exe, const std::vector<std::string>& args, const std::filesystem::path& outDir) {
    static int seq = 0;
    out_ = outDir / ("out" + std::to_string(seq));
    err_ = outDir / ("err" + std::to_string(seq++));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Only while it runs: a pid of -1 would signal every process there is.
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Ends it with SIGTERM and waits.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  int Code() const { return code_; }
  Result Wait() {
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    Result r;
    r.code = code_;
    r.out = readFile(out_);
    r.err = readFile(err_);
    return r;
  }
  std::string Out() const { return readFile(out_); }
  std::string Err() const { return readFile(err_); }

 private:
  pid_t pid_ = -1;
  int code_ = -1;
  std::filesystem::path out_, err_;
};

}  // namespace kelvo::agent::cmd::testing
