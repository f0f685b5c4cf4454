// Hand-written JSON output: our documents' byte layout is fixed (member order, two-space
// indentation, escapes), which a general serializer does not promise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base::json_text {

// Appends `value` as a JSON string literal: `\"`, `\\`, `\b`, `\f`, `\n`, `\r`, `\t`, other
// controls below U+0020 as `\u00xx` (lower-case hex); everything else, `/` and non-ASCII
// included, as is.
void append_string(std::string& out, std::string_view value);

// Whether append_string would escape anything in `value`: a byte below 0x20, '"' or '\\'.
// Most texts (issue bodies, names) need nothing and are copied whole.
bool needs_escape(std::string_view value);

// Pretty JSON, written in order: two-space indentation, one member or element per line,
// "key": value, and empty containers as {} and [].
class PrettyWriter {
 public:
  std::string take() { return std::move(out_); }

  void open(char bracket);
  void close(char bracket);
  // Starts the next element of an array.
  void next();
  // Starts the next member of an object; its value follows.
  void key(std::string_view name);
  void string(std::string_view value) { append_string(out_, value); }
  void integer(std::int64_t value);

 private:
  std::string out_;
  int depth_ = 0;
  bool first_ = true;
};

}  // namespace base::json_text
