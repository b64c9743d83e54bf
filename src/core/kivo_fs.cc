// KivoFs: path normalisation, the walk with link substitution, whole-file reads and listings.

#include "core/kivo_fs.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/text.h"
#include "support/trace.h"

namespace kivo::core {

namespace trace = support::trace;
using support::Err;
using support::Result;

namespace {

FsError invalid(std::string message) {
  return FsError(FsError::InvalidArgument{std::move(message)});
}

// `base` joined with `part`: one "/" between them; a part beginning with "/" replaces the base.
std::string join(std::string base, std::string_view part) {
  if (!part.empty() && part.front() == '/') return std::string(part);
  if (part.empty()) return base;
  if (!base.empty() && base.back() != '/') base += '/';
  base += part;
  return base;
}

// The last component of `path` as written: trailing "/" are passed over, "." is kept.
std::string_view last_component(std::string_view path) {
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return {};
  const std::size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1, end - slash);
}

FsError from_inode(InodeError e) { return FsError(std::move(e)); }

}  // namespace

Result<std::vector<std::string>, FsError> normalize_components(std::string_view path) {
  return KIVO_TRY(NormalPath::strict(path)).strings();
}

Result<std::vector<std::string>, FsError> normalize_path(std::string_view path) {
  return KIVO_TRY(NormalPath::lenient(path)).strings();
}

std::vector<std::string_view> plain_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = slash + 1;
  }
  return parts;
}

Result<std::shared_ptr<KivoFs>, FsError> KivoFs::create(data::FsConfig config, KivoLLEnv env) {
  auto held = std::make_shared<HeldHandles>();
  auto invalidator = std::make_shared<const Invalidator>(
      [held](Invalidation invalidation) { KivoFs::invalidate(*held, invalidation); });
  auto ll = KivoLL::make(std::move(config), std::move(invalidator), std::move(env));
  if (!ll.ok()) return Err{from_inode(std::move(ll).error())};
  return std::make_shared<KivoFs>(Key(), std::move(ll).value(), std::move(held));
}

KivoFs::KivoFs(Key, KivoLL ll, std::shared_ptr<HeldHandles> held)
    : ll_(std::move(ll)), root_(ll_.root()), held_(std::move(held)) {
  // Every walk searches the root; it is held from the start, and walks search it through root_.
  hold_handle(kRootIno, ll_.root());
}

KivoFs::~KivoFs() {
  // The removed handles are released after each shard's lock is given up.
  held_->retain([](std::uint64_t, InodeHandle&) { return false; });
  root_.release();
}

void KivoFs::invalidate(HeldHandles& held, const Invalidation& invalidation) {
  if (const auto* inode = std::get_if<Invalidation::Inode>(&invalidation.v)) {
    std::optional<InodeHandle> removed = held.remove(inode->ino);
    // Released here, outside the shard lock.
  }
}

void KivoFs::hold_handle(std::uint64_t n, InodeHandle handle) const {
  // Every walk passes its directories here and nearly all are held already: a shared look first
  // keeps concurrent walks off the shard's exclusive lock. When n is held the given handle stays
  // in `handle` and is released on return.
  if (held_->contains(n)) return;
  held_->insert_if_absent(n, [&] { return std::move(handle); });
}

Result<Resolved, FsError> KivoFs::walk_path(std::string_view path, bool follow) const {
  NormalPath components = KIVO_TRY(NormalPath::strict(path));
  const PathPeek peek = peek_path(components, follow, false);
  return walk_peeked(path, components, peek, follow, true);
}

Result<Resolved, FsError> KivoFs::walk_peeked(std::string_view path, const NormalPath& written,
                                              const PathPeek& peek, bool follow, bool real) const {
  // A walk through a link reads the link and then walks its target, in steps: the link can be
  // replaced in between (a write through a dangling link takes its place, and the target is made
  // after). What the walk found holds only if every link it followed is still there: otherwise it
  // would combine a link that is gone with a target made after it.
  std::vector<FollowedLink> followed;
  auto walked = walk_once(path, written, peek, follow, real, followed);
  for (int attempt = 1; !followed.empty() && attempt < kLinkRechecks; ++attempt) {
    if (still_bound(followed)) break;
    followed.clear();
    walked = walk_once(path, written, peek_path(written, follow, false), follow, real, followed);
  }
  return walked;
}

bool KivoFs::still_bound(const std::vector<FollowedLink>& followed) const {
  for (const FollowedLink& link : followed) {
    std::optional<InodeHandle> dir = ll_.hold_live(link.dir);
    if (!dir) return false;
    auto found = lookup_child(*dir, link.name);
    if (!found.ok() || found->first.ino() != link.ino ||
        found->second.kind != data::EntryKind::Symlink) {
      return false;
    }
    auto target = ll_.readlink(found->first);
    if (!target.ok() ||
        !std::equal(target->begin(), target->end(), link.target.begin(), link.target.end())) {
      return false;
    }
  }
  return true;
}

Result<Resolved, FsError> KivoFs::walk_once(std::string_view path, const NormalPath& written,
                                            const PathPeek& peek, bool follow, bool real,
                                            std::vector<FollowedLink>& followed) const {
  // The path being walked: as written until a link is substituted, then `rewritten`, which the
  // components view from then on.
  std::string_view current = path;
  std::string rewritten;
  NormalPath again;   // the components of `rewritten`
  bool first = true;  // the components and their peek are the caller's
  int restarts = 0;
  // What the caller would call the components walked: after a link is substituted, the components
  // its target gave all go by the link's name (`shown_base`); the ones after it, from `rest_from`
  // on, by that name and their own.
  std::string shown_base;
  std::size_t rest_count = std::string::npos;  // components after the last link followed
  for (;;) {
    if (!first) again = KIVO_TRY(NormalPath::strict(current));
    const NormalPath& components = first ? written : again;
    const std::size_t rest_from = rest_count == std::string::npos || rest_count > components.size()
                                      ? 0
                                      : components.size() - rest_count;
    auto shown = [&](std::size_t upto) {
      if (upto < rest_from) return shown_base;
      std::string out = shown_base;
      for (std::size_t k = rest_from; k <= upto; ++k) {
        out += '/';
        out += components[k];
      }
      return out;
    };
    if (components.empty()) {
      InodeHandle root = ll_.root();
      auto attr = ll_.getattr(root);
      if (!attr.ok()) return Err{from_inode(std::move(attr).error())};
      return Resolved{std::move(root), std::move(attr).value(), "/"};
    }
    // The root is pinned and root_ holds it as long as this KivoFs: the walk searches it through
    // that handle rather than counting one of its own on the record that every walk shares.
    const InodeHandle* dir = &root_;
    InodeHandle owned;  // the handle `dir` points at below the root
    InodeAttr attrs;
    attrs.kind = data::EntryKind::Dir;
    bool restarted = false;
    // The directories at the head of the path that the inode layer answers from their records
    // (no link among them) are passed without a lookup each: the walk starts at the deepest,
    // so that its cost does not grow with the depth of what was walked before.
    std::size_t from = 0;
    std::optional<BoundHead> head = hold_head(first ? peek : peek_path(components, follow, false));
    first = false;
    if (head) {
      from = head->count;
      owned = std::move(head->handle);
      dir = &owned;
      attrs = head->attr;
    }
    for (std::size_t i = from; i < components.size(); ++i) {
      const std::string_view name = components[i];
      // A file has no children: a path through one is refused as a name made below a file is
      // (resolve_parent), naming the file, and also under `force` never taken for a missing
      // name (the inode layer would take the lookup for a fault of its own).
      if (attrs.kind != data::EntryKind::Dir) {
        return Err{FsError(FsError::NotDirectory{shown(i - 1)})};
      }
      const std::uint64_t searched = dir->ino();
      auto found = lookup_child(*dir, name);
      // The searched directory stays held whether or not it had the name (the root is held from
      // the start).
      if (dir != &root_) {
        const std::uint64_t dir_ino = owned.ino();  // read before the handle is moved away
        hold_handle(dir_ino, std::move(owned));
      }
      if (!found.ok()) {
        if (std::holds_alternative<InodeError::PathNotFound>(found.error().v)) {
          return Err{FsError(FsError::NotFound{std::string(current)})};
        }
        return Err{from_inode(std::move(found).error())};
      }
      auto [child, child_attr] = std::move(found).value();
      if (child_attr.kind == data::EntryKind::Symlink && (i + 1 < components.size() || follow)) {
        auto target_bytes = ll_.readlink(child);
        const std::uint64_t child_ino = child.ino();
        child.release();
        if (!target_bytes.ok()) return Err{from_inode(std::move(target_bytes).error())};
        const std::string target(target_bytes.value().begin(), target_bytes.value().end());
        if (!support::is_utf8(target)) return Err{invalid("invalid UTF-8 in symlink target")};
        // An empty target names nothing; joined like any other it would alias the link's own
        // directory, and a write through the link would land there.
        followed.push_back({searched, std::string(name), child_ino, target});
        if (target.empty()) return Err{FsError(FsError::NotFound{std::string(current)})};
        const std::string_view rest = components.tail(i + 1);
        std::string next;
        if (!target.empty() && target.front() == '/') {
          next = join(target, rest);
        } else {
          next = join(join(std::string(components.head(i)), target), rest);
        }
        if (++restarts > kMaxSymlinkRestarts) {
          return Err{FsError(FsError::SymlinkLoop{std::string(path)})};
        }
        shown_base = shown(i);
        rest_count = components.size() - i - 1;
        // The components view the text replaced here: they are made again from it at once.
        rewritten = std::move(next);
        current = rewritten;
        restarted = true;
        break;
      }
      owned = std::move(child);
      dir = &owned;
      attrs = child_attr;
    }
    // Walked to the end without a substitution: the components are the real path.
    if (!restarted) {
      return Resolved{std::move(owned), attrs, real ? std::string(components.text()) : ""};
    }
  }
}

Result<std::pair<InodeHandle, InodeAttr>, InodeError> KivoFs::lookup_child(
    const InodeHandle& dir, std::string_view name) const {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kFsTarget, "lookup", trace::field("name", name),
                               trace::field("parent_ino", dir.ino()));
  trace::EnterGuard entered = span.enter();
  return ll_.lookup(dir, name);
}

Result<std::pair<InodeHandle, InodeAttr>, FsError> KivoFs::resolve_path(
    std::string_view path) const {
  Resolved r = KIVO_TRY(walk_path(path, true));
  return std::pair(std::move(r.handle), r.attr);
}

Result<std::pair<InodeHandle, InodeAttr>, FsError> KivoFs::resolve_path_nofollow(
    std::string_view path) const {
  Resolved r = KIVO_TRY(walk_path(path, false));
  return std::pair(std::move(r.handle), r.attr);
}

Result<ResolvedParent, FsError> KivoFs::resolve_parent(std::string_view path) const {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts = plain_components(path);
  if (path.empty() || (absolute && parts.empty())) {
    return Err{invalid("path has no parent directory")};
  }
  // "/d/." must not name d's entry in its parent: an operation on that name would act on d.
  if (const std::string_view last = last_component(path);
      parts.empty() || last == ".." || last == ".") {
    return Err{invalid("path has no file name component")};
  }
  if (!support::is_utf8(parts.back())) return Err{invalid("invalid UTF-8 in path component")};
  std::string parent = absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent = join(std::move(parent), parts[i]);
  auto [handle, attr, real] = KIVO_TRY(walk_path(parent, true));
  // The inode layer makes names under whatever parent it is given; a name under a file would be
  // made as if the file were a directory.
  if (attr.kind != data::EntryKind::Dir) {
    return Err{FsError(FsError::NotDirectory{std::move(parent)})};
  }
  return ResolvedParent{std::move(handle), attr, std::string(parts.back()), std::move(real)};
}

KivoFs::PathPeek KivoFs::peek_path(const NormalPath& components, bool follow, bool leaf) const {
  PathPeek out = ll_.peek_path(components, leaf);
  // A link to follow: the full walk says what it leads to.
  if (out.leaf && follow && out.leaf->attr.kind == data::EntryKind::Symlink) out.leaf.reset();
  return out;
}

std::optional<KivoFs::BoundHead> KivoFs::hold_head(const PathPeek& peek) const {
  if (peek.dirs == 0) return std::nullopt;
  std::optional<InodeHandle> held = ll_.hold_live(peek.dir_attr.ino);
  // Gone or detached since it was peeked: the walk from the root says what the path is now.
  if (!held) return std::nullopt;
  return BoundHead{std::move(*held), peek.dir_attr, peek.dirs};
}

Result<InodeAttr, FsError> KivoFs::stat(std::string_view path, bool follow) const {
  NormalPath components = KIVO_TRY(NormalPath::strict(path));
  const PathPeek peek = peek_path(components, follow, true);
  if (peek.leaf && !peek.leaf->conflicted) {
    return peek.leaf->attr;  // what getattr reads, but for a conflicted file's rendered size
  }
  const Resolved resolved = KIVO_TRY(walk_peeked(path, components, peek, follow, false));
  auto now = ll_.getattr(resolved.handle);
  if (!now.ok()) return Err{from_inode(std::move(now).error())};
  return std::move(now).value();
}

template <class Bytes, auto ReadPeeked>
std::optional<Result<Bytes, FsError>> KivoFs::read_bound(const NormalPath& names,
                                                         const PathPeek& peek) const {
  // A file lies in a repository: /organisation/repository/...
  const std::optional<PeekedChild>& file = peek.leaf;
  if (names.size() < 3 || !file || file->attr.kind != data::EntryKind::File || !file->blob) {
    return std::nullopt;
  }
  // The walk passed the organisation and the repository by these names, each bound to its record.
  auto read = (ll_.*ReadPeeked)(file->attr.ino, names[0], names[1], *file->blob, file->attr.size);
  if (!read) return std::nullopt;
  using Out = Result<Bytes, FsError>;
  if (!read->ok()) return Out(Err{from_inode(std::move(*read).error())});
  return Out(std::move(*read).value());
}

Result<data::SharedBytes, FsError> KivoFs::read_shared(std::string_view path) const {
  NormalPath components = KIVO_TRY(NormalPath::strict(path));
  const PathPeek peek = peek_path(components, true, true);
  if (auto read = read_bound<data::SharedBytes, &KivoLL::read_peeked_shared>(components, peek)) {
    return std::move(*read);
  }
  return data::SharedBytes::own(KIVO_TRY(read_walked(path, components, peek)));
}

Result<std::vector<std::uint8_t>, FsError> KivoFs::read_file(std::string_view path) const {
  NormalPath components = KIVO_TRY(NormalPath::strict(path));
  const PathPeek peek = peek_path(components, true, true);
  if (auto read = read_bound<std::vector<std::uint8_t>, &KivoLL::read_peeked>(components, peek)) {
    return std::move(*read);
  }
  return read_walked(path, components, peek);
}

Result<std::vector<std::uint8_t>, FsError> KivoFs::read_walked(std::string_view path,
                                                               const NormalPath& components,
                                                               const PathPeek& peek) const {
  Resolved resolved = KIVO_TRY(walk_peeked(path, components, peek, true, false));
  const InodeHandle& h = resolved.handle;
  const InodeAttr& attrs = resolved.attr;
  if (attrs.kind == data::EntryKind::Dir) {
    return Err{FsError(FsError::IsDirectory{std::string(path)})};
  }
  auto opened = [&] {
    const OpenFlags flags;
    trace::Span span =
        KIVO_SPAN(trace::Level::Debug, kFsTarget, "open",
                  trace::field("flags", debug_string(flags)), trace::field("ino", h.ino()));
    trace::EnterGuard entered = span.enter();
    return ll_.open(h, flags);
  }();
  if (!opened.ok()) return Err{from_inode(std::move(opened).error())};
  OpenFile file = std::move(opened).value();
  // Open made a conflicted file's recorded size that of its rendering, which the lookup could not
  // know; any other file's record still has the size the resolution saw.
  std::uint64_t size = attrs.size;
  if (auto now = ll_.recorded_size(h.ino())) {
    size = std::max(size, *now);
  }
  std::vector<std::uint8_t> out;
  if (size == 0) return out;
  std::uint64_t offset = 0;
  while (offset < size) {
    const auto chunk =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(size - offset, kReadChunk));
    auto bytes = [&] {
      trace::Span span =
          KIVO_SPAN(trace::Level::Debug, kFsTarget, "read", trace::field("offset", offset),
                    trace::field("size", chunk), trace::field("fh", file.fh));
      trace::EnterGuard entered = span.enter();
      return ll_.read(file.handle, offset, chunk);
    }();
    if (!bytes.ok()) return Err{from_inode(std::move(bytes).error())};
    if (bytes.value().empty()) break;
    if (offset == 0) {
      // A file read in one call is returned as read: a copy of a large one into fresh memory costs
      // a page fault per 4 KiB.
      if (bytes.value().size() == size) return std::move(bytes).value();
      // The size is the service's word, not a promise: room for what arrived and one more chunk,
      // then the buffer grows with what actually comes.
      out.reserve(std::min<std::uint64_t>(size, bytes.value().size() + kReadChunk));
    }
    out.insert(out.end(), bytes.value().begin(), bytes.value().end());
    offset += bytes.value().size();
    // A short read ended at the content's end as it was then: a further read would append bytes
    // of a later content.
    if (bytes.value().size() < chunk) break;
  }
  return out;
}

Result<std::vector<std::uint8_t>, FsError> KivoFs::read_path(std::string_view path) const {
  std::vector<std::uint8_t> bytes = KIVO_TRY(read_file(path));
  bytes.shrink_to_fit();
  return bytes;
}

Result<std::vector<std::pair<std::string, data::EntryKind>>, FsError> KivoFs::read_dir(
    std::string_view path) const {
  auto [h, attrs] = KIVO_TRY(resolve_path(path));
  if (attrs.kind != data::EntryKind::Dir) {
    return Err{FsError(FsError::NotDirectory{std::string(path)})};
  }
  auto opened = ll_.opendir(h);
  if (!opened.ok()) return Err{from_inode(std::move(opened).error())};
  std::vector<DirEntry> entries = ll_.readdir(std::move(opened).value());
  std::vector<std::pair<std::string, data::EntryKind>> out;
  out.reserve(entries.size());
  for (DirEntry& e : entries) out.emplace_back(std::move(e.name), e.attr.kind);
  return out;
}

Result<std::vector<std::string>, FsError> KivoFs::readdir(std::string_view path) const {
  auto entries = KIVO_TRY(read_dir(path));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& [name, kind] : entries) names.push_back(std::move(name));
  return names;
}

Result<std::string, FsError> KivoFs::readlink(std::string_view path) const {
  auto [h, attrs] = KIVO_TRY(resolve_path_nofollow(path));
  if (attrs.kind != data::EntryKind::Symlink) return Err{invalid("not a symlink")};
  auto target = ll_.readlink(h);
  if (!target.ok()) return Err{from_inode(std::move(target).error())};
  std::string text(target.value().begin(), target.value().end());
  if (!support::is_utf8(text)) return Err{invalid("invalid UTF-8 in symlink target")};
  return text;
}

Result<std::string, FsError> KivoFs::realpath(std::string_view path) const {
  Resolved r = KIVO_TRY(walk_path(path, true));
  return std::move(r.real);
}

Result<void, FsError> KivoFs::link(std::string_view, std::string_view) const {
  return Err{FsError(FsError::Unsupported{"hard links"})};
}

}  // namespace kivo::core
