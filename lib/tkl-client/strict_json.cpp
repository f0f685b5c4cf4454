/*
 * Implements a strict JSON reader that walks a borrowed string_view with one cursor, index_,
 * advanced through peek() and eat(). Each error carries a line and column worked out from how many
 * bytes had been consumed when it was raised. The structural helpers serve the object() and
 * array() templates, which call a caller's callback for each member or element and then position
 * any unpositioned error after the closing bracket. Scalars are read in three strengths: decoded
 * into a string or Number, validated without being kept (a null output pointer), or skipped by the
 * ignore routines. remaining_depth_ bounds nesting across object() and array() through enter() and
 * leave(), while ignore() tracks nesting in its own stack instead of recursing.
 */
#include "tkl-client/strict_json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/ascii.hpp"
#include "base/quote.hpp"
#include "base/unicode.hpp"

namespace tkl::json {
namespace {

using base::ascii::hex_value;
using base::ascii::is_digit;

// Where a string's plain run from `i` may end, skipped eight bytes at a time: the first word
// holding a quote, a backslash or a control character (or the last bytes, fewer than eight) is
// left to the byte-wise scan. `seen` collects whether any byte skipped is not ASCII.
std::size_t plain_run_end(std::string_view bytes, std::size_t i, unsigned char& seen) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  // Non-zero when some byte of `x` is below `n` (n <= 128).
  const auto has_less = [](std::uint64_t x, std::uint64_t n) {
    // The result is non-zero exactly when some byte is below n; the ~x term masks out bytes of
    // 0x80 or more, so they never count as small.
    return (x - kOnes * n) & ~x & kHighs;
  };
  std::uint64_t high = 0;
  while (bytes.size() - i >= sizeof(std::uint64_t)) {
    std::uint64_t word;
    // memcpy loads a word from any alignment; byte order does not matter because only whether some
    // byte matches is tested.
    std::memcpy(&word, bytes.data() + i, sizeof word);
    // XOR with a repeated quote or backslash turns exactly the equal bytes into zero, which
    // has_less(..., 1) finds. A hit anywhere stops the skip before this whole word, and
    // parse_string's byte-wise loop then finds the exact byte.
    if (has_less(word, 0x20) | has_less(word ^ (kOnes * '"'), 1) |
        has_less(word ^ (kOnes * '\\'), 1)) {
      break;
    }
    // Only whether any skipped byte had its high bit set matters, so seen is later set to 0x80,
    // which is enough for the caller's `seen >= 0x80` test.
    high |= word & kHighs;
    i += sizeof word;
  }
  if (high != 0) seen = 0x80;
  return i;
}

// Encodes cp in one to four bytes, chosen by range; for example 0xE9 gives 0xC3 0xA9. parse_escape
// passes either a unit outside the surrogate range or a combined code point no larger than
// 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string Error::display() const {
  // An error that fix() has not yet positioned shows only its message.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string unexpected_text(const Number& value) {
  switch (value.kind) {
    case Number::Kind::kUnsigned:
      return fmt::format("integer `{}`", value.u);
    case Number::Kind::kSigned:
      return fmt::format("integer `{}`", value.i);
    case Number::Kind::kFloat:
      return fmt::format("floating point `{}`", base::float_text(value.f));
  }
  // Reached only for a kind outside the enumerators, and gives an empty description.
  return {};
}

std::string unexpected_text(const Content& value) {
  switch (value.kind) {
    case Content::Kind::kNull:
      return "null";
    case Content::Kind::kBool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Content::Kind::kNumber:
      return unexpected_text(value.number);
    case Content::Kind::kString:
      return "string " + base::quote_string(value.text);
    case Content::Kind::kArray:
      return "sequence";
    case Content::Kind::kObject:
      return "map";
  }
  return {};
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

// Each code maps to one fixed message, which error() and peek_error() copy into Error.message.
std::string_view Reader::text(Code code) {
  switch (code) {
    case Code::kEofWhileParsingList:
      return "EOF while parsing a list";
    case Code::kEofWhileParsingObject:
      return "EOF while parsing an object";
    case Code::kEofWhileParsingString:
      return "EOF while parsing a string";
    case Code::kEofWhileParsingValue:
      return "EOF while parsing a value";
    case Code::kExpectedColon:
      return "expected `:`";
    case Code::kExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Code::kExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Code::kExpectedSomeIdent:
      return "expected ident";
    case Code::kExpectedSomeValue:
      return "expected value";
    case Code::kInvalidEscape:
      return "invalid escape";
    case Code::kInvalidNumber:
      return "invalid number";
    case Code::kNumberOutOfRange:
      return "number out of range";
    case Code::kInvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Code::kControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::kKeyMustBeAString:
      return "key must be a string";
    case Code::kLoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Code::kTrailingComma:
      return "trailing comma";
    case Code::kTrailingCharacters:
      return "trailing characters";
    case Code::kUnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Code::kRecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return {};
}

// ---- Positions ----------------------------------------------------------------------------

Error Reader::error_at(std::size_t index, std::string message) const {
  // Counts over the consumed prefix bytes_[0, index). The line is one plus the number of newlines
  // before the last line's start, and the column is the number of bytes after the last newline.
  // Example: for "a\nbc" at index 3, the prefix is "a\nb", line_start is 2, line is 2 and column
  // is 1.
  const std::string_view consumed = bytes_.substr(0, index);
  const auto last_newline = consumed.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (consumed[i] == '\n') ++line;
  }
  return Error{std::move(message), line, index - line_start};
}

Error Reader::peek_error(Code code) const {
  return error_at(std::min(bytes_.size(), index_ + 1), std::string(text(code)));
}

Error Reader::here(std::string message) const { return error_at(index_, std::move(message)); }

Error Reader::fix(Error error) const {
  // An error that already has a line keeps it, so once an inner wrapper has positioned it, the
  // outer wrappers' fix() calls leave it in place.
  if (error.line != 0) return error;
  return here(std::move(error.message));
}

// ---- Structure ----------------------------------------------------------------------------

std::optional<unsigned char> Reader::skip_whitespace() {
  // Only the four JSON whitespace bytes are skipped; the result is the next byte, or nullopt at
  // the end.
  while (index_ < bytes_.size()) {
    const char c = bytes_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++index_;
  }
  return peek();
}

Result<void> Reader::enter() {
  // The allowance is decremented first and restored on refusal, so a refused enter() needs no
  // leave(). Starting from kMaxDepth 128, the 128th nested level brings it to zero and is refused.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return std::unexpected(peek_error(Code::kRecursionLimitExceeded));
  }
  return {};
}

// `first` stays true until the first key is read; after that, a comma must come before each key. A
// leading comma, as in "{,", takes the first-key branch and then fails with kKeyMustBeAString.
Result<std::optional<std::string>> Reader::next_key(bool& first) {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(Code::kEofWhileParsingObject));
  if (*c == '}') return std::optional<std::string>();
  if (*c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(Code::kExpectedObjectCommaOrEnd));
  }
  // Reached when input ends right after a comma.
  if (!c) return std::unexpected(peek_error(Code::kEofWhileParsingValue));
  if (*c == '}') return std::unexpected(peek_error(Code::kTrailingComma));
  if (*c != '"') return std::unexpected(peek_error(Code::kKeyMustBeAString));
  eat();
  auto key = parse_string();
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<std::string>(std::move(*key));
}

// Mirrors next_key without reading anything: on true, the callback stands before the element. A
// leading comma, as in "[,1]", is left for the callback to reject.
Result<bool> Reader::has_next_element(bool& first) {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(Code::kEofWhileParsingList));
  if (*c == ']') return false;
  if (*c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(Code::kExpectedListCommaOrEnd));
  }
  if (!c) return std::unexpected(peek_error(Code::kEofWhileParsingValue));
  if (*c == ']') return std::unexpected(peek_error(Code::kTrailingComma));
  return true;
}

Result<void> Reader::end_object() {
  // object() calls this after its member loop even when that loop failed, so the reader may stand
  // in the middle of a member. A ',' then gives kTrailingComma and any other byte gives
  // kTrailingCharacters.
  const auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(Code::kEofWhileParsingObject));
  if (*c == '}') {
    eat();
    return {};
  }
  return std::unexpected(peek_error(*c == ',' ? Code::kTrailingComma : Code::kTrailingCharacters));
}

Result<void> Reader::end_array() {
  const auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(Code::kEofWhileParsingList));
  if (*c == ']') {
    eat();
    return {};
  }
  // A comma here is consumed, and the byte after it decides between kTrailingComma (a ']' follows)
  // and kTrailingCharacters.
  if (*c == ',') {
    eat();
    const auto after = skip_whitespace();
    return std::unexpected(
        peek_error(after == ']' ? Code::kTrailingComma : Code::kTrailingCharacters));
  }
  return std::unexpected(peek_error(Code::kExpectedListCommaOrEnd));
}

Result<void> Reader::colon() {
  const auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(Code::kEofWhileParsingObject));
  if (*c != ':') return std::unexpected(peek_error(Code::kExpectedColon));
  eat();
  return {};
}

Result<void> Reader::end() {
  // Any byte left after whitespace is refused, and it is positioned as though consumed.
  if (skip_whitespace()) return std::unexpected(peek_error(Code::kTrailingCharacters));
  return {};
}

// ---- Scalars ------------------------------------------------------------------------------

Result<void> Reader::ident(std::string_view rest) {
  // Each expected byte is eaten before it is compared, so a mismatch is positioned on the wrong
  // byte itself. For example, "nux" fails with kExpectedSomeIdent at the 'x', and "nu" at the end
  // of input fails with kEofWhileParsingValue.
  for (char expected : rest) {
    const auto c = peek();
    if (!c) return std::unexpected(error(Code::kEofWhileParsingValue));
    eat();
    if (*c != static_cast<unsigned char>(expected)) {
      return std::unexpected(error(Code::kExpectedSomeIdent));
    }
  }
  return {};
}

Result<Number> Reader::parse_number(bool positive) {
  // start lies after any '-' the caller ate, so digits never includes the sign; `positive` carries
  // it.
  const std::size_t start = index_;
  const auto first = peek();
  if (!first) return std::unexpected(error(Code::kEofWhileParsingValue));
  eat();
  bool integral = true;
  // A leading zero may not be followed by another digit: "01" is refused at the second digit.
  // "0.5" and "0e1" go on.
  if (*first == '0') {
    if (is_digit(peek_or_null())) return std::unexpected(peek_error(Code::kInvalidNumber));
  } else if (is_digit(*first)) {
    while (is_digit(peek_or_null())) eat();
  } else {
    return std::unexpected(error(Code::kInvalidNumber));
  }
  if (peek_or_null() == '.') {
    integral = false;
    eat();
    bool any = false;
    while (is_digit(peek_or_null())) {
      eat();
      any = true;
    }
    // A dot needs at least one digit after it: "1." at the end of input gives
    // kEofWhileParsingValue, and "1.x" gives kInvalidNumber.
    if (!any) {
      return std::unexpected(
          peek_error(peek() ? Code::kInvalidNumber : Code::kEofWhileParsingValue));
    }
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    integral = false;
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    // The exponent needs at least one digit after its optional sign; the digit is eaten before it
    // is checked, so the error falls on it.
    const auto digit = peek();
    if (!digit) return std::unexpected(error(Code::kEofWhileParsingValue));
    eat();
    if (!is_digit(*digit)) return std::unexpected(error(Code::kInvalidNumber));
    while (is_digit(peek_or_null())) eat();
  }
  const std::string_view digits = bytes_.substr(start, index_ - start);
  Number number;
  if (integral) {
    std::uint64_t magnitude = 0;
    // from_chars fails for magnitudes above 2^64-1, and such integers fall through to strtod as
    // doubles.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc() && positive) {
      number.kind = Number::Kind::kUnsigned;
      number.u = magnitude;
      return number;
    }
    // Negative zero and magnitudes beyond the signed range become doubles.
    if (ec == std::errc() && magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
      number.kind = Number::Kind::kSigned;
      // 2^63 cannot be negated within int64, so "-9223372036854775808" maps straight to the
      // minimum; "-9223372036854775809" is past the limit and becomes a double.
      number.i = magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                       : -static_cast<std::int64_t>(magnitude);
      return number;
    }
  }
  // A copy is needed because strtod reads up to a NUL, and digits is a view into the longer input.
  std::string text(digits);
  double value = std::strtod(text.c_str(), nullptr);  // the "C" locale is never changed
  // For example, "1e400" overflows to infinity and is refused, while an underflow such as "1e-400"
  // gives a tiny or zero value and is accepted.
  if (std::isinf(value)) return std::unexpected(error(Code::kNumberOutOfRange));
  number.kind = Number::Kind::kFloat;
  // The sign is applied after conversion, so "-0" gives -0.0.
  number.f = positive ? value : -value;
  return number;
}

Result<void> Reader::ignore_number() {
  // Uses the same grammar as parse_number but converts nothing, so out-of-range values such as
  // "1e400" pass. A missing digit after '.' or 'e', even at the end of input, gives
  // kInvalidNumber.
  const auto first = peek();
  if (first) eat();
  if (first == '0') {
    if (is_digit(peek_or_null())) return std::unexpected(peek_error(Code::kInvalidNumber));
  } else if (first && is_digit(*first)) {
    while (is_digit(peek_or_null())) eat();
  } else {
    return std::unexpected(error(Code::kInvalidNumber));
  }
  if (peek_or_null() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek_or_null())) {
      eat();
      any = true;
    }
    if (!any) return std::unexpected(peek_error(Code::kInvalidNumber));
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    const auto digit = peek();
    if (digit) eat();
    if (!digit || !is_digit(*digit)) return std::unexpected(error(Code::kInvalidNumber));
    while (is_digit(peek_or_null())) eat();
  }
  return {};
}

Result<std::uint16_t> Reader::hex_escape() {
  // With fewer than four bytes left, the cursor jumps to the end so the EOF error is positioned
  // there.
  if (bytes_.size() - index_ < 4) {
    index_ = bytes_.size();
    return std::unexpected(error(Code::kEofWhileParsingString));
  }
  int value = 0;
  bool valid = true;
  // All four bytes are read and eaten before validity is reported, so a bad digit is positioned
  // after the fourth byte. For example, "00e9" yields 0xE9.
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(bytes_[index_ + k]);
    if (digit < 0) valid = false;
    value = value * 16 + (digit < 0 ? 0 : digit);
  }
  index_ += 4;
  if (!valid) return std::unexpected(error(Code::kInvalidEscape));
  return static_cast<std::uint16_t>(value);
}

Result<void> Reader::parse_escape(std::string* out) {
  const auto c = peek();
  if (!c) return std::unexpected(error(Code::kEofWhileParsingString));
  eat();
  switch (*c) {
    case '"':
      if (out) *out += '"';
      return {};
    case '\\':
      if (out) *out += '\\';
      return {};
    case '/':
      if (out) *out += '/';
      return {};
    case 'b':
      if (out) *out += '\b';
      return {};
    case 'f':
      if (out) *out += '\f';
      return {};
    case 'n':
      if (out) *out += '\n';
      return {};
    case 'r':
      if (out) *out += '\r';
      return {};
    case 't':
      if (out) *out += '\t';
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error(Code::kInvalidEscape));
  }
  auto unit = hex_escape();
  if (!unit) return std::unexpected(std::move(unit.error()));
  const std::uint16_t n1 = *unit;
  // A trailing surrogate with no leading one before it is reported with
  // kLoneLeadingSurrogateInHexEscape.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
    return std::unexpected(error(Code::kLoneLeadingSurrogateInHexEscape));
  }
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    if (out) append_utf8(*out, n1);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    const auto next = peek();
    if (!next) return std::unexpected(error(Code::kEofWhileParsingString));
    eat();
    if (*next != static_cast<unsigned char>(expected)) {
      return std::unexpected(error(Code::kUnexpectedEndOfHexEscape));
    }
  }
  auto trail = hex_escape();
  if (!trail) return std::unexpected(std::move(trail.error()));
  const std::uint16_t n2 = *trail;
  if (n2 < 0xDC00 || n2 > 0xDFFF) {
    return std::unexpected(error(Code::kLoneLeadingSurrogateInHexEscape));
  }
  if (out) {
    append_utf8(*out,
                ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }
  return {};
}

Result<void> Reader::parse_string(std::string* out) {
  // Raw runs are checked one by one: an escape only ever adds whole, valid UTF-8 that starts a
  // sequence, so the runs are valid exactly when the decoded whole is. The failure is reported
  // at the closing quote, after any other problem in the string.
  bool valid = true;
  for (;;) {
    const std::size_t run_start = index_;
    unsigned char seen = 0;  // every byte of the run or-ed: below 0x80, the run is ASCII
    // The word-wise skip passes only whole words without a stop byte; the byte loop below finishes
    // the run and ORs each byte into seen.
    index_ = plain_run_end(bytes_, index_, seen);
    while (index_ < bytes_.size()) {
      const auto c = static_cast<unsigned char>(bytes_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      seen |= c;
      ++index_;
    }
    const std::string_view run = bytes_.substr(run_start, index_ - run_start);
    // Runs of pure ASCII skip the UTF-8 check. Once a run fails, later runs are not checked, but
    // reading continues to the closing quote.
    if (valid && seen >= 0x80 && !base::unicode::is_valid_utf8(run)) valid = false;
    // A null out is the check-only mode used by check_string and check_content: the same checks
    // run, but nothing is appended.
    if (out) out->append(run);
    if (index_ == bytes_.size()) return std::unexpected(error(Code::kEofWhileParsingString));
    const char c = bytes_[index_];
    if (c == '"') {
      eat();
      if (!valid) return std::unexpected(error(Code::kInvalidUnicodeCodePoint));
      return {};
    }
    if (c == '\\') {
      eat();
      if (auto escaped = parse_escape(out); !escaped) return std::unexpected(escaped.error());
      continue;
    }
    // The control byte is eaten first, so the error is positioned on it.
    eat();
    return std::unexpected(error(Code::kControlCharacterWhileParsingString));
  }
}

Result<std::string> Reader::parse_string() {
  std::string out;
  if (auto parsed = parse_string(&out); !parsed) return std::unexpected(std::move(parsed.error()));
  return out;
}

Result<void> Reader::ignore_escape() {
  const auto c = peek();
  if (!c) return std::unexpected(error(Code::kEofWhileParsingString));
  eat();
  switch (*c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return {};
    case 'u': {
      auto unit = hex_escape();
      if (!unit) return std::unexpected(std::move(unit.error()));
      return {};
    }
    default:
      return std::unexpected(error(Code::kInvalidEscape));
  }
}

Result<void> Reader::ignore_string() {
  // Unlike parse_string, there is no UTF-8 check, and a control byte is reported without being
  // eaten, so that error is positioned one byte earlier.
  for (;;) {
    while (index_ < bytes_.size()) {
      const auto c = static_cast<unsigned char>(bytes_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == bytes_.size()) return std::unexpected(error(Code::kEofWhileParsingString));
    const char c = bytes_[index_];
    if (c == '"') {
      eat();
      return {};
    }
    if (c == '\\') {
      eat();
      if (auto escaped = ignore_escape(); !escaped) return escaped;
      continue;
    }
    return std::unexpected(error(Code::kControlCharacterWhileParsingString));
  }
}

Error Reader::peek_invalid_type(std::string_view expecting) {
  // A scalar is consumed before the error is built, so the position lies after it. For '[' and '{'
  // nothing is consumed, and only "sequence" or "map" is named. A scalar that is itself malformed
  // reports its own syntax error instead.
  const auto c = skip_whitespace();
  if (!c) return peek_error(Code::kEofWhileParsingValue);
  std::string unexpected;
  switch (*c) {
    case 'n':
      eat();
      if (auto ok = ident("ull"); !ok) return ok.error();
      unexpected = "null";
      break;
    case 't':
      eat();
      if (auto ok = ident("rue"); !ok) return ok.error();
      unexpected = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto ok = ident("alse"); !ok) return ok.error();
      unexpected = "boolean `false`";
      break;
    case '"': {
      eat();
      auto text = parse_string();
      if (!text) return text.error();
      Content value;
      value.kind = Content::Kind::kString;
      value.text = std::move(*text);
      unexpected = unexpected_text(value);
      break;
    }
    case '[':
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default: {
      // Bytes that cannot start any value.
      if (*c != '-' && !is_digit(*c)) return peek_error(Code::kExpectedSomeValue);
      const bool positive = *c != '-';
      if (!positive) eat();
      auto number = parse_number(positive);
      if (!number) return number.error();
      unexpected = unexpected_text(*number);
    }
  }
  return here(invalid_type(unexpected, expecting));
}

// ---- Whole values -------------------------------------------------------------------------

Result<std::string> Reader::string(std::string_view expecting) {
  // The check accepts every string, so only syntax, escape and UTF-8 errors remain.
  return string(expecting, [](const std::string&) -> Result<void> { return {}; });
}

Result<void> Reader::check_string(std::string_view expecting) {
  const auto first_byte = skip_whitespace();
  if (!first_byte) return std::unexpected(peek_error(Code::kEofWhileParsingValue));
  if (*first_byte != '"') return std::unexpected(peek_invalid_type(expecting));
  eat();
  return parse_string(nullptr);
}

Result<Number> Reader::number(std::string_view expecting) {
  const auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(Code::kEofWhileParsingValue));
  // The '-' is eaten here, so parse_number starts at the digits.
  if (*c == '-') {
    eat();
    return parse_number(false);
  }
  if (is_digit(*c)) return parse_number(true);
  // Any other byte is read as far as needed to name it in an "invalid type" error.
  return std::unexpected(peek_invalid_type(expecting));
}

Result<Content> Reader::content() {
  Content value;
  if (auto read = read_content(&value); !read) return std::unexpected(std::move(read.error()));
  return value;
}

std::size_t Reader::value_start() {
  skip_whitespace();
  return index_;
}

Result<std::size_t> Reader::check_content() {
  // The start is taken after whitespace, so at(start) begins exactly at the value's first byte.
  const std::size_t start = value_start();
  if (auto read = read_content(nullptr); !read) return std::unexpected(std::move(read.error()));
  return start;
}

Result<void> Reader::read_content(Content* out) {
  // Recursion goes through array() and object(), whose enter() bounds the depth. Their callbacks
  // test `out`, so a check-only read stays check-only all the way down.
  const auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(Code::kEofWhileParsingValue));
  switch (*c) {
    case 'n':
      eat();
      // content() starts from a default Content, whose kind is already kNull, so nothing needs
      // storing.
      return ident("ull");
    case 't':
    case 'f': {
      eat();
      const bool truth = *c == 't';
      if (auto ok = ident(truth ? "rue" : "alse"); !ok) return ok;
      if (out) {
        out->kind = Content::Kind::kBool;
        out->boolean = truth;
      }
      return {};
    }
    case '"':
      eat();
      if (out) out->kind = Content::Kind::kString;
      return parse_string(out ? &out->text : nullptr);
    case '[':
      if (out) out->kind = Content::Kind::kArray;
      // Each element is read by a recursive content() into a fresh Content, then moved into items.
      return array("any value", [&]() -> Result<void> {
        if (!out) return read_content(nullptr);
        auto item = content();
        if (!item) return std::unexpected(std::move(item.error()));
        out->items.push_back(std::move(*item));
        return {};
      });
    case '{':
      if (out) out->kind = Content::Kind::kObject;
      return object("any value", [&](std::string key) -> Result<void> {
        // The object() contract requires colon() before each member's value.
        if (auto ok = colon(); !ok) return ok;
        if (!out) return read_content(nullptr);
        auto member = content();
        if (!member) return std::unexpected(std::move(member.error()));
        out->member_names.push_back(std::move(key));
        out->member_values.push_back(std::move(*member));
        return {};
      });
    default: {
      if (*c != '-' && !is_digit(*c)) return std::unexpected(peek_error(Code::kExpectedSomeValue));
      const bool positive = *c != '-';
      if (!positive) eat();
      auto number = parse_number(positive);
      if (!number) return std::unexpected(std::move(number.error()));
      if (out) {
        out->kind = Content::Kind::kNumber;
        out->number = *number;
      }
      return {};
    }
  }
}

// Iterative: ignored values may nest without limit and must not grow our stack.
Result<void> Reader::ignore() {
  // frames holds every open container except the innermost, which enclosing holds between
  // iterations; enclosing is empty only before the first value.
  std::string frames;  // '[' or '{' per open container
  std::optional<char> enclosing;
  for (;;) {
    const auto c = skip_whitespace();
    if (!c) return std::unexpected(peek_error(Code::kEofWhileParsingValue));
    std::optional<char> opened;
    switch (*c) {
      case 'n':
        eat();
        if (auto ok = ident("ull"); !ok) return ok;
        break;
      case 't':
        eat();
        if (auto ok = ident("rue"); !ok) return ok;
        break;
      case 'f':
        eat();
        if (auto ok = ident("alse"); !ok) return ok;
        break;
      case '"':
        eat();
        if (auto ok = ignore_string(); !ok) return ok;
        break;
      case '-':
        eat();
        if (auto ok = ignore_number(); !ok) return ok;
        break;
      case '[':
      case '{':
        // Opening a container pushes the one we were inside, so the stack grows only by one byte
        // per level.
        if (enclosing) frames += *enclosing;
        enclosing.reset();
        eat();
        opened = static_cast<char>(*c);
        break;
      default:
        if (!is_digit(*c)) return std::unexpected(peek_error(Code::kExpectedSomeValue));
        if (auto ok = ignore_number(); !ok) return ok;
    }
    bool accept_comma;
    char frame;
    // Decides which container the value just read belongs to: a freshly opened one (no comma
    // allowed yet), the enclosing one, or one popped from frames. With none, the value was the top
    // level and is complete.
    if (opened) {
      accept_comma = false;
      frame = *opened;
    } else if (enclosing) {
      accept_comma = true;
      frame = *enclosing;
      enclosing.reset();
    } else if (!frames.empty()) {
      accept_comma = true;
      frame = frames.back();
      frames.pop_back();
    } else {
      return {};
    }
    // Consumes separators and closers. An allowed comma ends this loop so the next value is read;
    // each matching closer pops one level, after which a comma or another closer is required.
    for (;;) {
      const auto next = skip_whitespace();
      if (!next) {
        return std::unexpected(
            peek_error(frame == '[' ? Code::kEofWhileParsingList : Code::kEofWhileParsingObject));
      }
      if (*next == ',' && accept_comma) {
        eat();
        break;
      }
      const bool closes = (*next == ']' && frame == '[') || (*next == '}' && frame == '{');
      if (!closes) {
        if (accept_comma) {
          return std::unexpected(peek_error(frame == '[' ? Code::kExpectedListCommaOrEnd
                                                         : Code::kExpectedObjectCommaOrEnd));
        }
        // A freshly opened container followed by a non-closing byte: its first element or member
        // starts here.
        break;
      }
      eat();
      // Closing the outermost container completes the whole value.
      if (frames.empty()) return {};
      frame = frames.back();
      frames.pop_back();
      accept_comma = true;
    }
    // Inside an object, each value is preceded by its key and colon, read here so the next
    // iteration reads only the value.
    if (frame == '{') {
      const auto quote = skip_whitespace();
      if (!quote) return std::unexpected(peek_error(Code::kEofWhileParsingObject));
      if (*quote != '"') return std::unexpected(peek_error(Code::kKeyMustBeAString));
      eat();
      if (auto ok = ignore_string(); !ok) return ok;
      if (auto ok = colon(); !ok) return ok;
    }
    // Example: for "[1,{}]", '[' opens and 1 is read with enclosing '['; the ',' is eaten; '{'
    // pushes '[' onto frames; '}' closes it and pops '['; then ']' closes that with frames empty
    // and returns.
    enclosing = frame;
  }
}

}  // namespace tkl::json
