// The shadow-copy service: its writers and the outcomes of its asynchronous
// operations (machine state the agent's shadow-copy code reads), and the
// shadow copies the machine's kernel holds.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/disk/diskfs/partition/gpt/guid.h"
#include "platform/simkernel/client.h"
#include "platform/winsim/vss.h"
#include "tools/kelvo-sim/verbs.h"

namespace kelvo::tools::sim {

namespace {

namespace sk = platform::simkernel;
namespace gpt = common::disk::diskfs::partition::gpt;

// Parses with the same function as the operation outcomes, which also takes words such as pending
// or cancelled; those parse but carry no HRESULT, so the kind is checked and they come back as
// nullopt, just like text that does not parse. The zero delay is a filler, since only the result
// is used.
std::optional<std::uint32_t> code(const std::string& text) {
  auto o = winsim::ParseVSSOutcome(text, 0);
  if (!o || o->kind != winsim::VSSOperationOutcome::Kind::Result) return std::nullopt;
  return o->result;
}

// The braces are put on here. An ID given on the command line is stored as typed, and later
// lookups compare the whole text, so a generated instance ID has to be repeated with its braces.
std::string newGUID() { return "{" + gpt::FormatGUID(gpt::NewGUID(), true) + "}"; }

// Shared by the add and set verbs. In name, add puts the new writer's name, while set puts the
// text to look up, which may also be an instance ID.
struct WriterOpts {
  std::string name, id, instance, failure;
  // Optional, so that an explicit --state 0 differs from no --state at all; for failure the empty
  // string plays that part.
  std::optional<std::uint32_t> state;
};

// Changes the writer named by name (its name or instance ID) with the
// options given.
errs::Status applyWriter(winsim::VSSWriterState& w, const WriterOpts& o) {
  // An option that was not given leaves its field alone: set can change the state and keep the
  // failure, and add keeps the defaults it built the writer with.
  if (o.state) w.state = *o.state;
  if (!o.failure.empty()) {
    auto c = code(o.failure);
    if (!c) return std::unexpected(errs::Plain(fmt::format("bad failure {:?}: an HRESULT", o.failure)));
    w.failure = *c;
  }
  return {};
}

}  // namespace

// The writer and operation verbs read or edit the machine's stored VSS state through winsim, while
// create, list and delete send a request to the machine's kernel through Administer. Errors from
// either side are returned unchanged as the verb's status.
void AddVSSVerbs(VerbTable& t) {
  t.push_back({{"vss", "writer", "add"}, "add a shadow-copy writer; prints its instance ID", [](CLI::App& app) {
                 // CLI11 keeps references to the bound variables and fills them while parsing,
                 // after this define function has returned. The options therefore live on the
                 // heap, and the returned run function shares their ownership; it must be kept
                 // until parsing is over. The other verbs with arguments do the same.
                 auto o = std::make_shared<WriterOpts>();
                 app.add_option("name", o->name, "the writer's name")->required();
                 app.add_option("--id", o->id, "writer class GUID (default: a new one)");
                 app.add_option("--instance", o->instance, "instance GUID (default: a new one)");
                 app.add_option("--state", o->state, "VSS writer state number (default 1, stable)");
                 app.add_option("--failure", o->failure, "the HRESULT it last failed with");
                 return [o](Env& env) -> errs::Status {
                   // State 1 and failure 0 hold unless the options override them.
                   winsim::VSSWriterState w{o->id.empty() ? newGUID() : o->id,
                                            o->instance.empty() ? newGUID() : o->instance, o->name, 1, 0};
                   // Done before the update starts, so a bad --failure ends the verb without a
                   // writer being added.
                   if (auto s = applyWriter(w, *o); !s) return s;
                   auto s = winsim::UpdateVSSState(*env.machine(), [&](winsim::VSSState& st) -> errs::Status {
                     // No check for duplicates: two writers may share a name, and then only their
                     // instance IDs tell them apart.
                     st.writers.push_back(w);
                     return {};
                   });
                   if (!s) return s;
                   // Printed only once the update has succeeded, so a script can take the output
                   // as the ID of a writer that exists.
                   Print(w.instance);
                   return errs::Ok();
                 };
               }});
  t.push_back({{"vss", "writer", "set"}, "change a writer's state or failure (named by name or instance ID)",
               [](CLI::App& app) {
                 auto o = std::make_shared<WriterOpts>();
                 app.add_option("writer", o->name, "the writer's name or instance ID")->required();
                 app.add_option("--state", o->state, "VSS writer state number");
                 app.add_option("--failure", o->failure, "the HRESULT it last failed with (0: none)");
                 return [o](Env& env) -> errs::Status {
                   return winsim::UpdateVSSState(*env.machine(), [&](winsim::VSSState& st) -> errs::Status {
                     for (auto& w : st.writers) {
                       // The first match in list order is changed and the search ends; with two
                       // writers of one name, the second is reached by its instance ID.
                       if (w.name == o->name || w.instance == o->name) return applyWriter(w, *o);
                     }
                     return std::unexpected(errs::Plain("no writer " + o->name));
                   });
                 };
               }});
  t.push_back({{"vss", "writer", "remove"}, "remove a writer (named by name or instance ID)", [](CLI::App& app) {
                 auto name = std::make_shared<std::string>();
                 app.add_option("writer", *name, "the writer's name or instance ID")->required();
                 return [name](Env& env) -> errs::Status {
                   return winsim::UpdateVSSState(*env.machine(), [&](winsim::VSSState& st) -> errs::Status {
                     // Unlike set, this takes out every writer that matches, so a shared name
                     // removes them all. A count of zero becomes the error.
                     if (!std::erase_if(st.writers, [&](auto& w) { return w.name == *name || w.instance == *name; })) {
                       return std::unexpected(errs::Plain("no writer " + *name));
                     }
                     return {};
                   });
                 };
               }});
  t.push_back({{"vss", "writer", "list"}, "print the writers and the operations' outcomes as JSON", [](CLI::App&) {
                 return [](Env& env) -> errs::Status {
                   auto st = winsim::LoadVSSState(*env.machine());
                   if (!st) return std::unexpected(st.error());
                   Print(winsim::VSSStateToJSON(*st).dump(2));
                   return errs::Ok();
                 };
               }});
  t.push_back({{"vss", "operation"},
               "how an asynchronous operation (DoSnapshotSet, PrepareForBackup, ...) ends: after --delay-ms, with "
               "an HRESULT, pending or cancelled; --clear forgets it",
               [](CLI::App& app) {
                 struct Opts {
                   // The default result lets --clear, or a delay alone, pass the parse below
                   // without --result.
                   std::string operation, result = "0";
                   std::uint32_t delay = 0;
                   bool clear = false;
                 };
                 auto o = std::make_shared<Opts>();
                 app.add_option("operation", o->operation, "the operation's name")->required();
                 app.add_option("--result", o->result, "an HRESULT, pending or cancelled (default 0)");
                 app.add_option("--delay-ms", o->delay, "milliseconds until it ends");
                 app.add_flag("--clear", o->clear, "back to ending at once with success");
                 return [o](Env& env) -> errs::Status {
                   // Parsed even with --clear, so a malformed --result is refused there too.
                   auto outcome = winsim::ParseVSSOutcome(o->result, o->delay);
                   if (!outcome) return std::unexpected(outcome.error());
                   return winsim::UpdateVSSState(*env.machine(), [&](winsim::VSSState& st) -> errs::Status {
                     // Dropping the old entry first keeps at most one outcome per operation.
                     // Setting DoSnapshotSet to pending and then to 0 with --delay-ms 500 leaves
                     // just the second. With --clear nothing is put back, and clearing a name that
                     // has no entry succeeds.
                     std::erase_if(st.operations, [&](auto& e) { return e.first == o->operation; });
                     if (!o->clear) st.operations.emplace_back(o->operation, *outcome);
                     return {};
                   });
                 };
               }});
  t.push_back({{"vss", "create"}, "make one shadow copy set of the volumes; prints the set as JSON", [](CLI::App& app) {
                 auto volumes = std::make_shared<std::vector<std::string>>();
                 app.add_option("volumes", *volumes, "drive letters, volume GUID paths or device names")->required();
                 return [volumes](Env& env) -> errs::Status {
                   std::vector<std::string> names;
                   for (const auto& v : *volumes) {
                     // One or two characters are taken as a drive: both E and E: become \\.\E:.
                     // Anything longer, such as a volume GUID path, is passed on as typed.
                     names.push_back(v.size() <= 2 ? fmt::format("\\\\.\\{}:", v[0]) : v);
                   }
                   // All the volumes travel in one request, which is what makes them one set
                   // instead of a set for each.
                   auto a = sk::Administer(env.machine(), {{"op", "vss_create"}, {"volumes", names}});
                   if (!a) return std::unexpected(a.error());
                   Print(a->dump(2));
                   return errs::Ok();
                 };
               }});
  t.push_back({{"vss", "list"}, "print the machine's shadow copies as JSON", [](CLI::App&) {
                 return [](Env& env) -> errs::Status {
                   auto a = sk::Administer(env.machine(), {{"op", "vss_list"}});
                   if (!a) return std::unexpected(a.error());
                   Print((*a)["shadows"].dump(2));
                   return errs::Ok();
                 };
               }});
  t.push_back({{"vss", "delete"}, "delete shadow copies: a set, one copy, or all; prints how many went",
               [](CLI::App& app) {
                 struct Opts {
                   std::string set, id;
                   bool all = false;
                 };
                 auto o = std::make_shared<Opts>();
                 app.add_option("--set", o->set, "snapshot set GUID");
                 app.add_option("--id", o->id, "shadow copy GUID");
                 app.add_flag("--all", o->all, "every shadow copy");
                 return [o](Env& env) -> errs::Status {
                   nlohmann::json req = {{"op", "vss_delete"}};
                   // Only the selectors given enter the request. They are not checked against each
                   // other here, so the kernel's answer decides what a combination, or none,
                   // means.
                   if (!o->set.empty()) req["set"] = o->set;
                   if (!o->id.empty()) req["id"] = o->id;
                   if (o->all) req["all"] = true;
                   auto a = sk::Administer(env.machine(), req);
                   if (!a) return std::unexpected(a.error());
                   Print((*a)["deleted"].dump());
                   return errs::Ok();
                 };
               }});
}

}  // namespace kelvo::tools::sim
