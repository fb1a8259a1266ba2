// Users at the machine's console: log on starts an explorer.exe as the user,
// log off ends the user's explorers.
#include <fmt/format.h>

#include "platform/winsim/console.h"
#include "tools/kelvo-sim/verbs.h"

namespace kelvo::tools::sim {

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
}

}  // namespace kelvo::tools::sim
