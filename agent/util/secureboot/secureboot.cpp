#include "agent/util/secureboot/secureboot.h"

#include <cctype>

#include "common/os/os.h"

namespace kelvo::agent::util::secureboot {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

errs::Result<bool> EnabledWith(const common::sync::Context& ctx, command::Runner& runner,
                               const command::CommandFactory& make, errs::Duration timeout) {
  auto [limited, cancel] = common::sync::WithTimeout(ctx, timeout);
  // By absolute path: the service runs as SYSTEM, and a powershell.exe found
  // through PATH could be anyone's program.
  std::string path = common::os::SystemToolPath("WindowsPowerShell\\v1.0\\powershell.exe");
  command::Args args{"-ExecutionPolicy", "Bypass", "-Command", "Confirm-SecureBootUEFI"};
  command::Command cmd = make ? make(limited, path, args) : command::Command(limited, path, args);
  command::Output out = runner.RunCommandWithOutput(std::move(cmd));
  // The cause is the program's own failure ("exit status 1"); the runner's
  // wrapping of it ("error running command") is not part of this error.
  errs::Err cause = out.err;
  if (cause && cause->Unwrap()) cause = cause->Unwrap();
  errs::Err ended = limited.Err();  // before cancel, which would end it anyway
  cancel();
  if (cause) {
    // A killed PowerShell says only "signal: killed"; the time limit says why.
    if (ended && !errs::Is(cause, ended)) cause = errs::Join({ended, cause});
    return std::unexpected(errs::WrapMessage("failed to execute Confirm-SecureBootUEFI command", cause, "output",
                                             out.output));
  }
  std::string_view answer = trim(out.output);
  constexpr std::string_view yes = "true";
  if (answer.size() != yes.size()) return false;
  for (size_t i = 0; i < yes.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(answer[i])) != yes[i]) return false;
  }
  return true;
}

errs::Result<bool> Enabled() {
  auto runner = command::NewRunner();
  return EnabledWith(common::sync::Context::Background(), *runner, nullptr, confirmTimeout);
}

}  // namespace kelvo::agent::util::secureboot
