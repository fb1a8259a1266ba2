// The operating system's side of the tray supervisor: processes, their
// owners and tokens, and starting a program as another user.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/errs/errors.h"
#include "common/sync/context.h"

namespace kelvo::agent::server {

namespace errs = common::errs;
namespace sync = common::sync;

// The operating system's processes as the supervisor uses them. Owner names
// are "<domain>\<user>" in one form for grouping and for matching.
class GUIPlatform {
 public:
  // A started process; owns its handle. Wait and Kill may be called from
  // different threads.
  class Process {
   public:
    virtual ~Process() = default;
    virtual std::int32_t PID() const = 0;
    // Waits for the end; the exit state as text ("exit status 0").
    virtual errs::Result<std::string> Wait() = 0;
    virtual errs::Status Kill() = 0;
  };
  // An open handle (a process or a token), closed when destroyed.
  class Handle {
   public:
    virtual ~Handle() = default;
  };
  struct Entry {
    std::int32_t PID = 0;
    std::string Path;  // the executable's full path
  };
  // A prepared start: argument list without the program, the whole
  // environment, standard streams on the null device, and the window
  // station and desktop the program runs on ("station\\desktop"; empty:
  // the starter's own, which for a service is one no user sees).
  struct Command {
    std::string Path;
    std::vector<std::string> Args;
    std::vector<std::string> Env;
    std::string Desktop;
  };

  virtual ~GUIPlatform() = default;
  // Every process whose executable path can be read, in the system's order.
  virtual errs::Result<std::vector<Entry>> Processes(const sync::Context& ctx) = 0;
  virtual errs::Result<std::string> ProcessOwner(const sync::Context& ctx, std::int32_t pid) = 0;
  // The process of pid must exist; its executable path.
  virtual errs::Status LookupProcess(const sync::Context& ctx, std::int32_t pid) = 0;
  virtual errs::Result<std::string> ProcessPath(const sync::Context& ctx, std::int32_t pid) = 0;
  // OpenProcess with query-information access, not inheritable.
  virtual errs::Result<std::unique_ptr<Handle>> OpenProcess(std::int32_t pid) = 0;
  // OpenProcessToken with all access.
  virtual errs::Result<std::unique_ptr<Handle>> OpenProcessToken(Handle& process) = 0;
  // Starts cmd with token as the new process's primary token.
  virtual errs::Result<std::shared_ptr<Process>> StartAsUser(const Command& cmd, Handle& token) = 0;
  // An environment variable of the service (empty when unset).
  virtual std::string Getenv(const std::string& name) = 0;
  // Whether the file's status can be read; the error when it cannot.
  virtual errs::Status Stat(const std::string& path) = 0;
  virtual bool IsNotExist(const errs::Err& err) = 0;
};

// The platform of this system.
std::shared_ptr<GUIPlatform> NewGUIPlatform();
#ifndef _WIN32
}  // namespace kelvo::agent::server
namespace kelvo::platform::winsim {
class Machine;
}
namespace kelvo::agent::server {
// The processes of the given simulated machine.
std::shared_ptr<GUIPlatform> NewGUIPlatformOn(std::shared_ptr<const kelvo::platform::winsim::Machine> m);
#endif

}  // namespace kelvo::agent::server
