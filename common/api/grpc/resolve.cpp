#include "common/api/grpc/resolve.h"

#include <map>
#include <memory>
#include <mutex>

#include "common/sync/event.h"
#include "common/sync/sync.h"

namespace kelvo::common::api::grpc::detail {
namespace {

struct Running {
  sync::Event done;
  // Written once, before done fires; read only after.
  errs::Result<std::vector<Resolved>> answer;
};

// The lookups still running by key. Never destroyed: a lookup abandoned by
// its callers may still end while the process exits.
struct Table {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Running>> running;
};

Table& table() {
  static auto* t = new Table;
  return *t;
}

}  // namespace

errs::Result<std::vector<Resolved>> ResolveWithin(const sync::Context& ctx, const std::string& key, Lookup lookup) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  Table& t = table();
  std::shared_ptr<Running> run;
  bool start = false;
  {
    std::lock_guard lock(t.mu);
    auto& slot = t.running[key];
    if (!slot) {
      slot = std::make_shared<Running>();
      start = true;
    }
    run = slot;
  }
  if (start) {
    auto forget = [&t, key](const std::shared_ptr<Running>& r) {
      std::lock_guard lock(t.mu);
      if (auto it = t.running.find(key); it != t.running.end() && it->second == r) t.running.erase(it);
    };
    auto started = sync::TryGo([run, lookup = std::move(lookup), forget] {
      auto answer = lookup();
      forget(run);
      run->answer = std::move(answer);
      run->done.Fire();
    });
    if (!started) {
      // Whoever joined meanwhile learns the same.
      forget(run);
      run->answer = std::unexpected(started.error());
      run->done.Fire();
    }
  }
  const sync::Event* ends[] = {&run->done, &ctx.DoneEvent()};
  sync::WaitAny(ends);
  if (!run->done.Fired()) return std::unexpected(ctx.Err());
  return run->answer;
}

}  // namespace kelvo::common::api::grpc::detail
