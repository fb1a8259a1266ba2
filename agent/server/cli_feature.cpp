// The local client's request to drop cached feature checks.
#include "agent/server/server.h"
#include "agentpb/cli/v1/agent_cli.pb.h"
#include "apipb/v1/api.pb.h"
#include "common/api/messages.h"
#include "common/feature/feature.h"
#include "common/featureflag/featureflag.h"

namespace kelvo::agent::server {

// Drops cached feature checks for the local client, either all of them or those of one feature and
// resource; a name that does not parse returns an error before anything is dropped.
errs::Status Server::handleCLIFeatureCacheInvalidateRequest(const sync::Context&, api::Conn& conn,
                                                            const apipb::v1::Message& msg) {
  agentpb::cli::v1::FeatureCacheInvalidateRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  agentpb::cli::v1::FeatureCacheInvalidateResponse resp;
  // A resource ID sent alone is ignored and still clears everything. With just one of the two
  // names set, both must get through the parsing below.
  if (req.feature_name().empty() && req.resource_type().empty()) {
    feature_->InvalidateAll();
    return conn.Respond(msg, resp);
  }
  auto f = common::feature::ParseFeature(req.feature_name());
  if (!f) return std::unexpected(errs::WrapMessage("invalid feature check cache feature", f.error()));
  auto r = common::featureflag::ParseResource(req.resource_type(), req.resource_id());
  if (!r) return std::unexpected(errs::WrapMessage("invalid feature check cache resource", r.error()));
  feature_->Invalidate(**f, *r);
  // The answer carries the parsed values rather than the request's own text.
  resp.set_feature_name((*f)->name);
  resp.set_resource_type(r->resourceType.String());
  resp.set_resource_id(r->resourceID);
  return conn.Respond(msg, resp);
}

}  // namespace kelvo::agent::server
