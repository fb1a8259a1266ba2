// The feature-check service: asks the cloud whether a feature is enabled for
// a subject and keeps the answers, so that the cloud is asked about one
// feature and subject at most once per lifetime and a known answer keeps
// being served while the cloud cannot be reached.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/errs/errors.h"
#include "common/feature/feature.h"
#include "common/featureflag/featureflag.h"
#include "common/sync/context.h"
#include "common/util/clock.h"
#include "common/util/resolve_cache.h"

namespace cloudpb::agent::v1 {
class FeatureCheckRequest;
}  // namespace cloudpb::agent::v1

namespace kelvo::agent::feature {

namespace errs = common::errs;
namespace sync = common::sync;
namespace util = common::util;

class Service {
 public:
  virtual ~Service() = default;
  virtual errs::Result<bool> Enabled(const sync::Context& ctx, const common::feature::Feature& feature,
                                     const common::featureflag::Resource& subject) = 0;
  // Forgets the cached answer for the pair; a missing one is no error.
  virtual void Invalidate(const common::feature::Feature& feature, const common::featureflag::Resource& subject) = 0;
  virtual void InvalidateAll() = 0;
};

// The key of one cached answer: equal when all three texts are.
struct cacheKey {
  std::string resourceType;
  std::string resourceID;
  std::string feature;
  friend auto operator<=>(const cacheKey&, const cacheKey&) = default;
};

using Cache = util::ResolveCache<cacheKey, bool>;

// The cloud's side of one question: sends the request with the caller's
// context and the default request options and returns the answer's flag.
// The server binds it to the cloud client.
using CloudAsk = std::function<errs::Result<bool>(const sync::Context&, const cloudpb::agent::v1::FeatureCheckRequest&)>;

inline constexpr auto cacheLifetime = std::chrono::seconds(900);
inline constexpr double cacheJitter = 0.2;

// The cache the server builds for the service: 900 s ±20 %, stale fallback
// on (so no sweeper and expired answers stay until replaced or removed).
std::shared_ptr<Cache> NewCache(const sync::Context& ctx, util::TimeProvider& clock);

std::shared_ptr<Service> New(CloudAsk cloud, std::shared_ptr<Cache> cache);

}  // namespace kelvo::agent::feature
