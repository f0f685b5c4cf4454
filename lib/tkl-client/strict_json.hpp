// A strict JSON reader that decodes straight into records and reports problems the way the
// companion client's reader does: the same message texts, and " at line L column C" naming the
// last byte the reader had consumed when it failed (column 0 right after a line feed).
//
// The reader consumes bytes in the order that reader does, because the reported position
// depends on it: a problem found in a value's content (a wrong type, a missing member) is
// positioned when the enclosing object or array read by a wrapper below has been closed, so
// such errors are raised "unpositioned" and the nearest wrapper fixes their position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tkl::json {

// Nesting deeper than this is refused ("recursion limit exceeded"), as the companion client
// does; it also bounds our own recursion.
inline constexpr int kMaxDepth = 128;

struct Error {
  std::string message;
  std::size_t line = 0;  // 0: not positioned yet
  std::size_t column = 0;
  // "{message} at line {line} column {column}", or the bare message when unpositioned.
  std::string display() const;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> unpositioned(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// A number as read: non-negative integers fit u64, negative ones i64; everything else
// (fractions, exponents, "-0", integers out of range) is a double.
struct Number {
  enum class Kind { kUnsigned, kSigned, kFloat } kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// A value read without a target type, kept for later decoding (members of a tagged object are
// buffered until its tag is known).
struct Content {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool boolean = false;
  Number number;
  std::string text;
  std::vector<Content> items;
  // Side by side: a pair would need Content complete here.
  std::vector<std::string> member_names;
  std::vector<Content> member_values;
};

// What a value is, in the words of a type error: "integer `5`", "string \"x\"", "map", "null".
std::string unexpected_text(const Content& value);
std::string unexpected_text(const Number& value);

// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type(std::string_view unexpected, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
std::string invalid_value(std::string_view unexpected, std::string_view expected);

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  // ---- Value wrappers: each fixes the position of an unpositioned error raised inside ----

  // An object. `member(key)` runs for each key read and must call colon() and then read
  // exactly one value; an unpositioned error from it is positioned after the object closed.
  template <class OnMember>
  Result<void> object(std::string_view expecting, OnMember&& member);
  // An array; `element()` runs with the reader before each element and must read it.
  template <class OnElement>
  Result<void> array(std::string_view expecting, OnElement&& element);
  // A string; `check(text)` may refuse it with an unpositioned error.
  template <class Check>
  Result<std::string> string(std::string_view expecting, Check&& check);
  Result<std::string> string(std::string_view expecting);
  // A string checked as string() checks it (escapes, UTF-8, the same errors) but not kept.
  Result<void> check_string(std::string_view expecting);
  Result<Number> number(std::string_view expecting);
  // Any value, kept as Content.
  Result<Content> content();
  // Any value, checked exactly as content() reads it but not kept: the index of its first byte,
  // for reading it again with at() once it turns out to be needed.
  Result<std::size_t> check_content();
  // Skips whitespace: the index of the next value's first byte (the end when there is none).
  std::size_t value_start();
  // Any value, syntax checked and dropped.
  Result<void> ignore();

  Result<void> colon();
  // Only whitespace may follow the top-level value.
  Result<void> end();

  // A reader over the same bytes standing at `index` (a value check_content() has checked),
  // with the whole nesting allowance.
  Reader at(std::size_t index) const {
    Reader other(bytes_);
    other.index_ = index;
    return other;
  }

  // An error positioned where the reader stands.
  Error here(std::string message) const;
  Error fix(Error error) const;

 private:
  enum class Code {
    kEofWhileParsingList,
    kEofWhileParsingObject,
    kEofWhileParsingString,
    kEofWhileParsingValue,
    kExpectedColon,
    kExpectedListCommaOrEnd,
    kExpectedObjectCommaOrEnd,
    kExpectedSomeIdent,
    kExpectedSomeValue,
    kInvalidEscape,
    kInvalidNumber,
    kNumberOutOfRange,
    kInvalidUnicodeCodePoint,
    kControlCharacterWhileParsingString,
    kKeyMustBeAString,
    kLoneLeadingSurrogateInHexEscape,
    kTrailingComma,
    kTrailingCharacters,
    kUnexpectedEndOfHexEscape,
    kRecursionLimitExceeded,
  };
  static std::string_view text(Code code);

  std::optional<unsigned char> peek() const {
    if (index_ < bytes_.size()) return static_cast<unsigned char>(bytes_[index_]);
    return std::nullopt;
  }
  unsigned char peek_or_null() const { return peek().value_or(0); }
  void eat() { ++index_; }
  std::optional<unsigned char> skip_whitespace();

  Error error_at(std::size_t index, std::string message) const;
  Error error(Code code) const { return error_at(index_, std::string(text(code))); }
  Error peek_error(Code code) const;
  // Reads the offending value far enough to describe it, then "invalid type: …".
  Error peek_invalid_type(std::string_view expecting);

  Result<void> enter();  // one nesting level deeper, or kRecursionLimitExceeded
  void leave() { ++remaining_depth_; }
  // Before each key: nullopt at the closing brace.
  Result<std::optional<std::string>> next_key(bool& first);
  Result<bool> has_next_element(bool& first);
  Result<void> end_object();
  Result<void> end_array();

  Result<void> ident(std::string_view rest);
  Result<Number> parse_number(bool positive);  // after an optional '-' was eaten
  Result<void> ignore_number();                // after an optional '-' was eaten
  // After the opening quote; the decoded text goes to `out` unless it is null.
  Result<void> parse_string(std::string* out);
  Result<std::string> parse_string();          // after the opening quote
  Result<void> ignore_string();                // after the opening quote
  Result<void> parse_escape(std::string* out);  // appends unless null
  // content() and check_content(): the value goes to `out` unless it is null.
  Result<void> read_content(Content* out);
  Result<void> ignore_escape();
  Result<std::uint16_t> hex_escape();

  std::string_view bytes_;
  std::size_t index_ = 0;
  int remaining_depth_ = kMaxDepth;
};

// ---- Templates ----------------------------------------------------------------------------

template <class OnMember>
Result<void> Reader::object(std::string_view expecting, OnMember&& member) {
  const auto first_byte = skip_whitespace();
  if (!first_byte) return std::unexpected(peek_error(Code::kEofWhileParsingValue));
  if (*first_byte != '{') return std::unexpected(peek_invalid_type(expecting));
  if (auto entered = enter(); !entered) return entered;
  eat();
  Result<void> visited = [&]() -> Result<void> {
    bool first = true;
    for (;;) {
      auto key = next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return {};
      if (auto done = member(std::move(**key)); !done) return done;
    }
  }();
  leave();
  // The closing brace is read even after a failure: that is where the failure is reported.
  auto closed = end_object();
  if (!visited) return std::unexpected(fix(std::move(visited.error())));
  if (!closed) return std::unexpected(fix(std::move(closed.error())));
  return {};
}

template <class OnElement>
Result<void> Reader::array(std::string_view expecting, OnElement&& element) {
  const auto first_byte = skip_whitespace();
  if (!first_byte) return std::unexpected(peek_error(Code::kEofWhileParsingValue));
  if (*first_byte != '[') return std::unexpected(peek_invalid_type(expecting));
  if (auto entered = enter(); !entered) return entered;
  eat();
  Result<void> visited = [&]() -> Result<void> {
    bool first = true;
    for (;;) {
      auto more = has_next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto done = element(); !done) return done;
    }
  }();
  leave();
  auto closed = end_array();
  if (!visited) return std::unexpected(fix(std::move(visited.error())));
  if (!closed) return std::unexpected(fix(std::move(closed.error())));
  return {};
}

template <class Check>
Result<std::string> Reader::string(std::string_view expecting, Check&& check) {
  const auto first_byte = skip_whitespace();
  if (!first_byte) return std::unexpected(peek_error(Code::kEofWhileParsingValue));
  if (*first_byte != '"') return std::unexpected(peek_invalid_type(expecting));
  eat();
  auto text = parse_string();
  if (!text) return text;
  if (auto checked = check(*text); !checked)
    return std::unexpected(fix(std::move(checked.error())));
  return text;
}

}  // namespace tkl::json
