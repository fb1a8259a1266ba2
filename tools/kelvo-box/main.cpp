// kelvo-box: the backup device's side of the agent's conversations, for
// tests. "serve" listens until SIGTERM (or runs --scenario files once an
// agent is connected, then exits 0 done, 1 failure, 2 mismatch); "ctl"
// sends one command to a running box.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "tools/kelvo-box/box.h"
#include "tools/peerkit/peerkit.h"

int main(int argc, char** argv) {
  using namespace kelvo::tools;
  peerkit::BlockStopSignals();
  CLI::App app{"kelvo-box: the backup device's side of the agent's conversations, for tests"};
  app.require_subcommand(1);
  box::Options o;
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
  serve->add_option("--scenario", o.scenarios, "scenario file (JSON) to run once an agent is connected, then exit");

  std::string dir;
  std::vector<std::string> words;
  auto* ctl = app.add_subcommand("ctl", "send one command to a running kelvo-box");
  ctl->add_option("--dir", dir)->required();
  ctl->add_option("words", words)->required();
  CLI11_PARSE(app, argc, argv);

  if (*serve) {
    o.envelopeData = !noEnvelope;
    return box::Box(o).Run();
  }
  std::string line;
  for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
  auto r = peerkit::ControlCall(dir + "/ctl.sock", line);
  if (!r) return std::fprintf(stderr, "kelvo-box: %s\n", r.error()->Text().c_str()), 1;
  std::printf("%s\n", r->c_str());
  if (r->starts_with("mismatch")) return 2;
  return r->starts_with("ok") || r->starts_with("started") || r->starts_with("[") ? 0 : 1;
}
