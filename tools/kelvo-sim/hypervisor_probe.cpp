// A test program that prints what hypervisor detection sees on the machine
// it runs on (found as the agent's programs find it) as one JSON object.
#include <iostream>

#include <nlohmann/json.hpp>

#include "agent/util/hypervisor/hypervisor.h"

namespace hv = kelvo::agent::util::hypervisor;
using nlohmann::json;

int main() {
  json out;
  if (auto d = hv::Detect()) {
    out["detect"] = {{"present", d->Present},
                     {"cluster_id", d->ClusterID},
                     {"node_count", d->NodeCount},
                     {"guest_count", d->GuestCount}};
  } else {
    out["detect"] = {{"error", d.error()->Text()}};
  }
  if (auto v = hv::VmmsServiceInstalled()) {
    out["vmms_installed"] = *v;
  } else {
    out["vmms_installed"] = {{"error", v.error()->Text()}};
  }
  std::cout << out.dump(2) << "\n";
  return 0;
}
