/*
 * Builds the instruments one cache updates. Without a registry every counter and the histogram is
 * a Noop and every gauge a NoopGauge, so each field is still set and can be called without a null
 * test. With a registry it makes one family per metric name and takes from each family the
 * instrument labelled with this cache's name. Caches that share a registry can then share a family
 * and are told apart by the "name" label.
 */
#include "data/cache/metrics.h"

#include <array>

namespace kivo::data::cache {

std::string Noop::debug_string(bool) const { return "Noop"; }
// Each call hands out a fresh stateless Noop, so a Noop acting as a family can serve any label
// values.
std::unique_ptr<Counter> Noop::counter(LabelValues) { return std::make_unique<Noop>(); }
std::unique_ptr<Histogram> Noop::histogram(LabelValues) { return std::make_unique<Noop>(); }
std::string NoopGauge::debug_string(bool) const { return "NoopGauge"; }

CacheInstruments CacheInstruments::make(MetricsRegistry* registry, std::string_view cache_name) {
  CacheInstruments m;
  // Both branches must fill the same twelve fields; a field this branch skipped would stay null.
  if (registry == nullptr) {
    m.hits = std::make_unique<Noop>();
    m.misses = std::make_unique<Noop>();
    m.disk_hits = std::make_unique<Noop>();
    m.disk_misses = std::make_unique<Noop>();
    m.disk_errors = std::make_unique<Noop>();
    m.fetches = std::make_unique<Noop>();
    m.entry_bytes = std::make_unique<Noop>();
    m.memory_usage = std::make_unique<NoopGauge>();
    m.memory_entries = std::make_unique<NoopGauge>();
    m.disk_blocks_total = std::make_unique<NoopGauge>();
    m.disk_blocks_used = std::make_unique<NoopGauge>();
    m.disk_block_size = std::make_unique<NoopGauge>();
    return m;
  }
  const std::array<std::string_view, 2> op_labels = {"name", "op"};
  const std::array<std::string_view, 1> name_label = {"name"};
  auto ops =
      registry->make_counter_vec("kivo_cache_op_total", "cache operations by outcome", op_labels);
  // Values follow the order of op_labels, cache name first and outcome second; hits, for example,
  // get {cache_name, "hit"}.
  auto op = [&](std::string_view what) {
    const std::array<std::string_view, 2> values = {cache_name, what};
    return ops->counter(values);
  };
  m.hits = op("hit");
  m.misses = op("miss");
  m.disk_hits = op("disk_hit");
  m.disk_misses = op("disk_miss");
  m.disk_errors = op("disk_error");
  m.fetches = op("fetch");

  // One value for the single "name" label, shared by the histogram and the two memory gauges
  // below.
  const std::array<std::string_view, 1> name_value = {cache_name};
  m.entry_bytes = registry
                      ->make_histogram_vec("kivo_cache_entry_bytes",
                                           "weight of the entries inserted", name_label)
                      ->histogram(name_value);
  m.memory_usage = registry
                       ->make_gauge_vec("kivo_cache_memory_usage_bytes",
                                        "weight held by the memory tier", name_label)
                       ->gauge(name_value);
  m.memory_entries = registry
                         ->make_gauge_vec("kivo_cache_memory_entries",
                                          "entries held by the memory tier", name_label)
                         ->gauge(name_value);
  // Both disk block counts live in one family and are told apart by a "state" label of "total" or
  // "used".
  const std::array<std::string_view, 2> block_labels = {"name", "state"};
  auto blocks = registry->make_gauge_vec("kivo_cache_disk_blocks",
                                         "disk-tier blocks, all and in use", block_labels);
  const std::array<std::string_view, 2> total = {cache_name, "total"};
  const std::array<std::string_view, 2> used = {cache_name, "used"};
  m.disk_blocks_total = blocks->gauge(total);
  m.disk_blocks_used = blocks->gauge(used);
  m.disk_block_size = registry
                          ->make_gauge_vec("kivo_cache_disk_block_size_bytes",
                                           "size of one disk-tier block", name_label)
                          ->gauge(name_value);
  return m;
}

}  // namespace kivo::data::cache
