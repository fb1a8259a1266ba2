// A small in-process metrics registry: counters, gauges and histograms with
// labels.
// Many handler threads record at once, so each metric guards its own series
// map with its own mutex; the registry lock is only taken when a metric is
// created or looked up by name.
//
// Misuse (a name registered twice with a different kind or labels, or a
// label-value list of the wrong length) is a programming error and aborts
// with a message naming the metric.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::common::metrics {

class Counter {
 public:
  Counter(std::string name, std::string help, std::vector<std::string> labels);
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc(const std::vector<std::string>& label_values, double v = 1);
  // 0 for a label set never incremented.
  double Value(const std::vector<std::string>& label_values) const;
  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& Labels() const { return labels_; }

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> labels_;
  mutable std::mutex mu_;
  std::map<std::string, double, std::less<>> values_;
};

// A value that goes up and down (a limit, a number of workers in flight).
class Gauge {
 public:
  Gauge(std::string name, std::string help, std::vector<std::string> labels);
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(const std::vector<std::string>& label_values, double v);
  void Add(const std::vector<std::string>& label_values, double v);
  // 0 for a label set never set.
  double Value(const std::vector<std::string>& label_values) const;
  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& Labels() const { return labels_; }

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> labels_;
  mutable std::mutex mu_;
  std::map<std::string, double, std::less<>> values_;
};

class Histogram {
 public:
  // buckets: upper bounds, sorted ascending and de-duplicated here; the
  // +Inf bucket is implicit.
  Histogram(std::string name, std::string help, std::vector<std::string> labels, std::vector<double> buckets);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // v falls into every bucket whose upper bound is >= v.
  void Observe(const std::vector<std::string>& label_values, double v);
  uint64_t Count(const std::vector<std::string>& label_values) const;
  double Sum(const std::vector<std::string>& label_values) const;
  // Cumulative counts per upper bound, in bound order, the +Inf bucket last
  // (so the result has Buckets().size() + 1 entries). All zero for a label
  // set never observed.
  std::vector<uint64_t> BucketCounts(const std::vector<std::string>& label_values) const;

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& Labels() const { return labels_; }
  const std::vector<double>& Buckets() const { return buckets_; }

 private:
  struct Series {
    std::vector<uint64_t> counts;  // per bucket, not cumulative; +Inf last
    uint64_t count = 0;
    double sum = 0;
  };

  std::string name_;
  std::string help_;
  std::vector<std::string> labels_;
  std::vector<double> buckets_;
  mutable std::mutex mu_;
  std::map<std::string, Series, std::less<>> series_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Returns the existing metric when the name is already registered with the
  // same kind and labels (and, for histograms, buckets); aborts otherwise.
  // The reference stays valid as long as the registry lives.
  Counter& NewCounter(std::string name, std::string help, std::vector<std::string> labels);
  Gauge& NewGauge(std::string name, std::string help, std::vector<std::string> labels);
  Histogram& NewHistogram(std::string name, std::string help, std::vector<std::string> labels,
                          std::vector<double> buckets);
  // nullptr when no metric of that kind has the name.
  Counter* FindCounter(std::string_view name);
  Gauge* FindGauge(std::string_view name);
  Histogram* FindHistogram(std::string_view name);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> counters_;
  std::map<std::string, std::unique_ptr<Histogram>, std::less<>> histograms_;
  std::map<std::string, std::unique_ptr<Gauge>, std::less<>> gauges_;

  // Aborts when name is registered as a metric of another kind than `kind`.
  void checkKindLocked(const std::string& name, std::string_view kind) const;
};

// The process-wide registry; never destroyed, so metrics may be recorded
// from threads that outlive main's statics.
Registry& Default();

}  // namespace kelvo::common::metrics
