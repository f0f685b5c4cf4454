/*
 * Writes JSON text: string literals with only the required escapes, and a PrettyWriter that builds
 * nested containers from calls made in document order. The escape test checks eight bytes at a
 * time with bit tricks and checks single bytes for the tail or around a flagged byte. PrettyWriter
 * keeps only the output, the depth and whether the current container is still empty.
 */
#include "base/json_text.hpp"

#include <charconv>
#include <cstring>

namespace base::json_text {

namespace {

// Whether any of the eight bytes in `word` needs an escape: below 0x20 (bytes >= 0x80 are never
// flagged), '"' or '\\'. Long texts such as issue bodies are mostly runs of such plain bytes.
bool word_needs_escape(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // Subtracting 0x20 from each byte sets its high bit only for bytes below 0x20, and masking with
  // ~word discards bytes whose high bit was already set: 0x0a becomes 0xea and is flagged, while
  // 0x41 becomes 0x21 and is not.
  const uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;
  // XOR turns each byte equal to the quote or the backslash into zero, which has_zero then
  // detects.
  return (control | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

bool byte_needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_indent(std::string& out, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

}  // namespace

bool needs_escape(std::string_view value) {
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, value.data() + i, sizeof word);
    if (word_needs_escape(word)) return true;
  }
  for (; i < value.size(); ++i) {
    if (byte_needs_escape(static_cast<unsigned char>(value[i]))) return true;
  }
  return false;
}

void append_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the pending unescaped run
  std::size_t i = 0;
  while (i < value.size()) {
    if (i + 8 <= value.size()) {
      uint64_t word;
      std::memcpy(&word, value.data() + i, sizeof word);
      // A word with nothing to escape is skipped whole; otherwise the loop advances one byte and
      // tries a full word again from the next position.
      if (!word_needs_escape(word)) {
        i += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(value[i]);
    ++i;
    if (!byte_needs_escape(c)) continue;
    // Appends the plain bytes since the last escape, without this byte: for "a\nb", the newline at
    // index 1 appends "a" and moves run to 2.
    out.append(value.data() + run, i - 1 - run);
    run = i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(value.data() + run, value.size() - run);
  out += '"';
}

void PrettyWriter::open(char bracket) {
  out_ += bracket;
  ++depth_;
  first_ = true;
}

void PrettyWriter::close(char bracket) {
  --depth_;
  // If first_ is still set, nothing was written inside, so the bracket closes on the same line as
  // {} or [].
  if (!first_) {
    out_ += '\n';
    append_indent(out_, depth_);
  }
  out_ += bracket;
  first_ = false;
}

void PrettyWriter::next() {
  if (!first_) out_ += ',';
  out_ += '\n';
  append_indent(out_, depth_);
  first_ = false;
}

void PrettyWriter::key(std::string_view name) {
  next();
  append_string(out_, name);
  out_ += ": ";
}

void PrettyWriter::integer(std::int64_t value) {
  char digits[24];
  // The widest int64, its minimum, needs 20 characters, so 24 always fits.
  out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace base::json_text
