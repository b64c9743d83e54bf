#pragma once
// The program's metrics registry for the hybrid caches: it keeps gauges only, each a 64-bit cell
// in a per-instance CacheMetricsStore found by metric name and label values; counters and
// histograms are Noop. Nothing reads the gauges back except the store's debug form.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/cache/metrics.h"
#include "support/sharded_map.h"

namespace kivo::data::cache {

struct GaugeKey {
  std::string name;
  std::vector<std::string> labels;
  bool operator==(const GaugeKey&) const = default;
};

// Hashes with a key chosen at random when the store is made.
struct GaugeKeyHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const GaugeKey& key) const;
};

using GaugeCell = std::shared_ptr<std::atomic<std::uint64_t>>;

class CacheMetricsStore {
 public:
  CacheMetricsStore();
  // The cell of (name, labels), made at 0 on first use; cells are never removed.
  GaugeCell cell(GaugeKey key);
  const support::ShardedMap<GaugeKey, GaugeCell, GaugeKeyHash>& gauges() const { return gauges_; }

 private:
  support::ShardedMap<GaugeKey, GaugeCell, GaugeKeyHash> gauges_;
};

class InMemoryGauge final : public Gauge {
 public:
  explicit InMemoryGauge(GaugeCell cell) : cell_(std::move(cell)) {}
  std::string debug_string(bool pretty = false) const override;
  void increase(std::uint64_t amount) override;
  void decrease(std::uint64_t amount) override;
  void set(std::uint64_t value) override;
  std::uint64_t value() const { return cell_->load(std::memory_order_relaxed); }

 private:
  GaugeCell cell_;
};

class InMemoryGaugeVec final : public GaugeVec {
 public:
  InMemoryGaugeVec(std::string name, std::shared_ptr<CacheMetricsStore> store)
      : name_(std::move(name)), store_(std::move(store)) {}
  std::string debug_string(bool pretty = false) const override;
  std::unique_ptr<Gauge> gauge(LabelValues labels) override;

 private:
  std::string name_;
  std::shared_ptr<CacheMetricsStore> store_;
};

class InMemoryRegistry final : public MetricsRegistry {
 public:
  explicit InMemoryRegistry(std::shared_ptr<CacheMetricsStore> store) : store_(std::move(store)) {}
  std::string debug_string(bool pretty = false) const override;
  std::unique_ptr<CounterVec> make_counter_vec(std::string_view name, std::string_view description,
                                               LabelValues label_names) override;
  std::unique_ptr<GaugeVec> make_gauge_vec(std::string_view name, std::string_view description,
                                           LabelValues label_names) override;
  std::unique_ptr<HistogramVec> make_histogram_vec(std::string_view name,
                                                   std::string_view description,
                                                   LabelValues label_names) override;
  std::unique_ptr<HistogramVec> make_histogram_vec_with_buckets(
      std::string_view name, std::string_view description, LabelValues label_names,
      std::span<const double> buckets) override;

 private:
  std::shared_ptr<CacheMetricsStore> store_;
};

std::string debug_string(const GaugeKey& key, bool pretty = false);
std::string debug_string(const CacheMetricsStore& store, bool pretty = false);

}  // namespace kivo::data::cache
