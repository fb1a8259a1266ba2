// Users at the machine's console: log on starts an explorer.exe as the user,
// log off ends the user's explorers, a restart of the shell ends and starts
// them again; a click on an item of the user's tray and the time the user's
// tray takes to become ready.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/winsim/console.h"
#include "tools/kelvo-sim/verbs.h"

namespace kelvo::tools::sim {

namespace {

// The user's desktop folder, made by the user's first login.
errs::Result<std::string> desktopOf(const winsim::Machine& m, const std::string& user) {
  const std::string dir = m.Root() + "/desktop/" + user;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected(errs::New(fmt::format("no desktop for {}: log the user on first", user)));
  }
  return dir;
}

// Writes data to the file in one call, appending or replacing: the tray reads
// the file while it changes.
errs::Status writeWhole(const std::string& path, const std::string& data, bool append) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return std::unexpected(errs::Errno(errno, "open " + path));
  ssize_t n = ::write(fd, data.data(), data.size());
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(data.size())) return std::unexpected(errs::Errno(n < 0 ? e : EIO, "write " + path));
  return {};
}

}  // namespace

void AddConsoleVerbs(VerbTable& t) {
  t.push_back({{"console", "login"},
               "log USER on at the console: start one more explorer.exe running as USER (an account of the host "
               "such as nobody, or a numeric ID)",
               [](CLI::App& app) {
                 auto user = std::make_shared<std::string>();
                 app.add_option("user", *user)->required();
                 return [=](Env& env) { return winsim::ConsoleLogin(*env.machine(), *user); };
               }});
  t.push_back({{"console", "logout"}, "log USER off: end every explorer.exe of USER", [](CLI::App& app) {
                 auto user = std::make_shared<std::string>();
                 app.add_option("user", *user)->required();
                 return [=](Env& env) -> errs::Status {
                   auto n = winsim::ConsoleLogout(*env.machine(), *user);
                   if (!n) return std::unexpected(n.error());
                   Print(fmt::format("{} explorer.exe ended", *n));
                   return {};
                 };
               }});
  t.push_back({{"console", "restart-shell"},
               "end USER's explorer.exe and start it again, as the shell does after a crash: the icons it showed "
               "are gone, and the new shell broadcasts TaskbarCreated to USER's top-level windows",
               [](CLI::App& app) {
                 auto user = std::make_shared<std::string>();
                 app.add_option("user", *user)->required();
                 return [=](Env& env) { return winsim::ConsoleRestartShell(*env.machine(), *user); };
               }});
  t.push_back({{"tray", "click"},
               "click the item of USER's tray named by LABEL..., the labels from the top-level item down, as the "
               "user would (a disabled or unknown item does nothing)",
               [](CLI::App& app) {
                 auto user = std::make_shared<std::string>();
                 auto labels = std::make_shared<std::vector<std::string>>();
                 app.add_option("user", *user)->required();
                 app.add_option("labels", *labels)->required();
                 return [=](Env& env) -> errs::Status {
                   auto dir = desktopOf(*env.machine(), *user);
                   if (!dir) return std::unexpected(dir.error());
                   return writeWhole(*dir + "/clicks.jsonl", nlohmann::json(*labels).dump() + "\n", true);
                 };
               }});
  t.push_back({{"tray", "ready-delay"},
               "make USER's tray programs started from now on ready SECONDS after their start, on the machine's "
               "clock (0: at once)",
               [](CLI::App& app) {
                 auto user = std::make_shared<std::string>();
                 auto seconds = std::make_shared<unsigned>(0);
                 app.add_option("user", *user)->required();
                 app.add_option("seconds", *seconds)->required();
                 return [=](Env& env) -> errs::Status {
                   auto dir = desktopOf(*env.machine(), *user);
                   if (!dir) return std::unexpected(dir.error());
                   return writeWhole(*dir + "/ready_delay", fmt::format("{}\n", *seconds), false);
                 };
               }});
}

}  // namespace kelvo::tools::sim
