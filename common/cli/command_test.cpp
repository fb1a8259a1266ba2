// The command tree, the configuration store, the environment, logging
// set-up and the printers, as a command of the agent meets them.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/cli/command.h"
#include "common/cli/json_output.h"
#include "common/cli/logging.h"
#include "common/cli/output.h"
#include "common/cli/scaffold.h"
#include "common/cli/store.h"
#include "common/slog/slog.h"

namespace kelvo::common::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A file that can't be opened yields an empty string rather than an exception, so a log that was
// never written fails at the text comparison.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Filled by the serve action of tree(): how often it ran and the positional arguments of the last
// run, with flags and command name taken out.
struct Ran {
  int count = 0;
  std::vector<std::string> args;
};

// Builds the command tree the CommandTree tests share. The serve action keeps a reference to ran,
// so the caller must declare ran before the tree, as the tests do, to have it destroyed later.
std::unique_ptr<Command> tree(Ran& ran) {
  auto root = std::make_unique<Command>("agent", "A backup agent");
  root->SetVersion("1.34.3");
  root->AddStringFlag("config", "", "agent.yml", "config file");
  root->AddBoolFlag("debug", "d", false, "set log level to debug, alias to --log-level=DEBUG");
  auto serve = std::make_unique<Command>("serve", "Run agent");
  serve->SetArgs(NoArgs());
  serve->AddStringFlag("listen-unix", "L", "pipe", "Unix socket listen path for gRPC server");
  serve->AddStringListFlag("verify-methods", "", {"process_idle"}, "list of verification methods");
  serve->AddBoolFlag("verify", "", false, "enables verify mode");
  serve->SetAction([&ran](Command&, const std::vector<std::string>& a) -> errs::Status {
    ran.count++;
    ran.args = a;
    return {};
  });
  root->AddCommand(std::move(serve));
  auto backup = std::make_unique<Command>("backup", "Manage backups");
  auto start = std::make_unique<Command>("start", "Start a backup");
  // start wants one argument and silences its usage. The error cases below rely on both to tell a
  // failure without usage text from the serve failures, which print it.
  start->SetArgs(ExactArgs(1));
  start->SetAction([](Command&, const std::vector<std::string>&) -> errs::Status { return {}; });
  start->SetSilenceUsage(true);
  backup->AddCommand(std::move(start));
  backup->SetSilenceUsage(true);
  root->AddCommand(std::move(backup));
  // Added last although it sorts first, so the help test can tell sorting by name from the order
  // of adding. It has no action and no argument check.
  root->AddCommand(std::make_unique<Command>("all-disks-immediate", "Gather"));
  return root;
}

struct Outcome {
  bool ok;
  std::string out, err;
};

// Runs one command line, given without the program name, against fresh streams, so texts of
// earlier runs on the same tree can't leak into a comparison. ok is true for help and version
// requests too, since they return no error.
Outcome run(Command& root, std::vector<std::string> args) {
  std::ostringstream out, err;
  auto st = root.Execute(args, out, err);
  return {st.has_value(), out.str(), err.str()};
}

TEST(CommandTree, HelpVersionAndErrors) {
  Ran ran;
  auto root = tree(ran);

  // The root has no action, so a call without arguments prints the help to out and counts as
  // success.
  auto none = run(*root, {});
  EXPECT_TRUE(none.ok);
  // Sorted by name, whatever the order they were added in.
  auto a = none.out.find("  all-disks-immediate"), b = none.out.find("  backup"), s = none.out.find("  serve");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, s);
  EXPECT_THAT(none.out, ::testing::StartsWith("A backup agent\n\nUsage:\n  agent [command]\n"));

  EXPECT_EQ(run(*root, {"--version"}).out, "agent version 1.34.3\n");

  // usage tells whether the usage text must follow the error line. The first two cases expect the
  // same wording but reach it differently: serve has a NoArgs check that rejects "extra", while
  // the root has no check set and "nosuch" names none of its children. The path at the end shows
  // which command complained.
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool usage;
  } cases[] = {
      {{"serve", "extra"}, "unknown command \"extra\" for \"agent serve\"", true},
      {{"nosuch"}, "unknown command \"nosuch\" for \"agent\"", true},
      {{"backup", "start"}, "accepts 1 arg(s), received 0", false},
      {{"serve", "--nope"}, "unknown flag: --nope", true},
      {{"serve", "--listen-unix"}, "flag needs an argument: --listen-unix", true},
  };
  for (const auto& c : cases) {
    auto o = run(*root, c.args);
    EXPECT_FALSE(o.ok) << c.error;
    EXPECT_THAT(o.err, ::testing::StartsWith("Error: " + c.error + "\n"));
    EXPECT_EQ(o.err.find("Usage:") != std::string::npos, c.usage) << o.err;
  }
  // The failing serve calls must stop at flag parsing or the argument check; a count above 0 would
  // mean the action ran in spite of an error.
  EXPECT_EQ(ran.count, 0);
}

TEST(CommandTree, FlagsAnywhereAndTheirForms) {
  Ran ran;
  auto root = tree(ran);
  // Covers the accepted forms in one line: -d stands before the subcommand and, being a Bool,
  // doesn't swallow "serve" as its value; -L takes the next argument. For the list, "a,b" is split
  // at the comma, the second use appends "c", and the default "process_idle" is replaced rather
  // than extended, giving a, b, c.
  ASSERT_TRUE(run(*root, {"-d", "serve", "-L", "x", "--verify-methods=a,b", "--verify-methods", "c", "--verify"}).ok);
  EXPECT_EQ(ran.count, 1);
  // Commands() keeps the order of adding, so serve is at index 0 here, though the help prints it
  // last.
  Command& serve = *root->Commands()[0];
  EXPECT_EQ(String(serve, "listen-unix"), "x");
  // debug is defined on the root, so this lookup has to climb from serve to its parent.
  EXPECT_TRUE(Bool(serve, "debug"));
  EXPECT_TRUE(Bool(serve, "verify"));
  EXPECT_EQ(serve.LookupFlag("verify-methods")->List(), (std::vector<std::string>{"a", "b", "c"}));
  // The usage lists the command's flags and the inherited ones apart.
  std::string usage = serve.UsageString();
  EXPECT_THAT(usage, HasSubstr("Usage:\n  agent serve [flags]\n\nFlags:\n"));
  // The default shown is the defined "pipe", although this run has set the value to "x". The two
  // flag blocks are aligned separately: seven blanks follow the type here, three follow it in the
  // global block below.
  EXPECT_THAT(usage, HasSubstr("  -L, --listen-unix string       Unix socket listen path for gRPC server (default \"pipe\")\n"));
  EXPECT_THAT(usage, HasSubstr("Global Flags:\n      --config string   config file (default \"agent.yml\")\n"));
}

// A persistent flag of the same name on a subcommand hides its parent's:
// the help lists it once, among the subcommand's own.
TEST(CommandTree, AFlagNearerTheCommandHidesTheFartherOne) {
  Command root("agent", "");
  root.AddStringFlag("config", "", "agent.yml", "config file");
  auto group = std::make_unique<Command>("cbt", "");
  group->AddStringFlag("cert-file", "", "group.crt", "certificate file");
  auto sub = std::make_unique<Command>("state", "");
  sub->SetAction([](Command&, const std::vector<std::string>&) { return errs::Ok(); });
  sub->AddStringFlag("cert-file", "", "own.crt", "certificate file");
  // The reference stays valid when group is moved into the root below: the move hands over the
  // unique_ptr, while the Command objects stay where they are on the heap.
  Command& state = group->AddCommand(std::move(sub));
  root.AddCommand(std::move(group));
  const std::string usage = state.UsageString();
  size_t n = 0;
  // Counts the occurrences by restarting one character after each hit. Two would mean the flag of
  // cbt is listed beside the one of state.
  for (size_t at = usage.find("--cert-file"); at != std::string::npos; at = usage.find("--cert-file", at + 1)) ++n;
  EXPECT_EQ(n, 1u) << usage;
  EXPECT_THAT(usage, HasSubstr("(default \"own.crt\")"));
  EXPECT_THAT(usage, HasSubstr("Global Flags:\n      --config string"));
}

// A service's error arrives as its full text; the command line shows the
// message before the fields, whatever the message holds.
TEST(CommandTree, ErrorTextOfAServicesError) {
  // The full text of a service's error, as the transport carries it.
  auto remote = [](const std::string& msg) {
    // The inner error is rendered to text, message and fields together, and that whole text
    // becomes the message of a new coded error. ErrorText must therefore cut the fields out of a
    // string, as there is no inner error left to ask.
    return errs::NewCodes({"e_x"}, errs::NewCode("e_x", msg, "volume_id", "v_abc")->Text());
  };
  for (const std::string& msg : {std::string("error getting volume GUID: no rows"), std::string("bad (really) thing"),
                                 std::string("x"), std::string("a, error=b")}) {
    // The messages are chosen to mislead a simple cut: one has parentheses of its own, and "a,
    // error=b" looks like a field in the middle of the message.
    EXPECT_EQ(ErrorText(remote(msg)), msg);
  }
  // Texts of another form stay whole.
  for (const std::string& text : {std::string("plain failure (not fields)"), std::string("backup not found"),
                                  std::string("m (error=other)")}) {
    // "m (error=other)" ends like a field list but comes from New, without a code, so nothing may
    // be cut from it.
    EXPECT_EQ(ErrorText(errs::New(text)), text);
  }
  // A local command's own coded error: its message chain.
  EXPECT_EQ(ErrorText(errs::WrapMessage("outer", errs::New("inner", "k", "v"))), "outer: inner");
}

// Walks up the precedence one step at a time on the same key: flag default, SetDefault, file,
// command line. Each step adds a stronger source without removing the weaker ones, so the order of
// the steps matters. The spelling of the keys varies on purpose.
TEST(Store, PrecedenceAndKeysWithoutCase) {
  Store s;
  Command c("serve", "");
  Flag& cloud = c.AddStringFlag("cloud-address", "", "flag-default", "");
  Flag& methods = c.AddStringListFlag("verify-methods", "", {"process_idle"}, "");
  s.BindFlag("cloud-address", &cloud);
  s.BindFlag("Verify-Methods", &methods);
  // A flag's own default supplies a value but doesn't count as set; a default given through
  // SetDefault does, as checked below.
  EXPECT_FALSE(s.IsSet("cloud-address"));
  EXPECT_EQ(s.GetString("cloud-address"), "flag-default");
  EXPECT_EQ(s.GetStringList("verify-methods"), (std::vector<std::string>{"process_idle"}));
  s.SetDefault("CLOUD-address", "runtime-default");
  EXPECT_TRUE(s.IsSet("cloud-address"));
  EXPECT_EQ(s.GetString("cloud-address"), "runtime-default");
  ASSERT_TRUE(s.ReadYAML("Cloud-Address: from-file\nverify-methods: [a, b]\nfeatures: \"-x\"\nverify: true\n"));
  EXPECT_EQ(s.GetString("cloud-address"), "from-file");
  EXPECT_EQ(s.GetStringList("verify-methods"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.GetString("features"), "-x");
  EXPECT_TRUE(s.GetBool("verify"));
  // Stands in for parsing, which would set both members. The store sees the change because it
  // reads the bound flag when asked, so a flag must outlive its binding. It is changed that marks
  // the text as given by the user and lifts it above the file.
  cloud.text = "from-command-line";
  cloud.changed = true;
  EXPECT_EQ(s.GetString("cloud-address"), "from-command-line");

  auto bad = s.ReadYAML("key: [unclosed");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error()->Text(), HasSubstr("yaml"));
}

// The environment's defaults replace only flag defaults: a value given in
// the file or on the command line stays.
TEST(Env, DefaultsOfTrustSetAndLogService) {
  // The global store is shared by the whole process, so settings left by another test would change
  // the results here.
  GlobalStore().Reset();
  Command c("serve", "");
  Flag& env = c.AddStringFlag("env", "E", "prod", "");
  Flag& caSet = c.AddStringFlag("ca-set", "", "prod", "");
  Flag& murlo = c.AddStringFlag("murlo", "", ProdMurloAddress(), "");
  BindFlags(c, {"env", "ca-set", "murlo"});
  // Without an environment anywhere, nothing changes.
  MaybeSetDefaultCASetBasedOnEnvFlag();
  MaybeSetDefaultMurloBasedOnEnvFlag();
  EXPECT_EQ(GlobalStore().GetString("ca-set"), "prod");
  EXPECT_EQ(GlobalStore().GetString("murlo"), ProdMurloAddress());

  // "development" is an alias, so the trust set becomes "dev", the short name.
  env.text = "development";
  env.changed = true;
  MaybeSetDefaultCASetBasedOnEnvFlag();
  MaybeSetDefaultMurloBasedOnEnvFlag();
  EXPECT_EQ(GlobalStore().GetString("ca-set"), "dev");
  EXPECT_EQ(GlobalStore().GetString("murlo"), "");  // dev ships nothing

  // Clears the dev defaults set above, so the second half starts from the flags alone; they are
  // bound again and the file is read after this. env.changed is still true, so replacing its text
  // is enough to choose staging.
  GlobalStore().Reset();
  BindFlags(c, {"env", "ca-set", "murlo"});
  env.text = "staging";
  ASSERT_TRUE(GlobalStore().ReadYAML("murlo: mine.example:443\n"));
  // The value equals the flag's default, so changed alone shows that the user chose it. Staging
  // must not replace it, just as it must not replace the address from the file.
  caSet.text = "prod";
  caSet.changed = true;
  MaybeSetDefaultCASetBasedOnEnvFlag();
  MaybeSetDefaultMurloBasedOnEnvFlag();
  EXPECT_EQ(GlobalStore().GetString("ca-set"), "prod");
  EXPECT_EQ(GlobalStore().GetString("murlo"), "mine.example:443");
  (void)murlo;
  // c and its flags end with this test, while the store would go on pointing at them.
  GlobalStore().Reset();
}

TEST(Env, ParseIsExactWithAliases) {
  struct Case {
    std::string in, want;
  } cases[] = {{"prod", "prod"},   {"production", "prod"}, {"stage", "stage"}, {"staging", "stage"},
               {"dev", "dev"},     {"development", "dev"}, {"PROD", ""},       {"", ""}};
  for (const auto& c : cases) {
    auto e = env::ParseEnv(c.in);
    // An empty want marks input that must be rejected. "PROD" is among it, because names are
    // matched with their case, unlike the log levels.
    if (c.want.empty()) {
      ASSERT_FALSE(e) << c.in;
      EXPECT_THAT(e.error()->Text(), ::testing::StartsWith("invalid environment (env=" + c.in));
    } else {
      ASSERT_TRUE(e) << c.in;
      EXPECT_EQ(e->String(), c.want);
    }
  }
}

TEST(Logging, LevelsAndRotationPolicies) {
  EXPECT_EQ(ToLogLevel("TRACE"), slog::LevelTrace);
  EXPECT_EQ(ToLogLevel("Debug"), slog::LevelDebug);
  EXPECT_EQ(ToLogLevel("warn"), slog::LevelWarn);
  EXPECT_EQ(ToLogLevel("error"), slog::LevelError);
  // An unknown name gives the info level instead of an error.
  EXPECT_EQ(ToLogLevel("verbose"), slog::LevelInfo);

  auto p = ToRotationPolicy("10x100M");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->MaxFiles, 10u);
  EXPECT_EQ(p->MaxSize, 100u * 1024 * 1024);
  EXPECT_TRUE(p->AsyncCompress);
  // Units count in steps of 1024 and may be lower case: 2k is 2 * 1024 = 2048 bytes.
  EXPECT_EQ(ToRotationPolicy("3x2k")->MaxSize, 2048u);
  auto sink = std::make_shared<slog::StringWriter>();
  // ToRotationPolicy reports a bad policy through the default logger, so the sink must be in place
  // before the calls below.
  auto prev = slog::SetDefaultHandler(slog::NewJSONHandler(sink));
  // In turn: no unit, an unknown unit, no file count, and a wrong separator.
  for (const char* bad : {"5x10", "5x10t", "x10M", "5y10M"}) EXPECT_FALSE(ToRotationPolicy(bad)) << bad;
  EXPECT_FALSE(ToRotationPolicy(""));
  slog::SetDefaultHandler(prev);
  std::string warnings = sink->String();
  // Four bad policies give four lines, one per record. The empty policy was also tried while the
  // sink was active, so it must mean no rotation without a warning.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 4);
  EXPECT_THAT(warnings, HasSubstr("\"msg\":\"Invalid rotate policy, falling back to no rotation\",\"log_id\""));
  EXPECT_THAT(warnings, HasSubstr("\"policy\":\"5x10t\""));
}

// Which records reach the console at each level: at trace only errors, as
// at error; debug, info and warn stand for themselves.
TEST(Logging, ConsoleThresholds) {
  struct Case {
    slog::Level level;
    std::vector<slog::Level> shown;
  } cases[] = {
      {slog::LevelTrace, {slog::LevelError}},
      {slog::LevelDebug, {slog::LevelDebug, slog::LevelInfo, slog::LevelWarn, slog::LevelError}},
      {slog::LevelInfo, {slog::LevelInfo, slog::LevelWarn, slog::LevelError}},
      {slog::LevelWarn, {slog::LevelWarn, slog::LevelError}},
      {slog::LevelError, {slog::LevelError}},
  };
  for (const auto& c : cases) {
    auto h = NewConsoleHandler(std::make_shared<slog::StringWriter>(), c.level);
    std::vector<slog::Level> shown;
    // Asked from the lowest level to the highest, because the comparison with c.shown also depends
    // on the order.
    for (auto l : {slog::LevelTrace, slog::LevelDebug, slog::LevelInfo, slog::LevelWarn, slog::LevelError}) {
      if (h->Enabled(slog::EmptyContext(), l)) shown.push_back(l);
    }
    EXPECT_EQ(shown, c.shown) << c.level.String();
  }
}

TEST(Logging, TeeWritesJSONFileAndColouredConsoleAndMendsBadUTF8) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "cli-tee";
  // The temporary directory can outlive a run; an old log would spoil the check of the first line
  // and of the line count.
  std::filesystem::remove_all(dir);
  auto console = std::make_shared<slog::StringWriter>();
  auto prev = slog::DefaultHandler();
  // With the leading "|" the records go both to the file named after it and to the console. The
  // logs directory doesn't exist yet and has to be created by the set-up.
  SetupLogger("info", "|" + (dir / "logs" / "a.log").string(), "", "", {.console = console});
  // The attributes are given as host, b and expected in the file as b, host, ordered by key. The
  // byte 0xff is never valid in UTF-8, so both outputs must show U+FFFD (EF BF BD) in its place.
  slog::Info("hello", "host", std::string("bad\xff") + "name", "b", 1);
  slog::Debug("not shown");
  slog::SetDefaultHandler(prev);

  std::ifstream in(dir / "logs" / "a.log");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_THAT(line, ::testing::StartsWith("{\"time\":\""));
  EXPECT_THAT(line, HasSubstr("Z\",\"level\":\"INFO\",\"msg\":\"hello\",\"b\":1,\"host\":\"bad\xEF\xBF\xBDname\",\"log_id\""));
  // The debug record is below info and must be missing from the file as well as from the console.
  EXPECT_FALSE(std::getline(in, line));
  EXPECT_THAT(console->String(), HasSubstr("\x1b[92mINFO\x1b[0m hello"));
  EXPECT_THAT(console->String(), HasSubstr("bad\xEF\xBF\xBDname"));
  EXPECT_THAT(console->String(), Not(HasSubstr("not shown")));
}

TEST(Logging, DirectoryThatCannotBeMadeFallsBackToTheConsole) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "cli-blocked";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A regular file where the log path needs a directory makes creating "file/logs" fail whatever
  // the permissions are.
  std::ofstream(dir / "file") << "x";
  auto console = std::make_shared<slog::StringWriter>();
  auto before = std::make_shared<slog::StringWriter>();
  // The failure is reported through the logger in place before the switch, so this sink gets the
  // warning while the new console gets the records that follow.
  auto prev = slog::SetDefaultHandler(slog::NewJSONHandler(before));
  SetupLogger("info", (dir / "file" / "logs" / "a.log").string(), "", "", {.console = console});
  slog::Info("after");
  slog::SetDefaultHandler(prev);
  EXPECT_THAT(before->String(), HasSubstr("\"msg\":\"Failed to open log file, falling back to text handler\""));
  EXPECT_THAT(before->String(), HasSubstr("\"error\":\"failed to create log directory"));
  EXPECT_THAT(console->String(), HasSubstr("after"));
}

// A client command logs only when asked for a level: a log file alone
// leaves the level "off".
TEST(Logging, DecoratedCommandWithOnlyALogFileWritesNothing) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "cli-decorated";
  std::filesystem::remove_all(dir);
  GlobalStore().Reset();
  auto prev = slog::DefaultHandler();
  Command root("agent", "");
  // Points to a file that doesn't exist; the command has to run without a configuration file.
  root.AddStringFlag("config", "", (dir / "none.yml").string(), "config file");
  root.AddBoolFlag("debug", "d", false, "");
  auto& info = root.AddCommand(std::make_unique<Command>("info", "Display agent information"));
  info.SetArgs(NoArgs());
  info.SetAction([](Command&, const std::vector<std::string>&) -> errs::Status {
    slog::Error("from the command");
    return {};
  });
  DecorateClientCommand(info, dir.string(), dir.string(), "pipe");
  std::ostringstream out, err;
  ASSERT_TRUE(root.Execute({"info", "--log-file", (dir / "c.log").string()}, out, err)) << err.str();
  EXPECT_FALSE(std::filesystem::exists(dir / "c.log"));
  ASSERT_TRUE(root.Execute({"info", "--log-file", (dir / "c.log").string(), "--log-level", "trace"}, out, err));
  // Logged after Execute has returned: the logger the command installed stays the default one,
  // which is why prev is restored next.
  slog::Trace("traced");
  slog::SetDefaultHandler(prev);
  GlobalStore().Reset();
  std::string text = readAll(dir / "c.log");
  EXPECT_THAT(text, HasSubstr("\"level\":\"ERROR\",\"msg\":\"from the command\""));
  // Trace has no name of its own in the file; it's written as its distance from debug, four below.
  EXPECT_THAT(text, HasSubstr("\"level\":\"DEBUG-4\",\"msg\":\"traced\""));
  // Decorated commands print their errors without the usage.
  std::ostringstream e2;
  EXPECT_FALSE(root.Execute({"info", "extra"}, out, e2));
  EXPECT_EQ(e2.str(), "Error: unknown command \"extra\" for \"agent info\"\n");
}

TEST(Logging, OffWritesNothingAndOpensNoFile) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "cli-off";
  std::filesystem::remove_all(dir);
  auto prev = slog::DefaultHandler();
  SetupLogger("OFF", (dir / "a.log").string(), "", "");
  EXPECT_FALSE(slog::Default().Enabled(slog::LevelError));
  slog::SetDefaultHandler(prev);
  // Checks the directory rather than the file: with logging off, not even the log's parent
  // directory may be created.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Output, PrintersAndStreams) {
  Command c("x", "");
  std::ostringstream out, err;
  c.SetOut(&out);
  c.SetErr(&err);
  ASSERT_TRUE(RenderTable(c, {{"ID", "Name"}}));
  // The rule under the header is as long as the row: 2 + 3 for the separator + 4 = 9 dashes. With
  // "12345" below, the first column grows to 5 and the rule to 12.
  EXPECT_EQ(out.str(), "ID | Name\n---------\n");
  out.str("");
  ASSERT_TRUE(RenderTable(c, {{"ID", "Name"}, {"12345", "é"}}));
  EXPECT_EQ(out.str(), "ID    | Name\n------------\n12345 | é\n");
  out.str("");
  ASSERT_TRUE(RenderVerticalTable(c, {{"Agent ID", "Version"}, {"a1", "1.34.3"}}));
  // Labels are padded to the longest one, "Agent ID" with 8 characters, and the blank after
  // "Version" lies inside the colour codes.
  EXPECT_EQ(out.str(), "\x1b[96mAgent ID\x1b[0m | a1\n\x1b[96mVersion \x1b[0m | 1.34.3\n");
  out.str("");
  ASSERT_TRUE(Info(c, "started {}", "x"));
  ASSERT_TRUE(Error(c, "bad {}", 1));
  ASSERT_TRUE(BasicText(c, "plain {}", "text"));
  // Results and messages must not mix: BasicText goes to the output stream, Info and Error to the
  // error stream, so redirected output holds results alone.
  EXPECT_EQ(out.str(), "plain text\n");
  EXPECT_EQ(err.str(), "INFO started x\nERROR bad 1\n");
  err.str("");
  auto spin = StartSpinner(c, "Checking in");
  spin->Success("checked in");
  EXPECT_THAT(err.str(), HasSubstr(" Checking in"));
  // The sequence ESC[2K erases the spinner's line before the final message takes its place.
  EXPECT_THAT(err.str(), ::testing::EndsWith("\x1b[2KSUCCESS checked in\n"));
  EXPECT_EQ(out.str(), "plain text\n");
}

TEST(Output, IndentedJSON) {
  nlohmann::ordered_json j;
  j["z"] = "<a&b>";
  // 0xfe can't occur in UTF-8, and the library's dump throws on such a string by default; the
  // printer must put U+FFFD there instead.
  j["host"] = std::string("bad\xfe");
  j["list"] = {1, 2};
  j["empty"] = nlohmann::ordered_json::array();
  // The inner pair starts with a string, so the library builds an object from this list; {1, 2}
  // above becomes an array.
  j["obj"] = {{"k", true}};
  EXPECT_EQ(IndentedJSON(j),
            "{\n \"z\": \"\\u003ca\\u0026b\\u003e\",\n \"host\": \"bad\xEF\xBF\xBD\",\n \"list\": [\n  1,\n  2\n ],\n"
            " \"empty\": [],\n \"obj\": {\n  \"k\": true\n }\n}");
}

}  // namespace
}  // namespace kelvo::common::cli
