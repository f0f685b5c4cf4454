#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(Unicode, StrictUtf8) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc2\x80 \xdf\xbf", true},                  // U+0080, U+07FF
      {"\xe0\xa0\x80 \xef\xbf\xbf", true},          // U+0800, U+FFFF
      {"\xed\x9f\xbf \xee\x80\x80", true},          // around the surrogates
      {"\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", true},  // U+10000, U+10FFFF
      {"\xc0\x80", false},                          // overlong NUL
      {"\xc1\xbf", false},                          // overlong
      {"\xe0\x9f\xbf", false},                      // overlong three bytes
      {"\xf0\x8f\xbf\xbf", false},                  // overlong four bytes
      {"\xed\xa0\x80", false},                      // U+D800
      {"\xed\xbf\xbf", false},                      // U+DFFF
      {"\xf4\x90\x80\x80", false},                  // past U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\x80", false},                              // a lone continuation byte
      {"ok \xe2\x82", false},                       // cut short at the end
      {"\xe2\x82 \xac", false},                     // interrupted
      {std::string("nul \0 inside", 12), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::unicode::is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

TEST(Unicode, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(base::unicode::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Near misses: separators by other definitions, and invisible characters that are not space.
  for (char32_t c : {0x08, 0x1C, 0x1F, 0x21, 0x84, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x10FFFF}) {
    EXPECT_FALSE(base::unicode::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Unicode, TrimWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t ", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"\u00a0\u2003a\u3000\u0085", "a"},
      {"\u00e9", "\u00e9"},  // a letter, not space, though it shares a lead byte with NBSP
      {"x\u202f", "x"},
      {"\u200b", "\u200b"},  // zero width space is not White_Space
      {" \xe2\x80 ", "\xe2\x80"},  // cut short: kept, never taken for U+2000..U+200A
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(base::unicode::trim_white_space(text), trimmed) << testing::PrintToString(text);
  }
}

TEST(Unicode, SplitAtRunsOfWhiteSpace) {
  using Fields = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Fields fields;
  };
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"one", {"one"}},
      {"  host\tid  ", {"host", "id"}},
      {"a\xc2\xa0" "b\xe2\x80\x83" "c\xe3\x80\x80" "d", {"a", "b", "c", "d"}},  // U+00A0 U+2003 U+3000
      {"a\xe2\x80\x8b" "b", {"a\xe2\x80\x8b" "b"}},  // U+200B is no space
      // Ill-formed bytes belong to their field and never hide the space after them.
      {"a\xe2\x80 b \xff", {"a\xe2\x80", "b", "\xff"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::unicode::split_white_space(c.text), c.fields) << c.text;
  }
}

}  // namespace
