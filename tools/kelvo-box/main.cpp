// kelvo-box: the backup device's side of the agent's conversations, for
// tests. "serve" listens until SIGTERM (or runs --scenario files once an
// agent is connected, then exits 0 done, 1 failure, 2 mismatch); "ctl"
// sends one command to a running box.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <sstream>

#include "common/id/id.h"
#include "common/util/memory.h"

#include "tools/kelvo-box/agentless.h"
#include "tools/kelvo-box/box.h"
#include "tools/kelvo-box/verify.h"
#include "tools/peerkit/peerkit.h"

// Parses the command line into one of three subcommands, then runs that one to its exit code.
// serve collects its flags into an options struct, where order flags become the same JSON a
// scenario file would hold, and hands it to a box whose run result becomes the exit code. verify
// works on files alone, comparing an image under the box's folder with a reference. ctl joins its
// words into one line, sends it to a socket in that folder and turns the reply's first characters
// into an exit code. Options are bound to local variables, which hold their values once the parse
// has run.
int main(int argc, char** argv) {
  using namespace kelvo::tools;
  // The received requests (several MiB each) reuse the allocator's free
  // memory instead of being faulted in afresh.
  kelvo::common::util::KeepFreedMemory();
  peerkit::BlockStopSignals();
  CLI::App app{"kelvo-box: the backup device's side of the agent's conversations, for tests"};
  // Exactly one subcommand must be given, so once verify and serve are ruled out below, the rest
  // of main can assume ctl.
  app.require_subcommand(1);
  box::Options o;
  // The flag is negative and the option positive, so the value is inverted into o.envelopeData
  // after the parse.
  bool noEnvelope = false;
  auto* serve = app.add_subcommand("serve", "listen as the backup device until SIGTERM");
  serve->add_option("--dir", o.dir, "folder of images, logs and the control socket")->required();
  serve->add_option("--authority", o.authority, "folder of the certificate authority (kelvo-cloud's --dir)")
      ->required();
  serve->add_option("--device-id", o.deviceID, "device ID, the certificate's common name")->required();
  serve->add_option("--listen", o.listen, "address to listen on");
  serve->add_flag("--no-envelope-data", noEnvelope, "do not announce device_backup_envelope_data");
  serve->add_option("--verify-keep-probing", o.verifyKeepProbing, "VerifyStatusRequests answered keep_probing");
  serve->add_option("--verify-reason", o.verifyReason, "reason of the VerifyStatusResponse");
  serve->add_option("--hello-device-id", o.helloDeviceID, "device ID the HelloResponse names (default: its own)");
  serve->add_option("--scenario", o.scenarios, "scenario file (JSON) to run once an agent is connected, then exit");
  // One backup from flags, without a scenario file.
  std::vector<std::string> orderVolumes, orderDisks;
  bool v2 = false, verifyOrder = false;
  // Kept as text rather than a bool so that an absent flag (empty) can be told from an explicit
  // false.
  std::string verdict;
  serve->add_option("--order-volume", orderVolumes, "VOLUME_ID[:BACKUP_TYPE] to back up once an agent is connected");
  serve->add_option("--order-disk", orderDisks, "DISK_ID[:PARTITION_ID,...] to name in the order");
  serve->add_flag("--v2", v2, "order in the second form");
  serve->add_flag("--verify", verifyOrder, "verify against the shadow copies before the verdict");
  serve->add_option("--verdict", verdict, "true or false (default: the transfer's success)");

  std::string dir;
  std::vector<std::string> words;
  auto* ctl = app.add_subcommand("ctl", "send one command to a running kelvo-box");
  // Must be the folder given to serve as --dir, since the control socket is looked up there.
  ctl->add_option("--dir", dir, "the running box's folder")->required();
  ctl->add_option("words", words, "the command and its arguments")->required();
  // The raw string ends at the first closing parenthesis followed by a double quote, so the help
  // text must not contain that pair.
  ctl->footer(R"(Commands:
  backup SCENARIO          order a backup (SCENARIO is JSON, see below); prints "started b_..."
  wait BACKUP_ID           wait for an ordered backup's end and print its outcome
                           (exit 0 ok, 1 failed, 2 mismatch)
  send TYPE [JSON]         send any request of the agent's device package by full name
                           (such as agentpb.device.v1.StatusRequest); prints the answer as JSON
  send-within SECONDS TYPE [JSON]
                           the same, giving up on the answer after SECONDS
  push-file FRP_ID HOST_FILE DESTINATION [CHUNK_BYTES]
                           push a host file to the agent in chunks, then complete it
  agentless JSON           receive an agentless transfer: {"vm_snapshot_id", "snapshot_id",
                           "agent_id", "disks": {VM_DISK_ID: {"size", "base_cbt_id", "box_has_copy"}}}
  streams [AGENT_ID]       the purposes of the agent connection's streams, as JSON
  agents                   the connected agents, as JSON

Scenario keys (all optional):
  backup_id, snapshot_id   the order's IDs (made up when absent)
  agent_id                 the agent to order from (any connected agent when absent)
  volumes                  [{"volume_id", "backup_type" (full|differential|incremental),
                           "diff_merge_reason"}]; the kept prefix hash is added
  disks                    [{"disk_id", "partition_ids": [...]}]
  v2, include_pre_partition_data, include_non_volume_partitions, non_blocking
                           flags of the start and send-data requests
  send_data_delay_ms       wait this long before the send-data request
  withhold_send_data       never send it
  cancel_at                start | send_data | data (the first data request is answered once the
                           agent took the cancel) | transfer_complete
  answers                  [{"request" (data|diff_merge|transfer_complete), "k" (from 1), "status"}]:
                           the status of the k-th such answer ("running" otherwise)
  verify                   compare each volume with its shadow copy and each raw area with its disk
                           before the verdict
  verdict                  true or false (default: the transfer's success)
  verdict_delay_ms         wait this long before the verdict
  withhold_verdict         never send it
  timeout_s                how long to wait for the transfer and for the agent's end (default 600)

The order goes over an agent connection that answers (the box waits up to 60 s for the agent to
dial); when that connection closes during the backup, the backup goes on over the agent's next
connection if the agent still knows it, and otherwise ends "failed ... the agent's connection
closed during the backup".)");
  std::string vdir, volume, disk, vmdisk, reference;
  uint64_t clusterSize = 4096;
  auto* verify = app.add_subcommand("verify", "compare a copy the box holds with a reference file");
  verify->add_option("--dir", vdir, "the box's folder")->required();
  auto* which = verify->add_option_group("copy");
  which->add_option("--volume", volume, "a volume's image");
  which->add_option("--disk", disk, "a disk's image (raw areas)");
  which->add_option("--vm-disk", vmdisk, "a virtual machine disk's image (agentless)");
  // Exactly one of the three is required, which lets the last branch of the path choice below take
  // the VM disk without testing for it.
  which->require_option(1);
  verify->add_option("--reference", reference, "the raw file the copy must equal")->required();
  verify->add_option("--cluster-size", clusterSize, "bytes per compared cluster");
  // The macro returns from main on a parse error and also after --help, so no code below runs with
  // a required option missing.
  CLI11_PARSE(app, argc, argv);

  // Exit codes here match those of ctl: 0 equal, 1 when the comparison could not be made, 2 for a
  // mismatch.
  if (*verify) {
    // Only identifiers that pass their patterns name files.
    std::string path, id;
    if (!volume.empty()) {
      // The comma operator prints first and then makes 1 the returned value. The check has to stay
      // ahead of the next line, which puts the ID into a path.
      if (!kelvo::common::id::ParseVolumeID(volume)) return std::fprintf(stderr, "kelvo-box: invalid volume ID\n"), 1;
      // With --dir /tmp/box and volume V the path is /tmp/box/images/volumes/V.img; the bare ID is
      // kept for the result lines.
      path = vdir + "/images/volumes/" + volume + ".img", id = volume;
    } else if (!disk.empty()) {
      if (!kelvo::common::id::ParseDiskID(disk)) return std::fprintf(stderr, "kelvo-box: invalid disk ID\n"), 1;
      path = vdir + "/images/disks/" + disk + ".img", id = disk;
    } else {
      if (!box::ValidVMDiskID(vmdisk)) return std::fprintf(stderr, "kelvo-box: invalid VM disk ID\n"), 1;
      path = vdir + "/images/vmdisks/" + vmdisk + ".img", id = vmdisk;
    }
    auto c = box::CompareFiles(path, reference, clusterSize);
    if (!c) return std::fprintf(stderr, "kelvo-box: %s\n", c.error()->Text().c_str()), 1;
    // A size difference is reported by itself, before the cluster results are looked at.
    if (c->sizeDiffers) {
      std::printf("verify %s: MISMATCH size %llu reference %llu\n", id.c_str(),
                  static_cast<unsigned long long>(c->imageSize), static_cast<unsigned long long>(c->referenceSize));
      return 2;
    }
    if (c->mismatched > 0) {
      // The casts make each argument the type %llu expects, whatever integer type the field has.
      std::printf("verify %s: MISMATCH cluster %llu (first of %llu): %s\n", id.c_str(),
                  static_cast<unsigned long long>(c->firstMismatch), static_cast<unsigned long long>(c->mismatched),
                  box::MismatchList(c->mismatches, clusterSize, c->mismatched).c_str());
      return 2;
    }
    std::printf("verify %s: OK clusters=%llu raw_bytes=%llu\n", id.c_str(),
                static_cast<unsigned long long>(c->clusters),
                static_cast<unsigned long long>(c->bytes));
    return 0;
  }

  if (*serve) {
    o.envelopeData = !noEnvelope;
    // At least one volume or disk flag is needed to make an order; --v2, --verify and --verdict
    // only shape one that exists.
    if (!orderVolumes.empty() || !orderDisks.empty()) {
      // The explicit arrays keep an unused list as [] in the order; an empty brace pair would give
      // null.
      nlohmann::json order{{"v2", v2}, {"verify", verifyOrder}, {"volumes", nlohmann::json::array()},
                           {"disks", nlohmann::json::array()}};
      for (const auto& v : orderVolumes) {
        const size_t colon = v.find(':');
        // "V:incremental" splits into "V" and "incremental". For plain "V" find gives npos, so
        // substr takes the whole text and the type becomes "full".
        order["volumes"].push_back({{"volume_id", v.substr(0, colon)},
                                    {"backup_type", colon == std::string::npos ? "full" : v.substr(colon + 1)}});
      }
      for (const auto& d : orderDisks) {
        const size_t colon = d.find(':');
        nlohmann::json parts = nlohmann::json::array();
        if (colon != std::string::npos) {
          // "D:P1,P2" gives ["P1","P2"]; both "D" and "D:" leave the list empty, the latter
          // because the first getline finds nothing to read.
          std::stringstream ss(d.substr(colon + 1));
          for (std::string p; std::getline(ss, p, ',');) parts.push_back(p);
        }
        order["disks"].push_back({{"disk_id", d.substr(0, colon)}, {"partition_ids", parts}});
      }
      // Without the flag the key is left out, so the default verdict applies.
      if (!verdict.empty()) order["verdict"] = verdict == "true";
      o.order = order;
    }
    return box::Box(o).Run();
  }
  std::string line;
  // The words "wait" and "b_1" become "wait b_1". Shell quoting is gone by now, so a quoted JSON
  // argument travels as plain text within the line.
  for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
  auto r = peerkit::ControlCall(dir + "/ctl.sock", line);
  if (!r) return std::fprintf(stderr, "kelvo-box: %s\n", r.error()->Text().c_str()), 1;
  // Every reply goes to stdout, a failed outcome included; stderr is for a call that got no reply.
  std::printf("%s\n", r->c_str());
  if (r->starts_with("mismatch")) return 2;
  // The conditional binds looser than ||, so any of the three prefixes gives 0. A reply starting
  // with "failed" matches none and gives 1.
  return r->starts_with("ok") || r->starts_with("started") || r->starts_with("[") ? 0 : 1;
}
