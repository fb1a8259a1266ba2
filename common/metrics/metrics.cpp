/*
 * Keeps counters, gauges and histograms in memory, with one series for each combination of label
 * values, and a registry that holds one metric per name. A caller gets a metric from a Registry
 * and updates it through the returned reference; SeriesKey turns the label values into the map key
 * for reads and writes alike. The registry's lock covers its name maps and each metric's own lock
 * covers its series, so an update does not take the registry's lock. A wrong number of label
 * values or a conflicting registration ends the process.
 */
#include "common/metrics/metrics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kelvo::common::metrics {

namespace {

// Being noreturn, it lets callers go on as if their check had passed. The flush comes first
// because std::abort need not flush open streams.
[[noreturn]] void Fatal(const std::string& text) {
  std::fprintf(stderr, "metrics: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string JoinList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += v[i];
  }
  return out + "]";
}

// The series key. Each value is length-prefixed so that no choice of label
// values can make two different label sets collide ("a,b" + "c" vs "a" +
// "b,c").
std::string SeriesKey(const std::string& metric, const std::vector<std::string>& labels,
                      const std::vector<std::string>& values) {
  // Values belong to labels by position, so callers must pass them in the order of registration;
  // the count is what can be checked here.
  if (values.size() != labels.size()) {
    Fatal("metric " + metric + " has labels " + JoinList(labels) + " but was given " +
          std::to_string(values.size()) + " label values " + JoinList(values));
  }
  std::string key;
  // {"a,b", "c"} becomes "3:a,b1:c" and {"a", "b,c"} becomes "1:a3:b,c". A metric without labels
  // gets the empty key and so has a single series.
  for (const auto& v : values) {
    key += std::to_string(v.size());
    key += ':';
    key += v;
  }
  return key;
}

}  // namespace

Counter::Counter(std::string name, std::string help, std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)) {}

void Counter::Inc(const std::vector<std::string>& label_values, double v) {
  // The key is built before the lock is taken, which keeps string work and the fatal label check
  // out of the locked part.
  std::string key = SeriesKey(name_, labels_, label_values);
  std::lock_guard lock(mu_);
  // A series not seen before starts at 0 through operator[], so it needs no separate creation.
  values_[std::move(key)] += v;
}

double Counter::Value(const std::vector<std::string>& label_values) const {
  std::string key = SeriesKey(name_, labels_, label_values);
  std::lock_guard lock(mu_);
  // find leaves the map as it is: reading an unknown series gives 0 without creating it.
  auto it = values_.find(key);
  return it == values_.end() ? 0 : it->second;
}

Gauge::Gauge(std::string name, std::string help, std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)) {}

void Gauge::Set(const std::vector<std::string>& label_values, double v) {
  std::string key = SeriesKey(name_, labels_, label_values);
  std::lock_guard lock(mu_);
  values_[std::move(key)] = v;
}

void Gauge::Add(const std::vector<std::string>& label_values, double v) {
  std::string key = SeriesKey(name_, labels_, label_values);
  std::lock_guard lock(mu_);
  // An unknown series starts at 0, so adding -1 to it gives -1.
  values_[std::move(key)] += v;
}

double Gauge::Value(const std::vector<std::string>& label_values) const {
  std::string key = SeriesKey(name_, labels_, label_values);
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? 0 : it->second;
}

Histogram::Histogram(std::string name, std::string help, std::vector<std::string> labels,
                     std::vector<double> buckets)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)), buckets_(std::move(buckets)) {
  // Observe searches the bounds by halving, which needs them sorted, and a repeated bound would
  // add a slot that stays empty. {5, 1, 5} becomes {1, 5}.
  std::sort(buckets_.begin(), buckets_.end());
  buckets_.erase(std::unique(buckets_.begin(), buckets_.end()), buckets_.end());
}

void Histogram::Observe(const std::vector<std::string>& label_values, double v) {
  std::string key = SeriesKey(name_, labels_, label_values);
  // First bound >= v; past the end means only +Inf holds it.
  size_t idx = std::lower_bound(buckets_.begin(), buckets_.end(), v) - buckets_.begin();
  // With bounds {1, 5}, the value 1 goes to slot 0, 3 to slot 1 and 9 to slot 2, since a bound
  // includes its own value.
  std::lock_guard lock(mu_);
  auto& s = series_[std::move(key)];
  // A new series has no slots yet and must get them before the increment below; the one beyond the
  // bounds takes values above the last bound.
  if (s.counts.empty()) s.counts.assign(buckets_.size() + 1, 0);
  ++s.counts[idx];
  ++s.count;
  s.sum += v;
}

uint64_t Histogram::Count(const std::vector<std::string>& label_values) const {
  std::string key = SeriesKey(name_, labels_, label_values);
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  return it == series_.end() ? 0 : it->second.count;
}

double Histogram::Sum(const std::vector<std::string>& label_values) const {
  std::string key = SeriesKey(name_, labels_, label_values);
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  return it == series_.end() ? 0 : it->second.sum;
}

// Observe raises one slot per value, and the running total is formed here: stored counts {2, 0, 1}
// are returned as {2, 2, 3}. The last entry therefore equals Count().
std::vector<uint64_t> Histogram::BucketCounts(const std::vector<std::string>& label_values) const {
  std::string key = SeriesKey(name_, labels_, label_values);
  std::vector<uint64_t> out(buckets_.size() + 1, 0);
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  // An unknown series still gives a full-length list of zeros.
  if (it == series_.end()) return out;
  uint64_t running = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    running += it->second.counts[i];
    out[i] = running;
  }
  return out;
}

// The caller must hold mu_, which is not taken here. A name may belong to one kind across the
// three maps; the kind being registered is skipped, because the caller deals with a repeat of the
// same kind itself.
void Registry::checkKindLocked(const std::string& name, std::string_view kind) const {
  const char* other = nullptr;
  if (kind != "counter" && counters_.contains(name)) other = "counter";
  if (kind != "gauge" && gauges_.contains(name)) other = "gauge";
  if (kind != "histogram" && histograms_.contains(name)) other = "histogram";
  if (other) Fatal("metric " + name + " is already registered as a " + other);
}

Counter& Registry::NewCounter(std::string name, std::string help, std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  checkKindLocked(name, "counter");
  // Registering again with the same labels in the same order returns the existing counter, and the
  // new help text is dropped.
  if (auto it = counters_.find(name); it != counters_.end()) {
    if (it->second->Labels() != labels) {
      Fatal("counter " + name + " is already registered with labels " + JoinList(it->second->Labels()) +
            ", not " + JoinList(labels));
    }
    return *it->second;
  }
  // The name is copied, not moved, because it is still needed as the map key.
  auto c = std::make_unique<Counter>(name, std::move(help), std::move(labels));
  // The object sits on the heap behind the unique_ptr, so this reference stays valid when the
  // pointer moves into the map and when the map grows.
  auto& ref = *c;
  counters_.emplace(std::move(name), std::move(c));
  return ref;
}

Gauge& Registry::NewGauge(std::string name, std::string help, std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  checkKindLocked(name, "gauge");
  if (auto it = gauges_.find(name); it != gauges_.end()) {
    if (it->second->Labels() != labels) {
      Fatal("gauge " + name + " is already registered with labels " + JoinList(it->second->Labels()) + ", not " +
            JoinList(labels));
    }
    return *it->second;
  }
  auto g = std::make_unique<Gauge>(name, std::move(help), std::move(labels));
  auto& ref = *g;
  gauges_.emplace(std::move(name), std::move(g));
  return ref;
}

Histogram& Registry::NewHistogram(std::string name, std::string help, std::vector<std::string> labels,
                                  std::vector<double> buckets) {
  std::lock_guard lock(mu_);
  checkKindLocked(name, "histogram");
  // Built before the lookup so that the constructor has sorted the bounds and removed repeats by
  // the time they are compared: {5, 1} then agrees with an existing {1, 5}. On a repeat this new
  // object is discarded.
  auto h = std::make_unique<Histogram>(name, std::move(help), std::move(labels), std::move(buckets));
  if (auto it = histograms_.find(name); it != histograms_.end()) {
    if (it->second->Labels() != h->Labels() || it->second->Buckets() != h->Buckets()) {
      Fatal("histogram " + name + " is already registered with other labels or buckets (labels " +
            JoinList(it->second->Labels()) + ", not " + JoinList(h->Labels()) + ")");
    }
    return *it->second;
  }
  auto& ref = *h;
  histograms_.emplace(std::move(name), std::move(h));
  return ref;
}

// Does not register anything: an unknown name, or one held by another kind, gives null.
Counter* Registry::FindCounter(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = counters_.find(name);
  return it == counters_.end() ? nullptr : it->second.get();
}

Gauge* Registry::FindGauge(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = gauges_.find(name);
  return it == gauges_.end() ? nullptr : it->second.get();
}

Histogram* Registry::FindHistogram(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = histograms_.find(name);
  return it == histograms_.end() ? nullptr : it->second.get();
}

// The local static is initialised once even when several threads call first. The registry is not
// deleted, so code that updates metrics while the process exits still finds it.
Registry& Default() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace kelvo::common::metrics
