// Running operating-system processes: Command (one process description, run
// once), and the Runner that turns process failures into errors carrying
// the command line and the captured output. Synchronous variants run to the
// end and return the output; piped variants hand back a reader or writer on
// the child's standard streams, with bounded waits for its end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errs/errors.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"
#include "common/util/clock.h"

namespace kelvo::common::command {

using errs::Duration;

inline constexpr size_t maxErrorOutputBytes = 8192;
inline constexpr Duration readWaiterTimeout = std::chrono::seconds(10);
inline const std::vector<std::string> DefaultSudo = {"sudo"};

// A file descriptor on POSIX, a HANDLE on Windows.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// One process to run: program, arguments, optional cancellation context and
// standard-stream attachments. A copy shares the same process.
class Command {
 public:
  // A name without a directory part is looked up in PATH (a failed lookup
  // is reported by Start); a Windows path text is used as it stands (on
  // Linux: on the simulated machine).
  Command(std::string name, std::vector<std::string> args);
  // When ctx ends before the process exits, the process is killed and Wait
  // reports its failure.
  Command(sync::Context ctx, std::string name, std::vector<std::string> args);

  // Program path and arguments separated by blanks, unquoted.
  std::string String() const;
  const std::string& Path() const;
  const std::vector<std::string>& Args() const;

  // Standard-stream attachments; an unattached stream is the null device.
  // With closeAfterStart the command owns h and closes it once started.
  void SetStdin(NativeHandle h, bool closeAfterStart = false);
  void SetStdout(NativeHandle h, bool closeAfterStart = false);
  void SetStderr(NativeHandle h, bool closeAfterStart = false);
  // A pipe to the child's stream: the returned end is the caller's (to
  // close); the child's end is closed once the process started.
  errs::Result<NativeHandle> StdinPipe();
  errs::Result<NativeHandle> StdoutPipe();
  errs::Result<NativeHandle> StderrPipe();

  errs::Status Start();
  // Waits for the started process; a non-zero exit is the error "exit
  // status N" (a signal: "signal: killed").
  errs::Status Wait();
  // The exit code once waited for (-1 for a signal).
  std::optional<int> ExitCode() const;

  // For the platform files: a command whose program was resolved already.
  // path is the program's text, exec what the system starts.
  static Command Resolved(std::optional<sync::Context> ctx, std::string path, std::string exec, errs::Err lookErr,
                          std::vector<std::string> args);

  struct State;

 private:
  explicit Command(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The output of a run with its failure, if any (the output is kept on
// failure too).
struct Output {
  std::string output;
  errs::Err err;
  explicit operator bool() const { return !err; }
};

class ReadWaiter {
 public:
  virtual ~ReadWaiter() = default;
  // The child's standard error once it ends (at most 10 s): an error when
  // it wrote anything.
  virtual errs::Status Error() = 0;
  // Reads the child's standard output; 0 at its end.
  virtual errs::Result<size_t> Read(std::span<char> buf) = 0;
  // Waits at most 10 s for the process's end.
  virtual errs::Status Wait() = 0;
  // Closes the output pipes, then Wait.
  virtual errs::Status Close() = 0;
};

class WriteWaiter {
 public:
  virtual ~WriteWaiter() = default;
  // Closes the child's standard input (it sees the end of its input).
  virtual errs::Status CloseStdin() = 0;
  virtual errs::Status Error() = 0;
  virtual errs::Status Wait(Duration timeout) = 0;
  virtual errs::Result<size_t> Write(std::span<const char> buf) = 0;
};

using ReadWaiterPtr = std::shared_ptr<ReadWaiter>;
using WriteWaiterPtr = std::shared_ptr<WriteWaiter>;
using Args = std::vector<std::string>;

class Runner {
 public:
  virtual ~Runner() = default;
  virtual errs::Status Run(const std::string& name, const Args& args) = 0;
  virtual errs::Status RunAsSudo(const std::string& name, const Args& args) = 0;
  virtual errs::Status RunCommand(Command cmd) = 0;
  virtual errs::Status RunCommandRaw(Command cmd) = 0;
  virtual Output RunCommandWithOutput(Command cmd) = 0;
  virtual Output RunWithOutput(const std::string& name, const Args& args) = 0;
  virtual Output RunWithOutputAsSudo(const std::string& name, const Args& args) = 0;
  virtual errs::Result<WriteWaiterPtr> RunWithPipedInput(const sync::Context& ctx, const std::string& name,
                                                         const Args& args) = 0;
  virtual errs::Result<WriteWaiterPtr> RunWithPipedInputAsSudo(const sync::Context& ctx, const std::string& name,
                                                               const Args& args) = 0;
  virtual errs::Result<std::pair<WriteWaiterPtr, ReadWaiterPtr>> RunWithPipedInputOutput(
      const sync::Context& ctx, const std::string& name, const Args& args) = 0;
  virtual errs::Result<std::pair<WriteWaiterPtr, ReadWaiterPtr>> RunWithPipedInputOutputAsSudo(
      const sync::Context& ctx, const std::string& name, const Args& args) = 0;
  virtual errs::Result<ReadWaiterPtr> RunWithPipedOutput(const sync::Context& ctx, const std::string& name,
                                                         const Args& args) = 0;
  virtual errs::Result<ReadWaiterPtr> RunWithPipedOutputAsSudo(const sync::Context& ctx, const std::string& name,
                                                               const Args& args) = 0;
  virtual Output RunWithStdOutAsSudo(const std::string& name, const Args& args) = 0;
  virtual errs::Status StartCommand(Command cmd) = 0;
  virtual errs::Status WaitCommand(Command cmd) = 0;
  virtual std::pair<std::string, Args> WithSudo(const std::string& name, const Args& args) const = 0;
};

// Makes the commands a runner runs from a name and arguments.
using CommandFactory = std::function<Command(std::optional<sync::Context>, std::string, Args)>;

class RealRunner final : public Runner {
 public:
  // An empty prefix selects DefaultSudo. Waits are timed on clock (the
  // system clock unless a test gives its own); factory defaults to the
  // Command constructors.
  RealRunner(std::vector<std::string> sudo, slog::Logger logger, util::TimeProvider& clock,
             CommandFactory factory = nullptr);

  errs::Status Run(const std::string& name, const Args& args) override;
  errs::Status RunAsSudo(const std::string& name, const Args& args) override;
  errs::Status RunCommand(Command cmd) override;
  errs::Status RunCommandRaw(Command cmd) override;
  Output RunCommandWithOutput(Command cmd) override;
  Output RunWithOutput(const std::string& name, const Args& args) override;
  Output RunWithOutputAsSudo(const std::string& name, const Args& args) override;
  errs::Result<WriteWaiterPtr> RunWithPipedInput(const sync::Context& ctx, const std::string& name,
                                                 const Args& args) override;
  errs::Result<WriteWaiterPtr> RunWithPipedInputAsSudo(const sync::Context& ctx, const std::string& name,
                                                       const Args& args) override;
  errs::Result<std::pair<WriteWaiterPtr, ReadWaiterPtr>> RunWithPipedInputOutput(const sync::Context& ctx,
                                                                                 const std::string& name,
                                                                                 const Args& args) override;
  errs::Result<std::pair<WriteWaiterPtr, ReadWaiterPtr>> RunWithPipedInputOutputAsSudo(
      const sync::Context& ctx, const std::string& name, const Args& args) override;
  errs::Result<ReadWaiterPtr> RunWithPipedOutput(const sync::Context& ctx, const std::string& name,
                                                 const Args& args) override;
  errs::Result<ReadWaiterPtr> RunWithPipedOutputAsSudo(const sync::Context& ctx, const std::string& name,
                                                       const Args& args) override;
  Output RunWithStdOutAsSudo(const std::string& name, const Args& args) override;
  errs::Status StartCommand(Command cmd) override;
  errs::Status WaitCommand(Command cmd) override;
  std::pair<std::string, Args> WithSudo(const std::string& name, const Args& args) const override;

  // Standard output alone; standard error is captured for the error.
  Output RunCommandWithStdOut(Command cmd);

 private:
  struct Piped;
  errs::Result<Piped> startPiped(const sync::Context& ctx, const std::string& name, const Args& args, bool in,
                                 bool out);
  Command make(std::optional<sync::Context> ctx, const std::string& name, const Args& args) const;

  std::vector<std::string> sudo_;
  slog::Logger logger_;
  util::TimeProvider& clock_;
  CommandFactory factory_;
};

// The runner of the service: the process logger's child with "tag" = "command".
std::shared_ptr<Runner> NewRunner(std::vector<std::string> sudo = {});

// The output rule for error fields: a text of at most 8192 bytes stays whole;
// a longer one is "...[truncated N bytes]...\n" and its last 8192 bytes.
std::string TruncateOutput(std::string_view text);

// The Windows command line of a program and its arguments, quoted so that
// the standard parsing of a command line gives back each argument: an
// argument with blanks, tabs or double quotes (or an empty one) is enclosed
// in double quotes, embedded quotes and the backslashes before them escaped.
std::string QuoteArg(std::string_view arg);
std::string BuildCommandLine(std::string_view program, const Args& args);

}  // namespace kelvo::common::command
