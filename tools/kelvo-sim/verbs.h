// kelvo-sim's verbs. Each area of the machine (facts, registry, services,
// faults, and later disks, volumes, events, console users) adds its verbs to
// one table; main turns the table into the command line.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errs/errors.h"
#include "platform/winsim/machine.h"

namespace kelvo::tools::sim {

namespace errs = common::errs;
namespace winsim = platform::winsim;

// What a verb runs against: the machine, found from --root or as every
// program finds its machine.
struct Env {
  std::function<std::shared_ptr<const winsim::Machine>()> machine;
};

struct Verb {
  // Words of the command line: {"fact", "set"}.
  std::vector<std::string> path;
  std::string help;
  // Declares the verb's arguments on its subcommand; returns what the run
  // function needs (the options are bound into it).
  std::function<std::function<errs::Status(Env&)>(CLI::App&)> define;
};

using VerbTable = std::vector<Verb>;

void AddMachineVerbs(VerbTable& t);   // init, fact
void AddRegistryVerbs(VerbTable& t);  // reg
void AddServiceVerbs(VerbTable& t);   // service
void AddServiceControlVerbs(VerbTable& t);  // service start, control, reports
void AddClockVerbs(VerbTable& t);     // clock
void AddFaultVerbs(VerbTable& t);     // fault
void AddEventVerbs(VerbTable& t);     // event
void AddEFIVerbs(VerbTable& t);       // efivar
void AddStorageVerbs(VerbTable& t);   // power, disk, volume
void AddVSSVerbs(VerbTable& t);       // vss
void AddHyperVVerbs(VerbTable& t);    // hyperv, wmi
void AddCodeSignVerbs(VerbTable& t);  // sign, lsa
void AddConsoleVerbs(VerbTable& t);   // console
void AddProcessVerbs(VerbTable& t);   // process
void AddInstallVerbs(VerbTable& t);   // install

// The service control manager's part in the machine's power states: an
// orderly shutdown stops the running services first (a shutdown notice to
// those that accept one, else a stop; whatever has not ended after 20 s is
// ended), a crash ends them at once, and a boot starts the services whose
// start type is automatic. Stopping and ending return how many services
// ran, once their programs and holders have ended.
int StopServicesForShutdown(const std::shared_ptr<const winsim::Machine>& m);
int KillServices(const std::shared_ptr<const winsim::Machine>& m);
void StartAutomaticServices(const std::shared_ptr<const winsim::Machine>& m);

// The bytes of a text of hexadecimal digit pairs ("00ff...").
errs::Result<std::vector<std::uint8_t>> HexBytes(const std::string& hex);

// Prints a line to standard output.
void Print(const std::string& line);

}  // namespace kelvo::tools::sim
