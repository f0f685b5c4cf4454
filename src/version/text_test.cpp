#include "version/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ravelin::version {
namespace {

TEST(TextTest, CharsetOfContentType) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"text/plain", std::nullopt},
      {"text/plain; charset=utf-8", "utf-8"},
      {"text/plain;CHARSET=\"ISO-8859-1\"; format=flowed", "ISO-8859-1"},
      {"text/plain; format=flowed; charset = UTF-16LE ", "UTF-16LE"},
      {"text/plain; charset=", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [type, charset] : cases) EXPECT_EQ(charset_of(type), charset) << type;
}

TEST(TextTest, DecodeBody) {
  struct Case {
    std::string body;
    std::optional<std::string> charset;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain", std::nullopt, "plain"},
      {"\xef\xbb\xbfwith bom", std::nullopt, "with bom"},
      {std::string("\xff\xfeh\0i\0", 6), "utf-8", "hi"},  // the mark beats the charset
      {std::string("\xfe\xff\0h\0i", 6), std::nullopt, "hi"},
      {"caf\xe9", "ISO-8859-1", "caf\u00e9"},
      {"bad \xff byte", std::nullopt, "bad \ufffd byte"},
      {"bad \xff byte", "no-such-charset", "bad \ufffd byte"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(decode_body(c.body, c.charset), c.text);
  }
  EXPECT_EQ(lossy_utf8("\xef\xbb\xbfx\xc3"), "\ufeffx\ufffd");
}

}  // namespace
}  // namespace ravelin::version
