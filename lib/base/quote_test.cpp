/*
 * Table tests for base::quote_string and base::float_text: each case pairs an input with the exact
 * text expected, and a loop compares them one by one.
 */
#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

TEST(Quote, StringsAsTheCompanionClientShowsThem) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The NUL case is built with an explicit length of 1, because a std::string made from a plain
  // literal would stop at the NUL and be empty; the C1 inputs are two-byte UTF-8 sequences, and
  // their escapes show the code point, not the bytes.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      // C1 controls are escaped like C0 ones; the characters next to them are not.
      {"\xc2\x80\xc2\x85\xc2\x9f", R"("\u{80}\u{85}\u{9f}")"},
      {"\xc2\xa0\xc3\xa9\xe2\x80\x83", "\"\xc2\xa0\xc3\xa9\xe2\x80\x83\""},
      {"/ and '", R"("/ and '")"},
  };
  for (const auto& c : cases) {
    // Streaming c.text prints the raw input on failure, next to the two strings compared.
    EXPECT_EQ(base::quote_string(c.text), c.quoted) << c.text;
  }
}

TEST(Quote, FloatsInTheirShortestForm) {
  struct Case {
    double value;
    const char* text;
  };
  // The pairs at both ends test where the output switches from plain to scientific form: 0.00001
  // stays plain but 0.000001 becomes 1e-6, and 9999999999999998.0 stays plain but 1e16 does not;
  // 0.1 + 0.2 checks that every digit needed to read the value back is kept.
  const Case cases[] = {
      {1.5, "1.5"},
      {1000, "1000.0"},
      {2025.5, "2025.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-0.00012, "-0.00012"},
      {0.00001, "0.00001"},  // the smallest plain exponent
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {9999999999999998.0, "9999999999999998.0"},  // the largest plain exponent
      {1e16, "1e16"},
      {1e20, "1e20"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::float_text(c.value), c.text);
  }
}

}  // namespace
