#pragma once
// The metrics interface the hybrid cache reports through. A registry hands out families of
// counters, gauges and histograms; a family hands out one instrument per list of label values.
// Every interface begins with its debug form. The program plugs its own registry in
// (InMemoryRegistry); without one, everything is Noop and costs a virtual call.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kivo::data::cache {

using LabelValues = std::span<const std::string_view>;

class Counter {
 public:
  virtual ~Counter() = default;
  virtual std::string debug_string(bool pretty = false) const = 0;
  virtual void increase(std::uint64_t amount) = 0;
};

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual std::string debug_string(bool pretty = false) const = 0;
  virtual void increase(std::uint64_t amount) = 0;
  virtual void decrease(std::uint64_t amount) = 0;
  virtual void set(std::uint64_t value) = 0;
};

class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual std::string debug_string(bool pretty = false) const = 0;
  virtual void record(double value) = 0;
};

class CounterVec {
 public:
  virtual ~CounterVec() = default;
  virtual std::string debug_string(bool pretty = false) const = 0;
  virtual std::unique_ptr<Counter> counter(LabelValues labels) = 0;
};

class GaugeVec {
 public:
  virtual ~GaugeVec() = default;
  virtual std::string debug_string(bool pretty = false) const = 0;
  virtual std::unique_ptr<Gauge> gauge(LabelValues labels) = 0;
};

class HistogramVec {
 public:
  virtual ~HistogramVec() = default;
  virtual std::string debug_string(bool pretty = false) const = 0;
  virtual std::unique_ptr<Histogram> histogram(LabelValues labels) = 0;
};

class MetricsRegistry {
 public:
  virtual ~MetricsRegistry() = default;
  virtual std::string debug_string(bool pretty = false) const = 0;
  virtual std::unique_ptr<CounterVec> make_counter_vec(std::string_view name,
                                                       std::string_view description,
                                                       LabelValues label_names) = 0;
  virtual std::unique_ptr<GaugeVec> make_gauge_vec(std::string_view name,
                                                   std::string_view description,
                                                   LabelValues label_names) = 0;
  virtual std::unique_ptr<HistogramVec> make_histogram_vec(std::string_view name,
                                                           std::string_view description,
                                                           LabelValues label_names) = 0;
  virtual std::unique_ptr<HistogramVec> make_histogram_vec_with_buckets(
      std::string_view name, std::string_view description, LabelValues label_names,
      std::span<const double> buckets) = 0;
};

// The stateless instrument for everything a registry does not keep.
class Noop final : public Counter, public Histogram, public CounterVec, public HistogramVec {
 public:
  std::string debug_string(bool pretty = false) const override;
  void increase(std::uint64_t) override {}
  void record(double) override {}
  std::unique_ptr<Counter> counter(LabelValues) override;
  std::unique_ptr<Histogram> histogram(LabelValues) override;
};

// A gauge that keeps nothing, for caches built without a registry.
class NoopGauge final : public Gauge {
 public:
  std::string debug_string(bool pretty = false) const override;
  void increase(std::uint64_t) override {}
  void decrease(std::uint64_t) override {}
  void set(std::uint64_t) override {}
};

// The instruments one cache updates, made once when it is built. Without a registry all are
// no-ops.
struct CacheInstruments {
  std::unique_ptr<Counter> hits;
  std::unique_ptr<Counter> misses;
  std::unique_ptr<Counter> disk_hits;
  std::unique_ptr<Counter> disk_misses;
  std::unique_ptr<Counter> disk_errors;
  std::unique_ptr<Counter> fetches;
  std::unique_ptr<Histogram> entry_bytes;
  std::unique_ptr<Gauge> memory_usage;
  std::unique_ptr<Gauge> memory_entries;
  std::unique_ptr<Gauge> disk_blocks_total;
  std::unique_ptr<Gauge> disk_blocks_used;
  std::unique_ptr<Gauge> disk_block_size;

  static CacheInstruments make(MetricsRegistry* registry, std::string_view cache_name);
};

}  // namespace kivo::data::cache
