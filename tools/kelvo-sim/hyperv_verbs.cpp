// The Hyper-V role, the failover cluster and WMI queries on the machine's
// CIM repository (platform/winsim/cim.h).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <iostream>
#include <random>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/util/clock.h"
#include "platform/winsim/cim.h"
#include "platform/winsim/hyperv_role.h"
#include "platform/winsim/rct_journal.h"
#include "tools/kelvo-sim/verbs.h"

namespace kelvo::tools::sim {

// Each entry pairs a verb's words and help text with a function that declares the verb's options
// and returns the action to run on the chosen machine. The options are filled in between those two
// steps, so a verb that has options keeps them in shared storage which both steps hold. The
// actions check and convert the input, then call the simulator's role, cluster, machine, disk and
// snapshot functions or query its CIM repository. Errors go back as a Status, and results are
// printed only once the work has succeeded.
void AddHyperVVerbs(VerbTable& t) {
  t.push_back({{"hyperv", "init"}, "add the Hyper-V role: its namespace, classes and service singletons",
               [](CLI::App&) {
                 return [](Env& env) { return winsim::InstallHyperVRole(*env.machine()); };
               }});
  t.push_back({{"hyperv", "remove"}, "remove the Hyper-V role and everything it holds", [](CLI::App&) {
                 return [](Env& env) { return winsim::RemoveHyperVRole(*env.machine()); };
               }});
  t.push_back({{"hyperv", "cluster", "set"}, "make the machine a failover cluster member", [](CLI::App& app) {
                 // The parser keeps references to the variables bound below and writes to them
                 // after this lambda has returned. The shared pointer, copied into the action by
                 // [=], keeps them alive until then; a plain local would be gone.
                 auto c = std::make_shared<winsim::ClusterFacts>();
                 app.add_option("--name", c->name, "the cluster's name")->required();
                 app.add_option("--id", c->id, "the cluster's ID (its service's element name)")->required();
                 app.add_option("--node", c->nodes, "a node's name (repeat for each node; none: no node rows)");
                 return [=](Env& env) { return winsim::SetCluster(*env.machine(), *c); };
               }});
  t.push_back({{"hyperv", "cluster", "remove"}, "leave the failover cluster (no root\\MSCluster)", [](CLI::App&) {
                 return [](Env& env) { return winsim::RemoveCluster(*env.machine()); };
               }});
  t.push_back({{"hyperv", "vm", "add"}, "add a virtual machine with its settings, disks and guest facts",
               [](CLI::App& app) {
                 auto vm = std::make_shared<winsim::VMSpec>();
                 auto kvp = std::make_shared<std::vector<std::string>>();
                 // The default goes through the same name table as a given state, so a machine
                 // added without --state gets 3.
                 auto state = std::make_shared<std::string>("off");
                 app.add_option("name", vm->name, "the machine's name")->required();
                 app.add_option("--id", vm->id, "its GUID (default: a new one)");
                 app.add_option("--disk", vm->disks, "a disk file's path (repeat for each disk)");
                 app.add_option("--generation", vm->generation, "1 (BIOS) or 2 (UEFI)");
                 app.add_flag("--secure-boot", vm->secureBoot);
                 app.add_flag("--tpm", vm->tpm);
                 app.add_option("--processors", vm->processors);
                 app.add_option("--memory-mb", vm->memoryMB);
                 app.add_option("--config-version", vm->configVersion);
                 app.add_option("--state", *state, "running, off, saved, paused, starting or a number");
                 app.add_option("--uptime-ms", vm->uptimeMs);
                 app.add_option("--mac", vm->macs, "a network adapter's address (repeat for each adapter)");
                 app.add_option("--kvp", *kvp, "a guest fact NAME=VALUE (any: the machine has a KVP row)");
                 app.add_option("--guest-ip", vm->guestAddresses, "a guest address");
                 return [=](Env& env) -> errs::Status {
                   static const std::map<std::string, std::uint16_t> states{
                       {"running", 2}, {"off", 3}, {"saved", 6}, {"paused", 9}, {"starting", 10}};
                   // Names are tried first and anything else is read as a number: "running" and
                   // "2" both give 2. A word such as "sideways" makes stoul throw, which becomes
                   // the error below.
                   if (auto it = states.find(*state); it != states.end()) {
                     vm->enabledState = it->second;
                   } else {
                     try {
                       vm->enabledState = static_cast<std::uint16_t>(std::stoul(*state));
                     } catch (const std::exception&) {
                       return std::unexpected(errs::Plain("unknown state: " + *state));
                     }
                   }
                   // The facts are created only when at least one --kvp was given. Without one
                   // they stay unset, which is not the same as an empty set: such a machine gets
                   // no KVP row.
                   if (!kvp->empty()) {
                     vm->kvp.emplace();
                     for (const auto& item : *kvp) {
                       // The split is at the first equals sign, so a value may hold more of them:
                       // "A=b=c" gives A the value "b=c", and "A=" gives it an empty one. A name
                       // given twice keeps its last value.
                       auto eq = item.find('=');
                       if (eq == std::string::npos) return std::unexpected(errs::Plain("--kvp wants NAME=VALUE: " + item));
                       (*vm->kvp)[item.substr(0, eq)] = item.substr(eq + 1);
                     }
                   }
                   // The made-up ID has the layout of a random (version 4) GUID: the third group
                   // starts with 4 and the fourth with 8. The last group's twelve digits are put
                   // together from a group of eight and one of four.
                   if (vm->id.empty()) {
                     std::random_device rd;
                     vm->id = fmt::format("{:08X}-{:04X}-4{:03X}-8{:03X}-{:08X}{:04X}", rd(), rd() & 0xFFFF,
                                          rd() & 0xFFF, rd() & 0xFFF, rd(), rd() & 0xFFFF);
                   }
                   // The ID is printed only after the machine was added, so a script can take the
                   // output as the ID to use in later verbs, whether it was given or made here.
                   if (auto st = winsim::AddVM(*env.machine(), *vm); !st) return st;
                   Print(vm->id);
                   return errs::Ok();
                 };
               }});
  t.push_back({{"hyperv", "vm", "list"}, "print the virtual machines as a JSON array", [](CLI::App&) {
                 return [](Env& env) -> errs::Status {
                   // The repository refers to the machine. Both are used within this one
                   // expression, so what env.machine() returns lives until the query is done. The
                   // Caption condition is there because Hyper-V also describes the host itself as
                   // a Msvm_ComputerSystem row, which does not belong in a list of guests.
                   auto rows = winsim::cim::Repository(*env.machine(), common::util::SystemTime())
                                   .Query(winsim::cim::kVirtualizationV2,
                                          "SELECT Name, ElementName, EnabledState FROM Msvm_ComputerSystem WHERE "
                                          "Caption = 'Virtual Machine'");
                   if (!rows) return std::unexpected(rows.error());
                   nlohmann::json out = nlohmann::json::array();
                   for (const auto& o : *rows) out.push_back(o.props);
                   Print(out.dump(2));
                   return errs::Ok();
                 };
               }});
  t.push_back({{"hyperv", "disk", "add"}, "declare a virtual disk file's settings in the disk model",
               [](CLI::App& app) {
                 auto d = std::make_shared<winsim::VirtualDiskFacts>();
                 app.add_option("path", d->path, "the file's path as the machines name it")->required();
                 app.add_option("--id", d->diskID, "its virtual disk identifier")->required();
                 app.add_option("--size", d->sizeBytes, "its virtual size in bytes")->required();
                 app.add_option("--parent", d->parentPath, "a differencing disk's parent file");
                 app.add_option("--format", d->format, "2 (VHD) or 3 (VHDX)");
                 app.add_option("--logical-sector", d->logicalSectorSize);
                 app.add_option("--physical-sector", d->physicalSectorSize);
                 // DeclareDisks takes a list; this verb hands it one disk per call, so a chain of
                 // differencing disks takes one call for each file.
                 return [=](Env& env) { return winsim::DeclareDisks(*env.machine(), {*d}); };
               }});
  t.push_back({{"hyperv", "disk", "write"}, "write bytes into a machine's disk file and record them in its change journal",
               [](CLI::App& app) {
                 auto vm = std::make_shared<std::string>(), disk = std::make_shared<std::string>();
                 auto offset = std::make_shared<std::uint64_t>(0);
                 auto hex = std::make_shared<std::string>(), from = std::make_shared<std::string>();
                 app.add_option("vm", *vm, "the machine's name or GUID")->required();
                 app.add_option("disk", *disk, "the disk file's path, or its position among the machine's disks from 0")
                     ->required();
                 app.add_option("offset", *offset, "the byte offset in the virtual disk")->required();
                 auto* d = app.add_option("--data", *hex, "the bytes in hexadecimal");
                 auto* f = app.add_option("--from", *from, "a host file whose bytes to write");
                 // The parser refuses the two options together, so the action can choose the
                 // source by whether --from is empty. With neither given, the bytes stay empty and
                 // the check after the reading refuses the call.
                 d->excludes(f);
                 return [=](Env& env) -> errs::Status {
                   std::vector<std::uint8_t> bytes;
                   if (!from->empty()) {
                     std::ifstream in(*from, std::ios::binary);
                     if (!in) return std::unexpected(errs::Errno(errno, "open " + *from));
                     bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                   } else {
                     // With an even length checked first, each round of the loop has two
                     // characters to read, and the look at position i + 1 stays inside the string.
                     // "00ff" gives the two bytes 0x00 and 0xFF.
                     if (hex->size() % 2) return std::unexpected(errs::Plain("--data wants an even number of hex digits"));
                     for (size_t i = 0; i < hex->size(); i += 2) {
                       unsigned v = 0;
                       // sscanf is content with one digit where two are allowed: for "0g" it reads
                       // 0 and reports success. The second character is therefore checked on its
                       // own.
                       if (std::sscanf(hex->c_str() + i, "%2x", &v) != 1 || !std::isxdigit(static_cast<unsigned char>((*hex)[i + 1]))) {
                         return std::unexpected(errs::Plain("--data is not hexadecimal: " + *hex));
                       }
                       bytes.push_back(static_cast<std::uint8_t>(v));
                     }
                   }
                   // This catches a call with neither option as well as an empty host file, before
                   // any machine or disk is looked up.
                   if (bytes.empty()) return std::unexpected(errs::Plain("give --data or --from with at least one byte"));
                   // The disk is found in two steps: the machine's name or GUID and the disk
                   // argument give a path as the machine names it, and MapPath turns that into the
                   // file on this host. Only then are the bytes written, so an unknown machine or
                   // disk changes nothing.
                   auto path = winsim::VMDiskPath(*env.machine(), *vm, *disk);
                   if (!path) return std::unexpected(path.error());
                   auto host = env.machine()->MapPath(*path);
                   if (!host) return std::unexpected(host.error());
                   return winsim::WriteVirtualDisk(*host, *offset, bytes);
                 };
               }});
  t.push_back({{"hyperv", "snapshot", "add"}, "put a snapshot on a machine (another tool's, an old one, another type)",
               [](CLI::App& app) {
                 auto f = std::make_shared<winsim::SnapshotFacts>();
                 auto notes = std::make_shared<std::vector<std::string>>();
                 auto noNotes = std::make_shared<bool>(false);
                 auto created = std::make_shared<std::string>();
                 app.add_option("vm", f->vmID, "the machine's GUID")->required();
                 app.add_option("--name", f->name, "its element name (default: Hyper-V's, the machine's name and time)");
                 app.add_option("--note", *notes, "a note (repeat for each)");
                 app.add_flag("--no-notes", *noNotes, "no Notes property at all");
                 app.add_option("--created", *created, "its creation time, YYYY-MM-DDTHH:MM:SSZ (default: now)");
                 app.add_option("--type", f->type, "Recovery (default), Realized or Planned");
                 return [=](Env& env) -> errs::Status {
                   // The default time is taken when the action runs, not when the verb table is
                   // built.
                   f->created = std::chrono::time_point_cast<errs::Duration>(std::chrono::system_clock::now());
                   if (!created->empty()) {
                     std::tm tm{};
                     char z = 0;
                     // Seven conversions are needed, the six numbers and the closing letter, and
                     // that letter must be Z because the time is read as UTC. "yesterday" converts
                     // nothing and is refused.
                     if (std::sscanf(created->c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                     &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &z) != 7 ||
                         z != 'Z') {
                       return std::unexpected(errs::Plain("--created wants YYYY-MM-DDTHH:MM:SSZ: " + *created));
                     }
                     // std::tm counts years from 1900 and months from 0, so 2024-03 becomes year
                     // 124 and month 2.
                     tm.tm_year -= 1900;
                     tm.tm_mon -= 1;
                     // timegm reads the fields as UTC. mktime would read them in the host's time
                     // zone and shift the snapshot's time by its offset.
                     f->created = errs::TimePoint(std::chrono::seconds(timegm(&tm)));
                   }
                   // Three cases are kept apart: --note gives a list with those notes, neither
                   // option gives an empty list, and --no-notes leaves the value unset, so that
                   // the snapshot has no Notes property. --no-notes wins when both are given.
                   if (!*noNotes) f->notes = *notes;
                   auto id = winsim::AddSnapshot(*env.machine(), *f);
                   if (!id) return std::unexpected(id.error());
                   // This is the InstanceID that "snapshot list" shows for the same snapshot.
                   Print(*id);
                   return errs::Ok();
                 };
               }});
  t.push_back({{"hyperv", "snapshot", "list"}, "print the snapshots and reference points as a JSON object",
               [](CLI::App&) {
                 return [](Env& env) -> errs::Status {
                   auto machine = env.machine();  // the repository keeps a reference
                   winsim::cim::Repository repo(*machine, common::util::SystemTime());
                   // Both arrays are made up front, so a machine with no snapshots or reference
                   // points prints empty arrays instead of leaving the keys out.
                   nlohmann::json out{{"snapshots", nlohmann::json::array()},
                                      {"reference_points", nlohmann::json::array()}};
                   auto rows = repo.Query(winsim::cim::kVirtualizationV2, "SELECT * FROM Msvm_VirtualSystemSettingData");
                   if (!rows) return std::unexpected(rows.error());
                   for (const auto& o : *rows) {
                     // The class holds the machines' own settings as well as snapshots; the type's
                     // prefix tells them apart. "Microsoft:Hyper-V:Snapshot:Recovery" and
                     // "Microsoft:Hyper-V:Snapshot:Realized" both pass. A row without the property
                     // counts as an empty string and is left out.
                     if (o.props.value("VirtualSystemType", "").starts_with("Microsoft:Hyper-V:Snapshot:")) {
                       out["snapshots"].push_back(o.props);
                     }
                   }
                   // The variable is used again for the second query; the snapshot rows have
                   // already been copied into the output by now.
                   rows = repo.Query(winsim::cim::kVirtualizationV2, "SELECT * FROM Msvm_VirtualSystemReferencePoint");
                   if (!rows) return std::unexpected(rows.error());
                   for (const auto& o : *rows) out["reference_points"].push_back(o.props);
                   Print(out.dump(2));
                   return errs::Ok();
                 };
               }});
  t.push_back({{"wmi", "query"}, "run a WQL query in a namespace; print the rows as a JSON array", [](CLI::App& app) {
                 auto ns = std::make_shared<std::string>(), wql = std::make_shared<std::string>();
                 app.add_option("namespace", *ns, "such as root\\virtualization\\v2")->required();
                 app.add_option("wql", *wql, "SELECT ... or ASSOCIATORS OF ...")->required();
                 return [=](Env& env) -> errs::Status {
                   auto rows = winsim::cim::Repository(*env.machine(), common::util::SystemTime()).Query(*ns, *wql);
                   if (!rows) return std::unexpected(rows.error());
                   nlohmann::json out = nlohmann::json::array();
                   for (const auto& o : *rows) {
                     // The row's path is not among its properties, so it is added to a copy under
                     // __PATH, the name WMI itself uses for it.
                     nlohmann::json row = o.props;
                     row["__PATH"] = o.path;
                     out.push_back(std::move(row));
                   }
                   Print(out.dump(2));
                   return errs::Ok();
                 };
               }});
}

}  // namespace kelvo::tools::sim
