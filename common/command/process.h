// The platform's process facility under Command: spawning, waiting,
// killing, pipes and handle I/O.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/command/command.h"

namespace kelvo::common::command::internal {

struct SpawnParams {
  std::string path;  // the program as the system starts it
  std::vector<std::string> args;
  NativeHandle in = kNoHandle, out = kNoHandle, err = kNoHandle;  // kNoHandle: the null device
};

// How a process ended.
struct ExitStatus {
  int code = 0;        // the exit code, or -1 for a signal
  std::string signal;  // "killed", "terminated", ... (POSIX)
};

class Process {
 public:
  virtual ~Process() = default;
  // Blocks until the process ends. Called once.
  virtual errs::Result<ExitStatus> Wait() = 0;
  // Ends the process at once; nothing once it has been waited for.
  virtual void Kill() = 0;
};

errs::Result<std::unique_ptr<Process>> Spawn(const SpawnParams& launch);

// A pipe; neither end is inherited by children unless attached to one.
errs::Result<std::pair<NativeHandle, NativeHandle>> MakePipe();  // (read, write)
errs::Result<size_t> ReadHandle(NativeHandle h, std::span<char> buf);  // 0 at the end
errs::Result<size_t> WriteHandle(NativeHandle h, std::span<const char> buf);
errs::Status CloseHandle(NativeHandle h);

// The program for a name: a name with a directory part is used as it
// stands (a Windows path text on the simulated machine), any other is
// looked up in PATH. path is the program's text (logs, errors), exec what
// the system starts.
struct Program {
  std::string path, exec;
};
errs::Result<Program> LookPath(const std::string& name);

}  // namespace kelvo::common::command::internal
