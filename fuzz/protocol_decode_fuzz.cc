// Feeds arbitrary bytes to every reply decoder of the wire codec. The first byte picks the
// message; the rest is the reply. A decoder must never crash, leak or touch memory outside the
// reply, and every failure must format. Replies are concatenable: two accepted replies back to
// back are one accepted reply.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "protocol/codec.h"

namespace {

using kivo::protocol::decode;

template <class M>
void check(std::span<const std::uint8_t> reply) {
  auto once = decode<M>(reply);
  if (!once.ok()) {
    const std::string text = fmt::format("{}", once.error());
    if (text.empty()) std::abort();
    return;
  }
  std::vector<std::uint8_t> twice(reply.begin(), reply.end());
  twice.insert(twice.end(), reply.begin(), reply.end());
  if (!decode<M>(twice).ok()) std::abort();
}

using Check = void (*)(std::span<const std::uint8_t>);

constexpr Check kChecks[] = {
    check<kivo::protocol::GetChangeResponse>,
    check<kivo::protocol::GetCommitResponse>,
    check<kivo::protocol::ResolveRefResponse>,
    check<kivo::protocol::ListChangesResponse>,
    check<kivo::protocol::CreateChangeResponse>,
    check<kivo::protocol::MoveBookmarkResponse>,
    check<kivo::protocol::CreateBookmarkResponse>,
    check<kivo::protocol::SnapshotChangeResponse>,
    check<kivo::protocol::BlobChunk>,
    check<kivo::protocol::ApplyOpsResponse>,
    check<kivo::protocol::ListRefsResponse>,
    check<kivo::protocol::ListTreeResponse>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t which = data[0] % std::size(kChecks);
  kChecks[which](std::span<const std::uint8_t>(data + 1, size - 1));
  return 0;
}
