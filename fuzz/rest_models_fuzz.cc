// Feeds arbitrary reply bodies to the REST model decoders, the way a reply reaches them: first
// made into body text, then decoded as a repository, a listing page and an error model. None may
// crash, leak or misbehave; every failure and every decoded error model must format.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/rest/models.h"
#include "support/text.h"

namespace {

template <class T>
void check_failure(const kivo::client::json::Res<T>& r) {
  if (!r.ok() && kivo::client::debug_string(r.error()).empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text =
      kivo::client::json::body_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!kivo::support::is_utf8(text)) std::abort();

  check_failure(kivo::client::decode_create_repo_response(text));
  check_failure(kivo::client::decode_list_repos_response(text));
  if (auto model = kivo::client::decode_error_model(text)) {
    if (kivo::client::debug_string(*model).empty()) std::abort();
    if (kivo::client::debug_string(*model, true).empty()) std::abort();
  }
  return 0;
}
