// For the tests of the agent's program: a file's bytes, what a folder
// holds, a started program whose output lands in files, killed at the end
// if still running so that no test leaves a process behind, also when it
// fails, and waits bounded in time. A fault that makes a program or a
// wait hang (a read that blocks, a wait without end) fails the test with
// what was seen, rather than holding it until ctest's limit ends the whole
// group without a word.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kelvo::agent::cmd::testing {

struct Result {
  int code = -1;
  std::string out, err;
  bool hung = false;  // ended at its time limit; err says so
};

// How long a started program may run before Wait ends it: far beyond what
// any of the agent's commands takes on a loaded machine.
inline constexpr std::chrono::seconds kProgramLimit{120};

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The last lines of a text (a log's tail for a failure message).
inline std::string tail(const std::string& text, size_t lines = 40) {
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  while (lines > 0 && at > 0) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
    --lines;
  }
  return lines > 0 ? text : text.substr(at + 1);
}

// What a folder holds, all the way down, links not followed: each name's
// type, owner, mode and bytes (a link's target), by its path below root.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::vector<std::filesystem::path> todo{root};
  while (!todo.empty()) {
    const std::filesystem::path p = todo.back();
    todo.pop_back();
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::ostringstream what;
    what << std::oct << st.st_mode << " " << std::dec << st.st_uid << " ";
    if (S_ISLNK(st.st_mode)) what << std::filesystem::read_symlink(p).string();
    if (S_ISREG(st.st_mode)) what << readFile(p);
    if (S_ISDIR(st.st_mode)) {
      for (const auto& e : std::filesystem::directory_iterator(p)) todo.push_back(e.path());
    }
    out[std::filesystem::relative(p, root).string()] = what.str();
  }
  return out;
}

// Whether done() holds within limit (real time), looking every `every`.
// The limit is a deadline, not a number of looks: a look that starts a
// program and waits for it counts with its whole time.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() + every >= until) return false;
    std::this_thread::sleep_for(every);
  }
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
  // Its end, within limit: a program still running then is killed, and its
  // result says so.
  Result Wait(std::chrono::milliseconds limit = kProgramLimit) {
    bool hung = false;
    if (pid_ > 0) {
      hung = !endsWithin(limit);
      if (hung) ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    Result r;
    r.code = code_;
    r.out = readFile(out_);
    r.err = readFile(err_);
    r.hung = hung;
    if (hung) {
      const auto ms = limit.count();
      r.err += "\n[still running after " + (ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s") +
               ": killed by the test]\n";
    }
    return r;
  }
  std::string Out() const { return readFile(out_); }
  std::string Err() const { return readFile(err_); }

 private:
  // Whether the program ends within limit (it is not reaped here).
  bool endsWithin(std::chrono::milliseconds limit) const {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      const auto until = std::chrono::steady_clock::now() + limit;
      int n = 0;
      do {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      } while (n < 0 && errno == EINTR);
      ::close(fd);
      return n > 0;
    }
    // Without process descriptors: a look every few milliseconds.
    siginfo_t info{};
    return eventually(
        [&] {
          info.si_pid = 0;
          return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
        },
        limit, std::chrono::milliseconds(5));
  }

  pid_t pid_ = -1;
  int code_ = -1;
  std::filesystem::path out_, err_;
};

}  // namespace kelvo::agent::cmd::testing
