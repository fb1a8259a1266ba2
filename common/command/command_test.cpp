/*
 * Runs real child processes such as a shell, cat and sleep through RealRunner and checks the
 * captured output, the error message and the fields attached to the error. The fixture gives its
 * runner a JSON log kept in memory and a manual clock, so a timed wait runs out when the test
 * advances that clock and not through real delay. One test drives a runner bound to a simulated
 * machine in a temporary directory. The last one feeds the built Windows command line to a small
 * parser written here and expects the same arguments back.
 */
#include "common/command/command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/command/command_posix.h"
#include "common/command/process.h"
#include "platform/winsim/init.h"

namespace kelvo::common::command {
namespace {

// Members are built in declaration order: runner_ comes last because its constructor takes log_
// and clock_, and it is destroyed first, while the clock it refers to still exists.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest()
      : log_(std::make_shared<slog::StringWriter>()),
        runner_({}, slog::NewWithLogger(slog::NewJSONHandler(log_, {slog::LevelTrace})), clock_) {}

  // A missing error or key comes back as a marker in angle brackets, so a failed expectation
  // prints what was absent.
  static std::string field(const errs::Err& e, const std::string& key) {
    auto n = errs::Nearest(e);
    if (!n) return "<no error>";
    auto f = n->Fields();
    return f.contains(key) ? f.at(key).Text() : "<no " + key + ">";
  }
  static std::string message(const errs::Err& e) {
    auto n = errs::Nearest(e);
    return n ? n->Message() : e ? e->Text() : "<none>";
  }
  // A read error ends the loop just like the end of the stream, so a caller notices it as missing
  // text.
  static std::string readAll(ReadWaiter& r) {
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = r.Read(buf);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  util::ManualClock clock_;
  std::shared_ptr<slog::StringWriter> log_;
  RealRunner runner_;
};

TEST_F(RunnerTest, CapturesBothStreamsInTheOrderWritten) {
  // The order a, b, c across two streams can be expected because both end up in one capture; two
  // separate pipes would not record which write came first.
  auto out = runner_.RunWithOutput("/bin/sh", {"-c", "printf a; printf b >&2; printf c"});
  ASSERT_TRUE(out) << out.err->Text();
  EXPECT_EQ(out.output, "abc");
  EXPECT_NE(log_->String().find(R"("msg":"Running command")"), std::string::npos);
  EXPECT_NE(log_->String().find(R"("command":"/bin/sh -c printf a; printf b >&2; printf c")"), std::string::npos)
      << log_->String();

  auto failed = runner_.RunWithOutput("/bin/sh", {"-c", "printf partial; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.output, "partial");
  EXPECT_EQ(message(failed.err), "error running command: exit status 3");
  EXPECT_EQ(field(failed.err, "command"), "/bin/sh -c printf partial; exit 3");
  EXPECT_EQ(field(failed.err, "output"), "partial");
}

TEST_F(RunnerTest, LongOutputIsCutFromTheFrontInTheErrorOnly) {
  // The cases sit on both sides of the limit: 8192 bytes stay whole, while 8193 bytes lose one
  // byte and gain the marker line.
  struct Case {
    int bytes;
    bool cut;
  } cases[] = {{10000, true}, {8192, false}, {8193, true}};
  for (const auto& c : cases) {
    // Base64 turns three bytes into four characters, so three times the wanted size always
    // suffices: 24576 random bytes give 32768 characters, of which head keeps 8192. Random text
    // reveals a cut at the wrong place, and exit 1 forces the error that carries the field.
    std::string script = "head -c " + std::to_string(c.bytes * 3) + " /dev/urandom | base64 -w0 | head -c " +
                         std::to_string(c.bytes) + "; exit 1";
    auto out = runner_.RunWithOutput("/bin/sh", {"-c", script});
    ASSERT_FALSE(out);
    ASSERT_EQ(out.output.size(), static_cast<size_t>(c.bytes));
    std::string want = c.cut ? "...[truncated " + std::to_string(c.bytes - 8192) + " bytes]...\n" +
                                   out.output.substr(out.output.size() - 8192)
                             : out.output;
    EXPECT_EQ(field(out.err, "output"), want) << c.bytes;
  }
  // The marker for 10000 - 8192 = 1808 dropped bytes is 29 characters long with its newline, so
  // the 30th is the first one kept.
  EXPECT_EQ(TruncateOutput(std::string(10000, 'x')).substr(0, 30), "...[truncated 1808 bytes]...\nx");
}

TEST_F(RunnerTest, FailuresToStart) {
  auto st = runner_.Run("kelvo-no-such-program", {"x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(message(st.error()), "error running command: error running command: exec: \"kelvo-no-such-program\": "
                                 "executable file not found in $PATH");
  // A name containing a slash skips the PATH lookup, so this failure comes from starting the
  // program. The prefix appears once here but twice through Run, which adds its own layer.
  auto raw = runner_.RunCommandRaw(Command("/nonexistent/prog", {}));
  ASSERT_FALSE(raw);
  EXPECT_EQ(message(raw.error()), "error running command: fork/exec /nonexistent/prog: No such file or directory");
  auto out = runner_.RunCommandWithStdOut(Command("kelvo-no-such-program", {}));
  // The field exists and is empty even though no process ran; an absent one would read as the
  // marker text.
  EXPECT_EQ(field(out.err, "stderr"), "");

  ASSERT_TRUE(runner_.Run("/bin/sh", {"-c", "exit 0"}));
  auto waited = runner_.WaitCommand(Command("/bin/true", {}));
  EXPECT_EQ(message(waited.error()), "error waiting on command: exec: not started");
  // Copies of a Command share one process, so the runner can take it by value and ExitCode still
  // answers on this object. The refused second start leaves the first process waitable.
  Command started("/bin/sh", {"-c", "exit 4"});
  ASSERT_TRUE(runner_.StartCommand(started));
  EXPECT_EQ(message(runner_.StartCommand(started).error()), "error starting command: exec: already started");
  EXPECT_EQ(message(runner_.WaitCommand(started).error()), "error waiting on command: exit status 4");
  EXPECT_EQ(started.ExitCode(), 4);
}

TEST_F(RunnerTest, StdOutAloneWithStderrInTheError) {
  auto out = runner_.RunCommandWithStdOut(Command("/bin/sh", {"-c", "printf out; printf err >&2; exit 2"}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.output, "out");
  EXPECT_EQ(message(out.err), "error running command with stdout: exit status 2");
  EXPECT_EQ(field(out.err, "stderr"), "err");
  auto ok = runner_.RunCommandWithStdOut(Command("/bin/sh", {"-c", "printf out; printf err >&2"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.output, "out");
}

TEST_F(RunnerTest, SudoPrefix) {
  auto [prog, args] = runner_.WithSudo("vssadmin", {"list", "shadows"});
  EXPECT_EQ(prog, "sudo");
  EXPECT_EQ(args, (Args{"vssadmin", "list", "shadows"}));
  // The first word of the prefix becomes the program, and its other words go before the original
  // name and arguments.
  RealRunner doas({"doas", "-u", "root"}, slog::Default(), clock_);
  EXPECT_EQ(doas.WithSudo("x", {"y"}), (std::pair<std::string, Args>{"doas", {"-u", "root", "x", "y"}}));

  // env simply runs the program named in its arguments, so the sudo variants can be exercised
  // without privileges or a password prompt.
  RealRunner env({"/usr/bin/env"}, slog::Default(), clock_);
  EXPECT_EQ(env.RunWithOutputAsSudo("printf", {"%s-%s", "a", "b"}).output, "a-b");
  EXPECT_EQ(env.RunWithStdOutAsSudo("printf", {"x"}).output, "x");
  EXPECT_TRUE(env.RunAsSudo("true", {}));
  auto rw = env.RunWithPipedOutputAsSudo(sync::Context::Background(), "printf", {"piped"});
  ASSERT_TRUE(rw);
  EXPECT_EQ(readAll(**rw), "piped");
  EXPECT_TRUE((*rw)->Wait());
}

TEST_F(RunnerTest, PipedOutputAndItsStandardError) {
  auto rw = runner_.RunWithPipedOutput(sync::Context::Background(), "/bin/sh", {"-c", "printf data; printf oops >&2"});
  ASSERT_TRUE(rw);
  EXPECT_EQ(readAll(**rw), "data");
  // Text on standard error makes Error fail although the process exits with 0, which is why Wait
  // below still succeeds.
  auto e = (*rw)->Error();
  ASSERT_FALSE(e);
  EXPECT_EQ(message(e.error()), "error output while running command");
  EXPECT_EQ(field(e.error(), "output"), "oops");
  EXPECT_TRUE((*rw)->Wait());

  auto quiet = runner_.RunWithPipedOutput(sync::Context::Background(), "/bin/sh", {"-c", "printf x"});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(readAll(**quiet), "x");
  EXPECT_TRUE((*quiet)->Close());
  EXPECT_TRUE((*quiet)->Error()) << "nothing written to standard error";

  auto missing = runner_.RunWithPipedOutput(sync::Context::Background(), "kelvo-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(message(missing.error()).starts_with("error starting command: exec: ")) << message(missing.error());
}

TEST_F(RunnerTest, PipedInputAndBoth) {
  auto both = runner_.RunWithPipedInputOutput(sync::Context::Background(), "cat", {});
  ASSERT_TRUE(both);
  auto& [w, r] = *both;
  ASSERT_EQ(w->Write(std::span<const char>("hello", 5)).value_or(0), 5u);
  // cat ends when its input ends; without this close readAll would block forever.
  ASSERT_TRUE(w->CloseStdin());
  EXPECT_EQ(readAll(*r), "hello");
  EXPECT_TRUE(r->Wait());
  EXPECT_TRUE(w->Wait(std::chrono::seconds(1)));  // the same process, waited once
  EXPECT_TRUE(w->Error());

  auto in = runner_.RunWithPipedInput(sync::Context::Background(), "/bin/sh", {"-c", "read x; test \"$x\" = go"});
  ASSERT_TRUE(in);
  ASSERT_TRUE((*in)->Write(std::span<const char>("stop\n", 5)));
  ASSERT_TRUE((*in)->CloseStdin());
  auto st = (*in)->Wait(std::chrono::seconds(10));
  ASSERT_FALSE(st);
  EXPECT_EQ(message(st.error()), "error waiting on command: exit status 1");

  // A child that stopped reading: the write fails, the test process lives on.
  auto gone = runner_.RunWithPipedInput(sync::Context::Background(), "/bin/true", {});
  ASSERT_TRUE(gone);
  // Waiting first ensures the reader is gone. Otherwise the single byte could still fit into the
  // pipe's buffer and the write would succeed.
  ASSERT_TRUE((*gone)->Wait(std::chrono::seconds(10)));
  EXPECT_FALSE((*gone)->Write(std::span<const char>("x", 1)));
}

TEST_F(RunnerTest, TheContextKillsTheProcess) {
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  auto rw = runner_.RunWithPipedOutput(ctx, "sleep", {"60"});
  ASSERT_TRUE(rw);
  cancel();
  // Nothing advances clock_ in this test, so Wait returns because the process was killed, not
  // through its timeout.
  auto st = (*rw)->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(message(st.error()), "error waiting on command: signal: killed");
  // Taking the text from a Command keeps the expectation independent of where PATH finds sleep.
  EXPECT_EQ(field(st.error(), "command"), Command("sleep", {"60"}).String());
}

TEST_F(RunnerTest, WaitsGiveUpAfterTenSeconds) {
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  auto rw = runner_.RunWithPipedOutput(ctx, "sleep", {"60"});
  ASSERT_TRUE(rw);

  errs::Status waited, errored;
  std::thread waiter([&] { waited = (*rw)->Wait(); });
  // The waiter must be registered on the clock before time moves; a step made earlier would not
  // count towards its ten seconds.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(readWaiterTimeout - std::chrono::milliseconds(1));
  // Together the two steps reach exactly 10 s, so a longer limit would not expire here. The result
  // is read after join, when the thread no longer writes it.
  clock_.Advance(std::chrono::milliseconds(1));
  waiter.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(message(waited.error()), "timed out waiting on command");
  EXPECT_EQ(field(waited.error(), "command"), Command("sleep", {"60"}).String());

  // Standard error stays open while sleep runs: Error gives up without an error.
  std::thread reader([&] { errored = (*rw)->Error(); });
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(readWaiterTimeout);
  reader.join();
  EXPECT_TRUE(errored);

  cancel();
  // The background wait went on and now sees the end.
  std::thread again([&] { waited = (*rw)->Wait(); });
  again.join();
  EXPECT_EQ(message(waited.error()), "error waiting on command: signal: killed");
}

TEST(RunnerOnMachine, SystemToolsRunByTheirMappedPath) {
  // The process id keeps parallel runs apart, and removing the directory first clears what an
  // earlier run with the same id left.
  auto root = std::filesystem::temp_directory_path() / ("cmd-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  ASSERT_TRUE(platform::winsim::InitMachine(root.string()));
  auto m = std::make_shared<const platform::winsim::Machine>(root.string());
  auto runner = NewRunnerOnMachine(m, {}, slog::Default(), util::SystemTime());
  auto out = runner->RunWithOutput("C:\\Windows\\System32\\vssadmin.exe", {"list", "shadows"});
  ASSERT_TRUE(out) << out.err->Text();
  EXPECT_NE(out.output.find("No items found that satisfy the query."), std::string::npos);
  auto bad = runner->RunWithOutput("C:\\Windows\\System32\\vssadmin.exe", {"bogus"});
  ASSERT_FALSE(bad);
  // The error names the Windows path as the caller gave it, not the mapped file on the simulated
  // machine.
  EXPECT_EQ(errs::Nearest(bad.err)->Fields().at("command").Text(), "C:\\Windows\\System32\\vssadmin.exe bogus");
  std::filesystem::remove_all(root);
}

// The standard parsing of a Windows command line (argument part).
Args parseWindows(std::string_view s) {
  Args out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      // Backslashes count specially only before a double quote: each pair yields one, and an odd
      // one left over makes the quote literal. With k = 5 the result is two backslashes and a
      // quote character; with k = 4 it is two backslashes and the quoted state flips.
      size_t k = 0;
      while (i < s.size() && s[i] == '\\') ++k, ++i;
      if (i < s.size() && s[i] == '"') {
        arg.append(k / 2, '\\');
        if (k % 2) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(k, '\\');
        // After a run of backslashes the next character may be a blank outside quotes, which ends
        // the argument and must not be added to it.
        if (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) arg += s[i++];
      }
    }
    // Pushing even an empty text is what lets a bare pair of quotes come back as an empty
    // argument.
    out.push_back(arg);
  }
  return out;
}

TEST(CommandLine, QuotingSurvivesTheStandardParsing) {
  Args args = {"plain", "", "two words", "tab\there", "quote\"inside", "\\\"", "trailing\\", "with space\\",
               "C:\\Program Files\\x\\", "a\\\\b", "\"\"", "end\\\\\""};
  std::string line = BuildCommandLine("C:\\Program Files\\kelvo\\agent\\KelvoAgent.exe", args);
  ASSERT_TRUE(line.starts_with("\"C:\\Program Files\\kelvo\\agent\\KelvoAgent.exe\" plain \"\" "));
  // Parsing starts after the quoted program, since the parser handles the argument part; the five
  // characters skipped are exe, the closing quote and the blank.
  EXPECT_EQ(parseWindows(line.substr(line.find("exe\" ") + 5)), args);
  EXPECT_EQ(QuoteArg("a\\b"), "a\\b");
  // The closing quote follows the final backslash directly, so that backslash is doubled; left
  // single it would escape the quote. Unquoted arguments keep theirs unchanged, as the line above
  // shows.
  EXPECT_EQ(QuoteArg("a b\\"), "\"a b\\\\\"");
  EXPECT_EQ(QuoteArg("say \"hi\""), "\"say \\\"hi\\\"\"");
}

}  // namespace
}  // namespace kelvo::common::command
