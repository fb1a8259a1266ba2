// Black-box tests: the real kelvo-sim makes and edits a machine, and a
// program hard-linked into a bin folder of its own with a kelvo-machine.conf
// reads the host facts from it, as the agent's programs will.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/command/command.h"

namespace kelvo::tools::sim {
namespace {

namespace fs = std::filesystem;
namespace command = common::command;
using nlohmann::json;

// Each test gets a folder of its own with hard links to the two probe programs and a
// kelvo-machine.conf that names a machine folder beside them. A test first has to run "init" to
// make that machine; it then edits it through sim() or simOK() and reads the effect back through
// probe(), which runs a probe as a separate process and parses its JSON. Nothing is shared in
// memory, so what a probe sees has passed through the machine's files. The folder is removed at
// the end.
class KelvoSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name and the process ID keep tests that run at the same time apart. A folder left
    // by an earlier run with the same ID is cleared before use.
    dir_ = fs::path(KELVO_TEST_DIR) /
           (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    machine_ = (dir_ / "machine").string();
    // A symbolic link would not do: the program finds its folder through
    // /proc/self/exe, which resolves links.
    fs::create_hard_link(KELVO_PROBE, dir_ / "bin" / "probe");
    fs::create_hard_link(KELVO_HYPERVISOR_PROBE, dir_ / "bin" / "hvprobe");
    // The file only names the machine's folder, which does not exist yet. The temporary stream
    // closes at the end of this statement, so the line is on disk before a probe runs.
    std::ofstream(dir_ / "bin" / "kelvo-machine.conf") << machine_ << "\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The root goes in front of the verb. "init" is run without this helper, since it takes the
  // folder as its own argument.
  command::Output sim(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", machine_});
    return runner_->RunWithOutput(KELVO_SIM, args);
  }
  // A failed ASSERT_TRUE returns from this helper only. The failure is recorded, but the calling
  // test goes on with its next step.
  void simOK(std::vector<std::string> args) {
    auto out = sim(args);
    ASSERT_TRUE(out) << out.output;
  }
  // Besides returning the facts, each call that finds an object replaces lastLog_, so a test must
  // look at the log before it probes again.
  json probe(const char* name = "probe") {
    auto out = runner_->RunWithOutput((dir_ / "bin" / name).string(), {});
    EXPECT_TRUE(out) << out.output;
    // Log lines (JSON too) come before the facts on the shared output.
    size_t at = out.output.find("{\n");
    // With no object in the output the result is null, which a caller's is_object() check catches.
    if (at == std::string::npos) return json();
    lastLog_ = out.output.substr(0, at);
    // Parsing without exceptions turns broken output into a discarded value, so the test fails on
    // its own checks and not on a throw.
    return json::parse(out.output.substr(at), nullptr, false);
  }

  fs::path dir_;
  std::string machine_;
  std::string lastLog_;
  std::shared_ptr<command::Runner> runner_ = command::NewRunner();
};

// The expected values are those of a machine straight after "init", apart from the boot time and
// the one service added. Later steps change single facts and probe again, to show that the probe
// reads the machine afresh on each run.
TEST_F(KelvoSimTest, AFreshMachineAnswersEveryHostFact) {
  auto init = runner_->RunWithOutput(KELVO_SIM, {"init", machine_});
  ASSERT_TRUE(init) << init.output;
  EXPECT_FALSE(runner_->RunWithOutput(KELVO_SIM, {"init", machine_})) << "a second init refuses";
  // The machine's GUID and volume are not fixed values, so they are read back through the tool.
  // Its output ends in a line break, which is why one is added to the probe's values in the
  // comparisons.
  std::string guid = sim({"fact", "get", "machine_guid"}).output;
  std::string volume = sim({"fact", "get", "system_volume"}).output;
  // A fixed boot time makes the printed one predictable: 1700000000 seconds after the epoch is
  // 2023-11-14T22:13:20Z.
  simOK({"fact", "set", "boot_time", "1700000000"});
  simOK({"service", "put", "kelvoagent", "--display", "Kelvo Agent", "--start", "auto", "--state", "running",
         "--path", "\"C:\\Program Files\\kelvo\\agent\\KelvoAgent.exe\" service"});

  json f = probe();
  ASSERT_TRUE(f.is_object());
  EXPECT_EQ(f["firmware_type"], "UEFI");
  EXPECT_EQ(f["version"], "10.0.19045");
  // The feature version differs from the version above because it follows the file version of
  // kernel32.dll without its last part: 10.0.19041.3636 gives 10.0.19041.
  EXPECT_EQ(f["os_feature_version"], "10.0.19041");
  EXPECT_EQ(f["kernel32_file_version"], "10.0.19041.3636");
  EXPECT_EQ(f["boot_time"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(f["host"]["os"], "windows");
  EXPECT_EQ(f["host"]["platform"], "Microsoft Windows 10 Pro");
  EXPECT_EQ(f["host"]["host_id"].get<std::string>() + "\n", guid);
  EXPECT_EQ(f["host"]["manufacturer"], "Kelvo Simulation");
  EXPECT_EQ(f["host"]["system_model"], "Simulated Machine");
  EXPECT_EQ(f["system_volume"].get<std::string>() + "\n", volume);
  // The expected answer depends on who runs the test: it is true only when the effective user is
  // root.
  EXPECT_EQ(f["is_super_user"], ::geteuid() == 0);
  EXPECT_EQ(f["binary_dir"], "C:\\Program Files\\kelvo\\agent\\KelvoCBT.dll");
  EXPECT_EQ(f["app_vendor_dir"], "C:\\Program Files\\kelvo\\agent");
  EXPECT_EQ(f["drivers_dir"], "C:\\Windows\\System32\\drivers\\KelvoCBT.sys");
  // A new machine has three services, so the one added above is the fourth and is found at index
  // 3. It was put with "auto" and no account, and reads back as "automatic" and LocalSystem.
  ASSERT_EQ(f["services"].size(), 4u);
  EXPECT_EQ(f["services"][3], (json{{"name", "kelvoagent"},
                                    {"display_name", "Kelvo Agent"},
                                    {"status", "running"},
                                    {"start_type", "automatic"},
                                    {"user", "LocalSystem"},
                                    {"path", "\"C:\\Program Files\\kelvo\\agent\\KelvoAgent.exe\" service"},
                                    {"error", ""}}));
  bool sawSelf = false;
  for (const auto& p : f["processes"]) sawSelf = sawSelf || p["name"] == "probe";
  EXPECT_TRUE(sawSelf) << "the probe lists itself from the real process table";
  // A program of the same name on another machine of this host is not this
  // machine's.
  const std::string other = (dir_ / "other").string(), logonUI = "C:\\Windows\\System32\\LogonUI.exe";
  ASSERT_TRUE(runner_->RunWithOutput(KELVO_SIM, {"init", other}));
  auto started = [&](command::Output out) {
    EXPECT_TRUE(out) << out.output;
    return json::parse(out.output, nullptr, false);
  };
  const json mine = started(sim({"process", "start", logonUI}));
  // Both machines now run a LogonUI.exe in the same host's process table, so a match by name alone
  // would list two processes.
  const json theirs = started(runner_->RunWithOutput(KELVO_SIM, {"--root", other, "process", "start", logonUI, "--busy"}));
  json listed = json::array(), facts = probe();
  for (const auto& p : facts["processes"]) {
    if (p["name"] == "LogonUI.exe") listed.push_back(p["pid"]);
  }
  // The start verb printed the process ID, so this proves that the one process listed is this
  // machine's and not merely that there is one.
  EXPECT_EQ(listed, json::array({mine})) << "theirs: " << theirs;
  // Each stop ends exactly one process. A stop that reached across machines would end two here and
  // leave none for the next line.
  EXPECT_EQ(sim({"process", "stop", logonUI}).output, "1 ended\n");
  EXPECT_EQ(runner_->RunWithOutput(KELVO_SIM, {"--root", other, "process", "stop", logonUI}).output, "1 ended\n");
  facts = probe();
  for (const auto& p : facts["processes"]) EXPECT_NE(p["name"], "LogonUI.exe") << p;
  EXPECT_NE(f["vssadmin"].get<std::string>().find("No items found that satisfy the query."), std::string::npos)
      << f["vssadmin"];

  // The tool accepts 3 as a firmware number although the reader has no name for it, which makes
  // the reader's own error path reachable.
  simOK({"fact", "set", "firmware", "3"});
  simOK({"fact", "set", "os_version", "10.0.22631"});
  // The two versions are separate facts: changing os_version alone would leave the feature version
  // at its old value.
  simOK({"fact", "set", "kernel32_version", "10.0.22621.2506"});
  f = probe();
  EXPECT_EQ(f["firmware_type"]["message"], "unknown firmware type");
  EXPECT_EQ(f["firmware_type"]["fields"]["firmware_type"], "3");
  EXPECT_EQ(f["version"], "10.0.22631");
  EXPECT_EQ(f["os_feature_version"], "10.0.22621");
  // Only version facts were changed, so the product name is worked out from the version.
  EXPECT_EQ(f["host"]["platform"], "Microsoft Windows 11 Pro");
}

// The steps build on one another: the role, the cluster, the machines, disk writes and snapshots
// are added in turn to the same machine, and the later counts and IDs depend on the earlier steps.
TEST_F(KelvoSimTest, HypervisorDetectionFollowsTheRoleAndTheCluster) {
  ASSERT_TRUE(runner_->RunWithOutput(KELVO_SIM, {"init", machine_}));
  auto detect = [&] { return probe("hvprobe"); };
  auto detected = [](bool present, std::string cluster, int nodes, int guests) {
    return json{{"present", present}, {"cluster_id", cluster}, {"node_count", nodes}, {"guest_count", guests}};
  };
  json d = detect();
  EXPECT_EQ(d["detect"], detected(false, "", 0, 0));
  EXPECT_EQ(d["vmms_installed"], false);

  simOK({"hyperv", "init"});
  // A host with the role and no cluster counts as one node.
  EXPECT_EQ(detect()["detect"], detected(true, "", 1, 0));
  simOK({"hyperv", "cluster", "set", "--name", "clu", "--id", "5d1c", "--node", "n1", "--node", "n2"});
  EXPECT_EQ(detect()["detect"], detected(true, "5d1c", 2, 0));
  // Setting the cluster again replaces the earlier facts: the two nodes are gone. With no node
  // rows the count falls back to 1, while the cluster's ID stays.
  simOK({"hyperv", "cluster", "set", "--name", "clu", "--id", "5d1c"});
  EXPECT_EQ(detect()["detect"], detected(true, "5d1c", 1, 0));
  auto rows = sim({"wmi", "query", "root\\MSCluster", "SELECT ElementName FROM MSCluster_ClusterService"});
  ASSERT_TRUE(rows) << rows.output;
  json parsed = json::parse(rows.output, nullptr, false);
  ASSERT_EQ(parsed.size(), 1u) << rows.output;
  EXPECT_EQ(parsed[0]["ElementName"], "5d1c");
  auto bad = sim({"wmi", "query", "root\\nowhere", "SELECT * FROM X"});
  EXPECT_FALSE(bad);
  EXPECT_NE(bad.output.find("Invalid namespace"), std::string::npos) << bad.output;
  simOK({"hyperv", "cluster", "remove"});
  EXPECT_EQ(detect()["detect"], detected(true, "", 1, 0));

  // The role has been there since "hyperv init", yet the service is reported missing until it is
  // put in the service list.
  EXPECT_EQ(detect()["vmms_installed"], false);
  simOK({"service", "put", "vmms"});
  EXPECT_EQ(detect()["vmms_installed"], true);

  simOK({"fault", "add", "ExecQuery", "--object", "Msvm_VirtualSystemManagementService", "--error", "WBEM_E_FAILED"});
  // The expected text is 58 characters long; only that much is compared, so whatever detail
  // follows it does not matter.
  EXPECT_EQ(detect()["detect"]["error"].get<std::string>().substr(0, 58),
            "could not query HyperV management service: Generic failure");
  // Faults stay in the machine until they are cleared; this one would make the later detections
  // fail too.
  simOK({"fault", "clear"});
  // A method's scripted outcome.
  simOK({"fault", "add", "DefineSystem", "--object", "Msvm_VirtualSystemManagementService", "--job-state", "10",
         "--job-seconds", "2", "--description", "no room"});
  std::string listed = sim({"fault", "list"}).output;
  EXPECT_NE(listed.find("\"job_state\":10"), std::string::npos) << listed;
  EXPECT_NE(listed.find("no room"), std::string::npos) << listed;
  simOK({"fault", "clear"});
  // Virtual machines: the detection counts them; the list shows them.
  simOK({"hyperv", "disk", "add", "C:\\VMs\\a.vhdx", "--id", "AAAAAAAA-0000-4000-8000-000000000001", "--size",
         "1048576"});
  // The fixed ID lets the later steps name the machine. The OSName fact is what the probe's
  // "windows" guest type rests on, and the address given without separators comes back with
  // colons.
  simOK({"hyperv", "vm", "add", "web", "--id", "1B2C3D4E-0000-4000-8000-000000000001", "--state", "running",
         "--disk", "C:\\VMs\\a.vhdx", "--kvp", "OSName=Windows Server 2019", "--mac", "00155D010203"});
  EXPECT_FALSE(sim({"hyperv", "vm", "add", "bad", "--state", "sideways"}));
  json probed = detect();
  // The count is 1 and not 2: the machine with the bad state was refused before anything was
  // added.
  EXPECT_EQ(probed["detect"], detected(true, "", 1, 1));
  // The Hyper-V service's inventory of that host.
  ASSERT_EQ(probed["vms"].size(), 1u) << probed;
  EXPECT_EQ(probed["vms"][0]["id"], "1B2C3D4E-0000-4000-8000-000000000001");
  EXPECT_EQ(probed["vms"][0]["state"], "running");
  EXPECT_EQ(probed["vms"][0]["firmware"], "UEFI");
  EXPECT_EQ(probed["vms"][0]["os_type"], "windows");
  // The braces make an array with one element, the form in which the probe prints its lists.
  EXPECT_EQ(probed["vms"][0]["macs"], json{"00:15:5D:01:02:03"});
  // The machine was given only the file's path; the ID and size come from the earlier "disk add"
  // for that path.
  EXPECT_EQ(probed["vms"][0]["disks"],
            json::array({{{"path", "C:\\VMs\\a.vhdx"}, {"id", "AAAAAAAA-0000-4000-8000-000000000001"},
                                  {"size", 1048576}, {"cbt", true}}}));
  // Writes into the machine's disk file, recorded in its change journal.
  std::filesystem::create_directories(machine_ + "/drives/C/VMs");
  std::string vhdx = machine_ + "/drives/C/VMs/a.vhdx";
  // The writes need a real image in the place where the machine's C: drive lies on the host. Its
  // 1M equals the 1048576 bytes declared for the disk.
  ASSERT_EQ(std::system(("qemu-img create -q -f vhdx " + vhdx + " 1M").c_str()), 0);
  std::ofstream(dir_ / "bytes") << "xyz";
  // The first write names the machine by name and the disk by position. The next uses the GUID and
  // a path in different letter case, and must reach the same file.
  simOK({"hyperv", "disk", "write", "web", "0", "512", "--data", "00ff"});
  simOK({"hyperv", "disk", "write", "1B2C3D4E-0000-4000-8000-000000000001", "C:\\vms\\A.vhdx", "4096", "--from",
         (dir_ / "bytes").string()});
  EXPECT_FALSE(sim({"hyperv", "disk", "write", "web", "1", "0", "--data", "00"}));     // no second disk
  EXPECT_FALSE(sim({"hyperv", "disk", "write", "web", "0", "0", "--data", "0g"}));     // not hexadecimal
  EXPECT_FALSE(sim({"hyperv", "disk", "write", "other", "0", "0", "--data", "00"}));   // no such machine
  json journal = json::parse(std::ifstream(vhdx + ".rct"), nullptr, false);
  // The writes show up as offset and length: two bytes from "00ff" at 512 and three from "xyz" at
  // 4096. There is no third range, so the refused writes left no trace.
  ASSERT_EQ(journal["ids"].size(), 1u) << journal;
  EXPECT_EQ(journal["ids"][0]["ranges"], json::parse("[[512, 2], [4096, 3]]"));
  // The writes must also leave the image consistent in the eyes of a program other than the
  // simulator.
  EXPECT_EQ(std::system(("qemu-img check -q " + vhdx).c_str()), 0);
  json vms = json::parse(sim({"hyperv", "vm", "list"}).output, nullptr, false);
  ASSERT_EQ(vms.size(), 1u) << vms;
  EXPECT_EQ(vms[0]["ElementName"], "web");
  EXPECT_EQ(vms[0]["EnabledState"], 2);
  // Snapshots put on the machine from outside, and what the list shows of them.
  auto added = sim({"hyperv", "snapshot", "add", "1B2C3D4E-0000-4000-8000-000000000001", "--name", "nightly", "--note",
                    "by the other tool", "--created", "2024-03-01T10:00:00Z"});
  ASSERT_TRUE(added) << added.output;
  // This one is given neither a name nor a time, so the defaults are used along with the missing
  // Notes property.
  simOK({"hyperv", "snapshot", "add", "1B2C3D4E-0000-4000-8000-000000000001", "--no-notes", "--type", "Realized"});
  EXPECT_FALSE(sim({"hyperv", "snapshot", "add", "1B2C3D4E-0000-4000-8000-000000000001", "--created", "yesterday"}));
  EXPECT_FALSE(sim({"hyperv", "snapshot", "add", "00000000-0000-4000-8000-000000000009"}));
  json snaps = json::parse(sim({"hyperv", "snapshot", "list"}).output, nullptr, false);
  // Only the two accepted calls count; the unreadable date and the unknown machine added nothing.
  ASSERT_EQ(snaps["snapshots"].size(), 2u) << snaps;
  EXPECT_EQ(snaps["snapshots"][0]["InstanceID"].get<std::string>() + "\n", added.output);
  EXPECT_EQ(snaps["snapshots"][0]["ElementName"], "nightly");
  EXPECT_EQ(snaps["snapshots"][0]["Notes"], json{"by the other tool"});
  // This is the CIM form of the time given above: date and time run together, then microseconds
  // and the offset from UTC in minutes.
  EXPECT_EQ(snaps["snapshots"][0]["CreationTime"], "20240301100000.000000+000");
  EXPECT_EQ(snaps["snapshots"][0]["VirtualSystemType"], "Microsoft:Hyper-V:Snapshot:Recovery");
  EXPECT_EQ(snaps["snapshots"][1]["VirtualSystemType"], "Microsoft:Hyper-V:Snapshot:Realized");
  EXPECT_TRUE(snaps["snapshots"][1]["Notes"].is_null());
  EXPECT_TRUE(snaps["reference_points"].empty());
  // The service's recovery snapshot of a generation-2 machine and of a
  // generation-1 one: tagged, the disks its own, the configuration files read.
  simOK({"hyperv", "vm", "add", "legacy", "--id", "1B2C3D4E-0000-4000-8000-000000000002", "--generation", "1",
         "--disk", "C:\\VMs\\a.vhdx"});
  // Each pair holds a machine and the configuration files expected of its snapshot. The
  // generation-2 machine has a .vmgs file besides the .vmcx; the generation-1 machine has the
  // .vmcx alone.
  for (const auto& [vm, files] : std::vector<std::pair<std::string, json>>{
           {"1B2C3D4E-0000-4000-8000-000000000001", json{"vm_config.vmcx", "vm_config.vmgs"}},
           {"1B2C3D4E-0000-4000-8000-000000000002", json{"vm_config.vmcx"}}}) {
    auto taken = runner_->RunWithOutput((dir_ / "bin" / "hvprobe").string(), {"snapshot", vm});
    ASSERT_TRUE(taken) << taken.output;
    json snap = json::parse(taken.output, nullptr, false);
    // The probe exits with success even when the snapshot failed, so the check of its exit above
    // is not enough.
    ASSERT_FALSE(snap.contains("error")) << snap;
    EXPECT_EQ(snap["ownership"], "kelvo_tagged");
    EXPECT_EQ(snap["notes"], json{"kelvo-backup"});
    EXPECT_TRUE(snap["name"].get<std::string>().starts_with("kelvo-backup: ")) << snap;
    ASSERT_EQ(snap["disks"].size(), 1u) << snap;
    // The snapshot has a disk file of its own at another path, while the virtual disk's identifier
    // stays that of the machine's disk.
    EXPECT_NE(snap["disks"][0]["path"], "C:\\VMs\\a.vhdx");
    EXPECT_EQ(snap["disks"][0]["id"], "AAAAAAAA-0000-4000-8000-000000000001");
    json names = json::array();
    for (const auto& f : snap["config"]) {
      names.push_back(f["name"]);
      // Finding the snapshot's ID inside the data shows that the file belongs to this snapshot and
      // not to the machine or an older one.
      EXPECT_NE(f["data"].get<std::string>().find(snap["id"].get<std::string>()), std::string::npos) << f;
    }
    // Arrays compare in order, so the files must also come in the listed order.
    EXPECT_EQ(names, files);
  }
  snaps = json::parse(sim({"hyperv", "snapshot", "list"}).output, nullptr, false);
  // Two were put there by the tool and two taken by the service, one for each machine.
  EXPECT_EQ(snaps["snapshots"].size(), 4u) << snaps;
  simOK({"hyperv", "remove"});
  EXPECT_EQ(detect()["detect"], detected(false, "", 0, 0));
}

// The first part sets ten faults at once and probes a single time, which also shows that one
// fact's failure does not stop the others. The later parts clear the table and try faults that
// must be seen alone.
TEST_F(KelvoSimTest, EveryFailurePathIsReachableThroughTheFaultTable) {
  ASSERT_TRUE(runner_->RunWithOutput(KELVO_SIM, {"init", machine_}));
  // The error may be given by name, in decimal or in hexadecimal. Where an object is named, the
  // fault is tied to it, such as one registry key or one known folder.
  const std::vector<std::vector<std::string>> faults = {
      {"EnumProcesses", "--error", "ERROR_ACCESS_DENIED"},
      {"OpenSCManager", "--error", "5"},
      {"GetFirmwareType", "--error", "1"},
      {"GetTickCount64", "--error", "5"},
      {"GetFileVersionInfoSize", "--object", "C:\\Windows\\System32\\kernel32.dll", "--error", "2"},
      {"RegOpenKey", "--object", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "--error", "5"},
      {"ExecQuery", "--object", "Win32_Volume", "--error", "WBEM_E_FAILED"},
      {"OpenProcessToken", "--error", "5"},
      {"SHGetKnownFolderPath", "--object", "ProgramFilesX64", "--error", "0x80070002"},
      {"SHGetKnownFolderPath", "--object", "System", "--error", "E_FAIL"},
  };
  // Each entry is taken as a copy because the verb's words are inserted in front of it.
  for (auto f : faults) {
    f.insert(f.begin(), {"fault", "add"});
    simOK(f);
  }
  std::string listed = sim({"fault", "list"}).output;
  // The list has one line for each fault, so ten lines mean that none was lost or merged, not even
  // the two for SHGetKnownFolderPath.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 10) << listed;

  json f = probe();
  ASSERT_TRUE(f.is_object());
  EXPECT_EQ(f["processes"]["message"], "failed to get process list: Access is denied.");
  EXPECT_EQ(f["services"]["message"], "failed to connect to service manager: Access is denied.");
  EXPECT_EQ(f["firmware_type"]["message"], "Incorrect function.");
  EXPECT_EQ(f["boot_time"]["error"], "Access is denied.");
  // The fault was set on kernel32.dll alone, and the error names that file.
  EXPECT_EQ(f["os_feature_version"]["fields"]["path"], "C:\\Windows\\System32\\kernel32.dll");
  EXPECT_TRUE(f["os_feature_version"]["message"].get<std::string>().starts_with("failed to get file version: "));
  EXPECT_EQ(f["host"]["message"], "unknown host status: Access is denied.");
  EXPECT_EQ(f["system_volume"]["message"], "failed to get system volume: Generic failure");
  // This fact has no error form: when the process token cannot be opened the answer is simply
  // false.
  EXPECT_EQ(f["is_super_user"], false);
  // The folder functions do not report failure either. They fall back to fixed paths, and only the
  // log lines checked below tell that this happened.
  EXPECT_EQ(f["binary_dir"], "C:\\kelvo\\agent\\KelvoCBT.dll");
  EXPECT_EQ(f["system32_dir"], "C:\\Windows\\System32");
  EXPECT_NE(lastLog_.find("Can not determine Program Files (x64) folder: "), std::string::npos) << lastLog_;
  EXPECT_NE(lastLog_.find("Can not determine System32 folder: "), std::string::npos);

  // The model's two failures, and a failure of one service alone.
  simOK({"fault", "clear"});
  // An empty result is not an error: the query succeeds with no rows, and the reader must notice
  // that itself. Its message differs from that of a failed query further down.
  simOK({"fault", "add", "ExecQuery", "--object", "Win32_ComputerSystem", "--empty"});
  simOK({"fault", "add", "QueryServiceConfig", "--object", "VSS", "--error", "5"});
  simOK({"fault", "add", "QueryServiceStatusEx", "--object", "VSS", "--error", "6"});
  f = probe();
  EXPECT_EQ(f["host"]["message"], "unknown computer system info: no computer system info found via WMI");
  // Both queries for VSS fail, with codes 5 and 6, and the two messages are joined in that
  // service's own entry. The list itself still comes back.
  EXPECT_EQ(f["services"][1]["error"], "Access is denied. The handle is invalid.");
  // Naming a function clears its faults only.
  simOK({"fault", "clear", "ExecQuery"});
  // The fault hits the second matching call. The count carries on from one probe process to the
  // next, so the three probes that follow must stay in this order: the first passes, the second
  // fails and the third passes again.
  simOK({"fault", "add", "ExecQuery", "--object", "Win32_ComputerSystem", "--error", "WBEM_E_FAILED", "--call", "2"});
  EXPECT_TRUE(probe()["host"].contains("platform")) << "the first query passes";
  EXPECT_EQ(probe()["host"]["message"], "unknown computer system info: failed to get computer system info: Generic failure");
  EXPECT_TRUE(probe()["host"].contains("platform")) << "only the second one failed";

  simOK({"fault", "clear"});
  simOK({"reg", "set", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", "REG_SZ", "too-short"});
  // "too-short" is nine characters long. Here the value can be read and is refused for its length,
  // unlike the earlier fault on opening the key.
  EXPECT_EQ(probe()["host"]["message"], "unknown host status: machine GUID has 9 characters, not 36");
}

// Values are written and read back through the tool itself, and the probe is used only where a
// fact must reach a program. The list at the end gathers calls that have to be refused.
TEST_F(KelvoSimTest, VerbsEditTheMachineAndRefuseBadInput) {
  ASSERT_TRUE(runner_->RunWithOutput(KELVO_SIM, {"init", machine_}));
  simOK({"reg", "set", "HKLM\\SOFTWARE\\Kelvo", "Names", "REG_MULTI_SZ", "a", "b"});
  simOK({"reg", "set", "HKLM\\SOFTWARE\\Kelvo", "Count", "REG_DWORD", "0x10"});
  simOK({"reg", "set", "HKLM\\SOFTWARE\\Kelvo", "Blob", "REG_BINARY", "00ff"});
  // The number was given in hexadecimal and is printed in decimal: 0x10 is 16.
  EXPECT_EQ(sim({"reg", "get", "HKLM\\SOFTWARE\\Kelvo", "Count"}).output, "REG_DWORD\t16\n");
  // The key and value names are in other letter case than when they were set, as registry lookups
  // ignore case. A multi-string prints one item to a line.
  EXPECT_EQ(sim({"reg", "get", "hklm\\software\\kelvo", "names"}).output, "REG_MULTI_SZ\ta\nb\n");
  EXPECT_EQ(sim({"reg", "get", "HKLM\\SOFTWARE\\Kelvo", "Blob"}).output, "REG_BINARY\t00ff\n");
  simOK({"reg", "delete", "HKLM\\SOFTWARE\\Kelvo", "Count"});
  auto missing = sim({"reg", "get", "HKLM\\SOFTWARE\\Kelvo", "Count"});
  EXPECT_FALSE(missing);
  EXPECT_NE(missing.output.find("The system cannot find the file specified."), std::string::npos);

  simOK({"service", "put", "VSS", "--state", "running"});
  // The columns use the numbers of Windows: 3 is a start on demand and 4 is running. The put
  // changed the state of a service the machine already had.
  EXPECT_NE(sim({"service", "list"}).output.find("VSS\t3\t4\tLocalSystem\t"), std::string::npos);
  simOK({"fact", "set", "known_folder.ProgramFilesX64", "D:\\Programs"});
  simOK({"fact", "set", "edition", "server"});
  // Setting the edition has to reach the registry as well, where programs look for the
  // installation type.
  EXPECT_EQ(sim({"reg", "get", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "InstallationType"}).output,
            "REG_SZ\tServer\n");
  EXPECT_EQ(probe()["binary_dir"], "D:\\Programs\\kelvo\\agent\\KelvoCBT.dll");

  // Among these, 0x100000000 is one more than a REG_DWORD can hold. A fault must have one outcome:
  // --error with --timeout is refused, as is --return with --job-state, and so is a fault with
  // none. The last entry is a verb group without a verb.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"fact", "set", "firmware", "bogus"},
           {"fact", "set", "no_such_fact", "1"},
           {"reg", "set", "HKLM\\X", "Y", "REG_DWORD", "0x100000000"},
           {"reg", "set", "HKLM\\X", "Y", "REG_WHATEVER", "1"},
           {"service", "put", "S", "--start", "sometimes"},
           {"service", "delete", "NoSuchService"},
           {"fault", "add", "OpenService", "--error", "5", "--timeout"},
           {"fault", "add", "OpenService"},
           {"fault", "add", "DefineSystem", "--return", "1", "--job-state", "10"},
           {"fact"},
       }) {
    EXPECT_FALSE(sim(bad)) << bad[0] << " " << (bad.size() > 1 ? bad[1] : "");
  }
}

// A console user runs programs from inside the machine's folder: a machine
// made inside a folder that other accounts cannot enter says so in one line
// naming that folder, and starts nothing.
TEST_F(KelvoSimTest, ConsoleUsersNeedAMachineTheyCanEnter) {
  const fs::path closed = dir_ / "closed";
  fs::create_directories(closed);
  fs::permissions(closed, fs::perms(0700));
  // From here sim() works on the machine in the closed folder. The probes' configuration file
  // still names the folder set up at the start, so probe() is of no use in this test.
  machine_ = (closed / "machine").string();
  ASSERT_TRUE(runner_->RunWithOutput(KELVO_SIM, {"init", machine_}));
  auto login = sim({"console", "login", "nobody"});
  EXPECT_FALSE(login);
  // The folder named is closed (this one, or one above it where the
  // checkout lies in a closed folder itself).
  const std::string head = "nobody cannot enter ", tail = ", on the way to the machine's folder " + machine_;
  const size_t at = login.output.find(head), end = login.output.find(tail);
  ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << login.output;
  // What lies between the fixed beginning and the fixed end of the message is the folder it names.
  const std::string named = login.output.substr(at + head.size(), end - at - head.size());
  // The named folder must be the closed one or a folder above it. The next line then checks that
  // it really lacks the execute bit for others, which is what entering a folder needs.
  EXPECT_TRUE(closed.string().starts_with(named)) << named;
  EXPECT_EQ(fs::status(named).permissions() & fs::perms::others_exec, fs::perms::none) << named;
  EXPECT_EQ(std::count(login.output.begin(), login.output.end(), '\n'), 1) << login.output;
  // The refusal must come before anything is made for the user.
  EXPECT_FALSE(fs::exists(fs::path(machine_) / "desktop" / "nobody"));
}

}  // namespace
}  // namespace kelvo::tools::sim

namespace kelvo::tools::sim {
namespace {

// The event and firmware verbs are checked through the tool's own lists. The PowerShell program
// inside the machine's folder is then run directly, to show that it answers from the same facts
// and changes its answer when they change.
TEST_F(KelvoSimTest, EventsFirmwareVariablesAndSecureBoot) {
  ASSERT_TRUE(runner_->RunWithOutput(KELVO_SIM, {"init", machine_}));
  // With a count, each event's string gets a number from 0: twelve events run from "user0" to
  // "user11", so record 12 holds "user11".
  simOK({"event", "add", "System", "--provider", "Microsoft-Windows-Winlogon", "--id", "7001", "--count", "12",
         "--time", "2024-05-06T07:08:09.1234567Z", "user"});
  simOK({"event", "add", "System", "--provider", "P", "--id", "1", "--time", "none"});
  auto list = sim({"event", "list", "System"});
  ASSERT_TRUE(list) << list.output;
  // Twelve events from the first call and one from the second, each on its own line.
  EXPECT_EQ(std::count(list.output.begin(), list.output.end(), '\n'), 13);
  EXPECT_NE(list.output.find(R"("provider":"Microsoft-Windows-Winlogon","record":12,"strings":["user11"],)"
                             R"("time":"2024-05-06T07:08:09.1234567Z")"),
            std::string::npos)
      << list.output;
  EXPECT_FALSE(sim({"event", "add", "Bad\\Channel", "--provider", "P", "--id", "1"}));

  // The GUID is given in capitals and listed in small letters, and the delete below finds the
  // variable by the small form.
  simOK({"efivar", "set", "Boot0001", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "7", "01ab"});
  auto vars = sim({"efivar", "list"});
  EXPECT_NE(vars.output.find("Boot0001\t8be4df61-93ca-11d2-aa0d-00e098032b8c\t0x7\t01ab\n"), std::string::npos)
      << vars.output;
  simOK({"efivar", "delete", "Boot0001", "8be4df61-93ca-11d2-aa0d-00e098032b8c"});
  EXPECT_FALSE(sim({"efivar", "set", "X", "not-a-guid", "7", "00"}));

  // PowerShell of the machine answers Confirm-SecureBootUEFI from its facts.
  std::string ps = machine_ + "/Windows/System32/WindowsPowerShell/v1.0/powershell.exe";
  command::Args args{"-ExecutionPolicy", "Bypass", "-Command", "Confirm-SecureBootUEFI"};
  EXPECT_EQ(runner_->RunWithOutput(ps, args).output, "True\n");
  simOK({"fact", "set", "secure_boot", "false"});
  EXPECT_EQ(runner_->RunWithOutput(ps, args).output, "False\n");
  // The one fact feeds both answers: the cmdlet says False and the SecureBoot variable's data byte
  // is 00.
  EXPECT_NE(sim({"efivar", "list"}).output.find("SecureBoot\t8be4df61-93ca-11d2-aa0d-00e098032b8c\t0x6\t00\n"),
            std::string::npos);
  // With BIOS firmware the cmdlet does not say False; it fails, and a caller has to tell the two
  // apart.
  simOK({"fact", "set", "firmware", "bios"});
  auto bios = runner_->RunWithOutput(ps, args);
  EXPECT_FALSE(bios);
  EXPECT_NE(bios.output.find("Cmdlet not supported on this platform"), std::string::npos) << bios.output;

  // The deduplication cmdlets answer from the facts kelvo-sim sets.
  command::Args feature{"-ExecutionPolicy", "Bypass", "-Command",
                        "Get-WindowsFeature -Name FS-Data-Deduplication | Select-Object -ExpandProperty Installed"};
  EXPECT_FALSE(runner_->RunWithOutput(ps, feature)) << "a client has no Get-WindowsFeature";
  simOK({"fact", "set", "dedup_feature", "installed"});
  EXPECT_EQ(runner_->RunWithOutput(ps, feature).output, "True\n");
  EXPECT_FALSE(sim({"fact", "set", "dedup_feature", "maybe"}));
  // The fact holds several volume GUIDs separated by semicolons. The script below asks for the
  // second, which shows that the whole list is searched.
  simOK({"fact", "set", "dedup_volumes", "5e2d0b2c-aa11-4f00-9c3e-0123456789ab;11111111-2222-3333-4444-555555555555"});
  command::Args enabled{"-ExecutionPolicy", "Bypass", "-Command", "& { param($VolumeId) Get-DedupVolume }",
                        "'\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\'"};
  EXPECT_EQ(runner_->RunWithOutput(ps, enabled).output, "True\n");
  // Only the last digit differs from a listed volume, so a match on part of the GUID would wrongly
  // give True.
  enabled.back() = "'\\\\?\\Volume{11111111-2222-3333-4444-555555555556}\\'";
  EXPECT_EQ(runner_->RunWithOutput(ps, enabled).output, "False\n");
}

// A start right after the manager reported that the service's program ended
// is a start of a stopped service: the manager marks the service stopped
// before it reports the exit. The test holds the lock of the services' file
// while the program is ended, which holds the manager at its mark.
TEST_F(KelvoSimTest, AStartRightAfterTheExitReportFindsTheServiceStopped) {
  // The manager's sockets need a short path.
  machine_ = "/tmp/kelvo-sim-svc-" + std::to_string(::getpid());
  // This folder lies outside dir_, so SetUp has not cleared it and TearDown will not remove it.
  fs::remove_all(machine_);
  // A failed ASSERT returns from the test at once; the destructor removes the folder on that path
  // too. It is declared before the lock, so it is destroyed after it, and the lock's file is
  // closed by then.
  struct Gone {
    std::string dir;
    ~Gone() { fs::remove_all(dir); }
  } gone{machine_};
  ASSERT_TRUE(runner_->RunWithOutput(KELVO_SIM, {"init", machine_}));
  simOK({"service", "put", "probe", "--path", std::string(KELVO_SERVICE_PROBE) + " " + machine_ + "/scm/probe.sock"});
  simOK({"service", "start", "probe"});
  // A report file that does not exist yet reads as an empty string, so this can be called at any
  // time.
  auto reports = [&] {
    std::ifstream in(machine_ + "/scm/probe.reports");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The process ID is read anew on each call, because the second start runs a new process. SIGKILL
  // cannot be caught, so the program has no chance to report its own stop.
  auto crash = [&] {
    std::ifstream in(machine_ + "/scm/probe.pid");
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  };
  // Waits up to about 20 seconds, 2000 rounds of 10 milliseconds, and returns as soon as the exit
  // is reported.
  auto ended = [&] {
    for (int i = 0; i < 2000; ++i) {
      if (reports().find("exit ") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  // Closing the descriptor drops the lock. Release leaves -1 behind, so the destructor does not
  // close the same number a second time.
  struct Lock {
    int fd;
    void Release() { ::close(std::exchange(fd, -1)); }
    ~Lock() {
      if (fd >= 0) Release();
    }
  } lock{::open((machine_ + "/services.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
  ASSERT_GE(lock.fd, 0);
  // The lock has to be held before the program is killed; otherwise the manager could mark the
  // service and report the exit before the test looks.
  ASSERT_EQ(::flock(lock.fd, LOCK_EX), 0);
  struct stat st{};
  ASSERT_EQ(::fstat(lock.fd, &st), 0);
  crash();
  // The manager waits for the lock (a blocked request in /proc/locks).
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  bool waiting = false;
  for (int i = 0; i < 2000 && !waiting; ++i) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      // The arrow marks a request that is blocked. The test's own lock on the file is listed
      // without one, so it cannot be taken for the manager's.
      waiting = waiting || (line.find("->") != std::string::npos && line.find(inode) != std::string::npos);
    }
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(waiting);
  // This reads the file directly and at the moment when the manager is known to be blocked, so the
  // missing exit line is not just a matter of timing.
  EXPECT_EQ(reports(), "status 4 1\n") << "the exit is reported while the service is not yet stopped";
  lock.Release();

  ASSERT_TRUE(ended());
  // 137 is 128 plus 9, the number of SIGKILL.
  EXPECT_EQ(sim({"service", "reports", "probe"}).output, "status 4 1\nexit 137\n");
  // There is no wait between the exit report and this start. If the service were still marked as
  // running here, the start would be refused.
  simOK({"service", "start", "probe"});
  // The new start begins the reports afresh: the old exit line is gone, so the last wait cannot be
  // satisfied by the first run's exit.
  EXPECT_EQ(reports(), "status 4 1\n");
  // The second run is ended too, so that the program is not left running after the test.
  crash();
  ASSERT_TRUE(ended());
}

}  // namespace
}  // namespace kelvo::tools::sim
