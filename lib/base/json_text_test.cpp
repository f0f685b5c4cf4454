/*
 * Checks the exact bytes written for escaped strings and pretty layouts, and that the eight-byte
 * escape check agrees with the single-byte rule at every position.
 */
#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(JsonText, EscapesOnlyWhatMustBe) {
  std::string out;
  // The '/', 0x7f and the two-byte é must come out unescaped.
  base::json_text::append_string(out, std::string_view("a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f é", 18));
  EXPECT_EQ(out, "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\"");
}

// The check reads eight bytes at a time: a byte that needs an escape is found at every
// position of a word and of the tail, and bytes just beside the flagged ranges are not.
TEST(JsonText, EscapeCheckAtEveryPosition) {
  struct Case {
    char byte;
    bool escaped;
  };
  // Each flagged byte is tested alongside bytes just outside its range: space just above the
  // controls, '!' and '#' on either side of the quote, '[' and ']' on either side of the
  // backslash, and bytes at 0x7f and above.
  const Case cases[] = {{'"', true},    {'\\', true}, {'\0', true},    {'\x1f', true},
                        {'\n', true},   {' ', false}, {'!', false},    {'#', false},
                        {'[', false},   {']', false}, {'\x7f', false}, {'\x80', false},
                        {'\xff', false}};
  for (const auto& c : cases) {
    // Nineteen bytes make two full words and a three-byte tail, so both the word path and the byte
    // path are tested.
    for (std::size_t position = 0; position < 19; ++position) {
      std::string text(19, 'a');
      text[position] = c.byte;
      EXPECT_EQ(base::json_text::needs_escape(text), c.escaped)
          << static_cast<int>(c.byte) << " at " << position;
      std::string written;
      base::json_text::append_string(written, text);
      EXPECT_EQ(written.size() != text.size() + 2, c.escaped)
          << static_cast<int>(c.byte) << " at " << position;
    }
  }
  EXPECT_FALSE(base::json_text::needs_escape(""));
  EXPECT_FALSE(
      base::json_text::needs_escape("gr\xc3\xbc\xc3\x9f dich, \xe2\x80\x9cworld\xe2\x80\x9d"));
}

TEST(JsonText, PrettyWriterLayout) {
  base::json_text::PrettyWriter w;
  w.open('{');
  w.key("empty object");
  w.open('{');
  w.close('}');
  w.key("empty list");
  w.open('[');
  w.close(']');
  w.key("list");
  w.open('[');
  w.next();
  // The minimum int64 is written as an expression because the literal 9223372036854775808 does not
  // fit in int64.
  w.integer(-9'223'372'036'854'775'807 - 1);
  w.next();
  w.open('{');
  w.key("a\"b");
  w.string("line\n");
  w.close('}');
  w.close(']');
  w.close('}');
  EXPECT_EQ(w.take(), R"({
  "empty object": {},
  "empty list": [],
  "list": [
    -9223372036854775808,
    {
      "a\"b": "line\n"
    }
  ]
})");
}
