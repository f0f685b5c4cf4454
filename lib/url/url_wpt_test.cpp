// Conformance against the web-platform-tests URL data (kept unchanged under tests/data/wpt-url)
// and our own cases in the same format (url_extra_cases.json beside this file).

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "base/ascii.hpp"
#include "url/url.hpp"

namespace {

int hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = base::ascii::hex_value(s[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The IDNA data escapes lone surrogates, which Boost.JSON refuses and UTF-8 cannot carry.
// A browser turns them into U+FFFD before the URL parser runs; do the same to the text.
std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    const int unit = hex4(text, i + 2);
    const bool high = unit >= 0xd800 && unit <= 0xdbff;
    const bool low = unit >= 0xdc00 && unit <= 0xdfff;
    if (high && text.substr(i + 6, 2) == "\\u") {
      const int next = hex4(text, i + 8);
      if (next >= 0xdc00 && next <= 0xdfff) {
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    if (high || low) {
      out += "\\uFFFD";
    } else {
      out.append(text.substr(i, 6));
    }
    i += 5;
  }
  return out;
}

boost::json::array load_array(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << "cannot open " << path;
  std::stringstream text;
  text << file.rdbuf();
  boost::json::value value = boost::json::parse(replace_lone_surrogates(text.str()));
  return value.as_array();
}

std::string wpt_path(const char* name) {
  return std::string(RAVELIN_TESTDATA_DIR) + "/wpt-url/" + name;
}

std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

struct Counts {
  int passed = 0;
  int failed = 0;
  int known = 0;
};

// One urltestdata-format case; returns the mismatches as text (empty when it passes).
std::string check_url_case(const boost::json::object& test) {
  const std::string input = str(test.at("input"));
  std::optional<url::Url> base;
  if (const boost::json::value* base_text = test.if_contains("base");
      base_text != nullptr && !base_text->is_null()) {
    std::expected<url::Url, url::ParseError> parsed_base = url::Url::parse(str(*base_text));
    if (!parsed_base) return "base does not parse: " + str(*base_text);
    base = std::move(*parsed_base);
  }
  std::expected<url::Url, url::ParseError> result = url::Url::parse(input, base ? &*base : nullptr);
  const bool expect_failure = test.contains("failure") && test.at("failure").as_bool();
  if (expect_failure) {
    return result ? "expected failure, got " + result->href() : "";
  }
  if (!result)
    return std::string("unexpected failure: ") + std::string(url::describe(result.error()));

  const url::Url& u = *result;
  const std::string port = u.port() ? std::to_string(*u.port()) : "";
  const std::string host = std::string(u.host()) + (port.empty() ? "" : ":" + port);
  const std::optional<std::string_view> query = u.query();
  const std::optional<std::string_view> fragment = u.fragment();
  const std::string search = query && !query->empty() ? "?" + std::string(*query) : "";
  const std::string hash = fragment && !fragment->empty() ? "#" + std::string(*fragment) : "";
  const std::pair<const char*, std::string> actual[] = {
      {"href", u.href()},
      {"protocol", std::string(u.scheme()) + ":"},
      {"username", std::string(u.username())},
      {"password", std::string(u.password())},
      {"host", host},
      {"hostname", std::string(u.host())},
      {"port", port},
      {"pathname", std::string(u.path())},
      {"search", search},
      {"hash", hash},
      {"origin", u.origin()},
  };
  std::string mismatches;
  for (const auto& [name, value] : actual) {
    const boost::json::value* expected = test.if_contains(name);
    if (expected == nullptr) continue;  // origin is optional
    if (str(*expected) != value) {
      mismatches +=
          std::string(name) + ": expected \"" + str(*expected) + "\", got \"" + value + "\"; ";
    }
  }
  // Re-parsing the serialisation gives it back unchanged.
  std::expected<url::Url, url::ParseError> again = url::Url::parse(u.href());
  if (!again || again->href() != u.href()) mismatches += "href does not re-parse to itself; ";
  return mismatches;
}

Counts run_url_file(const std::string& path) {
  Counts counts;
  for (const boost::json::value& entry : load_array(path)) {
    if (!entry.is_object()) continue;  // comment strings
    const boost::json::object& test = entry.as_object();
    const std::string input = str(test.at("input"));
    const std::string base =
        test.contains("base") && !test.at("base").is_null() ? str(test.at("base")) : "<none>";
    const std::string mismatch = check_url_case(test);
    if (mismatch.empty()) {
      ++counts.passed;
    } else {
      ++counts.failed;
      ADD_FAILURE() << "input \"" << input << "\" base \"" << base << "\": " << mismatch;
    }
  }
  return counts;
}

TEST(UrlConformance, UrlTestData) {
  const Counts counts = run_url_file(wpt_path("urltestdata.json"));
  std::cout << "urltestdata.json: " << counts.passed << " passed, " << counts.failed << " failed\n";
  EXPECT_GT(counts.passed, 800);
}

TEST(UrlConformance, OwnCases) {
  const Counts counts =
      run_url_file(std::string(RAVELIN_SOURCE_DIR) + "/lib/url/url_extra_cases.json");
  std::cout << "url_extra_cases.json: " << counts.passed << " passed, " << counts.failed
            << " failed\n";
  EXPECT_GT(counts.passed, 0);
}

// The IDNA data follows Unicode 16/17, ICU 72 (Debian 12) knows UTS #46 for Unicode 15.0.
// These code points changed status since (Georgian capitals and U+1E9E now map to lower case,
// U+04C0, U+2132, U+2183 and U+36FC became mappable or valid, the Hangul fillers, U+17B4,
// U+180E, U+206B and musical formatting marks are now ignored) or were not assigned yet
// (CJK Extension J). A case containing one may disagree with the data; every other case
// must agree.
bool uses_code_point_newer_than_icu(std::string_view utf8) {
  static constexpr std::pair<char32_t, char32_t> kChanged[] = {
      {0x04C0, 0x04C0}, {0x10A0, 0x10C5},   {0x10C7, 0x10C7},   {0x10CD, 0x10CD},
      {0x115F, 0x1160}, {0x17B4, 0x17B5},   {0x180E, 0x180E},   {0x1E9E, 0x1E9E},
      {0x206B, 0x206B}, {0x2132, 0x2132},   {0x2183, 0x2183},   {0x36FC, 0x36FC},
      {0xFFA0, 0xFFA0}, {0x1D173, 0x1D17A}, {0x2F868, 0x2F868}, {0x323B0, 0x3347F},
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b0 = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = b0 < 0x80 ? 1 : b0 < 0xe0 ? 2 : b0 < 0xf0 ? 3 : 4;
    char32_t cp = length == 1 ? b0 : b0 & (0x3f >> (length - 1));
    for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    }
    for (const auto& [first, last] : kChanged) {
      if (cp >= first && cp <= last) return true;
    }
    i += length;
  }
  return false;
}

// toascii.json and IdnaTestV2.json: the input as a host of "https://{input}/x"; output null
// means the URL must not parse, otherwise the host must be exactly the output.
Counts run_host_file(const std::string& path) {
  Counts counts;
  for (const boost::json::value& entry : load_array(path)) {
    if (!entry.is_object()) continue;
    const boost::json::object& test = entry.as_object();
    const std::string input = str(test.at("input"));
    // "https:///x" has the host "x": an empty host cannot be put into a URL this way.
    if (input.empty()) continue;
    const boost::json::value& output = test.at("output");
    std::expected<url::Url, url::ParseError> result = url::Url::parse("https://" + input + "/x");
    std::string mismatch;
    if (output.is_null()) {
      if (result) mismatch = "expected failure, got host \"" + std::string(result->host()) + "\"";
    } else if (!result) {
      mismatch = "unexpected failure: " + std::string(url::describe(result.error()));
    } else if (result->host() != str(output) || result->path() != "/x") {
      mismatch = "expected host \"" + str(output) + "\", got \"" + std::string(result->host()) +
                 "\" path \"" + std::string(result->path()) + "\"";
    }
    if (mismatch.empty()) {
      ++counts.passed;
    } else if (uses_code_point_newer_than_icu(input)) {
      ++counts.known;
    } else {
      ++counts.failed;
      ADD_FAILURE() << "host input \"" << input << "\": " << mismatch;
    }
  }
  return counts;
}

TEST(UrlConformance, ToAscii) {
  const Counts counts = run_host_file(wpt_path("toascii.json"));
  std::cout << "toascii.json: " << counts.passed << " passed, " << counts.failed << " failed, "
            << counts.known << " differ by Unicode version\n";
  EXPECT_GE(counts.passed, 80);
}

TEST(UrlConformance, IdnaTestV2) {
  const Counts counts = run_host_file(wpt_path("IdnaTestV2.json"));
  std::cout << "IdnaTestV2.json: " << counts.passed << " passed, " << counts.failed << " failed, "
            << counts.known << " differ by Unicode version\n";
  EXPECT_GT(counts.passed, 2500);
}

}  // namespace
