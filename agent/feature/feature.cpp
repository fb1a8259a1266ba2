#include "agent/feature/feature.h"

#include "cloudpb/agent/v1/cloud_agent.pb.h"

namespace kelvo::agent::feature {

namespace {

class realService final : public Service {
 public:
  realService(CloudAsk cloud, std::shared_ptr<Cache> cache) : cloud_(std::move(cloud)), cache_(std::move(cache)) {}

  errs::Result<bool> Enabled(const sync::Context& ctx, const common::feature::Feature& feature,
                             const common::featureflag::Resource& subject) override {
    cacheKey key = keyOf(feature, subject);
    auto v = cache_->Get(ctx, key, [&]() -> errs::Result<bool> {
      cloudpb::agent::v1::FeatureCheckRequest req;
      req.set_feature_name(feature.name);
      req.set_resource_type(subject.resourceType.String());
      req.set_resource_id(subject.resourceID);
      return cloud_(ctx, req);
    });
    if (!v) {
      return std::unexpected(
          errs::WrapMessage("error requesting feature check enablement state", v.error(), feature, subject));
    }
    return *v;
  }

  void Invalidate(const common::feature::Feature& feature, const common::featureflag::Resource& subject) override {
    cache_->Delete(keyOf(feature, subject));
  }

  void InvalidateAll() override { cache_->Clear(); }

 private:
  static cacheKey keyOf(const common::feature::Feature& feature, const common::featureflag::Resource& subject) {
    return {subject.resourceType.String(), subject.resourceID, feature.name};
  }

  CloudAsk cloud_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace

std::shared_ptr<Cache> NewCache(const sync::Context& ctx, util::TimeProvider& clock) {
  return util::NewResolveCache<cacheKey, bool>(ctx, clock, cacheLifetime, cacheJitter, {.StaleFallback = true});
}

std::shared_ptr<Service> New(CloudAsk cloud, std::shared_ptr<Cache> cache) {
  return std::make_shared<realService>(std::move(cloud), std::move(cache));
}

}  // namespace kelvo::agent::feature
