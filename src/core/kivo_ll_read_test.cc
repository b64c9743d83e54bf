#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core_fixture_test_util.h"
#include "core/kivo_ll_for_test.h"
#include "core/write_wal.h"

namespace kivo::core {
namespace {

using testing::CoreTest;

using testing::text;

// "demo" at its bookmark "topic", where sub/b.txt is conflicted; a sink that counts what it
// hears of each inode.
class ReadTest : public CoreTest {
 protected:
  KivoLL topic_ll() {
    data::FsConfig c = config();
    c.orgs[0].repos.push_back(data::RepoConfig{"demo", protocol::RepoTarget::bookmark("topic")});
    auto sink = std::make_shared<const Invalidator>([this](Invalidation inv) {
      if (auto* i = std::get_if<Invalidation::Inode>(&inv.v)) {
        std::lock_guard lock(mu_);
        ++heard_[i->ino];
      }
    });
    KivoLL ll = make_ll(std::move(c), std::move(sink));
    walk(ll, "acme/demo/sub");
    EXPECT_TRUE(
        ll_data(ll).edit_change("acme", "demo", protocol::RepoTarget::bookmark("topic")).ok());
    return ll;
  }
  int heard(std::uint64_t n) {
    std::lock_guard lock(mu_);
    return heard_[n];
  }

  std::mutex mu_;
  std::map<std::uint64_t, int> heard_;  // guarded by mu_
};

constexpr char kTwoSides[] =
    "<<<<<<< conflict 1 of 1\n+++++++ side #1\nours\n------- base\nbb\n+++++++ side #2\n"
    "theirs\n>>>>>>> conflict 1 of 1 ends\n";

TEST_F(ReadTest, GetattrOfEachKind) {
  KivoLL ll = make_ll();
  struct Case {
    const char* path;
    data::EntryKind kind;
    std::uint16_t perm;
    std::uint64_t size;
  };
  const Case cases[] = {{"", data::EntryKind::Dir, 0755, 0},
                        {"acme", data::EntryKind::Dir, 0755, 0},
                        {"acme/demo", data::EntryKind::Dir, 0755, 0},
                        {"acme/demo/a.txt", data::EntryKind::File, 0644, 12},
                        {"acme/demo/run.sh", data::EntryKind::File, 0755, 10},
                        {"acme/demo/link", data::EntryKind::Symlink, 0777, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    InodeHandle h = walk(ll, c.path);
    auto attr = ll.getattr(h);
    ASSERT_TRUE(attr.ok()) << c.path;
    EXPECT_EQ(attr.value().kind, c.kind) << c.path;
    EXPECT_EQ(attr.value().perm, c.perm) << c.path;
    EXPECT_EQ(attr.value().size, c.size) << c.path;
    EXPECT_EQ(attr.value().uid, 1234u);
  }
}

TEST_F(ReadTest, ReadlinkAndItsErrors) {
  KivoLL ll = make_ll();
  auto target = ll.readlink(walk(ll, "acme/demo/link"));
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(text(target.value()), "a.txt");
  for (const char* path : {"acme/demo/a.txt", "acme/demo/sub", ""}) {
    auto not_link = ll.readlink(walk(ll, path));
    ASSERT_FALSE(not_link.ok());
    EXPECT_EQ(fmt::format("{}", not_link.error()), "invalid argument: inode is not a symlink");
  }
}

TEST_F(ReadTest, ReadRangesOfABlob) {
  KivoLL ll = make_ll();
  InodeHandle a = walk(ll, "acme/demo/a.txt");
  struct Case {
    std::uint64_t offset;
    std::uint32_t size;
    const char* want;
  };
  const Case cases[] = {{0, 5, "hello"},
                        {6, 100, "world!"},
                        {12, 4, ""},
                        {40, 4, ""},
                        {6, 0, "world!"}};  // size 0 of a stored blob: to its end
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.size);
    auto bytes = ll.read(a, c.offset, c.size);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(text(bytes.value()), c.want) << c.offset << "+" << c.size;
  }
  // The root and an organisation are Local without content.
  auto root = ll.read(walk(ll, ""), 0, 10);
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(root.value().empty());
  auto dir = ll.read(walk(ll, "acme/demo/sub"), 0, 10);
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(fmt::format("{}", dir.error()).find("read called on a directory inode"),
            std::string::npos);
}

TEST_F(ReadTest, ReadFullBlob) {
  KivoLL ll = make_ll();
  auto whole = for_test(ll).read_full_blob(walk(ll, "acme/demo/a.txt").ino());
  ASSERT_TRUE(whole.ok());
  ASSERT_TRUE(whole.value());
  EXPECT_EQ(text(*whole.value()), "hello world!");
  auto dir = for_test(ll).read_full_blob(walk(ll, "acme/demo/sub").ino());
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(fmt::format("{}", dir.error()).find("read_full_blob called on a directory inode"),
            std::string::npos);
  auto root = for_test(ll).read_full_blob(kRootIno);
  ASSERT_TRUE(root.ok());
  EXPECT_FALSE(root.value());
}

TEST_F(ReadTest, OpenHandsOutDistinctNumbersAndIgnoresOtherFlags) {
  KivoLL ll = make_ll();
  InodeHandle a = walk(ll, "acme/demo/a.txt");
  std::set<std::uint64_t> fhs;
  for (std::uint32_t flags : {OpenFlags::RDONLY, OpenFlags::CREAT, OpenFlags::DIRECTORY}) {
    auto opened = ll.open(a, OpenFlags(flags));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value().handle.ino(), a.ino());
    fhs.insert(opened.value().fh);
  }
  EXPECT_EQ(fhs.size(), 3u);
  EXPECT_TRUE(ll.open(walk(ll, "acme/demo/sub"), OpenFlags()).ok());
}

TEST_F(ReadTest, ConflictedFileReportsAndReadsItsRendering) {
  KivoLL ll = topic_ll();
  InodeHandle b = walk(ll, "acme/demo/sub/b.txt");
  const std::uint64_t n = b.ino();
  const std::string want = kTwoSides;
  fake_->control().reset_counts();

  auto attr = ll.getattr(b);
  ASSERT_TRUE(attr.ok()) << fmt::format("{}", attr.error());
  EXPECT_EQ(attr.value().size, want.size());
  EXPECT_EQ(record(ll, n)->attr.size, want.size());
  EXPECT_EQ(heard(n), 1);
  EXPECT_EQ(fake_->control().call_count("GetBlob"), 3u);  // the three terms, once each

  // The size is right now: getattr tells nobody; every open does.
  ASSERT_TRUE(ll.getattr(b).ok());
  EXPECT_EQ(heard(n), 1);
  ASSERT_TRUE(ll.open(b, OpenFlags()).ok());
  ASSERT_TRUE(ll.open(b, OpenFlags()).ok());
  EXPECT_EQ(heard(n), 3);

  auto bytes = ll.read(b, 0, 4096);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(text(bytes.value()), want);
  auto tail = ll.read(b, want.size() - 5, 100);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(text(tail.value()), "ends\n");
  auto whole = for_test(ll).read_full_blob(n);
  ASSERT_TRUE(whole.ok() && whole.value());
  EXPECT_EQ(text(*whole.value()), want);
  EXPECT_EQ(fake_->control().call_count("GetBlob"), 3u);  // all from the "conflicts" cache
}

TEST_F(ReadTest, ConcurrentRequestsShareOneFetch) {
  KivoLL ll = topic_ll();
  InodeHandle b = walk(ll, "acme/demo/sub/b.txt");
  fake_->control().reset_counts();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (ll.read(b, 0, 4096).ok()) ok.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(fake_->control().call_count("GetBlob"), 3u);
}

TEST_F(ReadTest, AFailedTermFetchIsNotKept) {
  KivoLL ll = topic_ll();
  InodeHandle b = walk(ll, "acme/demo/sub/b.txt");
  fake_->control().script("GetBlob", fake::FaultAction::fail(fake::Code::kPermissionDenied, "no"));
  auto failed = ll.getattr(b);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(fmt::format("{}", failed.error()).find("fetch failed"), std::string::npos)
      << fmt::format("{}", failed.error());
  fake_->control().reset_counts();
  auto again = ll.read(b, 0, 4096);
  ASSERT_TRUE(again.ok()) << fmt::format("{}", again.error());
  EXPECT_EQ(text(again.value()), kTwoSides);
  // The term that failed is fetched again; the others may have reached the "blobs" cache.
  EXPECT_GE(fake_->control().call_count("GetBlob"), 1u);
}

// When one term fails, the fetch still waits for the terms already being fetched: no term task
// outlives the call, so the data layer goes with the last KivoLL instead of living on in a task
// (with the caches and their registry, which may be gone by then).
TEST_F(ReadTest, AFailedTermFetchLeavesNoTaskBehind) {
  std::weak_ptr<data::KivoData> data;
  std::atomic<bool> checked{false};
  // The first term request hangs until the check below is made, or, when the call rightly waits
  // for it, for a while; the others fail.
  std::thread releaser([&] {
    fake_->control().wait_for_hanging("GetBlob", 1, std::chrono::seconds(20));
    for (int i = 0; i < 150 && !checked.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fake_->control().release("GetBlob");
  });
  {
    KivoLL ll = topic_ll();
    data = ll_state(ll).data;
    InodeHandle b = walk(ll, "acme/demo/sub/b.txt");
    fake_->control().script("GetBlob", fake::FaultAction::hang());
    fake_->control().script("GetBlob", fake::FaultAction::fail(fake::Code::kPermissionDenied, "no"),
                            8);
    EXPECT_FALSE(ll.getattr(b).ok());
    fake_->control().clear_scripts();
  }
  const bool gone = data.expired();
  checked = true;
  releaser.join();
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace kivo::core

namespace kivo::core {
namespace {

// The "conflicts" cache may outlive the inode numbering (its disk tier), so the same number with
// other terms must not be served the first rendering.
TEST_F(ReadTest, TheConflictsCacheKeysOnTheTermsToo) {
  KivoLL ll = topic_ll();
  InodeHandle b = walk(ll, "acme/demo/sub/b.txt");
  const auto rec = record(ll, b.ino());
  ASSERT_TRUE(rec);
  const auto& terms =
      std::get<StoredObject::Conflicted>(std::get<InodeBacking::Stored>(rec->backing.v).object.v);
  auto first = for_test(ll).conflicted_content(b.ino(), terms.adds, terms.removes);
  ASSERT_TRUE(first.ok());
  const std::vector<protocol::ObjectIdBytes> swapped = {terms.adds[1], terms.adds[0]};
  auto second = for_test(ll).conflicted_content(b.ino(), swapped, terms.removes);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(std::string(second.value()->begin(), second.value()->end()),
            "<<<<<<< conflict 1 of 1\n+++++++ side #1\ntheirs\n------- base\nbb\n"
            "+++++++ side #2\nours\n>>>>>>> conflict 1 of 1 ends\n");
}

// Terms out of shape are the service's data, not a fault of ours: a plain data error, with no
// source location and no blob read.
TEST_F(ReadTest, TermsOutOfShapeAreADataError) {
  KivoLL ll = topic_ll();
  InodeHandle b = walk(ll, "acme/demo/sub/b.txt");
  const auto rec = record(ll, b.ino());
  ASSERT_TRUE(rec);
  const auto& terms =
      std::get<StoredObject::Conflicted>(std::get<InodeBacking::Stored>(rec->backing.v).object.v);
  const protocol::ObjectIdBytes add = terms.adds[0], remove = terms.removes[0];
  struct Case {
    std::vector<protocol::ObjectIdBytes> adds, removes;
    std::string text;
  };
  const Case cases[] = {
      {{add}, {remove, remove}, "conflict terms cannot be rendered: 1 adds, 2 removes"},
      {{}, {}, "conflict terms cannot be rendered: 0 adds, 0 removes"},
      {{add, add}, {}, "conflict terms cannot be rendered: 2 adds, 0 removes"},
  };
  fake_->control().reset_counts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto content = for_test(ll).conflicted_content(b.ino(), c.adds, c.removes);
    ASSERT_FALSE(content.ok()) << c.text;
    EXPECT_EQ(text(content.error()), c.text);
    const auto* plain = std::get_if<data::DataError>(&content.error().v);
    ASSERT_NE(plain, nullptr) << c.text;
    EXPECT_TRUE(std::holds_alternative<data::DataError::ConflictShape>(plain->v)) << c.text;
  }
  EXPECT_EQ(fake_->control().call_count("GetBlob"), 0u);
}

// A rewrite with the content the file already has, flushed at once, over and over, while readers
// read the whole file: every read sees that content, never a file emptied that no one emptied.
// The file is either held for the whole run, or looked up for each read and write, so that its
// record (and its clean log entry) may be evicted and made again between them.
TEST_F(ReadTest, ReadsRacingSameContentRewritesAndTheirFlushesSeeTheContent) {
  const std::string content = "hello world!";
  constexpr int kRounds = 300;
  for (const bool held : {true, false}) {
    KivoLL ll = make_ll();
    InodeHandle dir = walk(ll, "acme/demo");
    InodeHandle kept = walk(ll, "acme/demo/a.txt");
    auto file = [&]() -> InodeHandle {
      if (held) return InodeHandle::acquire(ll, kept.ino());
      auto found = ll.lookup(dir, "a.txt");
      return found.ok() ? std::move(found->first) : InodeHandle();
    };
    if (!held) kept = InodeHandle();
    std::atomic<bool> done{false};
    std::atomic<int> writes_failed{0};
    std::thread writer([&] {
      for (int i = 0; i < kRounds; ++i) {
        InodeHandle a = file();
        const std::uint64_t n = a.ino();
        if (!ll.replace_content(a, testing::bytes_of(content)).ok()) writes_failed.fetch_add(1);
        a = InodeHandle();
        if (!ll.write_log()->flush_waiting(n).ok()) writes_failed.fetch_add(1);
      }
      done = true;
    });
    std::mutex mu;
    std::vector<std::string> wrong;  // guarded by mu
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        while (!done) {
          auto read = ll.read(file(), 0, 4096);
          std::string seen = read.ok() ? text(read.value()) : "error: " + text(read.error());
          if (seen != content) {
            std::lock_guard lock(mu);
            wrong.push_back(std::move(seen));
          }
        }
      });
    }
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(writes_failed.load(), 0) << "held " << held;
    EXPECT_TRUE(wrong.empty()) << "held " << held << ": " << wrong.size() << " reads saw \""
                               << wrong.front() << "\"";
  }
}

}  // namespace
}  // namespace kivo::core
