#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "core/core_fixture_test_util.h"
#include "core/kivo_ll_for_test.h"
#include "core/kivo_ll_internal.h"
#include "core/write_wal.h"

namespace kivo::core {
namespace {

using protocol::RepoTarget;
using testing::CoreTest;

using testing::Hooked;
using testing::kPatience;

using testing::bytes_of;
using testing::text;

template <class R>
std::string error_text(const R& result) {
  return result.ok() ? std::string("ok") : fmt::format("{}", result.error());
}

using testing::request_of;

class MutateTest : public CoreTest {
 protected:
  // The sweeper never finds an entry due, so only the operations under test flush.
  data::FsConfig config() const {
    data::FsConfig c = CoreTest::config();
    c.wal_flush_idle = std::chrono::hours(1);
    c.wal_flush_max_age = std::chrono::hours(1);
    return c;
  }
  using CoreTest::make_ll;
  KivoLL make_ll() { return make_ll(config()); }
  // Calls that would change something on the service.
  std::uint64_t write_calls() const {
    auto& control = fake_->control();
    return control.call_count("ApplyOps") + control.call_count("SnapshotChange") +
           control.call_count("CreateChange");
  }
  // The one ApplyOps operation and the one snapshot message sent since the journal was cleared.
  std::pair<nlohmann::json, std::string> sent() {
    auto applies = fake_->control().journal("ApplyOps");
    auto snaps = fake_->control().journal("SnapshotChange");
    EXPECT_EQ(applies.size(), 1u);
    EXPECT_EQ(snaps.size(), 1u);
    if (applies.size() != 1 || snaps.size() != 1) return {};
    const nlohmann::json ops = request_of(applies[0])["ops"];
    EXPECT_EQ(ops.size(), 1u);
    return {ops[0], request_of(snaps[0])["message"].get<std::string>()};
  }
  // A fresh instance standing on the change `ll` writes into.
  KivoLL fresh_at_current(const KivoLL& ll) {
    auto current = ll.current_change("acme", "demo");
    EXPECT_TRUE(current.ok());
    data::FsConfig cfg = config();
    cfg.orgs[0].repos.push_back(
        data::RepoConfig{"demo", RepoTarget::change(current.value().first)});
    return make_ll(std::move(cfg));
  }
  // `name` of the repository root went in the one delete operation sent: its heap node is gone
  // and neither `ll` nor a fresh instance finds it.
  void expect_deleted(const KivoLL& ll, const InodeHandle& repo, const std::string& name) {
    auto [op, message] = sent();
    EXPECT_EQ(op["delete_path"]["path"], name) << op.dump();
    EXPECT_EQ(message, "unlink " + name);
    EXPECT_EQ(ll_state(ll).heap_tree.heap().resolve("acme", "demo", name), nullptr);
    EXPECT_EQ(error_text(ll.lookup(repo, name)),
              fmt::format("'{}' not found in inode {}", name, repo.ino()));
    KivoLL fresh = fresh_at_current(ll);
    EXPECT_FALSE(fresh.lookup(walk(fresh, "acme/demo"), name).ok());
  }
  std::string read_all(const KivoLL& ll, std::string_view path) {
    auto content = ll.read(walk(ll, path), 0, 0);
    EXPECT_TRUE(content.ok()) << path;
    return content.ok() ? text(content.value()) : std::string();
  }
  // The whole content, wherever it lies (a read of length 0 reads only a stored blob whole).
  std::string read_text(const KivoLL& ll, std::string_view path) {
    auto content = ll.read(walk(ll, path), 0, 1 << 20);
    EXPECT_TRUE(content.ok()) << path;
    return content.ok() ? text(content.value()) : std::string();
  }
};

TEST_F(MutateTest, MkdirIsLocalAlsoOnAReadOnlyInstance) {
  for (const bool read_only : {false, true}) {
    data::FsConfig cfg = config();
    cfg.read_only = read_only;
    KivoLL ll = make_ll(std::move(cfg));
    InodeHandle repo = walk(ll, "acme/demo");
    auto made = ll.mkdir(repo, "newdir", 040755);
    ASSERT_TRUE(made.ok()) << fmt::format("{}", made.error());
    auto [dir, attr] = std::move(made).value();
    EXPECT_EQ(attr.kind, data::EntryKind::Dir);
    EXPECT_EQ(attr.perm, 0755);
    EXPECT_EQ(attr.parent, repo.ino());
    EXPECT_TRUE(std::holds_alternative<InodeBacking::Local>(record(ll, dir.ino())->backing.v));

    // Its children are found through the heap, one level and two levels down.
    ASSERT_TRUE(ll.mkdir(dir, "inner", 0700).ok());
    auto [inner, inner_attr] = must_lookup(ll, dir, "inner");
    EXPECT_EQ(inner_attr.perm, 0700);
    ASSERT_TRUE(ll.mkdir(inner, "leaf", 0755).ok());
    EXPECT_NE(ll_state(ll).heap_tree.heap().resolve("acme", "demo", "newdir/inner/leaf"), nullptr);
    EXPECT_EQ(write_calls(), 0u) << "read_only=" << read_only;
  }
}

// Names made at once in a directory the heap does not hold yet (two new ignored names in a
// directory listed for the first time) all land in one heap directory: none is added to a
// directory that another call's put in its place.
TEST_F(MutateTest, HeapDirectoriesMadeAtOnceAreOneDirectory) {
  KivoLL ll = make_ll();
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    const std::string path = fmt::format("r{}/inner", round);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        NodeRef dir = for_test(ll).ensure_ephemeral_dirs("acme", "demo", path);
        ASSERT_TRUE(
            EphemeralHeap::add_child(*dir, fmt::format("n{}", t), EphemeralHeap::new_dir(0755))
                .ok());
      });
    }
    for (std::thread& t : threads) t.join();
    NodeRef dir = ll_state(ll).heap_tree.heap().resolve("acme", "demo", path);
    ASSERT_NE(dir, nullptr);
    ASSERT_EQ(EphemeralHeap::list(*dir).size(), std::size_t{kThreads}) << "round " << round;
  }
}

TEST_F(MutateTest, MkdirKeepsTheLowTwelveModeBits) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  const std::pair<std::uint32_t, std::uint16_t> cases[] = {
      {040755, 0755}, {01777, 01777}, {0700, 0700}, {0177777, 07777}};
  int i = 0;
  for (const auto& [mode, perm] : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << mode);
    auto made = ll.mkdir(repo, fmt::format("d{}", i++), mode);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made.value().second.perm, perm) << std::oct << mode;
  }
}

TEST_F(MutateTest, MkdirAtAnIgnoredPathIsAnEphemeralNode) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  auto made = ll.mkdir(repo, "build", 0755);
  ASSERT_TRUE(made.ok());
  const std::optional<InodeRecord> made_record = record(ll, made.value().first.ino());
  ASSERT_TRUE(made_record.has_value());
  const auto* eph = std::get_if<InodeBacking::Ephemeral>(&made_record->backing.v);
  ASSERT_NE(eph, nullptr);
  EXPECT_EQ(ll_state(ll).heap_tree.heap().resolve("acme", "demo", "build"), eph->node);
  // A child of it goes into that node directly.
  ASSERT_TRUE(ll.mkdir(made.value().first, "out", 0755).ok());
  EXPECT_TRUE(EphemeralHeap::child(*eph->node, "out").has_value());
}

TEST_F(MutateTest, MkdirTouchesTheParentAndReusesTheBoundNumber) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  const WallTime before = record(ll, repo.ino())->attr.mtime;
  const std::uint64_t bound = for_test(ll).child_ino(repo.ino(), "fresh");
  auto made = ll.mkdir(repo, "fresh", 0755);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.value().first.ino(), bound);
  EXPECT_GE(record(ll, repo.ino())->attr.mtime, before);
  EXPECT_GE(record(ll, repo.ino())->attr.mtime, made.value().second.crtime);
  // An existing record of the number is kept and answered.
  auto again = ll.mkdir(repo, "fresh", 0700);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().second, made.value().second);
  EXPECT_EQ(record(ll, bound)->ref_count, 2u);

  for_test(ll).touch_mtime(999'999);
  EXPECT_FALSE(record(ll, 999'999).has_value());
}

TEST_F(MutateTest, MutationsOutsideARepositoryInteriorAreRefused) {
  KivoLL ll = make_ll();
  InodeHandle root = ll.root();
  InodeHandle org = walk(ll, "acme");
  for (const InodeHandle* parent : {&root, &org}) {
    auto made = ll.mkdir(*parent, "x", 0755);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(fmt::format("{}", made.error()),
              fmt::format("inode {} is outside any repo interior", parent->ino()));
  }
  EXPECT_EQ(total_calls(), 0u);
}

TEST_F(MutateTest, LookupsInLocalDirectoriesGoOnFromTheHeapDirectoryLastReached) {
  // mkdir -p of a deep path looks each name up (missing) in the directory it made just before,
  // then makes it there: 1,000 levels step through each heap directory a few times, not through
  // every one above it again. The names found below are the ones made.
  KivoLL ll = make_ll();
  std::vector<InodeHandle> dirs;
  dirs.push_back(walk(ll, "acme/demo"));
  for (int level = 0; level < 1000; ++level) {
    ASSERT_FALSE(ll.lookup(dirs.back(), "d").ok());
    auto made = ll.mkdir(dirs.back(), "d", 0755);
    ASSERT_TRUE(made.ok()) << error_text(made);
    dirs.push_back(std::move(made).value().first);
  }
  EXPECT_LE(ll_state(ll).heap_tree.steps(), 4000u);
  std::string path = "d";
  for (int level = 1; level < 1000; ++level) path += "/d";
  EXPECT_NE(ll_state(ll).heap_tree.heap().resolve("acme", "demo", path), nullptr);
  EXPECT_EQ(for_test(ll).heap_dir_at("acme", "demo", path),
            ll_state(ll).heap_tree.heap().resolve("acme", "demo", path));
  EXPECT_EQ(for_test(ll).heap_dir_at("acme", "demo", path + "/x"), nullptr);
}

TEST_F(MutateTest, EachServiceMutationSendsOneOperationAndOneSnapshot) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  InodeHandle sub = walk(ll, "acme/demo/sub");
  InodeHandle deep = walk(ll, "acme/demo/sub/deep");
  struct Case {
    std::function<void()> run;
    const char* op;
    nlohmann::json fields;
    const char* message;
  };
  const Case cases[] = {
      {[&] {
         auto made = ll.create(repo, "new.txt", 0600);
         ASSERT_TRUE(made.ok()) << fmt::format("{}", made.error());
         EXPECT_EQ(made.value().attr.perm, 0644);
         EXPECT_EQ(made.value().entry.ino(), made.value().open.ino());
         EXPECT_EQ(record(ll, made.value().attr.ino)->ref_count, 2u);
         EXPECT_NE(record(ll, made.value().attr.ino)->backing.stored_object(), nullptr);
       },
       "create_file",
       {{"path", "new.txt"}, {"mode", 33188}},
       "create new.txt"},
      {[&] {
         auto made = ll.create(sub, "x.sh", 0744);
         ASSERT_TRUE(made.ok());
         EXPECT_EQ(made.value().attr.perm, 0755);
       },
       "create_file",
       {{"path", "sub/x.sh"}, {"mode", 33261}},
       "create sub/x.sh"},
      {[&] {
         auto made = ll.symlink(repo, "ln", "a.txt");
         ASSERT_TRUE(made.ok());
         EXPECT_EQ(made.value().second.size, 5u);
         EXPECT_EQ(made.value().second.perm, 0777);
         EXPECT_EQ(made.value().second.kind, data::EntryKind::Symlink);
       },
       "set_symlink",
       {{"path", "ln"}, {"target", "a.txt"}},
       "symlink ln"},
      {[&] { ASSERT_TRUE(ll.unlink(repo, "run.sh").ok()); },
       "delete_path",
       {{"path", "run.sh"}},
       "unlink run.sh"},
      {[&] { ASSERT_TRUE(ll.unlink(deep, "c.txt").ok()); },
       "delete_path",
       {{"path", "sub/deep/c.txt"}},
       "unlink sub/deep/c.txt"},
      {[&] {
         auto removed = ll.rmdir(sub, "deep");
         ASSERT_TRUE(removed.ok()) << fmt::format("{}", removed.error());
       },
       "delete_path",
       {{"path", "sub/deep"}},
       "unlink sub/deep"},
      {[&] { ASSERT_TRUE(ll.rename(repo, "new.txt", sub, "moved.txt").ok()); },
       "move_path",
       {{"from_path", "new.txt"}, {"to_path", "sub/moved.txt"}},
       "rename new.txt -> sub/moved.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fake_->control().clear_journal();
    c.run();
    auto [op, message] = sent();
    ASSERT_TRUE(op.contains(c.op)) << op.dump();
    for (const auto& [key, value] : c.fields.items()) EXPECT_EQ(op[c.op][key], value) << op.dump();
    EXPECT_EQ(message, c.message);
  }

  KivoLL fresh = fresh_at_current(ll);
  InodeHandle fresh_repo = walk(fresh, "acme/demo");
  for (const char* gone : {"new.txt", "run.sh"}) {
    EXPECT_FALSE(fresh.lookup(fresh_repo, gone).ok()) << gone;
  }
  EXPECT_FALSE(fresh.lookup(walk(fresh, "acme/demo/sub"), "deep").ok());
  EXPECT_EQ(read_all(fresh, "acme/demo/sub/moved.txt"), "");
  EXPECT_EQ(must_lookup(fresh, walk(fresh, "acme/demo/sub"), "x.sh").second.perm, 0755);
  EXPECT_EQ(text(fresh.readlink(walk(fresh, "acme/demo/ln")).value()), "a.txt");
}

TEST_F(MutateTest, IgnoredPathsNeverReachTheService) {
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    fake_->control().reset_counts();
    data::FsConfig cfg = config();
    cfg.read_only = read_only;
    KivoLL ll = make_ll(std::move(cfg));
    InodeHandle repo = walk(ll, "acme/demo");
    EphemeralHeap& heap = ll_state(ll).heap_tree.heap();

    auto made = ll.create(repo, "x.log", 0644);
    ASSERT_TRUE(made.ok()) << fmt::format("{}", made.error());
    EXPECT_TRUE(std::holds_alternative<InodeBacking::Ephemeral>(
        record(ll, made.value().attr.ino)->backing.v));
    auto link = ll.symlink(repo, "y.log", "target");
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(text(ll.readlink(link.value().first).value()), "target");
    EXPECT_EQ(text(*ll_state(ll).inodes.local_copy(link.value().first.ino())), "target");
    auto build = ll.mkdir(repo, "build", 0755);
    ASSERT_TRUE(build.ok());
    ASSERT_TRUE(ll.create(build.value().first, "out.o", 0644).ok());
    EXPECT_NE(heap.resolve("acme", "demo", "build/out.o"), nullptr);

    // Moved to a name the rules cover (below "build/"), an ignored file stays a heap node.
    ASSERT_TRUE(ll.rename(repo, "x.log", build.value().first, "kept.txt").ok());
    EXPECT_EQ(heap.resolve("acme", "demo", "x.log"), nullptr);
    EXPECT_NE(heap.resolve("acme", "demo", "build/kept.txt"), nullptr);
    // An ignored name that is nowhere is no error to unlink, but there is nothing to move.
    ASSERT_TRUE(ll.unlink(repo, "ghost.log").ok());
    EXPECT_EQ(error_text(ll.rename(repo, "ghost.log", repo, "a.txt")),
              fmt::format("'ghost.log' not found in inode {}", repo.ino()));
    ASSERT_TRUE(ll.unlink(repo, "y.log").ok());
    EXPECT_EQ(heap.resolve("acme", "demo", "y.log"), nullptr);
    EXPECT_EQ(write_calls(), 0u);

    // The same operations on names that are not ignored.
    auto refused = ll.create(repo, "plain.txt", 0644);
    if (read_only) {
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(fmt::format("{}", refused.error()), "mount is read-only");
      for (const std::string& error :
           {error_text(ll.symlink(repo, "l", "t")), error_text(ll.unlink(repo, "a.txt")),
            error_text(ll.rmdir(repo, "sub")), error_text(ll.rename(repo, "a.txt", repo, "b"))}) {
        EXPECT_EQ(error, "mount is read-only");
      }
      EXPECT_EQ(write_calls(), 0u);
    } else {
      EXPECT_TRUE(refused.ok());
    }
  }
}

// The path layer found the directory where the rules did not cover the new name; the directory
// then moved wholly under a name they cover before create read where it lies. Made before the
// move, the file would have been stored and moved along: it is stored all the same.
TEST_F(MutateTest, ACreateWhoseDirectoryMovedAfterTheWalkIsStoredAsWhereItWasWalked) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  InodeHandle deep = walk(ll, "acme/demo/sub/deep");
  const WalkedPlace walked{ll.repo_resets(), "sub/deep"};
  ASSERT_TRUE(ll.rename(walk(ll, "acme/demo/sub"), "deep", repo, "build").ok());
  auto made = ll.create(deep, "n.txt", 0644, bytes_of("N"), walked);
  ASSERT_TRUE(made.ok()) << fmt::format("{}", made.error());
  KivoLL fresh = fresh_at_current(ll);
  EXPECT_EQ(read_text(fresh, "acme/demo/build/n.txt"), "N");
  EXPECT_EQ(read_text(ll, "acme/demo/build/n.txt"), "N");
}

TEST_F(MutateTest, RmdirRemovesALocalDirectoryLocallyAndChecksBeforeTheService) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  auto made = ll.mkdir(repo, "made", 0755);
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(ll.mkdir(made.value().first, "child", 0755).ok());
  auto full = ll.rmdir(repo, "made");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(fmt::format("{}", full.error()),
            fmt::format("'made' in inode {} is not empty", repo.ino()));
  ASSERT_TRUE(ll.rmdir(made.value().first, "child").ok());
  ASSERT_TRUE(ll.rmdir(repo, "made").ok());
  EXPECT_EQ(ll_state(ll).heap_tree.heap().resolve("acme", "demo", "made"), nullptr);
  EXPECT_FALSE(ll_state(ll).inodes.bound(repo.ino(), "made").has_value());

  auto missing = ll.rmdir(repo, "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(fmt::format("{}", missing.error()),
            fmt::format("'nothing' not found in inode {}", repo.ino()));
  EXPECT_EQ(write_calls(), 0u);
  // A file of the parent's tree is sent on as a delete all the same.
  fake_->control().clear_journal();
  ASSERT_TRUE(ll.rmdir(repo, "a.txt").ok());
  EXPECT_EQ(sent().second, "unlink a.txt");
}

TEST_F(MutateTest, RenameRefusesAnotherRepositoryAndParentsOutsideAnInterior) {
  KivoLL ll = make_ll();
  InodeHandle demo = walk(ll, "acme/demo");
  InodeHandle other = walk(ll, "acme/other");
  InodeHandle org = walk(ll, "acme");
  auto across = ll.rename(demo, "a.txt", other, "a.txt");
  ASSERT_FALSE(across.ok());
  EXPECT_EQ(fmt::format("{}", across.error()), "'rename across repositories' is not supported");
  auto outside = ll.rename(demo, "a.txt", org, "a.txt");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(fmt::format("{}", outside.error()),
            fmt::format("inode {} is outside any repo interior", org.ino()));
  EXPECT_EQ(write_calls(), 0u);
}

TEST_F(MutateTest, UnlinkDiscardsTheFilesBufferedWrites) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  InodeHandle file = walk(ll, "acme/demo/a.txt");
  ASSERT_TRUE(ll.write(file, 0, bytes_of("pending")).ok());
  fake_->control().clear_journal();
  ASSERT_TRUE(ll.unlink(repo, "a.txt").ok());
  EXPECT_EQ(sent().first.contains("delete_path"), true);
  EXPECT_FALSE(ll.write_log()->view(file.ino()).has_value());
  EXPECT_EQ(ll.write_log()->flush_all_dirty(), 0u);
  EXPECT_EQ(fake_->control().journal("ApplyOps").size(), 1u);
  EXPECT_FALSE(ll_state(ll).inodes.bound(repo.ino(), "a.txt").has_value());
}

// A write or truncate through a handle on a file whose name was removed never brings the file
// back: neither one made after the unlink nor one that puts a fresh entry in the log right after
// the unlink dropped the file's entry (its load of the stored content hangs across the unlink). It
// is refused as stale and leaves nothing in the log for a flush to send or to fail on.
TEST_F(MutateTest, AWriteThroughAHandleOnAnUnlinkedFileNeverBringsItBack) {
  using Op = std::function<support::Result<void, InodeError>(const KivoLL&, const InodeHandle&)>;
  const Op write = [](const KivoLL& ll, const InodeHandle& h) -> support::Result<void, InodeError> {
    KIVO_TRY(ll.write(h, 0, bytes_of("back")));
    return {};
  };
  const Op truncate = [](const KivoLL& ll, const InodeHandle& h) { return ll.truncate(h, 3); };
  struct Case {
    const char* what;
    Op op;
    bool racing;
  };
  const Case cases[] = {{"write after", write, false},
                        {"truncate after", truncate, false},
                        {"write racing", write, true},
                        {"truncate racing", truncate, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KivoLL ll = make_ll();
    InodeHandle repo = walk(ll, "acme/demo");
    InodeHandle file = walk(ll, "acme/demo/a.txt");
    fake::Control& control = fake_->control();
    std::future<support::Result<void, InodeError>> racing;
    if (c.racing) {
      control.script("GetBlob", fake::FaultAction::hang());
      racing = std::async(std::launch::async, [&] { return c.op(ll, file); });
      ASSERT_TRUE(control.wait_for_hanging("GetBlob", 1, kPatience));
    }
    control.clear_journal();
    ASSERT_TRUE(ll.unlink(repo, "a.txt").ok());
    control.release("GetBlob");
    const support::Result<void, InodeError> done = c.racing ? racing.get() : c.op(ll, file);

    EXPECT_EQ(ll.write_log()->flush_all_dirty(), 0u);
    EXPECT_FALSE(ll.write_log()->view(file.ino()).has_value());
    expect_deleted(ll, repo, "a.txt");
    EXPECT_EQ(error_text(done), fmt::format("inode {} is stale (detached)", file.ino()));
  }
}

// A name made through a handle held on a directory that rmdir removed would bring the directory
// back (in the heap, or on the service below a stored file): it is refused as stale.
TEST_F(MutateTest, NothingIsMadeThroughAHandleOnARemovedDirectory) {
  using Make = std::function<std::string(const KivoLL&, const InodeHandle&)>;
  const std::pair<const char*, Make> cases[] = {
      {"create", [](const KivoLL& ll,
                    const InodeHandle& dir) { return error_text(ll.create(dir, "f.txt", 0644)); }},
      {"mkdir", [](const KivoLL& ll,
                   const InodeHandle& dir) { return error_text(ll.mkdir(dir, "inner", 0755)); }},
      {"symlink", [](const KivoLL& ll, const InodeHandle& dir) {
         return error_text(ll.symlink(dir, "ln", "f.txt"));
       }}};
  for (const auto& [what, make_name] : cases) {
    SCOPED_TRACE(what);
    const Make& make = make_name;
    KivoLL ll = make_ll();
    InodeHandle repo = walk(ll, "acme/demo");
    auto made = ll.mkdir(repo, "made", 0755);
    ASSERT_TRUE(made.ok());
    const InodeHandle& dir = made.value().first;
    ASSERT_TRUE(ll.rmdir(repo, "made").ok());
    fake_->control().reset_counts();

    EXPECT_EQ(make(ll, dir), fmt::format("inode {} is stale (detached)", dir.ino()));
    EXPECT_EQ(write_calls(), 0u);
    EXPECT_EQ(ll_state(ll).heap_tree.heap().resolve("acme", "demo", "made"), nullptr);
    EXPECT_FALSE(ll.lookup(repo, "made").ok());
  }
}

// rmdir sends its delete whatever the name holds: a file's writes not yet flushed go with it, as
// with unlink, instead of failing on the removed path at every sweep and every switch after.
TEST_F(MutateTest, RmdirOfAFileDropsItsPendingWrites) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  InodeHandle file = walk(ll, "acme/demo/a.txt");
  ASSERT_TRUE(ll.write(file, 0, bytes_of("pending")).ok());
  ASSERT_TRUE(ll.rmdir(repo, "a.txt").ok());
  EXPECT_FALSE(ll.write_log()->view(file.ino()).has_value());
  EXPECT_EQ(ll.write_log()->flush_all_dirty(), 0u);
  expect_deleted(ll, repo, "a.txt");
}

// So is one through a handle on a file that a rename replaced: flushed, it would overwrite the
// moved file at that name.
TEST_F(MutateTest, AWriteThroughAHandleOnAReplacedFileLeavesTheMovedOne) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  InodeHandle replaced = walk(ll, "acme/demo/a.txt");
  ASSERT_TRUE(ll.rename(repo, "run.sh", repo, "a.txt").ok());
  auto late = ll.write(replaced, 0, bytes_of("late"));
  EXPECT_EQ(ll.write_log()->flush_all_dirty(), 0u);
  KivoLL fresh = fresh_at_current(ll);
  EXPECT_EQ(read_all(fresh, "acme/demo/a.txt"), "#!/bin/sh\n");
  EXPECT_EQ(error_text(late), fmt::format("inode {} is stale (detached)", replaced.ino()));
}

TEST_F(MutateTest, RenameFlushesFirstAndTheMovedInodeWritesToItsNewPath) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  InodeHandle sub = walk(ll, "acme/demo/sub");
  InodeHandle file = walk(ll, "acme/demo/a.txt");
  ASSERT_TRUE(ll.write(file, 0, bytes_of("newest")).ok());
  fake_->control().clear_journal();
  ASSERT_TRUE(ll.rename(repo, "a.txt", sub, "a2.txt").ok());
  auto applies = fake_->control().journal("ApplyOps");
  auto snaps = fake_->control().journal("SnapshotChange");
  ASSERT_EQ(applies.size(), 2u);
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(request_of(applies[0])["ops"][0]["modify_file"]["path"], "a.txt");
  EXPECT_EQ(request_of(snaps[0])["message"], "write a.txt");
  EXPECT_EQ(request_of(applies[1])["ops"][0]["move_path"]["to_path"], "sub/a2.txt");
  EXPECT_EQ(request_of(snaps[1])["message"], "rename a.txt -> sub/a2.txt");
  EXPECT_EQ(for_test(ll).child_ino(sub.ino(), "a2.txt"), file.ino());
  EXPECT_FALSE(ll_state(ll).inodes.bound(repo.ino(), "a.txt").has_value());

  // The moved inode is bound to its new place: its next flush writes the new path.
  ASSERT_TRUE(ll.write(file, 0, bytes_of("again!")).ok());
  fake_->control().clear_journal();
  ASSERT_TRUE(ll.write_log()->flush(file.ino()).ok());
  auto [op, message] = sent();
  EXPECT_EQ(op["modify_file"]["path"], "sub/a2.txt");
  EXPECT_EQ(message, "write sub/a2.txt");
  KivoLL fresh = fresh_at_current(ll);
  EXPECT_EQ(read_all(fresh, "acme/demo/sub/a2.txt"), "again!world!");
  EXPECT_FALSE(fresh.lookup(walk(fresh, "acme/demo"), "a.txt").ok());
}

// A flush of a file that waited for the repository's hold while a rename held it writes where
// the file lies once the rename is done: the moved file at its new path (not at the old one, which
// is gone or holds another file by then), and a file the rename replaced not at all. The bytes
// flushed are written through the file's handle inside the rename, after it flushed the file.
TEST_F(MutateTest, AFlushWaitingForARenameWritesWhereTheFileIsAfterIt) {
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    // Another rename, queued for the hold before the flush, puts run.sh at the old name.
    bool refill;
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;  // none: absent
    bool flush_stale;  // the flush finds a.txt's record detached
  };
  const Case cases[] = {
      {"moved",
       "a.txt",
       "moved.txt",
       false,
       {{"moved.txt", "fresh world!"}, {"a.txt", std::nullopt}},
       false},
      {"moved, old name refilled",
       "a.txt",
       "moved.txt",
       true,
       {{"moved.txt", "fresh world!"}, {"a.txt", "#!/bin/sh\n"}, {"run.sh", std::nullopt}},
       false},
      {"replaced",
       "run.sh",
       "a.txt",
       false,
       {{"a.txt", "#!/bin/sh\n"}, {"run.sh", std::nullopt}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KivoLL ll = make_ll();
    InodeHandle repo = walk(ll, "acme/demo");
    InodeHandle file = walk(ll, "acme/demo/a.txt");
    std::shared_ptr<data::WriteStateLock> lock =
        ll_data(ll).repo_state("acme", "demo")->write_state;
    auto waiting_for_hold = [&](std::size_t n) {
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (lock->waiting() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      return lock->waiting() >= n;
    };
    fake::Control& control = fake_->control();
    // The rename stops in its move, holding the repository's hold.
    control.script("ApplyOps", fake::FaultAction::hang());
    auto renamed = std::async(std::launch::async,
                              [&] { return error_text(ll.rename(repo, c.from, repo, c.to)); });
    ASSERT_TRUE(control.wait_for_hanging("ApplyOps", 1, kPatience));
    ASSERT_TRUE(ll.write(file, 0, bytes_of("fresh")).ok());
    std::future<std::string> refilled;
    if (c.refill) {
      refilled = std::async(std::launch::async,
                            [&] { return error_text(ll.rename(repo, "run.sh", repo, "a.txt")); });
      ASSERT_TRUE(waiting_for_hold(1));
    }
    auto flushed = std::async(std::launch::async, [&] {
      return error_text(kivo_ll_detail::from_wal(ll.write_log()->flush(file.ino())));
    });
    ASSERT_TRUE(waiting_for_hold(c.refill ? 2 : 1));
    control.release("ApplyOps");
    EXPECT_EQ(renamed.get(), "ok");
    if (c.refill) {
      EXPECT_EQ(refilled.get(), "ok");
    }
    EXPECT_EQ(flushed.get(), c.flush_stale ? fmt::format("inode {} is stale (detached)", file.ino())
                                           : std::string("ok"));

    EXPECT_EQ(ll.write_log()->flush_all_dirty(), 0u);
    KivoLL fresh = fresh_at_current(ll);
    InodeHandle fresh_repo = walk(fresh, "acme/demo");
    for (const auto& [name, content] : c.expected) {
      if (content) {
        EXPECT_EQ(read_all(fresh, "acme/demo/" + name), *content) << name;
      } else {
        EXPECT_FALSE(fresh.lookup(fresh_repo, name).ok()) << name;
      }
    }
  }
}

TEST_F(MutateTest, AServiceMutationRewritesTheObjectIdsBeforeAFlushCanFollowIt) {
  KivoLL ll = make_ll();
  // deep's own listing is read once here, so that the mutations list nothing before their
  // snapshot.
  InodeHandle deep = walk(ll, "acme/demo/sub/deep");
  (void)walk(ll, "acme/demo/sub/deep/c.txt");
  std::shared_ptr<data::WriteStateLock> lock = ll_data(ll).repo_state("acme", "demo")->write_state;
  struct Case {
    const char* name;
    std::function<std::string()> mutate;
  };
  const Case cases[] = {
      {"create", [&] { return error_text(ll.create(deep, "n.txt", 0644)); }},
      {"symlink", [&] { return error_text(ll.symlink(deep, "ln", "n.txt")); }},
      {"rename", [&] { return error_text(ll.rename(deep, "c.txt", deep, "c2.txt")); }},
      {"unlink", [&] { return error_text(ll.unlink(deep, "c2.txt")); }},
      {"rmdir", [&] { return error_text(ll.rmdir(deep, "n.txt")); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = fmt::format("B{}", round++);
    std::optional<InodeHandle> b = walk(ll, "acme/demo/sub/b.txt");
    const std::uint64_t b_ino = b->ino();
    ASSERT_TRUE(ll.write(*b, 0, bytes_of(content)).ok());
    // The mutation stops in reading its new commit, after its snapshot and before its rewrite;
    // b's flush either runs meanwhile or waits for the repository's hold.
    fake_->control().script("GetCommit", fake::FaultAction::hang());
    auto mutated = std::async(std::launch::async, c.mutate);
    ASSERT_TRUE(fake_->control().wait_for_hanging("GetCommit", 1, kPatience));
    auto flushed = std::async(std::launch::async, [&] { return ll.write_log()->flush(b_ino); });
    while (flushed.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           lock->waiting() < 1) {
      std::this_thread::yield();
    }
    fake_->control().release("GetCommit");
    EXPECT_EQ(mutated.get(), "ok");
    ASSERT_TRUE(flushed.get().ok());
    // With b's record gone, its lookup goes through sub's tree.
    b.reset();
    ASSERT_FALSE(record(ll, b_ino));
    EXPECT_EQ(read_all(ll, "acme/demo/sub/b.txt"), content);
  }
}

TEST_F(MutateTest, RmdirOfALocalDirectoryThatIsAlsoStoredRemovesItOnTheService) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  {
    auto made = ll.mkdir(repo, "made", 0755);
    ASSERT_TRUE(made.ok());
    // Its first file puts the directory into the stored tree as well; removing the file leaves
    // it there, empty.
    ASSERT_TRUE(ll.create(made.value().first, "f.txt", 0644).ok());
    ASSERT_TRUE(ll.unlink(made.value().first, "f.txt").ok());
  }
  fake_->control().clear_journal();
  ASSERT_TRUE(ll.rmdir(repo, "made").ok());
  expect_deleted(ll, repo, "made");
}

TEST_F(MutateTest, UnlinkOfAnIgnoredStoredFileRemovesItOnTheService) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  // debug.log is stored and ignored; a local file of the same name goes with it.
  ASSERT_TRUE(ll.create(repo, "debug.log", 0644).ok());
  fake_->control().clear_journal();
  ASSERT_TRUE(ll.unlink(repo, "debug.log").ok());
  expect_deleted(ll, repo, "debug.log");
}

TEST_F(MutateTest, RenameOfAnIgnoredStoredFileMovesItOnTheService) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  InodeHandle sub = walk(ll, "acme/demo/sub");
  // debug.log is stored and ignored: moving only its local binding would leave it stored where it
  // was and nothing stored where it went.
  fake_->control().clear_journal();
  ASSERT_TRUE(ll.rename(repo, "debug.log", sub, "kept.txt").ok());
  auto snaps = fake_->control().journal("SnapshotChange");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(request_of(snaps[0])["message"], "rename debug.log -> sub/kept.txt");
  KivoLL fresh = fresh_at_current(ll);
  EXPECT_EQ(read_all(fresh, "acme/demo/sub/kept.txt"), "log");
  EXPECT_FALSE(fresh.lookup(walk(fresh, "acme/demo"), "debug.log").ok());
}

// Changed here first, the file holds its local copy, never sent while ignored: moved to a name the
// rules do not cover, that copy is what the service gets there, and later writes follow it.
TEST_F(MutateTest, RenameOfAnIgnoredStoredFileChangedHereToATrackedNameStoresTheLocalCopy) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  InodeHandle sub = walk(ll, "acme/demo/sub");
  auto [file, attr] = must_lookup(ll, repo, "debug.log");
  const std::string text = "written here";
  ASSERT_TRUE(ll.replace_content(file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                 text.size()))
                  .ok());
  ASSERT_TRUE(ll.rename(repo, "debug.log", sub, "kept.txt").ok());
  {
    auto [moved, moved_attr] = must_lookup(ll, sub, "kept.txt");
    EXPECT_EQ(moved_attr.ino, attr.ino);
    EXPECT_EQ(moved_attr.size, text.size());
    auto read = ll.read(moved, 0, 64);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(std::string(read->begin(), read->end()), text);
  }
  ASSERT_TRUE(ll.write_log()->flush_waiting(attr.ino).ok());
  EXPECT_EQ(read_all(fresh_at_current(ll), "acme/demo/sub/kept.txt"), text);

  const std::uint8_t more = '!';
  ASSERT_TRUE(ll.write(file, text.size(), std::span(&more, 1)).ok());
  ASSERT_TRUE(ll.write_log()->flush_waiting(attr.ino).ok());
  EXPECT_EQ(read_all(fresh_at_current(ll), "acme/demo/sub/kept.txt"), text + "!");
}

// A conflicted file moved to a name the rules cover reads as its rendering there; changed there,
// its local copy starts from that rendering, and a move back to a tracked name stores it.
TEST_F(MutateTest, AConflictedFileUnderANameTheRulesCoverIsReadAndChangedThere) {
  data::FsConfig cfg = config();
  cfg.orgs[0].repos.push_back(data::RepoConfig{"demo", RepoTarget::bookmark("topic")});
  KivoLL ll = make_ll(std::move(cfg));
  (void)walk(ll, "acme/demo");
  ASSERT_TRUE(ll.edit_change("acme", "demo", RepoTarget::bookmark("topic")).ok());
  InodeHandle sub = walk(ll, "acme/demo/sub");
  const std::string rendered = read_text(ll, "acme/demo/sub/b.txt");
  ASSERT_NE(rendered.find("<<<<<<<"), std::string::npos) << rendered;
  ASSERT_TRUE(ll.rename(sub, "b.txt", sub, "b.tmp").ok());
  EXPECT_EQ(read_text(ll, "acme/demo/sub/b.tmp"), rendered);
  InodeHandle moved = walk(ll, "acme/demo/sub/b.tmp");
  ASSERT_TRUE(ll.write(moved, rendered.size(), bytes_of("more")).ok());
  EXPECT_EQ(read_text(ll, "acme/demo/sub/b.tmp"), rendered + "more");
  ASSERT_TRUE(ll.rename(sub, "b.tmp", sub, "b.txt").ok());
  ASSERT_TRUE(ll.write_log()->flush_waiting(moved.ino()).ok());
  EXPECT_EQ(read_text(fresh_at_current(ll), "acme/demo/sub/b.txt"), rendered + "more");
}

// A write through a held handle that races the move to a tracked name lands either in the local
// copy the log takes or in the log after it: the last write acknowledged is what the file holds.
TEST_F(MutateTest, WriteRacingTheRenameOfAnIgnoredStoredFileToATrackedNameIsKept) {
  for (int round = 0; round < 40; ++round) {
    KivoLL ll = make_ll();
    InodeHandle repo = walk(ll, "acme/demo");
    auto [file, attr] = must_lookup(ll, repo, "debug.log");
    auto bytes_of = [](const std::string& s) {
      return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    // Large enough that taking the copy into the log is not instant.
    const auto text = [&](int i) {
      return fmt::format("r{}-w{}:", round, i) + std::string(1 << 18, 'x');
    };
    ASSERT_TRUE(ll.replace_content(file, bytes_of(text(0))).ok());
    std::atomic<bool> renamed{false};
    std::string last = text(0);
    std::thread writer([&] {
      // Stops as soon as the move has returned: the last write may be one that raced it.
      for (int i = 1; !renamed.load(); ++i) {
        const std::string t = text(i);
        if (ll.replace_content(file, bytes_of(t)).ok()) last = t;
      }
    });
    const bool moved = ll.rename(repo, "debug.log", repo, "kept.txt").ok();
    renamed = true;
    writer.join();
    ASSERT_TRUE(moved);
    auto read = ll.read(file, 0, 1 << 20);
    ASSERT_TRUE(read.ok());
    const std::string got(read->begin(), read->end());
    ASSERT_EQ(got.substr(0, got.find(':')), last.substr(0, last.find(':'))) << "round " << round;
  }
}

// A file saved under an ignored temporary name and moved over the real one is the real file: under
// a name the rules do not cover its bytes go to the service there (made, or replacing the stored
// file) and its later writes follow them; onto a stored name the rules cover it stays here, in
// front of the stored file, which the service keeps.
TEST_F(MutateTest, AFileOnlyThisInstanceHoldsGoesWhereItsNewNameSays) {
  struct Case {
    const char* what;
    const char* from_dir;
    const char* from;  // ignored there
    const char* to_dir;
    const char* to;
    bool sent;           // the new name is not ignored
    const char* stored;  // what a fresh instance reads at the new name afterwards
  };
  const Case cases[] = {
      {"over a stored file", "acme/demo", "a.txt.log", "acme/demo", "a.txt", true, "saved"},
      {"to a new name in another directory", "acme/demo/sub", "x.tmp", "acme/demo", "new.txt", true,
       "saved"},
      {"over a stored file under its own rule", "acme/demo/sub", "b.txt.tmp", "acme/demo/sub",
       "b.txt", true, "saved"},
      {"over a stored name the rules cover", "acme/demo/sub", "x.tmp", "acme/demo", "debug.log",
       false, "log"},
  };
  auto repo_path = [](const std::string& path) { return path.substr(std::strlen("acme/demo/")); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KivoLL ll = make_ll();
    InodeHandle from = walk(ll, c.from_dir);
    InodeHandle to = walk(ll, c.to_dir);
    auto made = ll.create(from, c.from, 0644, bytes_of("saved"));
    ASSERT_TRUE(made.ok()) << error_text(made);
    InodeHandle file = std::move(made.value().entry);
    fake_->control().clear_journal();
    fake_->control().reset_counts();
    ASSERT_TRUE(ll.rename(from, c.from, to, c.to).ok());
    const std::string from_path = fmt::format("{}/{}", c.from_dir, c.from);
    const std::string to_path = fmt::format("{}/{}", c.to_dir, c.to);
    if (c.sent) {
      auto [op, message] = sent();
      EXPECT_EQ(op["create_file"]["path"], repo_path(to_path)) << op.dump();
    } else {
      EXPECT_EQ(write_calls(), 0u);
    }
    EXPECT_FALSE(ll.lookup(from, c.from).ok());
    EXPECT_EQ(ll_state(ll).heap_tree.heap().resolve("acme", "demo", repo_path(from_path)), nullptr);
    // Read through the moved handle and through the name, once the name has been looked up anew.
    EXPECT_EQ(text(ll.read(file, 0, 1 << 20).value()), "saved");
    EXPECT_EQ(read_text(ll, to_path), "saved");
    ll_state(ll).inodes.trees_replaced();
    EXPECT_EQ(read_text(ll, to_path), "saved");
    EXPECT_EQ(read_text(fresh_at_current(ll), to_path), c.stored);

    // Written again, the file reaches the service only where its name is not ignored.
    ASSERT_TRUE(ll.write(file, 5, bytes_of("+more")).ok());
    ASSERT_TRUE(ll.write_log()->flush_waiting(file.ino()).ok());
    EXPECT_EQ(read_text(ll, to_path), "saved+more");
    EXPECT_EQ(read_text(fresh_at_current(ll), to_path),
              c.sent ? std::string("saved+more") : std::string(c.stored));
  }
}

// A save onto a stored name the rules cover, whose moved bytes become that file's local copy,
// changes the heap and the binding in one step for a lookup binding a name: it waits for the
// lookup's shared hold of the bindings lock. A lookup of the name between the unbinding of the
// record it replaces and the binding of the moved one would bind the stored file there, and the
// saved bytes would be bound nowhere.
TEST_F(MutateTest, ASaveOverAStoredIgnoredFileWaitsForALookupBindingAName) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  InodeHandle replaced = walk(ll, "acme/demo/debug.log");
  ASSERT_TRUE(ll.create(repo, "x.log", 0644, bytes_of("saved")).ok());
  Bindings& bindings = ll_state(ll).bindings;
  std::optional<support::SharedGuard> binding(bindings.shared());
  auto saved = std::async(std::launch::async,
                          [&] { return error_text(ll.rename(repo, "x.log", repo, "debug.log")); });
  while (saved.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         bindings.waiting() == 0) {
    std::this_thread::yield();
  }
  EXPECT_EQ(bindings.waiting(), 1u) << "the save changed the binding under a lookup's hold";
  binding.reset();
  EXPECT_EQ(saved.get(), "ok");
  EXPECT_EQ(read_text(ll, "acme/demo/debug.log"), "saved");
  EXPECT_EQ(read_text(fresh_at_current(ll), "acme/demo/debug.log"), "log");
}

// A link made under an ignored name and moved to a name the rules do not cover is stored there.
TEST_F(MutateTest, ALinkOnlyThisInstanceHoldsIsStoredWhereItsNewNameIsNotIgnored) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  ASSERT_TRUE(ll.symlink(repo, "l.log", "a.txt").ok());
  fake_->control().clear_journal();
  ASSERT_TRUE(ll.rename(repo, "l.log", repo, "l").ok());
  auto [op, message] = sent();
  EXPECT_EQ(op["set_symlink"]["path"], "l") << op.dump();
  EXPECT_EQ(ll_state(ll).heap_tree.heap().resolve("acme", "demo", "l.log"), nullptr);
  EXPECT_EQ(text(ll.readlink(walk(ll, "acme/demo/l")).value()), "a.txt");
  KivoLL fresh = fresh_at_current(ll);
  EXPECT_EQ(text(fresh.readlink(walk(fresh, "acme/demo/l")).value()), "a.txt");
  EXPECT_FALSE(fresh.lookup(walk(fresh, "acme/demo"), "l.log").ok());
}

// A directory only this instance holds, moved to a name the rules do not cover, stores every file
// and link below it whose new path the rules do not cover, in one change, and keeps the rest here.
// The files held open across the move write where they lie afterwards.
TEST_F(MutateTest, ADirectoryOnlyThisInstanceHoldsStoresWhatItsNewNameDoesNotCover) {
  struct Leaf {
    std::string path;     // below the moved directory
    std::string content;  // "->x": a link to x
    bool stored;          // its new path is not ignored
  };
  struct Case {
    const char* what;
    const char* from;  // a directory made here, ignored there
    const char* to;
    std::vector<Leaf> leaves;
  };
  const Case cases[] = {
      {"files", "w.log", "w", {{"in.txt", "IN", true}, {"keep.log", "K", false}}},
      {"two levels down", "a.log", "a", {{"b/c.txt", "C", true}, {"b/e/f.txt", "F", true}}},
      {"a link", "l.log", "ld", {{"l", "->a.txt", true}, {"t.txt", "T", true}}},
      {"below an ignored directory",
       "d.log",
       "d",
       {{"build/x.txt", "X", false}, {"y.txt", "Y", true}}},
      {"from another directory", "sub/s.tmp", "s", {{"f.txt", "F", true}}},
      {"to a name the rules cover", "w.log", "v.log", {{"in.txt", "IN", false}}},
  };
  // The handle of `path` from the repository root, none when a name on the way is missing.
  auto find = [&](const KivoLL& ll, const std::string& path) -> std::optional<InodeHandle> {
    InodeHandle cur = walk(ll, "acme/demo");
    for (std::size_t at = 0; at <= path.size();) {
      const std::size_t slash = std::min(path.find('/', at), path.size());
      auto next = ll.lookup(cur, path.substr(at, slash - at));
      if (!next.ok()) return std::nullopt;
      cur = std::move(next->first);
      at = slash + 1;
    }
    return cur;
  };
  auto content_of = [&](const KivoLL& ll, const std::string& path) -> std::string {
    std::optional<InodeHandle> h = find(ll, path);
    if (!h) return "(none)";
    if (auto target = ll.readlink(*h); target.ok()) return "->" + text(*target);
    auto read = ll.read(*h, 0, 1 << 20);
    return read.ok() ? text(*read) : error_text(read);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KivoLL ll = make_ll();
    std::vector<InodeHandle> files;
    for (const Leaf& leaf : c.leaves) {
      const std::string path = fmt::format("{}/{}", c.from, leaf.path);
      const std::size_t slash = path.rfind('/');
      InodeHandle dir = walk(ll, "acme/demo");
      for (std::size_t at = 0; at < slash;) {
        const std::size_t next = std::min(path.find('/', at), slash);
        const std::string name = path.substr(at, next - at);
        if (auto found = ll.lookup(dir, name); found.ok()) {
          dir = std::move(found->first);
        } else {
          auto made = ll.mkdir(dir, name, 0755);
          ASSERT_TRUE(made.ok()) << error_text(made);
          dir = std::move(made->first);
        }
        at = next + 1;
      }
      const std::string name = path.substr(slash + 1);
      if (leaf.content.starts_with("->")) {
        ASSERT_TRUE(ll.symlink(dir, name, leaf.content.substr(2)).ok());
      } else {
        auto made = ll.create(dir, name, 0644, bytes_of(leaf.content));
        ASSERT_TRUE(made.ok()) << error_text(made);
        files.push_back(std::move(made->entry));
      }
    }
    const std::string from(c.from);
    const std::size_t cut = from.rfind('/');
    InodeHandle from_dir =
        walk(ll, cut == std::string::npos ? "acme/demo" : "acme/demo/" + from.substr(0, cut));
    const std::string from_name = cut == std::string::npos ? from : from.substr(cut + 1);
    fake_->control().clear_journal();
    fake_->control().reset_counts();
    ASSERT_TRUE(ll.rename(from_dir, from_name, walk(ll, "acme/demo"), c.to).ok());
    const bool sends =
        std::any_of(c.leaves.begin(), c.leaves.end(), [](const Leaf& leaf) { return leaf.stored; });
    EXPECT_EQ(fake_->control().journal("SnapshotChange").size(), sends ? 1u : 0u);
    if (!sends) {
      EXPECT_EQ(write_calls(), 0u);
    }
    EXPECT_FALSE(find(ll, from));

    // Every leaf reads as written here; a stored one is the service's and left the heap.
    for (const Leaf& leaf : c.leaves) {
      SCOPED_TRACE(leaf.path);
      const std::string path = fmt::format("{}/{}", c.to, leaf.path);
      EXPECT_EQ(content_of(ll, path), leaf.content);
      EXPECT_EQ(ll_state(ll).heap_tree.heap().resolve("acme", "demo", path) == nullptr,
                leaf.stored);
    }
    // Written again through the handles made before the move, then flushed.
    for (const InodeHandle& file : files) {
      const std::uint64_t size = ll.getattr(file).value().size;
      ASSERT_TRUE(ll.write(file, size, bytes_of("+")).ok());
      ASSERT_TRUE(ll.write_log()->flush_waiting(file.ino()).ok());
    }
    KivoLL fresh = fresh_at_current(ll);
    EXPECT_FALSE(find(fresh, from));
    for (const Leaf& leaf : c.leaves) {
      SCOPED_TRACE(leaf.path);
      const std::string path = fmt::format("{}/{}", c.to, leaf.path);
      const std::string now = leaf.content.starts_with("->") ? leaf.content : leaf.content + "+";
      EXPECT_EQ(content_of(ll, path), now);
      EXPECT_EQ(content_of(fresh, path), leaf.stored ? now : "(none)");
    }
    // The moved directory lists each name once, stored or here.
    auto listed = ll.opendir(*find(ll, c.to));
    ASSERT_TRUE(listed.ok());
    std::vector<std::string> names;
    for (const auto& e : listed->entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  }
}

TEST_F(MutateTest, AFileOnlyThisInstanceHoldsIsNotMovedToATrackedNameOnAReadOnlyInstance) {
  data::FsConfig cfg = config();
  cfg.read_only = true;
  KivoLL ll = make_ll(std::move(cfg));
  InodeHandle repo = walk(ll, "acme/demo");
  ASSERT_TRUE(ll.create(repo, "a.txt.log", 0644, bytes_of("saved")).ok());
  EXPECT_EQ(error_text(ll.rename(repo, "a.txt.log", repo, "a.txt")), "mount is read-only");
  EXPECT_EQ(read_text(ll, "acme/demo/a.txt.log"), "saved");
  EXPECT_EQ(read_text(ll, "acme/demo/a.txt"), "hello world!");
  EXPECT_EQ(write_calls(), 0u);
}

// A move of a name that is nowhere replaces nothing: the destination keeps its buffered write.
TEST_F(MutateTest, AMoveOfAnIgnoredNameThatIsNowhereLeavesTheDestinationsWrite) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  InodeHandle file = walk(ll, "acme/demo/a.txt");
  ASSERT_TRUE(ll.replace_content(file, bytes_of("new")).ok());
  EXPECT_EQ(error_text(ll.rename(repo, "ghost.log", repo, "a.txt")),
            fmt::format("'ghost.log' not found in inode {}", repo.ino()));
  EXPECT_EQ(read_text(ll, "acme/demo/a.txt"), "new");
  ASSERT_TRUE(ll.write_log()->flush_waiting(file.ino()).ok());
  EXPECT_EQ(read_text(fresh_at_current(ll), "acme/demo/a.txt"), "new");
}

// Two calls that both found a name and race to remove or move it: the loser finds it gone, as a
// call made after the winner would, never with the service's refusal.
TEST_F(MutateTest, TheLoserOfARaceForOneNameFindsItGone) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  for (int round = 0; round < 12; ++round) {
    const bool unlink = round % 2 == 0;
    const std::string name = fmt::format("r{}", round);
    ASSERT_TRUE(ll.create(repo, name, 0644, bytes_of("x")).ok());
    std::vector<std::string> outcomes(2);
    std::atomic<int> ready{0};
    auto run = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      outcomes[i] = unlink ? error_text(ll.unlink(repo, name))
                           : error_text(ll.rename(repo, name, repo, fmt::format("{}-{}", name, i)));
    };
    std::thread a(run, 0);
    std::thread b(run, 1);
    a.join();
    b.join();
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{
                            fmt::format("'{}' not found in inode {}", name, repo.ino()), "ok"}))
        << (unlink ? "unlink" : "rename") << " round " << round;
  }
}

// A directory removal and a call that makes a name in the directory, the second reaching the
// repository's hold while the first holds it (its delete waits at the service), and the other way
// round. The later one sees what the first did: a name made in a directory removed meanwhile
// would make it again on the service, so it is refused as stale and sends nothing; a removal
// after the name went in is refused as not empty, as the service refuses it, in our words.
class RemovalRaceTest : public MutateTest {
 protected:
  using Make =
      std::function<std::string(const KivoLL&, const InodeHandle& repo, const InodeHandle& dir)>;
  struct Case {
    const char* what;
    Make make;
    const char* name;  // what it makes in the directory
  };
  static std::vector<Case> cases() {
    return {{"rename into it",
             [](const KivoLL& ll, const InodeHandle& repo, const InodeHandle& dir) {
               return error_text(ll.rename(repo, "a.txt", dir, "z"));
             },
             "z"},
            {"create in it",
             [](const KivoLL& ll, const InodeHandle&, const InodeHandle& dir) {
               return error_text(ll.create(dir, "f", 0644, bytes_of("f")));
             },
             "f"},
            {"symlink in it",
             [](const KivoLL& ll, const InodeHandle&, const InodeHandle& dir) {
               return error_text(ll.symlink(dir, "k", "a.txt"));
             },
             "k"}};
  }
  // The names `ll` lists in the directory sub/deep; none when it is not there.
  static std::optional<std::vector<std::string>> listed(const KivoLL& ll, const InodeHandle& sub) {
    auto dir = ll.lookup(sub, "deep");
    if (!dir.ok()) return std::nullopt;
    auto opened = ll.opendir(dir->first);
    EXPECT_TRUE(opened.ok());
    if (!opened.ok()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& e : ll.readdir(opened.value())) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  // sub/deep with its one file removed: a stored directory holding nothing.
  void empty_deep(const KivoLL& ll, const InodeHandle& deep) {
    ASSERT_TRUE(ll.unlink(deep, "c.txt").ok());
    fake_->control().clear_journal();
  }
  // Runs `first` until its request hangs at the service, holding the repository's hold, then
  // `second` until it waits for that hold; both results once the request is answered.
  std::pair<std::string, std::string> in_order(const KivoLL& ll, std::function<std::string()> first,
                                               std::function<std::string()> second) {
    fake::Control& control = fake_->control();
    auto lock = ll_data(ll).repo_state("acme", "demo")->write_state;
    control.script("ApplyOps", fake::FaultAction::hang());
    auto one = std::async(std::launch::async, first);
    EXPECT_TRUE(control.wait_for_hanging("ApplyOps", 1, kPatience));
    auto two = std::async(std::launch::async, second);
    testing::wait_until([&] { return lock->waiting() >= 1; },
                        "the second call to wait for the hold");
    control.release("ApplyOps");
    return {testing::get_within(one, "the first call"),
            testing::get_within(two, "the second call")};
  }
};

TEST_F(RemovalRaceTest, ANameMadeInADirectoryRemovedMeanwhileIsRefusedAndSendsNothing) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    KivoLL ll = make_ll();
    InodeHandle repo = walk(ll, "acme/demo");
    InodeHandle sub = walk(ll, "acme/demo/sub");
    InodeHandle deep = walk(ll, "acme/demo/sub/deep");
    empty_deep(ll, deep);
    auto [removed, made] = in_order(
        ll, [&] { return error_text(ll.rmdir(sub, "deep")); },
        [&] { return c.make(ll, repo, deep); });
    EXPECT_EQ(removed, "ok");
    EXPECT_EQ(made, fmt::format("inode {} is stale (detached)", deep.ino()));
    EXPECT_EQ(fake_->control().journal("ApplyOps").size(), 1u);
    EXPECT_EQ(listed(ll, sub), std::nullopt);
    KivoLL fresh = fresh_at_current(ll);
    EXPECT_EQ(listed(fresh, walk(fresh, "acme/demo/sub")), std::nullopt);
    EXPECT_TRUE(ll.lookup(repo, "a.txt").ok());
  }
}

TEST_F(RemovalRaceTest, ARemovalAfterANameWentInIsRefusedAsNotEmpty) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    KivoLL ll = make_ll();
    InodeHandle repo = walk(ll, "acme/demo");
    InodeHandle sub = walk(ll, "acme/demo/sub");
    InodeHandle deep = walk(ll, "acme/demo/sub/deep");
    empty_deep(ll, deep);
    auto [made, removed] = in_order(
        ll, [&] { return c.make(ll, repo, deep); },
        [&] { return error_text(ll.rmdir(sub, "deep")); });
    EXPECT_EQ(made, "ok");
    EXPECT_EQ(removed, fmt::format("'deep' in inode {} is not empty", sub.ino()));
    const std::vector<std::string> held{c.name};
    EXPECT_EQ(listed(ll, sub), held);
    KivoLL fresh = fresh_at_current(ll);
    EXPECT_EQ(listed(fresh, walk(fresh, "acme/demo/sub")), held);
  }
}

// A name that only the heap holds, made in a stored directory while its delete waits at the
// service, is found when the directory leaves the heap: the removal is refused as not empty,
// instead of leaving the name in a heap directory that makes the removed one show again.
TEST_F(RemovalRaceTest, ANameMadeInTheHeapWhileTheDeleteWaitsIsFound) {
  // sub/.gitignore covers "*.tmp"; a directory made by mkdir is the heap's whatever its name.
  const Case made_here[] = {{"mkdir",
                             [](const KivoLL& ll, const InodeHandle&, const InodeHandle& dir) {
                               return error_text(ll.mkdir(dir, "inner", 0755));
                             },
                             "inner"},
                            {"create under an ignored name",
                             [](const KivoLL& ll, const InodeHandle&, const InodeHandle& dir) {
                               return error_text(ll.create(dir, "f.tmp", 0644, bytes_of("f")));
                             },
                             "f.tmp"},
                            {"symlink under an ignored name",
                             [](const KivoLL& ll, const InodeHandle&, const InodeHandle& dir) {
                               return error_text(ll.symlink(dir, "k.tmp", "a.txt"));
                             },
                             "k.tmp"}};
  for (const Case& c : made_here) {
    SCOPED_TRACE(c.what);
    KivoLL ll = make_ll();
    InodeHandle repo = walk(ll, "acme/demo");
    InodeHandle sub = walk(ll, "acme/demo/sub");
    InodeHandle deep = walk(ll, "acme/demo/sub/deep");
    empty_deep(ll, deep);
    fake::Control& control = fake_->control();
    control.script("ApplyOps", fake::FaultAction::hang());
    auto removed =
        std::async(std::launch::async, [&] { return error_text(ll.rmdir(sub, "deep")); });
    ASSERT_TRUE(control.wait_for_hanging("ApplyOps", 1, kPatience));
    EXPECT_EQ(c.make(ll, repo, deep), "ok");
    control.release("ApplyOps");
    EXPECT_EQ(removed.get(), fmt::format("'deep' in inode {} is not empty", sub.ino()));
    EXPECT_EQ(listed(ll, sub), std::vector<std::string>{c.name});
  }
}

// Moves of a directory that close the repository's gate, and the calls that meet them there. The
// repository's gate, held or waited for by the tests below.
class GatedMoveTest : public MutateTest {
 protected:
  std::shared_ptr<support::UpgradableRwLock> gate(const KivoLL& ll) {
    return ll_state(ll).repo_gates.of("acme", "demo");
  }
  // Spins until `ready` holds; fails the test naming `what` when it does not within kPatience
  // (the event comes at once unless the code under test is wrong). Once a wait has failed, the
  // later ones of the test fail at once: the test then only lets go of its holds and joins.
  bool until(const std::function<bool()>& ready, std::string_view what,
             std::source_location at = std::source_location::current()) {
    stalled_ = stalled_ || !testing::wait_until(ready, what, at);
    return !stalled_;
  }
  // The names `ll` lists at `path` (below the root), sorted.
  std::vector<std::string> names_at(const KivoLL& ll, std::string_view path) {
    auto opened = ll.opendir(walk(ll, path));
    if (!opened.ok()) return {error_text(opened)};
    std::vector<std::string> names;
    for (const auto& e : ll.readdir(opened.value())) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }

  bool stalled_ = false;
  // Makes `path` (below the repository root) on the service with `content`, its directories
  // too, and lets go of every handle on the way, so the names are looked up afresh afterwards.
  void make_stored(const KivoLL& ll, const std::string& path, std::string_view content) {
    InodeHandle dir = ll.root();
    std::string rest = "acme/demo/" + path;
    for (std::size_t slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
      const std::string name = rest.substr(0, slash);
      rest = rest.substr(slash + 1);
      auto found = ll.lookup(dir, name);
      if (!found.ok()) found = ll.mkdir(dir, name, 0755);
      ASSERT_TRUE(found.ok()) << name;
      dir = std::move(found->first);
    }
    ASSERT_TRUE(ll.create(dir, rest, 0644, bytes_of(content)).ok()) << path;
  }
  // What a fresh instance reads at `path`: a file's content, a link's target.
  std::string fresh_text(const KivoLL& ll, std::string_view path) {
    KivoLL fresh = fresh_at_current(ll);
    InodeHandle at = fresh.root();
    std::string rest = fmt::format("acme/demo/{}", path);
    data::EntryKind kind = data::EntryKind::Dir;
    for (;;) {
      const std::size_t slash = rest.find('/');
      auto found = fresh.lookup(at, rest.substr(0, slash));
      if (!found.ok()) return "(none)";
      at = std::move(found->first);
      kind = found->second.kind;
      if (slash == std::string::npos) break;
      rest = rest.substr(slash + 1);
    }
    auto read = kind == data::EntryKind::Symlink ? fresh.readlink(at) : fresh.read(at, 0, 1 << 20);
    return read.ok() ? text(*read) : error_text(read);
  }
};

// A write that holds the gate while it makes the local copy of a stored file below a directory
// under an ignored name: the move of that directory to a tracked name waits for it, so the copy
// reaches the service. Were the move not to wait, it would find the file unchanged here, and
// the copy made after it would stay here under a tracked name.
TEST_F(GatedMoveTest, AMoveToATrackedNameWaitsForAWriteBelowTheDirectory) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  make_stored(ll, "c/h/i", "OLD");
  ASSERT_TRUE(ll.rename(repo, "c", repo, "c.log").ok());
  InodeHandle file = walk(ll, "acme/demo/c.log/h/i");
  ASSERT_TRUE(std::holds_alternative<InodeBacking::Ignored>(record(ll, file.ino())->backing.v));
  // The write holds the gate until the stored content it copies arrives.
  fake_->control().script("GetBlob", fake::FaultAction::hang());
  support::Result<std::uint32_t, InodeError> wrote = support::Err{InodeError(InodeError::Stale{0})};
  std::thread writer([&] { wrote = ll.write(file, 0, bytes_of("NEW")); });
  ASSERT_TRUE(fake_->control().wait_for_hanging("GetBlob", 1, kPatience));
  std::atomic<bool> done{false};
  support::Result<void, InodeError> moved;
  std::thread mover([&] {
    moved = ll.rename(repo, "c.log", repo, "c");
    done = true;
  });
  until([&] { return done.load() || gate(ll)->waiting() > 0; }, "the move to queue at the gate");
  fake_->control().release("GetBlob");
  writer.join();
  mover.join();
  ASSERT_TRUE(wrote.ok()) << error_text(wrote);
  ASSERT_TRUE(moved.ok()) << error_text(moved);
  ASSERT_TRUE(ll.write_log()->flush_waiting(file.ino()).ok());
  EXPECT_EQ(fresh_text(ll, "c/h/i"), "NEW");
  // A tracked file from then on.
  ASSERT_TRUE(ll.write(file, 3, bytes_of("+")).ok());
  ASSERT_TRUE(ll.write_log()->flush_waiting(file.ino()).ok());
  EXPECT_EQ(fresh_text(ll, "c/h/i"), "NEW+");
}

// A switch that comes in between a move's shared hold of the gate and its closing of the gate:
// the move finds its parent detached, as a call that waited for the switch does, and sends
// nothing of what the switch dropped.
TEST_F(GatedMoveTest, AMoveThatClosesTheGateAfterASwitchFindsItsParentsDetached) {
  KivoLL ll = make_ll();
  InodeHandle sub = walk(ll, "acme/demo/sub");
  ASSERT_TRUE(ll.mkdir(sub, "w.tmp", 0755).ok());
  ASSERT_TRUE(ll.create(walk(ll, "acme/demo/sub/w.tmp"), "x.txt", 0644, bytes_of("X")).ok());
  // The gate held shared here lets the switch in only after the move queued to close it; the
  // move waits for the repository's hold with the gate held shared too.
  std::optional<support::SharedGuard> held(gate(ll)->shared());
  std::optional<data::WriteAccess> hold;
  {
    auto taken = ll_state(ll).writer.hold("acme", "demo");
    ASSERT_TRUE(taken.ok());
    hold.emplace(std::move(taken).value());
  }
  const auto write_state = ll_data(ll).repo_state("acme", "demo").value().write_state;
  support::Result<void, InodeError> moved;
  std::thread mover([&] { moved = ll.rename(sub, "w.tmp", sub, "w"); });
  until([&] { return write_state->waiting() == 1; }, "the move to queue for the hold");
  support::Result<protocol::ChangeId, InodeError> switched =
      support::Err{InodeError(InodeError::Stale{0})};
  std::thread switcher(
      [&] { switched = ll.new_change("acme", "demo", protocol::RepoTarget::bookmark("main")); });
  until([&] { return gate(ll)->waiting() == 1; }, "the switch to queue at the gate");
  hold.reset();
  until([&] { return gate(ll)->waiting() == 2; },
        "the move to queue at the gate behind the switch");
  held.reset();
  mover.join();
  switcher.join();
  ASSERT_TRUE(switched.ok()) << error_text(switched);
  EXPECT_EQ(error_text(moved), fmt::format("inode {} is stale (detached)", sub.ino()));
  EXPECT_EQ(fresh_text(ll, "sub/w/x.txt"), "(none)");
}

// A create that waited for the gate a directory move closed makes its file where the directory
// lies after the move, under the rules there.
TEST_F(GatedMoveTest, ACreateThatWaitedForADirectoryMoveMakesItsFileWhereTheDirectoryWent) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  ASSERT_TRUE(ll.mkdir(repo, "w.log", 0755).ok());
  InodeHandle dir = walk(ll, "acme/demo/w.log");
  ASSERT_TRUE(ll.create(dir, "in.txt", 0644, bytes_of("IN")).ok());
  // The move closes the gate only once this hold is given up; the create queues behind it.
  std::optional<support::SharedGuard> held(gate(ll)->shared());
  support::Result<void, InodeError> moved;
  std::thread mover([&] { moved = ll.rename(repo, "w.log", repo, "w"); });
  until([&] { return gate(ll)->waiting() == 1; }, "the move to queue at the gate");
  support::Result<Created, InodeError> made = support::Err{InodeError(InodeError::Stale{0})};
  std::thread creator([&] { made = ll.create(dir, "new.txt", 0644, bytes_of("NEW")); });
  until([&] { return gate(ll)->waiting() == 2; }, "the create to queue at the gate");
  held.reset();
  mover.join();
  creator.join();
  ASSERT_TRUE(moved.ok()) << error_text(moved);
  ASSERT_TRUE(made.ok()) << error_text(made);
  EXPECT_EQ(read_text(ll, "acme/demo/w/new.txt"), "NEW");
  EXPECT_EQ(ll_state(ll).heap_tree.heap().resolve("acme", "demo", "w/new.txt"), nullptr);
  EXPECT_EQ(fresh_text(ll, "w/new.txt"), "NEW");
  EXPECT_EQ(fresh_text(ll, "w/in.txt"), "IN");
  EXPECT_EQ(ll_state(ll).heap_tree.heap().resolve("acme", "demo", "w.log"), nullptr);
}

// A write through a handle on a stored file taken before its directory moved where the rules
// cover it, which waited for the gate the move closed: its file was retired by the move, so the
// write lands in no copy, as one made after the move through the old path would not. The writes
// buffered before the move reached the service first.
TEST_F(GatedMoveTest, AWriteThatWaitedForAMoveUnderAnIgnoredNameFindsItsFileRetired) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  make_stored(ll, "c/h/i", "OLD");
  InodeHandle file = walk(ll, "acme/demo/c/h/i");
  ASSERT_TRUE(ll.write(file, 3, bytes_of("+")).ok());
  // The move closes the gate only once this hold is given up; the write queues behind it.
  std::optional<support::SharedGuard> held(gate(ll)->shared());
  support::Result<void, InodeError> moved;
  std::thread mover([&] { moved = ll.rename(repo, "c", repo, "c.log"); });
  until([&] { return gate(ll)->waiting() == 1; }, "the move to queue at the gate");
  support::Result<std::uint32_t, InodeError> wrote = support::Err{InodeError(InodeError::Stale{0})};
  std::thread writer([&] { wrote = ll.write(file, 4, bytes_of("!")); });
  until([&] { return gate(ll)->waiting() == 2; }, "the write to queue at the gate");
  held.reset();
  mover.join();
  writer.join();
  ASSERT_TRUE(moved.ok()) << error_text(moved);
  EXPECT_EQ(error_text(wrote), fmt::format("inode {} is stale (detached)", file.ino()));
  EXPECT_EQ(read_text(ll, "acme/demo/c.log/h/i"), "OLD+");
  EXPECT_EQ(fresh_text(ll, "c.log/h/i"), "OLD+");
  // Written at its new name, it is a stored ignored file: the write stays here.
  ASSERT_TRUE(ll.write(walk(ll, "acme/demo/c.log/h/i"), 4, bytes_of("?")).ok());
  EXPECT_EQ(read_text(ll, "acme/demo/c.log/h/i"), "OLD+?");
  EXPECT_EQ(fresh_text(ll, "c.log/h/i"), "OLD+");
}

// A create or symlink below a stored tracked directory that waited for the hold of the
// directory's move to a name the rules cover: it follows the directory and stores its name
// there, as one that came first would have been stored and moved along. Made in the heap alone,
// the name would reach the service in no order of the two calls.
TEST_F(GatedMoveTest, ANameMadeAfterWaitingForAMoveToAnIgnoredNameIsStoredWhereTheDirectoryWent) {
  using Make = std::function<bool(const KivoLL&, const InodeHandle&)>;
  const std::vector<std::pair<std::string, Make>> cases = {
      {"create",
       [](const KivoLL& ll, const InodeHandle& dir) {
         return ll.create(dir, "new", 0644, bytes_of("NEW")).ok();
       }},
      {"symlink",
       [](const KivoLL& ll, const InodeHandle& dir) { return ll.symlink(dir, "new", "NEW").ok(); }},
  };
  for (const auto& [what, make_name] : cases) {
    SCOPED_TRACE(what);
    const Make& make = make_name;
    KivoLL ll = make_ll();
    InodeHandle repo = walk(ll, "acme/demo");
    const std::string from = "p" + what;
    const std::string to = from + ".log";
    make_stored(ll, from + "/h/i", "I");
    InodeHandle dir = walk(ll, "acme/demo/" + from + "/h");
    // The move queues for the repository's hold first, with the gate closed; the call behind
    // it, at the gate.
    std::optional<data::WriteAccess> hold;
    {
      auto taken = ll_state(ll).writer.hold("acme", "demo");
      ASSERT_TRUE(taken.ok());
      hold.emplace(std::move(taken).value());
    }
    const auto write_state = ll_data(ll).repo_state("acme", "demo").value().write_state;
    support::Result<void, InodeError> moved;
    std::thread mover([&] { moved = ll.rename(repo, from, repo, to); });
    until([&] { return write_state->waiting() == 1; }, "the move to queue for the hold");
    bool made = false;
    std::thread maker([&] { made = make(ll, dir); });
    until([&] { return gate(ll)->waiting() == 1; }, "the call to queue at the gate");
    hold.reset();
    mover.join();
    maker.join();
    ASSERT_TRUE(moved.ok()) << error_text(moved);
    ASSERT_TRUE(made);
    EXPECT_EQ(fresh_text(ll, to + "/h/new"), "NEW");
    EXPECT_EQ(fresh_text(ll, to + "/h/i"), "I");
    EXPECT_EQ(fresh_text(ll, from + "/h/new"), "(none)");
  }
}

// A switch that comes in between a directory move's two holds of the gate, both parents at the
// repository root (which a switch leaves attached): the move is made again in the change switched
// to. The names only this instance held below the directory in the change it left went with the
// switch; the move must not bring them back at the new name, stored nowhere.
TEST_F(GatedMoveTest, AMoveThatASwitchCameInBetweenItsHoldsIsMadeAgainInTheSwitchedChange) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  InodeHandle sub = walk(ll, "acme/demo/sub");
  ASSERT_TRUE(ll.mkdir(sub, "made", 0755).ok());
  ASSERT_TRUE(ll.create(sub, "x.tmp", 0644, bytes_of("X")).ok());  // sub/.gitignore: *.tmp
  int passed = 0;
  support::Result<protocol::ChangeId, InodeError> switched =
      support::Err{InodeError(InodeError::Stale{0})};
  support::Result<void, InodeError> moved;
  {
    const Hooked hooked(ll, [&](TestPoint point, std::uint64_t, std::string_view name) {
      if (point != TestPoint::kBetweenGates || name != "sub" || passed++ > 0) return;
      switched = ll.new_change("acme", "demo", RepoTarget::bookmark("main"));
    });
    moved = ll.rename(repo, "sub", repo, "moved");
  }
  ASSERT_TRUE(switched.ok()) << error_text(switched);
  ASSERT_TRUE(moved.ok()) << error_text(moved);
  EXPECT_EQ(passed, 2);
  EXPECT_EQ(ll.current_change("acme", "demo").value().first, switched.value());
  const std::vector<std::string> stored{".gitignore", "b.txt", "deep"};
  EXPECT_EQ(names_at(ll, "acme/demo/moved"), stored);
  EXPECT_TRUE(ll_state(ll).heap_tree.heap().resolve("acme", "demo", "moved") == nullptr)
      << "the heap holds a part of the moved directory";
  EXPECT_EQ(fresh_text(ll, "moved/b.txt"), "bb");
  EXPECT_EQ(fresh_text(ll, "sub/b.txt"), "(none)");
}

// A rename whose parent a racing call moves at every attempt (between the attempt's reading of its
// places and its hold) ends after the bound on its attempts, having moved nothing.
TEST_F(GatedMoveTest, ARenameWhoseParentMovesAtEveryAttemptEndsAfterTheBound) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  // Only the heap holds them; w.log is ignored (the root's .gitignore: *.log) and its file is
  // sent when it moves to w, so the move closes the gate.
  ASSERT_TRUE(ll.mkdir(repo, "p", 0755).ok());
  ASSERT_TRUE(ll.mkdir(walk(ll, "acme/demo/p"), "q", 0755).ok());
  InodeHandle q = walk(ll, "acme/demo/p/q");
  ASSERT_TRUE(ll.mkdir(q, "w.log", 0755).ok());
  ASSERT_TRUE(ll.create(walk(ll, "acme/demo/p/q/w.log"), "x.txt", 0644, bytes_of("X")).ok());
  const std::uint64_t sent_before = write_calls();
  // Past twice the bound the racing moves stop, so a rename without one ends all the same.
  constexpr int kGiveUp = 2 * RepoWriter::kMaxAttempts;
  int attempts = 0;
  std::string refused;
  support::Result<void, InodeError> moved;
  {
    const Hooked hooked(ll, [&](TestPoint point, std::uint64_t, std::string_view name) {
      if (point != TestPoint::kBetweenGates || name != "w.log" || ++attempts > kGiveUp) return;
      const char* names[] = {"p", "p2"};
      const auto racing = ll.rename(repo, names[(attempts + 1) % 2], repo, names[attempts % 2]);
      if (!racing.ok() && refused.empty()) refused = error_text(racing);
    });
    moved = ll.rename(q, "w.log", q, "w");
  }
  EXPECT_EQ(refused, "");
  ASSERT_LE(attempts, kGiveUp) << "the rename was still making attempts after " << kGiveUp;
  EXPECT_EQ(attempts, RepoWriter::kMaxAttempts);
  EXPECT_NE(error_text(moved).find(fmt::format("rename of 'w.log' gave up after {} attempts",
                                               RepoWriter::kMaxAttempts)),
            std::string::npos)
      << error_text(moved);
  EXPECT_EQ(write_calls(), sent_before);
  const std::string at = attempts % 2 ? "p2" : "p";
  EXPECT_EQ(names_at(ll, fmt::format("acme/demo/{}/q", at)), std::vector<std::string>{"w.log"});
}

}  // namespace
}  // namespace kivo::core
