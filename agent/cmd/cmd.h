// The program entry of KelvoAgent and its command tree: the root command
// "agent" with its persistent flags and the commands below it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/cli/command.h"
#include "common/errs/errors.h"

namespace kelvo::agent::cmd {

namespace errs = common::errs;
namespace cli = common::cli;

inline constexpr std::string_view appName = "agent";
inline constexpr std::string_view appNameGUI = "agent-gui";

// A command error that chooses the process's exit code.
class ExitCodeError final : public errs::Failure, public errs::Fielder {
 public:
  ExitCodeError(int code, errs::Err cause) : Code(code), cause_(std::move(cause)) {}
  std::string Text() const override { return cli::ErrorText(cause_); }
  std::string String() const { return Text(); }
  errs::Err Unwrap() const override { return cause_; }
  errs::FieldMap Fields() const override { return {{"exit_code", Code}, {"exit_error", cause_}}; }

  const int Code;

 private:
  errs::Err cause_;
};

std::unique_ptr<cli::Command> newRootCommand(const std::string& version);
std::unique_ptr<cli::Command> newServeCommand();

// Runs the whole program and returns the process's exit code.
int Execute(const std::string& version, const std::vector<std::string>& args);

}  // namespace kelvo::agent::cmd
