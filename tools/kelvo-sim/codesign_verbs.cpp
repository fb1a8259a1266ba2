// Code signatures (signing test installers as a publisher of the build's
// code-signing authority, which every machine trusts) and the LSA's
// secrets (names and lengths only).
#include "platform/winsim/codesign.h"
#include "platform/winsim/lsa.h"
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
  t.push_back({{"lsa", "set"}, "hold a secret NAME of --length N bytes (its value is never kept)",
               [](CLI::App& app) {
                 auto name = std::make_shared<std::string>();
                 auto length = std::make_shared<std::uint64_t>(0);
                 app.add_option("name", *name)->required();
                 app.add_option("--length", *length, "the secret's length in bytes")->required();
                 return [=](Env& env) { return winsim::LsaSetSecret(*env.machine(), *name, *length); };
               }});
  t.push_back({{"lsa", "delete"}, "delete the secret NAME", [](CLI::App& app) {
                 auto name = std::make_shared<std::string>();
                 app.add_option("name", *name)->required();
                 return [=](Env& env) { return winsim::LsaDeleteSecret(*env.machine(), *name); };
               }});
}

}  // namespace kelvo::tools::sim
