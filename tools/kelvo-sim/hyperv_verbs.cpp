// The Hyper-V role, the failover cluster and WMI queries on the machine's
// CIM repository (platform/winsim/cim.h).
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/util/clock.h"
#include "platform/winsim/cim.h"
#include "platform/winsim/hyperv_role.h"
#include "tools/kelvo-sim/verbs.h"

namespace kelvo::tools::sim {

void AddHyperVVerbs(VerbTable& t) {
  t.push_back({{"hyperv", "init"}, "add the Hyper-V role: its namespace, classes and service singletons",
               [](CLI::App&) {
                 return [](Env& env) { return winsim::InstallHyperVRole(*env.machine()); };
               }});
  t.push_back({{"hyperv", "remove"}, "remove the Hyper-V role and everything it holds", [](CLI::App&) {
                 return [](Env& env) { return winsim::RemoveHyperVRole(*env.machine()); };
               }});
  t.push_back({{"hyperv", "cluster", "set"}, "make the machine a failover cluster member", [](CLI::App& app) {
                 auto c = std::make_shared<winsim::ClusterFacts>();
                 app.add_option("--name", c->name, "the cluster's name")->required();
                 app.add_option("--id", c->id, "the cluster's ID (its service's element name)")->required();
                 app.add_option("--node", c->nodes, "a node's name (repeat for each node; none: no node rows)");
                 return [=](Env& env) { return winsim::SetCluster(*env.machine(), *c); };
               }});
  t.push_back({{"hyperv", "cluster", "remove"}, "leave the failover cluster (no root\\MSCluster)", [](CLI::App&) {
                 return [](Env& env) { return winsim::RemoveCluster(*env.machine()); };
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
