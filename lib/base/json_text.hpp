// Hand-written JSON output: our documents' byte layout is fixed (member order, two-space
// indentation, escapes), which a general serializer does not promise.
#pragma once

#include <string>
#include <string_view>

namespace base::json_text {

// Appends `value` as a JSON string literal: `\"`, `\\`, `\b`, `\f`, `\n`, `\r`, `\t`, other
// controls below U+0020 as `\u00xx` (lower-case hex); everything else, `/` and non-ASCII
// included, as is.
void append_string(std::string& out, std::string_view value);

inline void append_indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

}  // namespace base::json_text
