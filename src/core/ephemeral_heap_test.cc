/*
 * Unit tests for EphemeralHeap, each run on a fresh heap in a temporary directory. Table tests
 * trace write and read over offsets, gaps and 64-bit edges. Other tests cover truncation,
 * operations on the wrong node kind, attributes by kind, replacing and removing children, path
 * resolution, repository removal, a 50,000-level tree freed on a small stack, heap failures, files
 * spanning chunks and a heap that cannot be made. Two stress tests run writers and readers on
 * several threads, and the second then checks that every buffer is back in the allocator.
 */
#include "core/ephemeral_heap.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <random>
#include <thread>

#include "support/temp_dir_for_tests.h"

namespace kivo::core {
namespace {

using Bytes = EphemeralHeap::Bytes;
using data::EntryKind;
using data::EphemeralHeapError;

// Used for the 64-bit edges of read and write.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Convert between text and byte vectors, so expected contents with embedded zero bytes can be
// written as string literals.
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string str(const Bytes& v) { return std::string(v.begin(), v.end()); }

bool is_wrong_kind(const EphemeralHeapError& e) {
  return std::holds_alternative<EphemeralHeapError::WrongNodeKind>(e.v);
}

class EphemeralHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 64 KiB first chunk is small enough that LargeFilesSpanChunks needs more than one chunk.
    // heap_ is an optional because EphemeralHeap is only made through create.
    auto h = EphemeralHeap::create(tmp_.path() / "heap_chunks", 64 * 1024);
    ASSERT_TRUE(h) << fmt::format("{}", h.error());
    heap_.emplace(std::move(h).value());
  }
  NodeRef file(std::string_view content, std::uint16_t perm = 0644) {
    return heap_->new_file(b(content), perm).value();
  }
  // "\0" for the zero bytes a gap reads as.
  std::string content(const NodeRef& f) { return str(*EphemeralHeap::read_all(*f)); }

  support::TempDirForTests tmp_;
  std::optional<EphemeralHeap> heap_;
};

TEST_F(EphemeralHeapTest, WriteTable) {
  struct Case {
    std::string_view initial;
    std::uint64_t offset;
    std::string_view bytes;
    std::string want;
  };
  using namespace std::string_view_literals;
  // Trace of {"abcdef", 4, "XYZ"}: len 6 and end 7, so "ef" is overwritten, "Z" extends the
  // content and the length becomes 7. For {"ab", 5, "Z"}, bytes 2 to 4 are zero-filled.
  const Case cases[] = {
      {"", 0, "abc", "abc"},
      {"abc", 3, "de", "abcde"},                   // append
      {"abcdef", 1, "XY", "aXYdef"},               // overwrite inside
      {"abcdef", 4, "XYZ", "abcdXYZ"},             // overwrite the tail and extend
      {"ab", 5, "Z", std::string("ab\0\0\0Z"sv)},  // a gap reads as zeros
      {"ab", 4, "", std::string("ab\0\0"sv)},      // an empty write past the end extends
      {"abc", 0, "", "abc"},
      {"", 100, "x", std::string(100, '\0') + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(c.initial) << " @" << c.offset
                                      << " " << ::testing::PrintToString(c.bytes));
    const std::string& want = c.want;
    NodeRef f = file(c.initial);
    auto n = heap_->write(*f, c.offset, b(c.bytes));
    ASSERT_TRUE(n);
    // write reports the byte count it was given, including 0 for an empty write.
    EXPECT_EQ(*n, c.bytes.size());
    EXPECT_EQ(content(f), want) << c.initial << " @" << c.offset << " " << c.bytes;
    // A file's attribute size is its content length.
    EXPECT_EQ(EphemeralHeap::attr(*f).size, want.size());
  }
}

TEST_F(EphemeralHeapTest, ReadTable) {
  NodeRef f = file("hello");
  struct Case {
    std::uint64_t offset, size;
    std::string_view want;
  };
  // Traces with len 5: {3, 100} takes end = len, giving "lo". {kMax, kMax} also takes end 5, and
  // its offset lies past that, so it is empty. {2, 0} gives end 2, equal to the offset, so it is
  // empty.
  const Case cases[] = {
      {0, 5, "hello"}, {1, 3, "ell"}, {3, 100, "lo"},     {5, 1, ""},
      {9, 1, ""},      {2, 0, ""},    {0, kMax, "hello"}, {kMax, kMax, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.size);
    auto got = EphemeralHeap::read(*f, c.offset, c.size);
    ASSERT_TRUE(got);
    EXPECT_EQ(str(*got), c.want) << c.offset << "+" << c.size;
  }
}

TEST_F(EphemeralHeapTest, TruncateZeroFillsLongerAndCutsShorter) {
  NodeRef f = file("abcdef");
  ASSERT_TRUE(heap_->truncate(*f, 2));
  EXPECT_EQ(content(f), "ab");
  // The old bytes past the cut are still in the buffer: they must not come back.
  ASSERT_TRUE(heap_->truncate(*f, 5));
  EXPECT_EQ(content(f), std::string("ab\0\0\0", 5));
  // A growth of 38 zero bytes past the previous length of 5.
  ASSERT_TRUE(heap_->truncate(*f, 40));
  EXPECT_EQ(content(f), std::string("ab") + std::string(38, '\0'));
}

// A directory is not read as a file, a symlink is never written or truncated, and a file has no
// children. The error formats to a fixed message.
TEST_F(EphemeralHeapTest, OperationsOnTheWrongKind) {
  NodeRef dir = EphemeralHeap::new_dir(0755);
  NodeRef f = file("x");
  NodeRef link = heap_->new_symlink(b("target")).value();

  EXPECT_TRUE(is_wrong_kind(heap_->write(*dir, 0, b("x")).error()));
  EXPECT_TRUE(is_wrong_kind(heap_->write(*link, 0, b("x")).error()));
  EXPECT_TRUE(is_wrong_kind(heap_->truncate(*link, 0).error()));
  EXPECT_TRUE(is_wrong_kind(EphemeralHeap::add_child(*f, "a", file("")).error()));
  EXPECT_EQ(fmt::format("{}", heap_->truncate(*dir, 0).error()),
            "ephemeral heap: wrong node kind for operation");

  EXPECT_FALSE(EphemeralHeap::read(*dir, 0, 1));
  EXPECT_FALSE(EphemeralHeap::read_all(*link));
  EXPECT_FALSE(EphemeralHeap::read_link(*f));
  EXPECT_FALSE(EphemeralHeap::child(*f, "a"));
  EXPECT_EQ(EphemeralHeap::remove_child(*f, "a"), nullptr);
  // The last check shows the symlink itself is readable, so the failures above come from the kind
  // of node only.
  EXPECT_TRUE(EphemeralHeap::list(*link).empty());
  EXPECT_EQ(str(*EphemeralHeap::read_link(*link)), "target");
}

TEST_F(EphemeralHeapTest, AttributesAndEntriesByKind) {
  NodeRef dir = EphemeralHeap::new_dir(0700);
  ASSERT_TRUE(EphemeralHeap::add_child(*dir, "f", file("12345", 0600)));
  ASSERT_TRUE(EphemeralHeap::add_child(*dir, "l", heap_->new_symlink(b("abc")).value()));
  ASSERT_TRUE(EphemeralHeap::add_child(*dir, "d", EphemeralHeap::new_dir(0711)));

  // A directory's size is its child count: three here.
  const EphemeralAttr a = EphemeralHeap::attr(*dir);
  EXPECT_EQ(a.size, 3u);
  EXPECT_EQ(a.perm, 0700);
  EXPECT_EQ(a.kind, EntryKind::Dir);

  auto entries = EphemeralHeap::list(*dir);
  // list returns entries in an order that means nothing, so they are sorted by name before
  // comparing.
  std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.name < y.name; });
  ASSERT_EQ(entries.size(), 3u);
  struct Want {
    std::string_view name;
    std::uint64_t size;
    std::uint16_t perm;
    EntryKind kind;
  };
  // The symlink's size is its target's length (3) and its perm is 0777. The empty subdirectory has
  // size 0.
  const Want want[] = {{"d", 0, 0711, EntryKind::Dir},
                       {"f", 5, 0600, EntryKind::File},
                       {"l", 3, 0777, EntryKind::Symlink}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].name, want[i].name);
    EXPECT_EQ(entries[i].size, want[i].size) << want[i].name;
    EXPECT_EQ(entries[i].perm, want[i].perm) << want[i].name;
    EXPECT_EQ(entries[i].kind, want[i].kind) << want[i].name;
    auto one = EphemeralHeap::child(*dir, want[i].name);
    ASSERT_TRUE(one);
    // child and list hand out the same shared node, not a copy.
    EXPECT_EQ(one->node, entries[i].node);
    EXPECT_EQ(one->kind, want[i].kind);
  }
  EXPECT_FALSE(EphemeralHeap::child(*dir, "missing"));

  // A symlink keeps reporting 0o777 whatever it is given.
  NodeRef link = entries[2].node;
  EphemeralHeap::set_perm(*link, 0600);
  EXPECT_EQ(EphemeralHeap::attr(*link).perm, 0777);
  EphemeralHeap::set_perm(*dir, 0750);
  EXPECT_EQ(EphemeralHeap::attr(*dir).perm, 0750);
}

TEST_F(EphemeralHeapTest, AddChildReplacesAndRemoveChildReturnsTheNode) {
  NodeRef dir = EphemeralHeap::new_dir(0755);
  NodeRef first = file("1");
  ASSERT_TRUE(EphemeralHeap::add_child(*dir, "a", first));
  // Replacing keeps a single child named "a", whose size is now the new content's 2 bytes.
  ASSERT_TRUE(EphemeralHeap::add_child(*dir, "a", file("22")));
  EXPECT_EQ(EphemeralHeap::attr(*dir).size, 1u);
  EXPECT_EQ(EphemeralHeap::child(*dir, "a")->size, 2u);
  EXPECT_EQ(content(first), "1");  // the replaced node stays valid for its holder

  NodeRef removed = EphemeralHeap::remove_child(*dir, "a");
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(content(removed), "22");
  // A second removal of the same name finds nothing.
  EXPECT_EQ(EphemeralHeap::remove_child(*dir, "a"), nullptr);
  EXPECT_EQ(EphemeralHeap::attr(*dir).size, 0u);
}

TEST_F(EphemeralHeapTest, ResolveWalksComponentsAndSkipsEmptyOnes) {
  // The root is made on first use, with kRootPerm and no children.
  NodeRef root = heap_->repo_root("org", "repo");
  EXPECT_EQ(EphemeralHeap::attr(*root).perm, EphemeralHeap::kRootPerm);
  EXPECT_EQ(EphemeralHeap::attr(*root).size, 0u);
  NodeRef a = EphemeralHeap::new_dir(0755);
  NodeRef f = file("x");
  ASSERT_TRUE(EphemeralHeap::add_child(*root, "a", a));
  ASSERT_TRUE(EphemeralHeap::add_child(*a, "f.txt", f));

  EXPECT_EQ(heap_->resolve("org", "repo", ""), root);
  EXPECT_EQ(heap_->resolve("org", "repo", "a/f.txt"), f);
  EXPECT_EQ(heap_->resolve("org", "repo", "a//f.txt"), f);
  EXPECT_EQ(heap_->resolve("org", "repo", "/a/f.txt/"), f);
  EXPECT_EQ(heap_->resolve("org", "repo", "a/f.txt/x"), nullptr);  // through a file
  EXPECT_EQ(heap_->resolve("org", "repo", "a/missing"), nullptr);
  EXPECT_EQ(heap_->resolve("org", "repo", "./a"), nullptr);  // "." is just a name

  // Another repository, and the same names under another organisation, have their own roots.
  NodeRef other = heap_->resolve("org", "other", "");
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, root);
  EXPECT_EQ(EphemeralHeap::attr(*other).size, 0u);
  EXPECT_NE(heap_->repo_root("org2", "repo"), root);
}

TEST_F(EphemeralHeapTest, RemoveRepoDropsTheTreeButHeldNodesStayReadable) {
  NodeRef root = heap_->repo_root("o", "r");
  NodeRef f = file("still here");
  ASSERT_TRUE(EphemeralHeap::add_child(*root, "f", f));
  heap_->remove_repo("o", "r");
  heap_->remove_repo("o", "r");  // absent: nothing happens

  // After removal, resolve makes a fresh, empty root, so "f" is no longer found from it.
  EXPECT_EQ(heap_->resolve("o", "r", "f"), nullptr);
  NodeRef fresh = heap_->resolve("o", "r", "");
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, root);
  EXPECT_EQ(EphemeralHeap::attr(*fresh).size, 0u);
  // The file held by the test outlives the tree it was in.
  EXPECT_EQ(content(f), "still here");
}

// Dropping a deep local tree (a long chain of mkdir) must not recurse once per level: on a
// thread with a small stack that overflows long before the chain ends.
TEST_F(EphemeralHeapTest, DroppingADeepTreeDoesNotRecursePerLevel) {
  // 50,000 nested directories, each named "d".
  constexpr int kDepth = 50000;
  NodeRef root = heap_->repo_root("o", "r");
  NodeRef dir = root;
  for (int i = 0; i < kDepth; ++i) {
    NodeRef sub = EphemeralHeap::new_dir(0755);
    ASSERT_TRUE(EphemeralHeap::add_child(*dir, "d", sub));
    // A file every 1,000 levels, 50 in all, so freeing the tree also has to return buffers to the
    // allocator.
    if (i % 1000 == 0) {
      ASSERT_TRUE(EphemeralHeap::add_child(*sub, "f", file("x")));
    }
    dir = std::move(sub);
  }
  // Releasing the test's references leaves the root map's reference as the only one to the chain,
  // so remove_repo frees the whole tree on the small-stack thread.
  dir.reset();
  root.reset();
  // remove_repo drops the last reference on a thread whose stack is 256 KiB.
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* heap) -> void* {
    static_cast<EphemeralHeap*>(heap)->remove_repo("o", "r");
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attr, run, &*heap_), 0);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
  ::pthread_attr_destroy(&attr);
  EXPECT_EQ(heap_->resolve("o", "r", "d"), nullptr);
  // Zero used blocks means all 50 file buffers went back to the allocator.
  EXPECT_EQ(heap_->heap().allocator()->check()->front().used_blocks, 0u);
}

TEST_F(EphemeralHeapTest, HeapFailuresLeaveTheContentUnchanged) {
  NodeRef f = file("abc");
  // Past the 64-bit range.
  auto past = heap_->write(*f, kMax, b("xy"));
  // Offset kMax plus two bytes passes 2^64, so the write is refused before any growth.
  ASSERT_FALSE(past);
  ASSERT_TRUE(std::holds_alternative<EphemeralHeapError::Heap>(past.error().v));
  // A chunk larger than any file may be.
  auto huge = heap_->write(*f, std::uint64_t{1} << 62, b("x"));
  // 2^62 fits in 64 bits, but the heap cannot grow a buffer that large, and the error is expected
  // to be file_too_large.
  ASSERT_FALSE(huge);
  EXPECT_EQ(std::get<EphemeralHeapError::Heap>(huge.error().v).error, std::errc::file_too_large);
  ASSERT_FALSE(heap_->truncate(*f, std::uint64_t{1} << 62));
  // None of the three failures changed the content.
  EXPECT_EQ(content(f), "abc");
}

TEST_F(EphemeralHeapTest, LargeFilesSpanChunks) {
  NodeRef f = file("");
  std::string all;
  // 40 pieces of 7,000 bytes make 280,000 bytes, over four times the 64 KiB first chunk. Each
  // write appends at the current size.
  for (int i = 0; i < 40; ++i) {
    const std::string piece(7000, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(heap_->write(*f, all.size(), b(piece)));
    all += piece;
  }
  EXPECT_EQ(content(f), all);
  EXPECT_GT(heap_->heap().chunk_list().size(), 1u);
}

TEST(EphemeralHeapCreateTest, AHeapThatCannotBeMadeIsAHeapError) {
  support::TempDirForTests tmp;
  const auto path = tmp.path() / "file";
  { std::ofstream(path) << "x"; }
  // A regular file where the heap's directory should be gives not_a_directory inside a Heap error.
  auto h = EphemeralHeap::create(path, 4096);
  ASSERT_FALSE(h);
  EXPECT_EQ(std::get<EphemeralHeapError::Heap>(h.error().v).error, std::errc::not_a_directory);
}

// Readers list and look up children (parent lock, then each child's) while writers write to
// those children, replace and remove them and add new ones, and other threads ask for the same
// repository root: no deadlock, no race, and every read sees whole writes.
TEST_F(EphemeralHeapTest, ConcurrentOperationsKeepTheLockOrder) {
  constexpr int kFiles = 8;
  constexpr int kRounds = 400;
  NodeRef root = heap_->repo_root("o", "r");
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(EphemeralHeap::add_child(*root, fmt::format("f{}", i), file("")));
  }
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  // Two writer threads start their names one apart, so they often work on the same file.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const auto name = fmt::format("f{}", (r + t) % kFiles);
        NodeRef f = heap_->resolve("o", "r", name);
        if (f == nullptr) continue;  // replaced or removed meanwhile
        // Every write is 16 copies of one letter at a multiple of 16.
        const std::string block(16, static_cast<char>('a' + r % 26));
        // Writes end at a multiple of 16 (at most 512), so every file's size stays a multiple of
        // 16. A zero-filled gap also forms blocks made of one repeated byte.
        if (!heap_->write(*f, (r % 32) * 16, b(block))) ++bad;
        if (r % 50 == 0) {
          // Every 50 rounds the name is replaced by a new 16-byte file, while other threads may
          // still hold the old one.
          if (!EphemeralHeap::add_child(*root, name, file(block))) ++bad;
        }
        // Every 70 rounds the last file is removed, so resolve can return nullptr and that round's
        // write is skipped.
        if (r % 70 == 0) EphemeralHeap::remove_child(*root, fmt::format("f{}", kFiles - 1));
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        for (const EphemeralEntry& e : EphemeralHeap::list(*root)) {
          if (e.size % 16 != 0) ++bad;
          const auto bytes = EphemeralHeap::read_all(*e.node);
          // Skips an entry that is not a file.
          if (!bytes) continue;
          for (std::size_t i = 0; i + 16 <= bytes->size(); i += 16) {
            // Each 16-byte block must be a single repeated byte. A write seen half done would mix
            // two letters in one block.
            if (std::count(bytes->begin() + i, bytes->begin() + i + 16, (*bytes)[i]) != 16) ++bad;
          }
        }
        // This root is never removed, so every call returns the same node, while the next call
        // keeps adding up to five other repositories at the same time.
        if (heap_->repo_root("o", "r") != root) ++bad;
        if (heap_->repo_root("o", fmt::format("new{}", r % 5)) == nullptr) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Renames (remove from one directory, add to another), writes and drops of the whole repository
// race readers that walk and read the same tree: subtrees that a reader still holds stay
// readable, and once every holder is gone every buffer is back in the heap.
TEST_F(EphemeralHeapTest, RenamesAndRepoDropsRacingReaders) {
  std::atomic<int> bad{0};
  std::atomic<bool> stop{false};
  // Finds a directory or adds one. Two threads may both add the same name, and the later one
  // replaces the earlier; each thread still works on the node it got.
  auto dir_in = [&](const NodeRef& root, std::string_view name) {
    if (auto e = EphemeralHeap::child(*root, name)) return e->node;
    NodeRef d = EphemeralHeap::new_dir(0755);
    if (!EphemeralHeap::add_child(*root, name, d)) ++bad;
    return d;
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int r = 0; r < 2000; ++r) {
        NodeRef root = heap_->repo_root("o", "r");
        NodeRef a = dir_in(root, "a");
        NodeRef sub = dir_in(a, "sub");
        NodeRef c = dir_in(root, "c");
        const auto name = fmt::format("f{}", rng() % 6);
        // Five actions: add a file under a/sub, move a file from a/sub to c, move all of a into c,
        // write to a file in c, or, one time in eight, drop the whole repository.
        switch (rng() % 5) {
          case 0:
            if (auto f = heap_->new_file(b(std::string(rng() % 3000, 'q')), 0644)) {
              if (!EphemeralHeap::add_child(*sub, name, *f)) ++bad;
            }
            break;
          case 1:
            if (NodeRef m = EphemeralHeap::remove_child(*sub, name)) {
              if (!EphemeralHeap::add_child(*c, name, m)) ++bad;
            }
            break;
          case 2:
            // The move leaves root without "a", so the next round's dir_in makes a new one. A
            // later move of "a" replaces the subtree moved before it.
            if (NodeRef m = EphemeralHeap::remove_child(*root, "a")) {
              if (!EphemeralHeap::add_child(*c, "a", m)) ++bad;
            }
            break;
          case 3:
            if (NodeRef f = heap_->resolve("o", "r", "c/" + name)) {
              // Offsets up to 8,999 often leave a zero-filled gap before the written bytes.
              if (!heap_->write(*f, rng() % 9000, b(std::string(rng() % 3000, 'w')))) ++bad;
            }
            break;
          case 4:
            // Threads that still hold nodes from the dropped tree keep using them, and the next
            // repo_root makes a new root.
            if (rng() % 8 == 0) heap_->remove_repo("o", "r");
            break;
        }
      }
    });
  }
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      // Walks the tree depth first, reading every file.
      std::vector<NodeRef> stack;
      while (!stop) {
        // Each pass starts from the current root, which may be a new one after a drop.
        stack.push_back(heap_->repo_root("o", "r"));
        while (!stack.empty()) {
          NodeRef n = std::move(stack.back());
          stack.pop_back();
          for (EphemeralEntry& e : EphemeralHeap::list(*n)) {
            // Directories are pushed to walk later. Any other entry here is a file, so read_all
            // and read must return a value even when the file was moved or its tree dropped
            // meanwhile.
            if (e.kind == data::EntryKind::Dir) {
              stack.push_back(std::move(e.node));
            } else if (!EphemeralHeap::read_all(*e.node) || !EphemeralHeap::read(*e.node, 50, 99)) {
              ++bad;
            }
          }
        }
      }
    });
  }
  for (auto& th : writers) th.join();
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
  // With the threads joined and the root dropped, no reference to any node remains.
  heap_->remove_repo("o", "r");
  const auto views = heap_->heap().allocator()->check();
  ASSERT_TRUE(views);
  // Every allocator view must show zero used blocks.
  for (const auto& v : *views) EXPECT_EQ(v.used_blocks, 0u);
}

}  // namespace
}  // namespace kivo::core
