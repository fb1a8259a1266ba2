// Registry values, services and injected faults.
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/winsim/faults.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/services.h"
#include "platform/winsim/win32_errors.h"
#include "tools/kelvo-sim/verbs.h"

namespace kelvo::tools::sim {

namespace {

// A number from a name in the table or its decimal text.
errs::Result<std::uint32_t> named(const std::string& what, const std::string& text,
                                  const std::vector<std::pair<std::string, std::uint32_t>>& names) {
  // Table names are tried first and must match exactly, so "Auto" is not "auto" and falls through
  // to the number parse, which refuses it.
  for (const auto& [n, v] : names) {
    if (n == text) return v;
  }
  std::uint32_t v = 0;
  // Parses base ten without a sign, a prefix or leading blanks. "16" gives 16, while "0x10" stops
  // after the 0 and is refused below because text is left over. A number too big for 32 bits sets
  // ec.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
    std::string want;
    // Each name is followed by a bar, so the message for a bad --error-control ends in "want
    // ignore|normal|severe|critical|NUMBER".
    for (const auto& n : names) want += n.first + "|";
    return std::unexpected(errs::Plain(fmt::format("{}: bad value {:?}: want {}NUMBER", what, text, want)));
  }
  // A number need not be in the table: any 32-bit value passes, which lets a caller store one that
  // has no name here.
  return v;
}

// The values are the Win32 start type constants, SERVICE_BOOT_START (0) to SERVICE_DISABLED (4).
// They are stored as they stand, so an entry's number matters and its place in the list does not.
const std::vector<std::pair<std::string, std::uint32_t>> kStartTypes = {
    {"boot", 0}, {"system", 1}, {"auto", 2}, {"manual", 3}, {"disabled", 4}};
// A per-user service template carries 0x40 beside its process kind.
const std::vector<std::pair<std::string, std::uint32_t>> kServiceTypes = {
    {"own", 0x10}, {"shared", 0x20}, {"user", 0x50}};
// The Win32 SERVICE_ERROR_* values, counted from 0.
const std::vector<std::pair<std::string, std::uint32_t>> kErrorControls = {
    {"ignore", 0}, {"normal", 1}, {"severe", 2}, {"critical", 3}};
// The Win32 service states, which start at 1 for stopped, unlike the two tables counted from 0.
const std::vector<std::pair<std::string, std::uint32_t>> kStates = {
    {"stopped", 1},          {"start_pending", 2}, {"stop_pending", 3}, {"running", 4},
    {"continue_pending", 5}, {"pause_pending", 6}, {"paused", 7}};

}  // namespace

// Each entry holds the verb's words, its help text and a setup function. The setup function
// declares the options on the CLI::App and returns the action that runs with an Env once the
// command line has been parsed.
void AddRegistryVerbs(VerbTable& t) {
  t.push_back({{"reg", "set"}, "set a value: KEY NAME TYPE DATA... (REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, "
                               "REG_MULTI_SZ with one DATA per string, REG_BINARY as hexadecimal)",
               [](CLI::App& app) {
                 // The options keep references to these strings and fill them in after this
                 // function has returned, so plain locals would dangle. The returned action copies
                 // the shared pointers, and so keeps the strings alive until it reads them.
                 auto key = std::make_shared<std::string>(), name = std::make_shared<std::string>(),
                      type = std::make_shared<std::string>();
                 auto data = std::make_shared<std::vector<std::string>>();
                 app.add_option("key", *key)->required();
                 app.add_option("name", *name)->required();
                 app.add_option("type", *type)->required();
                 // Takes all remaining words and is not required, so Parse may get an empty vector
                 // and decides whether the type accepts that.
                 app.add_option("data", *data);
                 return [=](Env& env) -> errs::Status {
                   // Type and data are both checked before the registry is touched, so a bad
                   // argument leaves the old value in place.
                   auto t = winsim::ParseRegType(*type);
                   if (!t) return std::unexpected(errs::Plain("unknown registry type " + *type));
                   auto v = winsim::RegValue::Parse(*t, *data);
                   if (!v) return std::unexpected(v.error());
                   return winsim::Registry(env.machine()).Set(*key, *name, *v);
                 };
               }});
  t.push_back({{"reg", "get"}, "print a value as TYPE<TAB>DATA", [](CLI::App& app) {
                 auto key = std::make_shared<std::string>(), name = std::make_shared<std::string>();
                 app.add_option("key", *key)->required();
                 app.add_option("name", *name)->required();
                 return [=](Env& env) -> errs::Status {
                   auto v = winsim::Registry(env.machine()).Query(*key, *name);
                   if (!v) return std::unexpected(v.error());
                   Print(std::string(winsim::RegTypeName(v->type)) + "\t" + v->Text());
                   return errs::Ok();
                 };
               }});
  t.push_back({{"reg", "delete"}, "delete a value, or a key and everything below it", [](CLI::App& app) {
                 auto key = std::make_shared<std::string>(), name = std::make_shared<std::string>();
                 app.add_option("key", *key)->required();
                 // Not required, because leaving the name out is how a caller asks for the whole
                 // key to go.
                 app.add_option("name", *name);
                 return [=](Env& env) -> errs::Status {
                   winsim::Registry reg(env.machine());
                   // An empty name selects the delete of the key with everything below it, whether
                   // it was left out or given as an empty string.
                   return name->empty() ? reg.DeleteKey(*key) : reg.DeleteValue(*key, *name);
                 };
               }});
  t.push_back({{"reg", "list"}, "print every value as KEY<TAB>NAME<TAB>TYPE<TAB>DATA", [](CLI::App&) {
                 return [](Env& env) -> errs::Status {
                   auto all = winsim::Registry(env.machine()).Dump();
                   if (!all) return std::unexpected(all.error());
                   // Lines come from the inner loop alone, so a key that holds no values prints
                   // nothing, not even its path.
                   for (const auto& [key, values] : *all) {
                     for (const auto& [name, v] : values) {
                       Print(key + "\t" + name + "\t" + std::string(winsim::RegTypeName(v.type)) + "\t" + v.Text());
                     }
                   }
                   return errs::Ok();
                 };
               }});
}

void AddServiceVerbs(VerbTable& t) {
  t.push_back({{"service", "put"}, "add a service, or change the one of that name", [](CLI::App& app) {
                 // The name is parsed straight into a fresh record. Its other fields keep
                 // ServiceRecord's own initial values, which become the defaults of a service that
                 // does not exist yet.
                 auto rec = std::make_shared<winsim::ServiceRecord>();
                 // Options are kept as text rather than numbers so that an empty string can mean
                 // "not given". A number could not say that, since 0 is a real start type.
                 auto start = std::make_shared<std::string>(), state = std::make_shared<std::string>();
                 auto display = std::make_shared<std::string>(), user = std::make_shared<std::string>(),
                      path = std::make_shared<std::string>();
                 app.add_option("name", rec->name)->required();
                 app.add_option("--display", *display, "display name (default: the name)");
                 app.add_option("--start", *start, "boot|system|auto|manual|disabled|NUMBER (default: manual)");
                 app.add_option("--state", *state,
                                "stopped|start_pending|stop_pending|running|continue_pending|pause_pending|paused|"
                                "NUMBER (default: stopped)");
                 app.add_option("--user", *user, "start account (default: LocalSystem)");
                 app.add_option("--path", *path, "binary path with arguments");
                 auto type = std::make_shared<std::string>(), errorControl = std::make_shared<std::string>();
                 auto delayed = std::make_shared<std::string>(), description = std::make_shared<std::string>();
                 auto noDescription = std::make_shared<bool>(false);
                 app.add_option("--type", *type, "own|shared|user|NUMBER: the service type bits (default: own)");
                 app.add_option("--delayed", *delayed, "true|false: delayed automatic start (default: false)");
                 app.add_option("--error-control", *errorControl, "ignore|normal|severe|critical|NUMBER (default: normal)");
                 // The option itself is kept because an empty description is a legal value: only
                 // its count tells that from an option left out.
                 auto* d = app.add_option("--description", *description, "description text");
                 auto* nd = app.add_flag("--description-missing", *noDescription,
                                         "the description's text resource cannot be found");
                 // CLI11 makes the exclusion mutual, so this one call refuses the pair in either
                 // order while parsing, before the action runs.
                 d->excludes(nd);
                 return [=](Env& env) -> errs::Status {
                   winsim::ServiceManager scm(env.machine());
                   // Options left out keep the service's current values.
                   winsim::ServiceRecord r = *rec;
                   if (auto all = scm.List()) {
                     for (const auto& s : *all) {
                       // Takes over the whole stored record, so fields that no option covers
                       // survive the Put below. The options are then laid over it.
                       if (s.name == rec->name) r = s;
                     }
                   }
                   // Fills in the default for a new service. An existing display name is kept, and
                   // --display still overrides either.
                   if (r.displayName.empty()) r.displayName = rec->name;
                   if (!display->empty()) r.displayName = *display;
                   if (!user->empty()) r.user = *user;
                   if (!path->empty()) r.path = *path;
                   // This and the conversions below return on a bad value before Put is reached,
                   // so a command with one wrong option changes nothing. For example "--start auto
                   // --state 4" sets startType 2 and state 4 and leaves the type, account and path
                   // alone.
                   if (!start->empty()) {
                     auto v = named("--start", *start, kStartTypes);
                     if (!v) return std::unexpected(v.error());
                     r.startType = *v;
                   }
                   if (!state->empty()) {
                     auto v = named("--state", *state, kStates);
                     if (!v) return std::unexpected(v.error());
                     r.state = *v;
                   }
                   if (!type->empty()) {
                     // "user" gives 0x50, which is 0x40 together with the 0x10 of "own". Other
                     // combinations of bits have to be given as one decimal number.
                     auto v = named("--type", *type, kServiceTypes);
                     if (!v) return std::unexpected(v.error());
                     r.serviceType = *v;
                   }
                   if (!errorControl->empty()) {
                     auto v = named("--error-control", *errorControl, kErrorControls);
                     if (!v) return std::unexpected(v.error());
                     r.errorControl = *v;
                   }
                   if (!delayed->empty()) {
                     // Just these two spellings are taken; "True" or "1" is an error rather than a
                     // silent false.
                     if (*delayed != "true" && *delayed != "false") {
                       return std::unexpected(errs::Plain("--delayed: want true|false"));
                     }
                     r.delayedStart = *delayed == "true";
                   }
                   // Asks for the count, not for text, so --description "" empties the
                   // description. Setting a text also takes back an earlier --description-missing.
                   if (d->count() > 0) {
                     r.description = *description;
                     r.descriptionMissing = false;
                   }
                   // The reverse: the old text is dropped with the mark set, so a record written
                   // here does not carry both.
                   if (*noDescription) {
                     r.description.clear();
                     r.descriptionMissing = true;
                   }
                   // The merged record is stored in one call, whether the service is new or not.
                   return scm.Put(r);
                 };
               }});
  t.push_back({{"service", "delete"}, "delete a service", [](CLI::App& app) {
                 auto name = std::make_shared<std::string>();
                 app.add_option("name", *name)->required();
                 return [=](Env& env) { return winsim::ServiceManager(env.machine()).Delete(*name); };
               }});
  t.push_back({{"service", "list"}, "print every service as NAME<TAB>START<TAB>STATE<TAB>USER<TAB>PATH",
               [](CLI::App&) {
                 return [](Env& env) -> errs::Status {
                   auto all = winsim::ServiceManager(env.machine()).List();
                   if (!all) return std::unexpected(all.error());
                   for (const auto& s : *all) {
                     // Start type and state print as numbers, not as table names: an automatic
                     // service that is running shows 2 and 4. The put verb takes the same numbers
                     // back.
                     Print(fmt::format("{}\t{}\t{}\t{}\t{}", s.name, s.startType, s.state, s.user, s.path));
                   }
                   return errs::Ok();
                 };
               }});
}

void AddFaultVerbs(VerbTable& t) {
  t.push_back({{"fault", "add"},
               "make OP fail: with a Win32 error or HRESULT (--error 5, --error ERROR_ACCESS_DENIED, --error "
               "0x80041001), a short read, a time-out, or an empty answer; or make it slow (--delay-seconds); or "
               "kill the calling process there (--crash)",
               [](CLI::App& app) {
                 // The call, the object and the call number are parsed straight into the fault, so
                 // those left out keep Fault's own initial values. What the fault does is worked
                 // out later from the other options.
                 auto f = std::make_shared<winsim::Fault>();
                 auto error = std::make_shared<std::string>();
                 auto shortRead = std::make_shared<std::uint64_t>(0);
                 auto timeout = std::make_shared<bool>(false), empty = std::make_shared<bool>(false);
                 app.add_option("op", f->op, "the Windows call, such as OpenService")->required();
                 app.add_option("--object", f->object, "the object it acts on (default: any)");
                 app.add_option("--call", f->call, "fail only the N-th matching call from now on");
                 // The option pointers are kept for two uses: to declare which ones exclude each
                 // other, and to ask by count whether one was given when its value may be 0.
                 auto* e = app.add_option("--error", *error, "error number or name");
                 auto* s = app.add_option("--short-read", *shortRead, "deliver at most N bytes");
                 auto* to = app.add_flag("--timeout", *timeout, "time out");
                 auto* em = app.add_flag("--empty", *empty, "answer with nothing (no rows, no entries)");
                 // A WMI method's scripted outcome (op: the method, object: its class).
                 auto ret = std::make_shared<std::uint32_t>(0);
                 auto jobState = std::make_shared<std::uint16_t>(0);
                 auto jobSeconds = std::make_shared<std::uint64_t>(0);
                 auto never = std::make_shared<bool>(false);
                 auto description = std::make_shared<std::string>();
                 auto* rv = app.add_option("--return", *ret, "a WMI method answers this number at once");
                 auto* js = app.add_option("--job-state", *jobState, "a WMI method's job ends in this state (7, 32768, 8, 9, 10)");
                 auto* jn = app.add_flag("--job-never-ends", *never, "a WMI method's job stays running");
                 // This and --description only refine a job. They do not choose a kind of fault,
                 // so they have no exclusions and are not enough by themselves.
                 app.add_option("--job-seconds", *jobSeconds, "the job's run time on the caller's clock");
                 app.add_option("--description", *description, "the job's ErrorDescription (failed, or completed with warnings)");
                 auto delay = std::make_shared<std::uint64_t>(0);
                 auto* d = app.add_option("--delay-seconds", *delay,
                                          "no failure: the call waits this long on the machine's clock first");
                 auto crash = std::make_shared<bool>(false);
                 auto* c = app.add_flag("--crash", *crash,
                                        "the calling process is killed (SIGKILL) at the call, before it acts");
                 // Nine options each choose what happens, and no two may be combined. As exclusion
                 // is mutual in CLI11, each line names just the options that come after its own:
                 // 8+7+6+5+4+3+2+1 makes the 36 pairs. A new outcome has to be added to the end of
                 // each chain.
                 e->excludes(s)->excludes(to)->excludes(em)->excludes(rv)->excludes(js)->excludes(jn)->excludes(d)->excludes(c);
                 s->excludes(to)->excludes(em)->excludes(rv)->excludes(js)->excludes(jn)->excludes(d)->excludes(c);
                 to->excludes(em)->excludes(rv)->excludes(js)->excludes(jn)->excludes(d)->excludes(c);
                 em->excludes(rv)->excludes(js)->excludes(jn)->excludes(d)->excludes(c);
                 rv->excludes(js)->excludes(jn)->excludes(d)->excludes(c);
                 js->excludes(jn)->excludes(d)->excludes(c);
                 jn->excludes(d)->excludes(c);
                 d->excludes(c);
                 return [=](Env& env) -> errs::Status {
                   // From here exactly one branch sets the kind. The exclusions have already
                   // refused combinations, so the order of the tests does not decide between two
                   // given options.
                   winsim::Fault fault = *f;
                   if (!error->empty()) {
                     // Takes a number or a name. An unknown one is reported with the text as
                     // typed, and no fault is added.
                     auto code = winsim::ParseErrorCode(*error);
                     if (!code) return std::unexpected(errs::Plain("unknown error " + *error));
                     fault.kind = winsim::Fault::Kind::Error;
                     fault.code = *code;
                   } else if (s->count() > 0) {
                     fault.kind = winsim::Fault::Kind::ShortRead;
                     // Tested by count above because 0 is a useful limit: --short-read 0 is a
                     // fault that delivers nothing, not a missing option.
                     fault.bytes = *shortRead;
                   } else if (*timeout) {
                     fault.kind = winsim::Fault::Kind::Timeout;
                   } else if (*empty) {
                     fault.kind = winsim::Fault::Kind::Empty;
                   } else if (rv->count() > 0) {
                     fault.kind = winsim::Fault::Kind::Method;
                     // Also chosen by count, so --return 0 scripts a method that answers 0 at
                     // once.
                     fault.returnValue = *ret;
                   } else if (js->count() > 0 || *never) {
                     fault.kind = winsim::Fault::Kind::Method;
                     // With --job-never-ends the job state is left at Fault's initial value, which
                     // therefore has to stand for a job that is still running. Changing that
                     // initial value would change what this flag does.
                     if (js->count() > 0) fault.jobState = *jobState;
                     // Copied without asking whether they were given: the job then has a run time
                     // of 0 and an empty description.
                     fault.jobSeconds = *jobSeconds;
                     fault.description = *description;
                   } else if (d->count() > 0) {
                     fault.kind = winsim::Fault::Kind::Delay;
                     fault.delaySeconds = *delay;
                   } else if (*crash) {
                     fault.kind = winsim::Fault::Kind::Crash;
                   } else {
                     // Reached when an operation is named without an outcome, or with just
                     // --job-seconds or --description.
                     return std::unexpected(errs::Plain(
                         "one of --error, --short-read, --timeout, --empty, --return, --job-state, --job-never-ends, "
                         "--delay-seconds, --crash is needed"));
                   }
                   return env.machine()->Faults().Add(fault);
                 };
               }});
  t.push_back({{"fault", "clear"}, "remove the faults of OP (all faults without OP)", [](CLI::App& app) {
                 auto op = std::make_shared<std::string>();
                 app.add_option("op", *op);
                 return [=](Env& env) -> errs::Status {
                   // Without OP the string is empty, which asks for all faults to go. The value
                   // that Clear returns on success is not printed.
                   auto n = env.machine()->Faults().Clear(*op);
                   if (!n) return std::unexpected(n.error());
                   return errs::Ok();
                 };
               }});
  t.push_back({{"fault", "list"}, "print every fault as one JSON object a line", [](CLI::App&) {
                 return [](Env& env) -> errs::Status {
                   auto all = env.machine()->Faults().List();
                   if (!all) return std::unexpected(all.error());
                   // dump() without an indent writes no line breaks, and JSON escapes those inside
                   // strings, so a reader can split the output by lines.
                   for (const auto& f : *all) Print(winsim::FaultToJSON(f).dump());
                   return errs::Ok();
                 };
               }});
}

}  // namespace kelvo::tools::sim
