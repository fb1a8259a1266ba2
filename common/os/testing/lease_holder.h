// Tests only: another program's open that shares nothing, as the data
// folder's readers meet it here. A write lease taken by another process,
// which ignores the lease's break, refuses every open of the file that
// reads or writes it until the holder lets go.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace kelvo::common::os::testing {

class LeaseHolder {
 public:
  explicit LeaseHolder(const std::filesystem::path& file) {
    int ready[2], done[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(done) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // A break of the lease is not the child's end: it waits to be told.
      ::signal(SIGIO, SIG_IGN);
      ::close(ready[0]);
      ::close(done[1]);
      int fd = ::open(file.c_str(), O_RDWR);
      char ok = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 1 : 0;
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char ok = 0;
    held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;
  ~LeaseHolder() { End(); }

  // Whether the lease was taken.
  bool Held() const { return held_; }
  // Ends the lease now: the holder's process ends.
  void End() {
    if (done_ >= 0) ::close(done_);
    done_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool held_ = false;
};

}  // namespace kelvo::common::os::testing
