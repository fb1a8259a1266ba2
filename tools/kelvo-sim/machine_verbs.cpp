// init and the host facts. A fact lives where Windows keeps it: most in
// machine.json, the product name, build, service pack and machine GUID in
// the registry, the kernel32.dll version in the file itself.
#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/os/fileversion/fileversion_posix.h"
#include "platform/winsim/firmware.h"
#include "platform/winsim/host.h"
#include "platform/winsim/init.h"
#include "platform/winsim/registry.h"
#include "tools/kelvo-sim/verbs.h"

namespace kelvo::tools::sim {

namespace {

using nlohmann::json;
using MachinePtr = std::shared_ptr<const winsim::Machine>;

// Shared by the version, product name, service pack and edition facts. It is built at program
// start, so facts() must not run from another source file's static initializer.
const std::string kCurrentVersion = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The :? format quotes and escapes the value, so an empty text or a stray space shows in the
// message, as in: fact edition: bad value "": want server|workstation.
errs::Err bad(const std::string& fact, const std::string& value, const std::string& want) {
  return errs::Plain(fmt::format("fact {}: bad value {:?}: want {}", fact, value, want));
}

// The JSON getters and setters come through here, so they all fail with the same "no machine at"
// message. Nothing is kept between calls.
errs::Result<json> readFacts(const MachinePtr& m) {
  auto j = winsim::ReadFacts(*m);
  if (!j) return std::unexpected(errs::Annotate(j.error(), "no machine at " + m->Root()));
  return j;
}

// Walks a dotted key down the nested JSON objects. For "known_folders.ProgramData" the loop steps
// into known_folders and the last part, ProgramData, is looked up there. A missing part gives
// empty text, not an error, so an unset fact can still be listed.
errs::Result<std::string> jsonText(const MachinePtr& m, const std::string& key) {
  auto j = readFacts(m);
  if (!j) return std::unexpected(j.error());
  const json* at = &*j;
  std::string_view rest = key;
  for (size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
    std::string part(rest.substr(0, dot));
    // The const operator[] below needs a key that exists. contains is also false when the value is
    // not an object, so a path that runs into a plain value ends here too.
    if (!at->contains(part)) return std::string();
    at = &(*at)[part];
  }
  std::string last(rest);
  if (!at->is_object() || !at->contains(last)) return std::string();
  const json& v = (*at)[last];
  // A string comes back without its JSON quotes; other types come back as their JSON text, so a
  // stored 2 reads as 2 and a stored true as true.
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// The facts are read first only to fail before any write when there is no machine; what was read
// is dropped. The C++ type of v decides the JSON type stored, so callers convert numbers and
// booleans before calling.
errs::Status setJSON(const MachinePtr& m, const std::string& key, const json& v) {
  if (auto j = readFacts(m); !j) return std::unexpected(j.error());
  return winsim::SetFact(*m, key, v);
}

// Fills only the type and text slots. The last slot holds the number, which the Dword values of
// os_version use instead.
errs::Status setRegSz(const MachinePtr& m, const std::string& key, const std::string& name, const std::string& v) {
  return winsim::Registry(m).Set(key, name, {winsim::RegType::Sz, v, {}, {}, 0});
}

// A failed Query becomes empty text, as a missing key does in jsonText, so fact list carries on
// past it.
errs::Result<std::string> getRegSz(const MachinePtr& m, const std::string& key, const std::string& name) {
  auto v = winsim::Registry(m).Query(key, name);
  if (!v) return std::string();  // absent
  return v->Text();
}

// Both functions take the machine as an argument, so the table can be built for help text before
// there is one. The closures hold copies of their strings, so a Fact may outlive the table it was
// copied from.
struct Fact {
  std::string name, help;
  std::function<errs::Status(const MachinePtr&, const std::string&)> set;
  std::function<errs::Result<std::string>(const MachinePtr&)> get;
};

// A text fact kept in machine.json.
Fact text(std::string name, std::string help) {
  // The name doubles as the JSON key, and every text is accepted, the empty one included.
  return {name, help, [name](const MachinePtr& m, const std::string& v) { return setJSON(m, name, v); },
          [name](const MachinePtr& m) { return jsonText(m, name); }};
}

// A fact with a fixed set of texts, each stored as the given JSON value.
Fact choice(std::string name, std::string help, std::vector<std::pair<std::string, json>> values) {
  // The match is exact and case-sensitive. get prints the stored value, not the text that chose
  // it, so the two must read the same for a set value to come back unchanged.
  return {name, help,
          [name, values](const MachinePtr& m, const std::string& v) -> errs::Status {
            for (const auto& [text, stored] : values) {
              if (text == v) return setJSON(m, name, stored);
            }
            std::string want;
            // The separator is left out only before the first text, which gives for example
            // auto|elevated|limited.
            for (const auto& c : values) want += (want.empty() ? "" : "|") + c.first;
            return std::unexpected(bad(name, v, want));
          },
          [name](const MachinePtr& m) { return jsonText(m, name); }};
}

// A REG_SZ value under CurrentVersion.
Fact registryText(std::string name, std::string key, std::string value, std::string help) {
  // All four parameters are strings, so a swapped pair still compiles: value is the name of the
  // registry value, while v in the setter is the text to store.
  return {name, help,
          [key, value](const MachinePtr& m, const std::string& v) { return setRegSz(m, key, value, v); },
          [key, value](const MachinePtr& m) { return getRegSz(m, key, value); }};
}

// Built anew on each call; its order is the order of fact list and of the help of fact set. A fact
// kept in several places is written to machine.json first, which also checks that the machine
// exists, and its getter reads only that copy. A later write that fails leaves the earlier ones in
// place.
std::vector<Fact> facts() {
  return {
      {"host_name", "the computer's name",
       [](const MachinePtr& m, const std::string& v) -> errs::Status {
         if (auto s = setJSON(m, "host_name", v); !s) return s;
         return setRegSz(m, "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName", v);
       },
       [](const MachinePtr& m) { return jsonText(m, "host_name"); }},
      {"os_version", "major.minor.build as RtlGetVersion reports it (also the registry's build number)",
       [](const MachinePtr& m, const std::string& v) -> errs::Status {
         unsigned a = 0, b = 0, c = 0;
         char extra = 0;
         // The trailing %c catches leftover text: "10.0.17763" converts 3 items and passes,
         // "10.0.17763.1" converts 4 and "10.0" only 2, so both are refused.
         if (std::sscanf(v.c_str(), "%u.%u.%u%c", &a, &b, &c, &extra) != 3) {
           return std::unexpected(bad("os_version", v, "MAJOR.MINOR.BUILD"));
         }
         if (auto s = setJSON(m, "os_version", v); !s) return s;
         winsim::Registry reg(m);
         // The build goes in as text under two names, major and minor as numbers: "10.0.17763"
         // gives "17763" twice, then 10 and 0.
         for (const char* n : {"CurrentBuildNumber", "CurrentBuild"}) {
           if (auto s = setRegSz(m, kCurrentVersion, n, std::to_string(c)); !s) return s;
         }
         if (auto s = reg.Set(kCurrentVersion, "CurrentMajorVersionNumber", {winsim::RegType::Dword, {}, {}, {}, a}); !s) {
           return s;
         }
         return reg.Set(kCurrentVersion, "CurrentMinorVersionNumber", {winsim::RegType::Dword, {}, {}, {}, b});
       },
       [](const MachinePtr& m) { return jsonText(m, "os_version"); }},
      registryText("product_name", kCurrentVersion, "ProductName", "the registry's ProductName"),
      registryText("csd_version", kCurrentVersion, "CSDVersion", "the registry's service pack text (CSDVersion)"),
      registryText("machine_guid", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                   "the registry's MachineGuid"),
      {"edition", "server or workstation (also the registry's InstallationType)",
       [](const MachinePtr& m, const std::string& v) -> errs::Status {
         if (v != "server" && v != "workstation") return std::unexpected(bad("edition", v, "server|workstation"));
         if (auto s = setJSON(m, "edition", v); !s) return s;
         // The registry uses other words than the fact: workstation is stored there as Client,
         // while get still prints workstation from machine.json.
         return setRegSz(m, kCurrentVersion, "InstallationType", v == "server" ? "Server" : "Client");
       },
       [](const MachinePtr& m) { return jsonText(m, "edition"); }},
      {"firmware", "bios, uefi or the raw number GetFirmwareType gives",
       [](const MachinePtr& m, const std::string& v) -> errs::Status {
         // Both words and raw numbers end up as a number, so after setting uefi, get prints 2.
         std::uint32_t n = 0;
         if (v == "bios") {
           n = 1;
         } else if (v == "uefi") {
           // from_chars stops at the first character that is not a digit, so the end pointer must
           // be checked as well as the error: "2x" parses as 2 but leaves x, and is refused. Text
           // that is empty, negative or too big for 32 bits is refused too.
           n = 2;
         } else if (auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
                    ec != std::errc() || p != v.data() + v.size() || v.empty()) {
           return std::unexpected(bad("firmware", v, "bios|uefi|NUMBER"));
         }
         return setJSON(m, "firmware_type", n);
       },
       [](const MachinePtr& m) { return jsonText(m, "firmware_type"); }},
      {"secure_boot", "true or false: whether Secure Boot is on (also the SecureBoot firmware variable)",
       [](const MachinePtr& m, const std::string& v) -> errs::Status {
         if (v != "true" && v != "false") return std::unexpected(bad("secure_boot", v, "true|false"));
         if (auto s = setJSON(m, "secure_boot", v == "true"); !s) return s;
         // The variable's data is a single byte, 1 for true and 0 for false, while machine.json
         // gets a JSON boolean.
         return winsim::SetEFIVar(*m, {"SecureBoot", "8be4df61-93ca-11d2-aa0d-00e098032b8c", 0x06,
                                       {static_cast<std::uint8_t>(v == "true")}});
       },
       [](const MachinePtr& m) { return jsonText(m, "secure_boot"); }},
      text("time_zone", "the Windows time-zone name"),
      text("manufacturer", "the computer system's manufacturer (WMI)"),
      text("model", "the computer system's model (WMI)"),
      text("system_volume", "the system volume's device ID (WMI)"),
      choice("dedup_feature",
             "installed, available (a server without it) or absent (a client): the data-deduplication feature",
             {{"installed", "installed"}, {"available", "available"}, {"absent", "absent"}}),
      text("dedup_volumes", "GUIDs (no braces, separated by ;) of the volumes with data deduplication enabled"),
      choice("elevation", "auto (root is elevated), elevated or limited",
             {{"auto", "auto"}, {"elevated", "elevated"}, {"limited", "limited"}}),
      {"boot_time", "seconds since the Unix epoch, or now",
       [](const MachinePtr& m, const std::string& v) -> errs::Status {
         std::int64_t t = 0;
         if (v == "now") {
           // now is resolved here from the host's clock, in whole seconds, so later reads give
           // this fixed number. The type is signed, so a time before 1970 can be given as a
           // negative number.
           t = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
         } else if (auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), t);
                    ec != std::errc() || p != v.data() + v.size() || v.empty()) {
           return std::unexpected(bad("boot_time", v, "SECONDS|now"));
         }
         return setJSON(m, "boot_time", t);
       },
       [](const MachinePtr& m) { return jsonText(m, "boot_time"); }},
      {"kernel32_version", "the file version of System32\\kernel32.dll (rewrites the file)",
       [](const MachinePtr& m, const std::string& v) {
         // This fact lives in the file alone: machine.json is not touched, and the status of the
         // image write is the setter's result.
         return winsim::WriteVersionedImage(*m, "C:\\Windows\\System32\\kernel32.dll", v,
                                            "Windows NT BASE API Client DLL");
       },
       [](const MachinePtr& m) -> errs::Result<std::string> {
         // Unlike the JSON and registry getters, this one returns an error when the version can't
         // be read, and that error ends fact list.
         auto info = common::os::fileversion::NewOnMachine(*m, "C:\\Windows\\System32\\kernel32.dll");
         if (!info) return std::unexpected(info.error());
         auto f = info->FixedInfo();
         return fmt::format("{}.{}.{}.{}", f.Major, f.Minor, f.Build, f.Patch);
       }},
  };
}

// "known_folder.NAME": a known folder's Windows path.
std::optional<Fact> knownFolder(const std::string& name) {
  // The fact's prefix is singular but the JSON object is plural: known_folder.ProgramData is kept
  // under known_folders.ProgramData. NAME is not checked against a list; only an empty one is
  // refused.
  constexpr std::string_view prefix = "known_folder.";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
  std::string key = "known_folders." + name.substr(prefix.size());
  return Fact{name, "", [key](const MachinePtr& m, const std::string& v) { return setJSON(m, key, v); },
              [key](const MachinePtr& m) { return jsonText(m, key); }};
}

// "free_space.X": the free bytes GetDiskFreeSpace reports for drive X, in
// place of the host's.
std::optional<Fact> freeSpace(const std::string& name) {
  constexpr std::string_view prefix = "free_space.";
  // Exactly one capital letter may follow the prefix: free_space.C matches, free_space.c and
  // free_space.C: do not and end as unknown facts. The cast is needed because isupper is undefined
  // for negative char values.
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 1 ||
      !std::isupper(static_cast<unsigned char>(name.back()))) {
    return std::nullopt;
  }
  return Fact{name, "",
              [name](const MachinePtr& m, const std::string& v) -> errs::Status {
                std::uint64_t bytes = 0;
                auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), bytes);
                // The whole text must be a number that fits 64 bits: "5G" stops at G and is
                // refused, and 18446744073709551616 is out of range.
                if (v.empty() || ec != std::errc() || p != v.data() + v.size()) {
                  return std::unexpected(bad(name, v, "BYTES"));
                }
                return setJSON(m, name, bytes);
              },
              [name](const MachinePtr& m) { return jsonText(m, name); }};
}

// Tries the exact names of the table first, then the two patterns. The result is a copy, since the
// table built here is gone on return.
errs::Result<Fact> findFact(const std::string& name) {
  for (auto& f : facts()) {
    if (f.name == name) return f;
  }
  if (auto f = knownFolder(name)) return *f;
  if (auto f = freeSpace(name)) return *f;
  return std::unexpected(errs::Plain("unknown fact " + name + " (kelvo-sim fact list shows them)"));
}

}  // namespace

// Each entry's function declares its options on the CLI11 app and returns the action to run after
// parsing. CLI11 keeps a reference to each option's string and fills it while parsing, when that
// function has already returned. The strings are therefore shared pointers captured by the action,
// which must stay alive through parsing.
void AddMachineVerbs(VerbTable& t) {
  t.push_back({{"init"}, "make a fresh machine in DIR", [](CLI::App& app) {
                 auto dir = std::make_shared<std::string>();
                 app.add_option("dir", *dir, "the machine's root")->required();
                 // Works from the given path and never asks env for a machine, as none need exist
                 // yet.
                 return [dir](Env&) { return winsim::InitMachine(*dir); };
               }});
  t.push_back({{"fact", "list"}, "print every fact as NAME<TAB>VALUE", [](CLI::App&) {
                 return [](Env& env) -> errs::Status {
                   auto m = env.machine();
                   for (const auto& f : facts()) {
                     auto v = f.get(m);
                     // The first getter that fails ends the listing; lines printed before it stay.
                     if (!v) return std::unexpected(v.error());
                     Print(f.name + "\t" + *v);
                   }
                   // Known folders are matched by pattern and have no row in the table, so they
                   // are read from the JSON object itself, which iterates in name order.
                   // get<std::string> throws on other JSON types, so a folder must be stored as a
                   // string, as its setter does.
                   auto j = readFacts(m);
                   if (j && j->contains("known_folders")) {
                     for (auto it = (*j)["known_folders"].begin(); it != (*j)["known_folders"].end(); ++it) {
                       Print("known_folder." + it.key() + "\t" + it.value().get<std::string>());
                     }
                   }
                   return errs::Ok();
                 };
               }});
  t.push_back({{"fact", "get"}, "print one fact", [](CLI::App& app) {
                 auto name = std::make_shared<std::string>();
                 app.add_option("name", *name)->required();
                 return [name](Env& env) -> errs::Status {
                   // The name is resolved before env.machine() is called, so an unknown fact is
                   // reported first. fact set keeps the same order.
                   auto f = findFact(*name);
                   if (!f) return std::unexpected(f.error());
                   auto v = f->get(env.machine());
                   if (!v) return std::unexpected(v.error());
                   Print(*v);
                   return errs::Ok();
                 };
               }});
  // Built once, when the verbs are added, from the same table that findFact searches, so a new row
  // appears in the help by itself. The known_folder line is added by hand because pattern facts
  // carry no help text.
  std::string setHelp = "set a fact:";
  for (const auto& f : facts()) setHelp += "\n  " + f.name + ": " + f.help;
  setHelp += "\n  known_folder.NAME: a known folder's path (ProgramFilesX64, ProgramData, System, Windows)";
  t.push_back({{"fact", "set"}, setHelp, [](CLI::App& app) {
                 auto name = std::make_shared<std::string>();
                 auto value = std::make_shared<std::string>();
                 app.add_option("name", *name)->required();
                 app.add_option("value", *value)->required();
                 return [name, value](Env& env) -> errs::Status {
                   auto f = findFact(*name);
                   if (!f) return std::unexpected(f.error());
                   // The value arrives as plain text; the fact's own setter checks and converts
                   // it, and its status becomes the verb's.
                   return f->set(env.machine(), *value);
                 };
               }});
}

}  // namespace kelvo::tools::sim
