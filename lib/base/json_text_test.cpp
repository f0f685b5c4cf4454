#include "base/json_text.hpp"

#include <gtest/gtest.h>

TEST(JsonText, EscapesOnlyWhatMustBe) {
  std::string out;
  base::json_text::append_string(out, std::string_view("a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f é", 18));
  EXPECT_EQ(out, "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\"");
}
