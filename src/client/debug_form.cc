/*
 * Renders debug forms into a string piece by piece. DebugRecord opens the braces with its first
 * field and closes them in finish. debug_variant wraps a single payload. append_indented adds four
 * blanks after each newline, so multi-line nested forms stay aligned.
 */
#include "client/debug_form.h"

namespace kivo::client {

namespace {

// Indents every line after the first, so nested pretty forms keep their shape.
void append_indented(std::string& out, std::string_view text) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
}

}  // namespace

DebugRecord::DebugRecord(std::string_view name, bool pretty) : out_(name), pretty_(pretty) {}

DebugRecord& DebugRecord::field(std::string_view name, std::string_view value) {
  if (pretty_) {
    // The first field also opens the brace. In the pretty form every field ends with a comma, the
    // last one included.
    out_.append(any_ ? "\n    " : " {\n    ");
    out_.append(name);
    out_.append(": ");
    append_indented(out_, value);
    out_.push_back(',');
  } else {
    out_.append(any_ ? ", " : " { ");
    out_.append(name);
    out_.append(": ");
    out_.append(value);
  }
  any_ = true;
  return *this;
}

std::string DebugRecord::finish() {
  // A record with no fields renders as the bare name with no braces. The text is then moved out of
  // the record.
  if (any_) out_.append(pretty_ ? "\n}" : " }");
  return std::move(out_);
}

std::string debug_variant(std::string_view name, std::string_view payload, bool pretty) {
  std::string out(name);
  if (pretty) {
    out.append("(\n    ");
    append_indented(out, payload);
    out.append(",\n)");
  } else {
    out.push_back('(');
    out.append(payload);
    out.push_back(')');
  }
  return out;
}

}  // namespace kivo::client
