/*
 * Runs child processes and reports their output and failures. A Command is a handle to shared
 * State, so copies refer to the same process, which is configured, started once and waited for
 * once. RealRunner builds such commands, optionally behind a sudo prefix, and either runs them to
 * the end or starts them with pipes and returns waiters. The waiters share a WaiterCore, which
 * reads standard error and waits for the process in background tasks, so callers can give up after
 * a timeout. Child ends of pipes belong to State until Start closes them; the caller's ends end up
 * in a Stream.
 */
#include "common/command/command.h"

#include <mutex>

#include <fmt/format.h>

#include "common/command/process.h"
#include "common/sync/event.h"
#include "common/sync/sync.h"

namespace kelvo::common::command {

// ---- Command ----

struct Command::State {
  // String, Path and Args read path and args without this lock, as these do not change after
  // construction.
  std::mutex mu;
  std::string path, exec;
  errs::Err lookErr;
  std::vector<std::string> args;
  std::optional<sync::Context> ctx;
  NativeHandle in = kNoHandle, out = kNoHandle, err = kNoHandle;
  std::vector<NativeHandle> closeAfterStart;
  std::shared_ptr<internal::Process> proc;
  bool started = false, waited = false;
  std::uint64_t onDone = 0;
  std::optional<int> exitCode;

  ~State() {
    // Start empties this list, so what is left belongs to a command that was not started and would
    // leak otherwise.
    for (NativeHandle h : closeAfterStart) (void)internal::CloseHandle(h);
  }
};

namespace {

// A non-zero exit or a signal, as the process facility words it.
class ExitError final : public errs::Failure {
 public:
  explicit ExitError(internal::ExitStatus st) : st_(std::move(st)) {}
  std::string Text() const override {
    // Exit code 3 gives "exit status 3"; when a signal is named, the code is left out.
    return st_.signal.empty() ? fmt::format("exit status {}", st_.code) : "signal: " + st_.signal;
  }

 private:
  internal::ExitStatus st_;
};

errs::Status usage(std::string text) { return std::unexpected(errs::Plain("exec: " + std::move(text))); }

}  // namespace

Command::Command(std::string name, std::vector<std::string> args)
    : Command(std::make_shared<State>()) {
  auto prog = internal::LookPath(name);
  // When the lookup fails, the given name stays for messages and the error is kept until Start
  // returns it, so construction itself reports nothing.
  s_->path = prog ? prog->path : name;
  s_->exec = prog ? prog->exec : std::string();
  s_->lookErr = prog ? nullptr : prog.error();
  s_->args = std::move(args);
}

Command::Command(sync::Context ctx, std::string name, std::vector<std::string> args)
    : Command(std::move(name), std::move(args)) {
  s_->ctx = std::move(ctx);
}

Command Command::Resolved(std::optional<sync::Context> ctx, std::string path, std::string exec, errs::Err lookErr,
                          std::vector<std::string> args) {
  auto s = std::make_shared<State>();
  s->ctx = std::move(ctx);
  s->path = std::move(path);
  s->exec = std::move(exec);
  s->lookErr = std::move(lookErr);
  s->args = std::move(args);
  return Command(std::move(s));
}

std::string Command::String() const {
  std::string out = s_->path;
  for (const auto& a : s_->args) {
    out += ' ';
    // Joined with plain blanks and no quoting, so the text is for messages: an argument "a b"
    // looks like two.
    out += a;
  }
  return out;
}

const std::string& Command::Path() const { return s_->path; }
const std::vector<std::string>& Command::Args() const { return s_->args; }

void Command::SetStdin(NativeHandle h, bool closeAfterStart) {
  std::lock_guard lock(s_->mu);
  s_->in = h;
  // Hands the handle over to the command, which closes it in Start or when its state is destroyed.
  // A handle may be listed only once, or it would be closed twice.
  if (closeAfterStart) s_->closeAfterStart.push_back(h);
}
void Command::SetStdout(NativeHandle h, bool closeAfterStart) {
  std::lock_guard lock(s_->mu);
  s_->out = h;
  if (closeAfterStart) s_->closeAfterStart.push_back(h);
}
void Command::SetStderr(NativeHandle h, bool closeAfterStart) {
  std::lock_guard lock(s_->mu);
  s_->err = h;
  if (closeAfterStart) s_->closeAfterStart.push_back(h);
}

namespace {

// Makes a pipe, puts the child's end in slot and returns the other end, which the caller must
// close. Works only before Start and for a stream not set yet. For standard input the child gets
// the read end r and the caller w; for the two outputs it is the reverse.
errs::Result<NativeHandle> pipeFor(Command::State& s, NativeHandle& slot, bool childReads, const char* what) {
  std::lock_guard lock(s.mu);
  if (slot != kNoHandle) return std::unexpected(errs::Plain(fmt::format("exec: {} already set", what)));
  if (s.started) return std::unexpected(errs::Plain(fmt::format("exec: {}Pipe after process started", what)));
  auto p = internal::MakePipe();
  if (!p) return std::unexpected(p.error());
  auto [r, w] = *p;
  NativeHandle child = childReads ? r : w, mine = childReads ? w : r;
  slot = child;
  s.closeAfterStart.push_back(child);
  return mine;
}

}  // namespace

errs::Result<NativeHandle> Command::StdinPipe() { return pipeFor(*s_, s_->in, true, "Stdin"); }
errs::Result<NativeHandle> Command::StdoutPipe() { return pipeFor(*s_, s_->out, false, "Stdout"); }
errs::Result<NativeHandle> Command::StderrPipe() { return pipeFor(*s_, s_->err, false, "Stderr"); }

errs::Status Command::Start() {
  std::unique_lock lock(s_->mu);
  if (s_->started) return usage("already started");
  // Set before the checks, so a failed start cannot be tried again: its child ends are closed by
  // then.
  s_->started = true;
  auto closeChildEnds = [&] {
    for (NativeHandle h : s_->closeAfterStart) (void)internal::CloseHandle(h);
    s_->closeAfterStart.clear();
  };
  if (s_->lookErr) {
    closeChildEnds();
    return std::unexpected(s_->lookErr);
  }
  if (s_->ctx && s_->ctx->Done()) {
    closeChildEnds();
    return std::unexpected(s_->ctx->Err());
  }
  internal::SpawnParams launch{s_->exec, s_->args, s_->in, s_->out, s_->err};
  auto proc = internal::Spawn(launch);
  // Closed whether or not the spawn worked. A write end left open in this process would keep the
  // reader of that pipe waiting after the child has exited.
  closeChildEnds();
  if (!proc) return std::unexpected(proc.error());
  s_->proc = std::move(*proc);
  if (s_->ctx) {
    // The process dies with the context; Kill does nothing once it was waited for.
    std::weak_ptr<internal::Process> weak = s_->proc;
    // The weak pointer keeps a long-lived context from holding the process object alive.
    s_->onDone = s_->ctx->OnDone([weak] {
      if (auto p = weak.lock()) p->Kill();
    });
  }
  return {};
}

// Claims the one allowed wait under the lock, then blocks without it, so that ExitCode and a
// second Wait can return in the meantime. A Start that failed leaves no process and counts as not
// started.
errs::Status Command::Wait() {
  std::shared_ptr<internal::Process> proc;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->started || !s_->proc) return usage("not started");
    if (s_->waited) return usage("Wait was already called");
    s_->waited = true;
    proc = s_->proc;
  }
  auto st = proc->Wait();
  std::lock_guard lock(s_->mu);
  if (s_->ctx && s_->onDone) s_->ctx->RemoveOnDone(s_->onDone);
  if (!st) return std::unexpected(st.error());
  // Stored before the failure check, so ExitCode also gives a non-zero code, such as 3, when Wait
  // returns an error.
  s_->exitCode = st->code;
  if (st->code != 0 || !st->signal.empty()) return std::unexpected(std::make_shared<ExitError>(*st));
  return {};
}

std::optional<int> Command::ExitCode() const {
  std::lock_guard lock(s_->mu);
  return s_->exitCode;
}

// ---- texts ----

std::string TruncateOutput(std::string_view text) {
  // Keeps the end of the text. With 10 bytes over the limit the result starts with "...[truncated
  // 10 bytes]..." and a line break; this marker comes on top of the limit.
  if (text.size() <= maxErrorOutputBytes) return std::string(text);
  return fmt::format("...[truncated {} bytes]...\n{}", text.size() - maxErrorOutputBytes,
                     text.substr(text.size() - maxErrorOutputBytes));
}

std::string QuoteArg(std::string_view arg) {
  // Text without blanks, tabs or quotes passes unchanged, backslashes included. An empty argument
  // must be quoted as "", or the child would not see it.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  // Counts the backslashes just before the current character, because they are special only in
  // front of a quote. For x\"y the count is 1 at the quote, two more are added, and the output is
  // "x\\\"y", which the child reads as x\"y again.
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // The backslashes before a quote are doubled, and the quote escaped.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  out.append(slashes, '\\');  // so that the closing quote stays a quote
  out += '"';
  return out;
}

std::string BuildCommandLine(std::string_view program, const Args& args) {
  // The program name is parsed by other rules (no escapes): it is quoted
  // whole when it holds a blank or a tab.
  std::string out = program.find_first_of(" \t") == std::string_view::npos || program.empty()
                        ? std::string(program)
                        : "\"" + std::string(program) + "\"";
  // Program C:\My Tools\x.exe with the arguments {"a b", "c"} gives "C:\My Tools\x.exe" "a b" c.
  for (const auto& a : args) {
    out += ' ';
    out += QuoteArg(a);
  }
  return out;
}

// ---- waiters ----

namespace {

// A pipe end that closes when the last holder lets go, so that a background
// reader never reads a descriptor number that was closed and reused.
class Stream {
 public:
  explicit Stream(NativeHandle h) : h_(h) {}
  ~Stream() {
    if (h_ != kNoHandle) (void)internal::CloseHandle(h_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  NativeHandle get() const { return h_; }
  errs::Status Close() {
    // Taking the handle out first makes a second Close, or the destructor after a Close, do
    // nothing.
    NativeHandle h = std::exchange(h_, kNoHandle);
    return h == kNoHandle ? errs::Ok() : internal::CloseHandle(h);
  }

 private:
  NativeHandle h_;
};

// Waits for done or for timeout on the clock; true when done came first.
bool waitFor(util::TimeProvider& clock, const sync::Event& done, Duration timeout) {
  if (done.Fired()) return true;
  auto timer = clock.At(clock.Now() + timeout);
  const sync::Event* events[] = {&done, timer.get()};
  // Index 0 is done and 1 the timer. The extra look at done counts a result that arrived together
  // with the timeout.
  return sync::WaitAny(events) == 0 || done.Fired();
}

// One background read of standard error to its end, shared by every Error
// call of a waiter.
struct ErrorRead {
  // Fired after text and err are written; a caller reads them only once it has seen this event, so
  // they need no lock.
  sync::Event done;
  std::string text;
  errs::Err err;
};

// One background wait for the process, shared by every Wait call.
struct ProcessWait {
  sync::Event done;
  errs::Err err;
};

// The part that the waiters of one process share. Each background task is started once, on the
// first call that needs it, and its result is kept, so repeated calls and both waiters of a pair
// see the same outcome. A call that times out does not stop the task; a later one can still pick
// up its result.
class WaiterCore {
 public:
  WaiterCore(Command cmd, std::shared_ptr<Stream> stderrStream, util::TimeProvider& clock)
      : cmd_(std::move(cmd)), stderr_(std::move(stderrStream)), clock_(clock) {}

  // Treats a failed read, or any text on standard error, as a failure. Success after a timeout
  // means only that the stream has not ended yet, not that nothing was written.
  errs::Status Error() {
    std::shared_ptr<ErrorRead> read;
    {
      std::lock_guard lock(mu_);
      if (!errorRead_) {
        errorRead_ = std::make_shared<ErrorRead>();
        // The task holds the stream and the result, never the waiter.
        sync::Go([read = errorRead_, stream = stderr_] {
          char buf[4096];
          for (;;) {
            // A stream dropped before the first call reads as ended, so Error then succeeds.
            auto n = stream ? internal::ReadHandle(stream->get(), buf) : errs::Result<size_t>(0);
            if (!n) {
              read->err = n.error();
              break;
            }
            if (*n == 0) break;
            read->text.append(buf, *n);
          }
          read->done.Fire();
        });
      }
      read = errorRead_;
    }
    if (!waitFor(clock_, read->done, readWaiterTimeout)) return {};  // left to run on, unread
    if (read->err) return std::unexpected(errs::WrapMessage("error while running command", read->err, "command", cmd_.String()));
    if (!read->text.empty()) {
      return std::unexpected(errs::New("error output while running command", "command", cmd_.String(), "output", read->text));
    }
    return {};
  }

  errs::Status Wait(Duration timeout) {
    std::shared_ptr<ProcessWait> wait;
    {
      std::lock_guard lock(mu_);
      if (!wait_) {
        wait_ = std::make_shared<ProcessWait>();
        // The copied Command shares its state with cmd_, and Command::Wait works only once, so
        // later callers wait on the event instead.
        sync::Go([w = wait_, cmd = cmd_]() mutable {
          auto st = cmd.Wait();
          if (!st) w->err = st.error();
          w->done.Fire();
        });
      }
      wait = wait_;
    }
    if (!waitFor(clock_, wait->done, timeout)) {
      // Only the waiting stops here; the process is not killed and the task still collects its
      // status.
      return std::unexpected(errs::New("timed out waiting on command", "command", cmd_.String()));
    }
    if (wait->err) return std::unexpected(errs::WrapMessage("error waiting on command", wait->err, "command", cmd_.String()));
    return {};
  }

  void DropStderr() {
    std::lock_guard lock(mu_);
    // Closes the pipe now if no background read holds it, otherwise when that read lets go of its
    // share.
    stderr_.reset();
  }

 private:
  Command cmd_;
  std::shared_ptr<Stream> stderr_;
  util::TimeProvider& clock_;
  std::mutex mu_;
  std::shared_ptr<ErrorRead> errorRead_;
  std::shared_ptr<ProcessWait> wait_;
};

class ReadWaiterImpl final : public ReadWaiter {
 public:
  ReadWaiterImpl(std::shared_ptr<WaiterCore> core, NativeHandle out) : core_(std::move(core)), stdout_(out) {}

  errs::Status Error() override { return core_->Error(); }
  errs::Result<size_t> Read(std::span<char> buf) override {
    if (stdout_.get() == kNoHandle) return std::unexpected(errs::Plain("read on a closed standard output"));
    return internal::ReadHandle(stdout_.get(), buf);
  }
  errs::Status Wait() override { return core_->Wait(readWaiterTimeout); }
  // Closes standard output before waiting: a child still writing gets an error instead of blocking
  // on a full pipe, which could hold up its exit until the timeout. In a pair from
  // RunWithPipedInputOutput, dropping standard error also affects the write waiter's Error.
  errs::Status Close() override {
    (void)stdout_.Close();
    core_->DropStderr();
    return Wait();
  }

 private:
  std::shared_ptr<WaiterCore> core_;
  Stream stdout_;
};

class WriteWaiterImpl final : public WriteWaiter {
 public:
  WriteWaiterImpl(std::shared_ptr<WaiterCore> core, NativeHandle in) : core_(std::move(core)), stdin_(in) {}

  // Gives the child its end of input; one that reads to the end will not exit before this, so call
  // it before Wait.
  errs::Status CloseStdin() override { return stdin_.Close(); }
  errs::Status Error() override { return core_->Error(); }
  errs::Status Wait(Duration timeout) override { return core_->Wait(timeout); }
  // WriteHandle may take only part of the data, so the loop goes on from done. Success means the
  // whole buffer was written; an error does not tell how much went out.
  errs::Result<size_t> Write(std::span<const char> buf) override {
    if (stdin_.get() == kNoHandle) return std::unexpected(errs::Plain("write on a closed standard input"));
    size_t done = 0;
    while (done < buf.size()) {
      auto n = internal::WriteHandle(stdin_.get(), buf.subspan(done));
      if (!n) return std::unexpected(n.error());
      done += *n;
    }
    return done;
  }

 private:
  std::shared_ptr<WaiterCore> core_;
  Stream stdin_;
};

// Reads h to its end.
errs::Result<std::string> drain(NativeHandle h) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = internal::ReadHandle(h, buf);
    if (!n) return std::unexpected(n.error());
    // Zero bytes means that no write end is open any more, normally because the child has exited.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace

// ---- RealRunner ----

struct RealRunner::Piped {
  Command cmd;
  // Plain handles without an owner: whoever receives a Piped must put them in a waiter at once.
  NativeHandle in = kNoHandle, out = kNoHandle;
  std::shared_ptr<Stream> err;
};

RealRunner::RealRunner(std::vector<std::string> sudo, slog::Logger logger, util::TimeProvider& clock,
                       CommandFactory factory)
    : sudo_(sudo.empty() ? DefaultSudo : std::move(sudo)),
      logger_(std::move(logger)),
      clock_(clock),
      factory_(std::move(factory)) {}

Command RealRunner::make(std::optional<sync::Context> ctx, const std::string& name, const Args& args) const {
  if (factory_) return factory_(std::move(ctx), name, args);
  return ctx ? Command(*ctx, name, args) : Command(name, args);
}

std::pair<std::string, Args> RealRunner::WithSudo(const std::string& name, const Args& args) const {
  // With a prefix {"sudo", "-n"}, name "ls" and args {"-l"}, the result is "sudo" with {"-n",
  // "ls", "-l"}. The prefix must have at least one entry; the constructor puts DefaultSudo in
  // place of an empty one.
  Args rest(sudo_.begin() + 1, sudo_.end());
  rest.push_back(name);
  rest.insert(rest.end(), args.begin(), args.end());
  return {sudo_.front(), std::move(rest)};
}

errs::Status RealRunner::Run(const std::string& name, const Args& args) { return RunCommand(make({}, name, args)); }

errs::Status RealRunner::RunAsSudo(const std::string& name, const Args& args) {
  auto [prog, rest] = WithSudo(name, args);
  return Run(prog, rest);
}

errs::Status RealRunner::RunCommand(Command cmd) {
  auto out = RunCommandWithOutput(cmd);
  if (out.err) return std::unexpected(errs::WrapMessage("error running command", out.err, "command", cmd.String()));
  return {};
}

// Unlike RunCommand, sets up no pipes: the streams stay as the caller set them, and the error
// carries no output.
errs::Status RealRunner::RunCommandRaw(Command cmd) {
  auto st = cmd.Start();
  if (st) st = cmd.Wait();
  if (!st) return std::unexpected(errs::WrapMessage("error running command", st.error(), "command", cmd.String()));
  return {};
}

Output RealRunner::RunCommandWithOutput(Command cmd) {
  logger_.Trace("Running command", "command", cmd.String());
  // The error gets the shortened output and is built before output is moved into the result, which
  // carries the full text.
  auto fail = [&](errs::Err cause, std::string output) {
    auto e = errs::WrapMessage("error running command", std::move(cause), "command", cmd.String(), "output",
                               TruncateOutput(output));
    return Output{std::move(output), e};
  };
  // Standard output and standard error share one pipe, so the text keeps
  // the order in which the child wrote it.
  auto pipe = internal::MakePipe();
  if (!pipe) return fail(pipe.error(), "");
  Stream reader(pipe->first);
  cmd.SetStdout(pipe->second, true);
  // Not listed for closing, because the line above already lists this handle.
  cmd.SetStderr(pipe->second);
  if (auto st = cmd.Start(); !st) return fail(st.error(), "");
  // Read before the wait: a child that fills the pipe blocks until someone reads, and would not
  // exit.
  auto text = drain(reader.get());
  auto st = cmd.Wait();
  std::string output = text.value_or("");
  if (!st) return fail(st.error(), std::move(output));
  if (!text) return fail(text.error(), std::move(output));
  return Output{std::move(output), nullptr};
}

Output RealRunner::RunCommandWithStdOut(Command cmd) {
  logger_.Trace("Running command", "command", cmd.String());
  // Declared ahead of fail, which takes it by reference and so sees the text read later.
  std::string errText;
  auto fail = [&](errs::Err cause, std::string output) {
    auto e = errs::WrapMessage("error running command with stdout", std::move(cause), "command", cmd.String(),
                               "stderr", TruncateOutput(errText));
    return Output{std::move(output), e};
  };
  auto outPipe = internal::MakePipe();
  if (!outPipe) return fail(outPipe.error(), "");
  Stream outReader(outPipe->first);
  cmd.SetStdout(outPipe->second, true);
  auto errPipe = internal::MakePipe();
  if (!errPipe) return fail(errPipe.error(), "");
  auto errReader = std::make_shared<Stream>(errPipe->first);
  cmd.SetStderr(errPipe->second, true);
  if (auto st = cmd.Start(); !st) return fail(st.error(), "");
  // Standard error is read on its own thread so that neither pipe can fill
  // up while the other is read.
  sync::WaitGroup wg;
  errs::Result<std::string> errRead = std::string();
  wg.Go([&] { errRead = drain(errReader->get()); });
  auto outRead = drain(outReader.get());
  wg.Wait();
  errText = errRead.value_or("");
  // Waited for only after both pipes have been read to their end. Text on standard error does not
  // make the command fail; it is used only in the message of a failure.
  auto st = cmd.Wait();
  std::string output = outRead.value_or("");
  if (!st) return fail(st.error(), std::move(output));
  if (!outRead) return fail(outRead.error(), std::move(output));
  return Output{std::move(output), nullptr};
}

Output RealRunner::RunWithOutput(const std::string& name, const Args& args) {
  return RunCommandWithOutput(make({}, name, args));
}

Output RealRunner::RunWithOutputAsSudo(const std::string& name, const Args& args) {
  auto [prog, rest] = WithSudo(name, args);
  return RunWithOutput(prog, rest);
}

Output RealRunner::RunWithStdOutAsSudo(const std::string& name, const Args& args) {
  auto [prog, rest] = WithSudo(name, args);
  return RunCommandWithStdOut(make({}, prog, rest));
}

// Copies share their state, so the caller's own Command can be passed to WaitCommand later.
errs::Status RealRunner::StartCommand(Command cmd) {
  if (auto st = cmd.Start(); !st) {
    return std::unexpected(errs::WrapMessage("error starting command", st.error(), "command", cmd.String()));
  }
  return {};
}

errs::Status RealRunner::WaitCommand(Command cmd) {
  if (auto st = cmd.Wait(); !st) {
    return std::unexpected(errs::WrapMessage("error waiting on command", st.error(), "command", cmd.String()));
  }
  return {};
}

// Starts a command with a pipe for standard error and, as asked, for input and output. On failure
// the caller's ends are closed here; on success the handles in the result pass to the caller.
errs::Result<RealRunner::Piped> RealRunner::startPiped(const sync::Context& ctx, const std::string& name,
                                                       const Args& args, bool in, bool out) {
  Piped p{make(ctx, name, args)};
  logger_.Trace("Running command", "command", p.cmd.String());
  // The caller's ends close with the waiters, or here when a step fails.
  std::vector<NativeHandle> mine;
  auto fail = [&](std::string_view msg, errs::Err cause) {
    for (NativeHandle h : mine) (void)internal::CloseHandle(h);
    return std::unexpected(errs::WrapMessage(msg, std::move(cause), "command", p.cmd.String()));
  };
  if (in) {
    auto h = p.cmd.StdinPipe();
    if (!h) return fail("error getting stdin pipe", h.error());
    mine.push_back(p.in = *h);
  }
  if (out) {
    auto h = p.cmd.StdoutPipe();
    if (!h) return fail("error getting stdout pipe", h.error());
    mine.push_back(p.out = *h);
  }
  auto errEnd = p.cmd.StderrPipe();
  if (!errEnd) return fail("error getting stderr pipe", errEnd.error());
  mine.push_back(*errEnd);
  if (auto st = p.cmd.Start(); !st) return fail("error starting command", st.error());
  // Given an owner only after Start succeeded: before that, fail closes the same handle through
  // mine, and both together would close it twice.
  p.err = std::make_shared<Stream>(*errEnd);
  return p;
}

errs::Result<ReadWaiterPtr> RealRunner::RunWithPipedOutput(const sync::Context& ctx, const std::string& name,
                                                           const Args& args) {
  auto p = startPiped(ctx, name, args, false, true);
  if (!p) return std::unexpected(p.error());
  auto core = std::make_shared<WaiterCore>(p->cmd, p->err, clock_);
  return ReadWaiterPtr(std::make_shared<ReadWaiterImpl>(core, p->out));
}

errs::Result<WriteWaiterPtr> RealRunner::RunWithPipedInput(const sync::Context& ctx, const std::string& name,
                                                           const Args& args) {
  auto p = startPiped(ctx, name, args, true, false);
  if (!p) return std::unexpected(p.error());
  auto core = std::make_shared<WaiterCore>(p->cmd, p->err, clock_);
  return WriteWaiterPtr(std::make_shared<WriteWaiterImpl>(core, p->in));
}

errs::Result<std::pair<WriteWaiterPtr, ReadWaiterPtr>> RealRunner::RunWithPipedInputOutput(const sync::Context& ctx,
                                                                                           const std::string& name,
                                                                                           const Args& args) {
  auto p = startPiped(ctx, name, args, true, true);
  if (!p) return std::unexpected(p.error());
  // Both waiters share the one standard-error pipe and the one process wait.
  auto core = std::make_shared<WaiterCore>(p->cmd, p->err, clock_);
  return std::pair{WriteWaiterPtr(std::make_shared<WriteWaiterImpl>(core, p->in)),
                   ReadWaiterPtr(std::make_shared<ReadWaiterImpl>(core, p->out))};
}

errs::Result<ReadWaiterPtr> RealRunner::RunWithPipedOutputAsSudo(const sync::Context& ctx, const std::string& name,
                                                                 const Args& args) {
  // The spawned process is the prefix program, so the exit status and a kill by the context are
  // those of the first entry in sudo_.
  auto [prog, rest] = WithSudo(name, args);
  return RunWithPipedOutput(ctx, prog, rest);
}

errs::Result<WriteWaiterPtr> RealRunner::RunWithPipedInputAsSudo(const sync::Context& ctx, const std::string& name,
                                                                 const Args& args) {
  auto [prog, rest] = WithSudo(name, args);
  return RunWithPipedInput(ctx, prog, rest);
}

errs::Result<std::pair<WriteWaiterPtr, ReadWaiterPtr>> RealRunner::RunWithPipedInputOutputAsSudo(
    const sync::Context& ctx, const std::string& name, const Args& args) {
  auto [prog, rest] = WithSudo(name, args);
  return RunWithPipedInputOutput(ctx, prog, rest);
}

std::shared_ptr<Runner> NewRunner(std::vector<std::string> sudo) {
  // Waiter timeouts run on the system clock, and log records of this runner carry the tag
  // "command".
  return std::make_shared<RealRunner>(std::move(sudo), slog::Default().With("tag", "command"), util::SystemTime());
}

}  // namespace kelvo::common::command
