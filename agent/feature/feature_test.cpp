/*
 * Checks the feature service's caching against a scripted cloud and a clock moved by hand. A
 * question goes through Enabled to the cache and, when that has no usable answer, on to fakeCloud,
 * which records the request before it answers. The tests flip the cloud's switches between
 * questions: an answer that disagrees with the switch came from the cache, and the request count
 * shows whether the cloud was asked.
 */
#include "agent/feature/feature.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cloudpb/agent/v1/cloud_agent.pb.h"

namespace kelvo::agent::feature {
namespace {

using cloudpb::agent::v1::FeatureCheckRequest;
namespace ff = common::featureflag;

// The cloud: answers from a switch, fails when told to, records requests.
struct fakeCloud {
  // Guards requests. The switches are set without it, so a test changes them while no question is
  // running.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<FeatureCheckRequest> requests;
  bool enabled = true;
  bool failing = false;
  // While set, a request waits (boundedly) for another one to arrive, so
  // that a missing per-key lock shows as a second request.
  bool holdFirst = false;

  CloudAsk Ask() {
    return [this](const sync::Context&, const FeatureCheckRequest& req) -> errs::Result<bool> {
      std::unique_lock lock(mu);
      requests.push_back(req);
      cv.notify_all();
      if (holdFirst && requests.size() == 1) {
        // The wait releases mu, so a second request can get in and end it early. When the service
        // holds the second question back, the full 300 ms pass.
        cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return requests.size() > 1; });
      }
      if (failing) return std::unexpected(errs::New("cloud unreachable"));
      return enabled;
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return requests.size();
  }
};

struct FeatureService : ::testing::Test {
  util::ManualClock clock;
  sync::Context ctx = sync::Context::Background();
  fakeCloud cloud;
  std::shared_ptr<Service> svc = New(cloud.Ask(), NewCache(ctx, clock));
  const common::feature::Feature& feature = *common::feature::QuoteHubSpotDealExempt;
  ff::Resource account{ff::ResourceType(ff::ResourceTypeAccount), "ac_aaaaaaaaaaaa"};
};

TEST_F(FeatureService, SimultaneousQuestionsMakeOneCloudRequest) {
  cloud.holdFirst = true;
  errs::Result<bool> a, b;
  std::thread first([&] { a = svc->Enabled(ctx, feature, account); });
  {
    // The first request must be recorded before the second thread starts, so that the second
    // question meets one already under way.
    std::unique_lock lock(cloud.mu);
    cloud.cv.wait(lock, [&] { return !cloud.requests.empty(); });
  }
  std::thread second([&] { b = svc->Enabled(ctx, feature, account); });
  first.join();
  second.join();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a && *b);
  ASSERT_EQ(cloud.Count(), 1u);
  const auto& req = cloud.requests[0];
  EXPECT_EQ(req.feature_name(), "quote_hubspot_deal_exempt");
  EXPECT_EQ(req.resource_type(), "account");
  EXPECT_EQ(req.resource_id(), "ac_aaaaaaaaaaaa");
}

TEST_F(FeatureService, StaleAnswerStandsInUntilInvalidated) {
  ASSERT_EQ(svc->Enabled(ctx, feature, account), true);
  // Within the shortest lifetime (720 s) the cloud is not asked.
  clock.Advance(std::chrono::seconds(700));
  cloud.enabled = false;
  EXPECT_EQ(svc->Enabled(ctx, feature, account), true);
  EXPECT_EQ(cloud.Count(), 1u);

  // Beyond the longest lifetime the cloud is asked; its failure is hidden.
  clock.Advance(std::chrono::seconds(500));
  cloud.failing = true;
  EXPECT_EQ(svc->Enabled(ctx, feature, account), true);
  // The cloud was asked again 1200 s (700 + 500) after its first answer, so the true above is the
  // old answer standing in for the failure.
  EXPECT_EQ(cloud.Count(), 2u);

  // With the kept answer gone nothing can stand in for the failure, which now reaches the caller.
  svc->Invalidate(feature, account);
  auto r = svc->Enabled(ctx, feature, account);
  ASSERT_FALSE(r);
  auto e = errs::Nearest(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message(), "error requesting feature check enablement state: cloud unreachable");
  EXPECT_EQ(e->Fields().at("feature_name").Text(), "quote_hubspot_deal_exempt");
  EXPECT_EQ(e->Fields().at("feature_flag_resource_id").Text(), "ac_aaaaaaaaaaaa");

  // Errors are not cached: the next question asks again.
  cloud.failing = false;
  EXPECT_EQ(svc->Enabled(ctx, feature, account), false);
  EXPECT_EQ(cloud.Count(), 4u);
}

TEST_F(FeatureService, KeysDifferingInOneTextAreSeparate) {
  // One differs from account in the ID alone, the other in the type alone.
  ff::Resource other{ff::ResourceType(ff::ResourceTypeAccount), "ac_bbbbbbbbbbbb"};
  ff::Resource sameIDOtherType{ff::ResourceType(ff::ResourceTypeClient), "ac_aaaaaaaaaaaa"};
  ASSERT_EQ(svc->Enabled(ctx, feature, account), true);
  cloud.enabled = false;
  EXPECT_EQ(svc->Enabled(ctx, feature, other), false);
  EXPECT_EQ(svc->Enabled(ctx, feature, sameIDOtherType), false);
  EXPECT_EQ(svc->Enabled(ctx, feature, account), true);
  EXPECT_EQ(cloud.Count(), 3u);

  // Invalidating one key leaves the others; InvalidateAll drops them all.
  svc->Invalidate(feature, other);
  cloud.failing = true;
  EXPECT_EQ(svc->Enabled(ctx, feature, account), true);
  EXPECT_FALSE(svc->Enabled(ctx, feature, other));
  svc->InvalidateAll();
  EXPECT_FALSE(svc->Enabled(ctx, feature, account));
  // This key had false cached, which is still a successful result: EXPECT_FALSE on the result
  // itself passes on an error, not on that answer.
  EXPECT_FALSE(svc->Enabled(ctx, feature, sameIDOtherType));
}

}  // namespace
}  // namespace kelvo::agent::feature
