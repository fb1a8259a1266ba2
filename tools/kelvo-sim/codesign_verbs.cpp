// Code signatures: signing test installers as a publisher of the build's
// code-signing authority, which every machine trusts.
#include "platform/winsim/codesign.h"
#include "tools/kelvo-sim/verbs.h"

namespace kelvo::tools::sim {

void AddCodeSignVerbs(VerbTable& t) {
  t.push_back({{"sign"}, "sign FILE (a host path) as --publisher NAME; a signature already there is replaced",
               [](CLI::App& app) {
                 auto file = std::make_shared<std::string>(), publisher = std::make_shared<std::string>();
                 app.add_option("file", *file)->required();
                 app.add_option("--publisher", *publisher, "the signer's name")->required();
                 return [=](Env&) -> errs::Status {
                   return winsim::codesign::Sign(*file, winsim::codesign::DefaultAuthorityDir(), *publisher);
                 };
               }});
}

}  // namespace kelvo::tools::sim
