/*
 * Searches a text for the word authorization in any letter case. Only text bytes are lowered,
 * since the word is already lowercase.
 */
#include "client/log_redaction.h"

#include <algorithm>
#include <cctype>

namespace kivo::client {

bool mentions_authorization(std::string_view text) {
  constexpr std::string_view kWord = "authorization";
  return std::search(text.begin(), text.end(), kWord.begin(), kWord.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         }) != text.end();
}

}  // namespace kivo::client
