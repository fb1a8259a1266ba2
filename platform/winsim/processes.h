// Programs running on a simulated machine. The machine's processes are the
// host's real ones; a program installed inside a machine's root runs on
// that machine, so a machine never sees the programs that run on the other
// machines of the same host (tests on one host make many machines, and each
// may run its own logonui.exe).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errs/errors.h"
#include "platform/winsim/machine.h"

namespace kelvo::platform::winsim {

namespace errs = common::errs;

// The account a detached program runs under, when not the caller's.
struct RunAs {
  uid_t uid;
  gid_t gid;
};

// Starts the host program exe with argv words, detached: it is no child of
// the caller and runs on after the caller ends, in a session of its own,
// with the null device on its standard streams, and no environment.
// Returns its process ID once the program runs, or why it could not start
// ("starting <name>: ...").
errs::Result<int> StartDetached(std::string_view name, const std::string& exe, std::vector<std::string> words,
                                std::optional<RunAs> runAs = std::nullopt);

// Installs the host program at path (a Windows path of the machine: a hard
// link, or a copy where no link can be made) and starts it there with args
// (after argv[0], the file's name), detached: it is no child of the caller
// and runs on after the caller ends, with the null device on its standard
// streams. Returns its process ID.
errs::Result<int> StartProcess(const Machine& m, std::string_view path, const std::string& hostProgram,
                               const std::vector<std::string>& args);

// Ends (SIGKILL) every process running the program at path and waits until
// they are gone; returns how many ended.
errs::Result<int> StopProcesses(const Machine& m, std::string_view path);

// Ends (SIGKILL) every process whose program lies inside the machine's root
// (and not inside another machine there): the console users' explorers,
// the programs they and the services started, the programs `process start`
// started. Returns how many ended, once none of them runs any more (a
// process that ends becomes unseen at once, its exit being all that is left
// of it), or why some did not end within a minute.
errs::Result<int> EndMachineProcesses(const Machine& m);

// Tells the programs of other machines from the rest: a program lies in
// another machine when a folder above it holds a machine.json and is not
// this machine's root. Answers are kept per path (a process list asks for
// the same programs again and again). Not thread-safe.
class ProcessView {
 public:
  explicit ProcessView(const Machine& m);
  bool OnOtherMachine(const std::string& hostPath);

 private:
  std::string root_;
  std::unordered_map<std::string, bool> seen_;
};

}  // namespace kelvo::platform::winsim
