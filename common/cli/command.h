// The command tree of both programs: commands with persistent flags that
// their subcommands inherit, argument-count checks, help and version output,
// and the texts an administrator sees ("Error: ..." and the usage). Our own
// rather than a library's, because the texts and the order of the output are
// fixed (see docs/decisions.md, "Command tree").
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"

namespace kelvo::common::cli {

enum class FlagType { String, Bool, StringList };

// One flag. Values are kept as given: a text, "true"/"false", or a list.
struct Flag {
  std::string name;
  std::string shorthand;  // one letter or empty
  FlagType type = FlagType::String;
  std::string usage;
  std::string defText;                 // String and Bool
  std::vector<std::string> defList;    // StringList
  std::string text;                    // current value (String, Bool)
  std::vector<std::string> list;       // current value (StringList)
  bool changed = false;                // given on the command line

  std::string String() const { return type == FlagType::StringList ? join() : text; }
  bool Bool() const { return text == "true"; }
  const std::vector<std::string>& List() const { return list; }

 private:
  std::string join() const;
};

// The text of an error as the command line shows it: a coded error's
// message chain without its fields (the stack and the global fields belong
// in the log), also for a service's error that arrived as its full text;
// any other failure's text.
std::string ErrorText(const errs::Err& err);

// A failure the command has already shown to the user: the process still
// fails (exit code 1), but no second "Error:" line is printed.
class ReportedError final : public errs::Failure {
 public:
  explicit ReportedError(errs::Err cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return ErrorText(cause_); }
  errs::Err Unwrap() const override { return cause_; }

 private:
  errs::Err cause_;
};

class Command;
using Action = std::function<errs::Status(Command& cmd, const std::vector<std::string>& args)>;
// Checks the arguments; an error ends the command before its action.
using ArgsCheck = std::function<errs::Status(const Command& cmd, const std::vector<std::string>& args)>;

// Rejects any argument: "unknown command %q for %q".
ArgsCheck NoArgs();
// Exactly n arguments: "accepts %d arg(s), received %d".
ArgsCheck ExactArgs(int n);

class Command {
 public:
  Command(std::string name, std::string shortHelp) : name_(std::move(name)), short_(std::move(shortHelp)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Short() const { return short_; }
  // The names from the root down, separated by blanks ("agent serve").
  std::string CommandPath() const;
  Command* Parent() const { return parent_; }
  Command& Root();

  // The root's version; --version prints "<name> version <version>".
  void SetVersion(std::string v) { version_ = std::move(v); }
  const std::string& Version() const { return version_; }

  void SetAction(Action a) { action_ = std::move(a); }
  const Action& GetAction() const { return action_; }
  bool Runnable() const { return static_cast<bool>(action_); }
  void SetArgs(ArgsCheck c) { args_ = std::move(c); }
  // The help's text in place of the short help.
  void SetLong(std::string text) { long_ = std::move(text); }
  // The usage line after the parent's path, in place of "<name> [flags]"
  // ("invalidate-cache [feature resource_type resource_id]").
  void SetUse(std::string use) { use_ = std::move(use); }
  // Errors of this command print without the usage text.
  void SetSilenceUsage(bool s) { silenceUsage_ = s; }
  // Other names the parent finds this command by.
  void SetAliases(std::vector<std::string> a) { aliases_ = std::move(a); }
  bool SilenceUsage() const { return silenceUsage_; }

  Command& AddCommand(std::unique_ptr<Command> c);
  // In the order they were added.
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }

  // Adds a persistent flag (inherited by every subcommand) and returns it.
  Flag& AddStringFlag(std::string name, std::string shorthand, std::string def, std::string usage);
  Flag& AddBoolFlag(std::string name, std::string shorthand, bool def, std::string usage);
  Flag& AddStringListFlag(std::string name, std::string shorthand, std::vector<std::string> def, std::string usage);
  // The persistent flag of this command or of an ancestor, by long name.
  Flag* LookupFlag(std::string_view name);
  const Flag* LookupFlag(std::string_view name) const;

  // Where the command writes results (standard output unless set on it or
  // an ancestor) and messages (standard error unless set).
  void SetOut(std::ostream* o) { out_ = o; }
  void SetErr(std::ostream* e) { err_ = e; }
  std::ostream& OutOrStdout() const;
  std::ostream& ErrOrStderr() const;

  std::string UsageString() const;
  // Shows a failure of this command as the command line does: the error
  // line, then the usage unless it is silenced.
  void ShowError(const errs::Err& e, std::ostream& err) const;
  std::string HelpString() const;

  // Finds the command the arguments name, parses its flags, checks its
  // arguments and runs it. Help and version requests print to out. A
  // failure has already been printed to err ("Error: <text>" and, unless
  // silenced, the usage) when it is returned.
  errs::Status Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

 private:
  Flag& addFlag(Flag f);
  std::vector<const Flag*> inheritedFlags() const;
  errs::Status parseFlags(const std::vector<std::string>& args, std::vector<std::string>& positional, bool& help,
                          bool& version);
  Flag* lookupShort(std::string_view s);

  std::string name_, short_, version_, long_, use_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  Action action_;
  ArgsCheck args_;
  bool silenceUsage_ = false;
  std::vector<std::string> aliases_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

}  // namespace kelvo::common::cli
