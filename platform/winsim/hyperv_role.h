// The Hyper-V role of the simulated machine, in its CIM repository (cim.h):
// the namespace root\virtualization\v2 with the classes the agent reads,
// the host's computer system and the management services (one instance
// each), and the failover cluster's namespace root\MSCluster.
#pragma once

#include <string>
#include <vector>

#include "common/errs/errors.h"
#include "platform/winsim/machine.h"

namespace kelvo::platform::winsim {

// Adds the role; a machine that has it keeps what it holds (machines, jobs)
// and gets the classes of this build.
errs::Status InstallHyperVRole(const Machine& m);
// Removes the role's namespace (and with it every machine it held).
errs::Status RemoveHyperVRole(const Machine& m);

struct ClusterFacts {
  std::string name;  // MSCluster_Cluster.Name
  std::string id;    // MSCluster_ClusterService.ElementName
  std::vector<std::string> nodes;  // MSCluster_Node.Name, one row each
};
// Makes the machine a cluster member (replacing earlier facts).
errs::Status SetCluster(const Machine& m, const ClusterFacts& c);
// Leaves the cluster: root\MSCluster is gone, as on a host without failover clustering.
errs::Status RemoveCluster(const Machine& m);

}  // namespace kelvo::platform::winsim
