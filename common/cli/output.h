// The printers of the client and diagnostic commands. Results that a script
// reads (tables, JSON, plain text) go to the command's output; messages and
// the spinner go to its error stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/cli/command.h"
#include "common/errs/errors.h"

namespace kelvo::common::cli {

// ANSI: back to the terminal's own colours.
inline constexpr std::string_view kReset = "\x1b[0m";

using Table = std::vector<std::vector<std::string>>;

// The first row is the header: cells separated by " | ", columns padded to
// their widest cell, a line of "-" under the header.
errs::Status RenderTable(Command& cmd, const Table& rows);
// Transposed, without header: rows[0] holds the labels (light cyan); line i
// shows label i and value i of every further row, separated by " | ".
errs::Status RenderVerticalTable(Command& cmd, const Table& rows);

// "INFO" / "ERROR" and the message, one line on the error stream.
void InfoText(Command& cmd, const std::string& text);
void ErrorText(Command& cmd, const std::string& text);
template <typename... A>
errs::Status Info(Command& cmd, fmt::format_string<A...> f, A&&... args) {
  InfoText(cmd, fmt::format(f, std::forward<A>(args)...));
  return {};
}
template <typename... A>
errs::Status Error(Command& cmd, fmt::format_string<A...> f, A&&... args) {
  ErrorText(cmd, fmt::format(f, std::forward<A>(args)...));
  return {};
}
// The message and a line break on the output, without prefix or colour.
template <typename... A>
errs::Status BasicText(Command& cmd, fmt::format_string<A...> f, A&&... args) {
  cmd.OutOrStdout() << fmt::format(f, std::forward<A>(args)...) << '\n';
  cmd.OutOrStdout().flush();
  return {};
}

// A spinner with its message on the error stream until stopped.
class Spinner {
 public:
  virtual ~Spinner() = default;
  // Replaces the spinner by "SUCCESS" and text.
  virtual void Success(const std::string& text) = 0;
  // Stops without a verdict line.
  virtual void Stop() = 0;
};
std::unique_ptr<Spinner> StartSpinner(Command& cmd, const std::string& message);

}  // namespace kelvo::common::cli
