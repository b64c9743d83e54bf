/*
 * Tests InMemoryRegistry through a fixture whose gauges use two label names over a shared store.
 * The cases cover cell sharing by family and exact label order, wrap on underflow, Noop counters
 * and histograms that create no cells, and the debug text.
 */
#include "data/cache/in_memory_metrics.h"

#include <gtest/gtest.h>

#include <array>

namespace kivo::data::cache {
namespace {

class InMemoryMetricsTest : public ::testing::Test {
 protected:
  std::shared_ptr<CacheMetricsStore> store = std::make_shared<CacheMetricsStore>();
  InMemoryRegistry registry{store};
  const std::array<std::string_view, 2> names = {"name", "kind"};

  std::unique_ptr<Gauge> gauge(std::string_view family, std::string_view a, std::string_view b) {
    const std::array<std::string_view, 2> labels = {a, b};
    return registry.make_gauge_vec(family, "d", names)->gauge(labels);
  }
  std::uint64_t value(const std::unique_ptr<Gauge>& g) {
    // The cast holds because InMemoryRegistry's gauge families always return InMemoryGauge.
    return static_cast<InMemoryGauge&>(*g).value();
  }
};

TEST_F(InMemoryMetricsTest, SameFamilyAndLabelsShareOneCell) {
  auto a = gauge("usage", "blobs", "mem");
  auto b = gauge("usage", "blobs", "mem");
  a->increase(5);
  b->decrease(2);
  // Both gauges write one cell: 5 - 2 = 3.
  EXPECT_EQ(value(a), 3u);
  auto other_family = gauge("entries", "blobs", "mem");
  // The same labels in swapped order form a different key, so this gauge starts at 0.
  auto swapped = gauge("usage", "mem", "blobs");
  EXPECT_EQ(value(other_family), 0u);
  EXPECT_EQ(value(swapped), 0u);
  for (int i = 0; i < 3; ++i) a->increase(10);
  // The cell is at 3 + 30 = 33 here; set replaces it, and b sees 7.
  a->set(7);
  EXPECT_EQ(value(b), 7u);
}

TEST_F(InMemoryMetricsTest, DecreaseBelowZeroWraps) {
  auto g = gauge("g", "x", "y");
  g->decrease(1);
  // 0 - 1 wraps to 2^64 - 1.
  EXPECT_EQ(value(g), 18446744073709551615u);
}

TEST_F(InMemoryMetricsTest, CountersAndHistogramsAreNoop) {
  const std::array<std::string_view, 1> label = {"x"};
  auto counters = registry.make_counter_vec("c", "d", label);
  auto counter = counters->counter(label);
  counter->increase(5);
  auto histogram = registry.make_histogram_vec("h", "d", label)->histogram(label);
  histogram->record(1.5);
  const std::array<double, 2> buckets = {1, 2};
  auto bucketed = registry.make_histogram_vec_with_buckets("h2", "d", label, buckets);
  EXPECT_EQ(counters->debug_string(), "Noop");
  EXPECT_EQ(counter->debug_string(), "Noop");
  EXPECT_EQ(histogram->debug_string(), "Noop");
  EXPECT_EQ(bucketed->debug_string(), "Noop");
  // None of these calls created a gauge cell.
  EXPECT_EQ(store->gauges().size(), 0u);
}

TEST_F(InMemoryMetricsTest, DebugForms) {
  gauge("usage", "blobs", "mem")->set(42);
  EXPECT_EQ(registry.debug_string(),
            "InMemoryRegistry { store: CacheMetricsStore { gauges: {GaugeKey { name: \"usage\", "
            "labels: [\"blobs\", \"mem\"] }: 42} } }");
  // A second gauge for the same key reads the cell already set to 42.
  EXPECT_EQ(gauge("usage", "blobs", "mem")->debug_string(), "InMemoryGauge(42)");
}

}  // namespace
}  // namespace kivo::data::cache
