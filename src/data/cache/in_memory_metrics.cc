/*
 * Backs an in-memory metrics registry in which only gauges keep values. make_gauge_vec hands out
 * InMemoryGaugeVec objects that share the registry's CacheMetricsStore. Each gauge() call turns
 * the family name and label values into a GaugeKey, fetches or creates that key's atomic cell and
 * wraps it in an InMemoryGauge. Gauges built for equal keys hold one shared cell, so an update
 * through any of them is seen by all. The debug_string functions render the registry, store and
 * keys through the support debug builders.
 */
#include "data/cache/in_memory_metrics.h"

#include <random>

#include "data/cache/checksum.h"
#include "support/text.h"

namespace kivo::data::cache {

std::size_t GaugeKeyHash::operator()(const GaugeKey& key) const {
  // Views the string's bytes in place; the span lives only for the checksum call, while `key` is
  // still alive.
  auto text = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::uint64_t h = checksum64(text(key.name), seed);
  // Labels are folded in their given order, so ["a","b"] and ["b","a"] hash differently, matching
  // GaugeKey's ordered equality.
  for (const std::string& label : key.labels) h = checksum_mix(h, checksum64(text(label), seed));
  return static_cast<std::size_t>(h);
}

CacheMetricsStore::CacheMetricsStore()
    : gauges_(16, GaugeKeyHash{(std::uint64_t{std::random_device{}()} << 32) |
                               std::random_device{}()}) {}

GaugeCell CacheMetricsStore::cell(GaugeKey key) {
  // Fast path for existing keys: a copy of the stored cell, without inserting.
  if (auto found = gauges_.get_cloned(key)) return *found;
  // If another thread inserts the key between the lookup and here, the second callback returns the
  // cell already stored, so both callers end up sharing it.
  return gauges_.insert_if_absent(
      std::move(key), [] { return std::make_shared<std::atomic<std::uint64_t>>(0); },
      [](GaugeCell& stored, bool) { return stored; });
}

std::string InMemoryGauge::debug_string(bool pretty) const {
  return support::DebugTuple("InMemoryGauge", pretty).field(std::to_string(value())).finish();
}
// Wrapping arithmetic, as unsigned atomics do.
void InMemoryGauge::increase(std::uint64_t amount) {
  cell_->fetch_add(amount, std::memory_order_relaxed);
}
void InMemoryGauge::decrease(std::uint64_t amount) {
  cell_->fetch_sub(amount, std::memory_order_relaxed);
}
void InMemoryGauge::set(std::uint64_t value) { cell_->store(value, std::memory_order_relaxed); }

std::string InMemoryGaugeVec::debug_string(bool pretty) const {
  return support::DebugStruct("InMemoryGaugeVec", pretty)
      .field("name", support::debug_quoted(name_))
      .field("store", cache::debug_string(*store_, pretty))
      .finish();
}

std::unique_ptr<Gauge> InMemoryGaugeVec::gauge(LabelValues labels) {
  GaugeKey key{name_, {}};
  // Each view is copied into an owned string, so the key stays valid in the store after the
  // caller's buffers are gone.
  for (std::string_view label : labels) key.labels.emplace_back(label);
  // A fresh wrapper per call; calls with equal labels share the store's cell.
  return std::make_unique<InMemoryGauge>(store_->cell(std::move(key)));
}

std::string InMemoryRegistry::debug_string(bool pretty) const {
  return support::DebugStruct("InMemoryRegistry", pretty)
      .field("store", cache::debug_string(*store_, pretty))
      .finish();
}

// Name, description and labels are ignored; every counter family is a Noop.
std::unique_ptr<CounterVec> InMemoryRegistry::make_counter_vec(std::string_view, std::string_view,
                                                               LabelValues) {
  return std::make_unique<Noop>();
}
std::unique_ptr<GaugeVec> InMemoryRegistry::make_gauge_vec(std::string_view name, std::string_view,
                                                           LabelValues) {
  // Only the name is kept; label names are not checked against the count of values later passed to
  // gauge().
  return std::make_unique<InMemoryGaugeVec>(std::string(name), store_);
}
std::unique_ptr<HistogramVec> InMemoryRegistry::make_histogram_vec(std::string_view,
                                                                   std::string_view, LabelValues) {
  return std::make_unique<Noop>();
}
std::unique_ptr<HistogramVec> InMemoryRegistry::make_histogram_vec_with_buckets(
    std::string_view, std::string_view, LabelValues, std::span<const double>) {
  return std::make_unique<Noop>();
}

std::string debug_string(const GaugeKey& key, bool pretty) {
  support::DebugList labels(pretty);
  for (const std::string& label : key.labels) labels.entry(support::debug_quoted(label));
  return support::DebugStruct("GaugeKey", pretty)
      .field("name", support::debug_quoted(key.name))
      .field("labels", labels.finish())
      .finish();
}

std::string debug_string(const CacheMetricsStore& store, bool pretty) {
  support::DebugMap gauges(pretty);
  // Relaxed loads give each cell's current value with no ordering between cells.
  store.gauges().for_each([&](const GaugeKey& key, const GaugeCell& cell) {
    gauges.entry(debug_string(key, pretty), std::to_string(cell->load(std::memory_order_relaxed)));
  });
  return support::DebugStruct("CacheMetricsStore", pretty)
      .field("gauges", gauges.finish())
      .finish();
}

}  // namespace kivo::data::cache
