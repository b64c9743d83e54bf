#include "data/tree_listing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace kivo::data {
namespace {

DirEntry file(std::string name, std::uint64_t size) {
  return DirEntry{std::move(name), EntryObject{EntryObject::Blob{}}, size, 0100644,
                  EntryKind::File};
}

// A name is found as a scan in listing order finds it (the first of repeated names), in short
// listings and in indexed ones alike.
TEST(TreeListing, FindsTheFirstEntryOfANameAtAnyWidth) {
  for (const std::size_t width : {std::size_t{3}, TreeListing::kIndexFrom, std::size_t{50000}}) {
    SCOPED_TRACE(fmt::format("width {}", width));
    std::vector<DirEntry> entries;
    for (std::size_t i = 0; i < width; ++i) entries.push_back(file(fmt::format("f{}", i), i));
    entries.push_back(file("f1", 999));  // a repeated name
    entries.push_back(file("", 7));
    const TreeListing listing(std::move(entries));
    struct Case {
      std::string name;
      std::optional<std::uint64_t> size;
    };
    const Case cases[] = {{"f0", 0},
                          {"f1", 1},
                          {fmt::format("f{}", width - 1), width - 1},
                          {fmt::format("f{}", width), std::nullopt},
                          {"F1", std::nullopt},
                          {"f1 ", std::nullopt},
                          {"", 7}};
    for (const Case& c : cases) {
      const DirEntry* found = listing.find(c.name);
      ASSERT_EQ(found != nullptr, c.size.has_value()) << c.name;
      if (found) {
        EXPECT_EQ(found->size, *c.size) << c.name;
      }
    }
  }
}

// The index is built once, by whichever thread asks first; the others find through it.
TEST(TreeListing, ConcurrentFirstLookupsAgree) {
  std::vector<DirEntry> entries;
  for (std::size_t i = 0; i < 10000; ++i) entries.push_back(file(fmt::format("n{}", i), i));
  const TreeListing listing(std::move(entries));
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < 10000; i += 7) {
        const DirEntry* e = listing.find(fmt::format("n{}", i));
        if (e == nullptr || e->size != i) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace kivo::data
