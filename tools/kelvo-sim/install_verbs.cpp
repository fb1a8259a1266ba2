// What an installer running as an administrator does to the machine before
// it places the agent's files: the vendor folder in ProgramData and the
// agent's data folder in it, made as the agent's service makes them (the
// same code), so that a folder a user made there first is set aside before
// anything of the installer's goes in.
#include <fmt/format.h>

#include "common/os/datafolder.h"
#include "common/os/os.h"
#include "platform/winsim/host.h"
#include "tools/kelvo-sim/verbs.h"

namespace kelvo::tools::sim {

void AddInstallVerbs(VerbTable& t) {
  t.push_back({{"install", "data-folder"},
               "make the data folder FOLDER (a Windows path in C:\\ProgramData\\kelvo) and the vendor folder as the "
               "agent's service makes them; prints \"set aside PATH as PATH: REASON\" for each item in their place",
               [](CLI::App& app) {
                 auto folder = std::make_shared<std::string>();
                 app.add_option("folder", *folder)->required();
                 return [=](Env& env) -> errs::Status {
                   auto m = env.machine();
                   auto programData = winsim::KnownFolderPath(*m, "ProgramData");
                   if (!programData) return std::unexpected(programData.error());
                   auto vendor = m->MapPath(common::os::Join({*programData, "kelvo"}));
                   if (!vendor) return std::unexpected(vendor.error());
                   auto data = m->MapPath(*folder);
                   if (!data) return std::unexpected(data.error());
                   common::os::SetAsides setAside;
                   auto made = common::os::Folder::MakeServiceIn(*vendor, *data, &setAside);
                   for (const auto& s : setAside) {
                     auto why = errs::Nearest(s.reason);
                     Print(fmt::format("set aside {} as {}: {}", m->WindowsPath(s.path).value_or(s.path),
                                       m->WindowsPath(s.as).value_or(s.as), why ? why->Message() : s.reason->Text()));
                   }
                   if (!made) return std::unexpected(made.error());
                   return errs::Ok();
                 };
               }});
}

}  // namespace kelvo::tools::sim
