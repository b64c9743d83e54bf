/*
 * Keeps a process-wide list of secrets in their text and hex spellings, and rewrites log lines so
 * that every occurrence becomes the redaction marker. register_secret adds the five forms of a
 * secret under the writer lock and re-sorts the list. scrub_secrets copies a line and replaces
 * each form in turn under the reader lock, so several threads can scrub at once while a
 * registration waits for them. The two predicates share no state with the list.
 */
#include "client/transport/log_redaction.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "support/mutex.h"

namespace kivo::client {

namespace {

constexpr std::string_view kRedacted = "<redacted>";

struct SecretForms {
  support::SharedMutex mu;
  std::vector<std::string> forms GUARDED_BY(mu);  // longest first
};

SecretForms& secrets() {
  // Leaked on purpose: log lines may arrive from library threads while the process exits.
  static auto* held = new SecretForms;
  return *held;
}

// Each byte becomes two digits, high nibble first, and `spaced` puts one space between bytes but
// none at either end; "ab" in lower case gives "61 62" spaced and "6162" unspaced.
std::string hex_form(std::string_view text, bool upper, bool spaced) {
  constexpr std::string_view kLower = "0123456789abcdef";
  constexpr std::string_view kUpper = "0123456789ABCDEF";
  const std::string_view digits = upper ? kUpper : kLower;
  std::string out;
  for (unsigned char c : text) {
    if (spaced && !out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

// The next search starts just past the marker just inserted, so the marker's own text is never
// searched again.
void replace_all(std::string& text, std::string_view form) {
  for (std::size_t at = text.find(form); at != std::string::npos;
       at = text.find(form, at + kRedacted.size())) {
    text.replace(at, form.size(), kRedacted);
  }
}

}  // namespace

bool mentions_authorization(std::string_view text) {
  constexpr std::string_view kWord = "authorization";
  // Only the line's character is lowered, so this matches in any case only because kWord is
  // written in lower case.
  return std::search(text.begin(), text.end(), kWord.begin(), kWord.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         }) != text.end();
}

bool is_byte_dump_source(std::string_view file) {
  constexpr std::array<std::string_view, 3> kSources{"/tcp_posix.cc", "/secure_endpoint.cc",
                                                     "/posix_endpoint.cc"};
  // The leading slash in each suffix means a file such as "my_tcp_posix.cc" does not match, and
  // neither does a bare name without a directory.
  return std::any_of(kSources.begin(), kSources.end(),
                     [&](std::string_view source) { return file.ends_with(source); });
}

void register_secret(std::string_view secret) {
  // An empty form would match at every position, and replace_all would keep inserting markers
  // without ever reaching the end.
  if (secret.empty()) return;
  SecretForms& held = secrets();
  support::WriterLock lock(held.mu);
  for (std::string form :
       {std::string(secret), hex_form(secret, false, true), hex_form(secret, true, true),
        hex_form(secret, false, false), hex_form(secret, true, false)}) {
    // Duplicates are skipped: a byte with no nibble above 9 gives the same lower and upper hex
    // form, as "0" gives "30" in both cases.
    if (std::find(held.forms.begin(), held.forms.end(), form) == held.forms.end()) {
      held.forms.push_back(std::move(form));
    }
  }
  // Longer forms first, so a secret that contains another is replaced whole.
  std::stable_sort(held.forms.begin(), held.forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// With nothing registered the line comes back unchanged; the copy is scrubbed, never the caller's
// text.
std::string scrub_secrets(std::string_view line) {
  std::string out(line);
  SecretForms& held = secrets();
  support::ReaderLock lock(held.mu);
  for (const std::string& form : held.forms) replace_all(out, form);
  return out;
}

}  // namespace kivo::client
