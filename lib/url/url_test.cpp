// Unit tests for what the conformance data does not pin down: error values and their texts,
// component offsets, reference resolution, the encoders and domain_to_ascii.

#include "url/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace url {
namespace {

// On failure, records a non-fatal failure with the error text and returns a default Url. Its zero
// offsets give empty components, so later checks fail instead of reading an absent value.
Url must_parse(std::string_view input, const Url* base = nullptr) {
  std::expected<Url, ParseError> result = Url::parse(input, base);
  EXPECT_TRUE(result) << input << ": " << (result ? "" : describe(result.error()));
  return result ? *result : Url();
}

TEST(UrlErrors, EachFailureMapsToItsText) {
  struct Case {
    std::string_view input;
    std::string_view base;  // empty: none
    std::string_view text;
  };
  // The joiner case's literal is split so that the \x8D escape does not also take the hex digit
  // 'b'.
  const Case cases[] = {
      {"forge.example.com", "", "relative URL without a base"},
      {"/api/v1/user", "", "relative URL without a base"},
      {"x", "mailto:someone@example.com", "relative URL with a cannot-be-a-base base"},
      {"https://", "", "empty host"},
      {"https://user@/", "", "empty host"},
      {"http://:80/", "", "empty host"},
      {"sc://user@", "", "empty host"},
      {"https://h:65536/", "", "invalid port number"},
      {"https://h:99999999999999999999/", "", "invalid port number"},
      {"https://h:12a/", "", "invalid port number"},
      {"https://exa mple.com/", "", "invalid domain character"},
      {"https://a%25b/", "", "invalid domain character"},
      {"https://a<b/", "", "invalid domain character"},
      {"sc://a b/", "", "invalid domain character"},
      {"https://1.2.3.256/", "", "invalid IPv4 address"},
      {"https://0x100000000/", "", "invalid IPv4 address"},
      {"https://1.2.3.4.5/", "", "invalid IPv4 address"},
      {"https://[::1/", "", "invalid IPv6 address"},
      {"https://[1:2]/", "", "invalid IPv6 address"},
      {"sc://[x]/", "", "invalid IPv6 address"},
      {"https://a\xE2\x80\x8D"
       "b.example/",
       "", "invalid international domain name"},
      {"https://%EF%BF%BD/", "", "invalid international domain name"},
      {"https://\xC2\xAD/", "", "invalid international domain name"},
  };
  for (const Case& c : cases) {
    std::optional<Url> base;
    // The optional lives for the whole iteration, so the pointer passed on the next line stays
    // valid.
    if (!c.base.empty()) base = must_parse(c.base);
    std::expected<Url, ParseError> result = Url::parse(c.input, base ? &*base : nullptr);
    // gtest evaluates the streamed message only when the assertion fails, that is when result
    // holds a Url, so result->href() is read only then.
    ASSERT_FALSE(result) << c.input << " parsed as " << result->href();
    EXPECT_EQ(describe(result.error()), c.text) << c.input;
  }
}

TEST(UrlErrors, DescribeGivesEveryText) {
  // One pair per enumerator, so a case missing from describe()'s switch would show here as the
  // fallback text.
  const std::pair<ParseError, std::string_view> texts[] = {
      {ParseError::kRelativeUrlWithoutBase, "relative URL without a base"},
      {ParseError::kRelativeUrlWithCannotBeABaseBase, "relative URL with a cannot-be-a-base base"},
      {ParseError::kEmptyHost, "empty host"},
      {ParseError::kInvalidPort, "invalid port number"},
      {ParseError::kInvalidDomainCharacter, "invalid domain character"},
      {ParseError::kInvalidIpv4Address, "invalid IPv4 address"},
      {ParseError::kInvalidIpv6Address, "invalid IPv6 address"},
      {ParseError::kInvalidInternationalDomainName, "invalid international domain name"},
  };
  for (const auto& [error, text] : texts) EXPECT_EQ(describe(error), text);
}

TEST(UrlComponents, HostToPathSlice) {
  // The slice drops user info, query, fragment and a default port, and shows the host as
  // serialised: lower-cased, IPv6 compressed, an IDN in Punycode. Dot segments are resolved and an
  // empty path is written as "/". The IDN literal is split so that "\xBC" does not take 'c' as a
  // hex digit.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://user:pw@Host.example:3000/forge/?q#f", "host.example:3000/forge/"},
      {"https://forge.example", "forge.example/"},
      {"https://forge.example:443/", "forge.example/"},
      {"http://h:8443/sub/", "h:8443/sub/"},
      {"https://[0:0::1]:8443/a?b", "[::1]:8443/a"},
      {"https://h/a/../b/./c", "h/b/c"},
      {"https://B\xC3\xBC"
       "cher.example/x#y",
       "xn--bcher-kva.example/x"},
  };
  for (const auto& [input, slice] : cases) {
    const Url u = must_parse(input);
    // Guards the unsigned subtraction below, which would wrap if path_end() came before
    // host_start().
    ASSERT_LE(u.host_start(), u.path_end()) << input;
    EXPECT_EQ(u.href().substr(u.host_start(), u.path_end() - u.host_start()), slice) << input;
  }
}

TEST(UrlComponents, GettersAndKinds) {
  struct Case {
    std::string_view input;
    std::string_view scheme, username, password, host;
    std::optional<uint16_t> port;
    std::string_view path;
    std::optional<std::string_view> query, fragment;
    HostKind kind;
    bool opaque, special;
  };
  // The expected values show several rules. An empty username can sit beside a password, and
  // "0x7f.1" gives 127 for the first byte and 1 for the last three, 127.0.0.1. "?#" gives a
  // present but empty query and fragment, and ws drops its default port 80. Of two equal zero runs
  // in 1:0:0:2:0:0:3:0 the first is compressed, and a non-special host keeps its case and port.
  // "C|" reads as drive "C:", and "/." stops "//p" being read as a host.
  const Case cases[] = {
      {"HTTPS://u:p@EXAMPLE.com:8443/a/b?c=d#e", "https", "u", "p", "example.com", 8443, "/a/b",
       "c=d", "e", HostKind::kDomain, false, true},
      {"https://:pw@h/", "https", "", "pw", "h", {}, "/", {}, {}, HostKind::kDomain, false, true},
      {"http://0x7f.1/?#",
       "http",
       "",
       "",
       "127.0.0.1",
       {},
       "/",
       "",
       "",
       HostKind::kIpv4,
       false,
       true},
      {"ws://[1:0:0:2::3:0]:80/",
       "ws",
       "",
       "",
       "[1::2:0:0:3:0]",
       {},
       "/",
       {},
       {},
       HostKind::kIpv6,
       false,
       true},
      {"ssh://git@Forge.Example:2222/o/r.git",
       "ssh",
       "git",
       "",
       "Forge.Example",
       2222,
       "/o/r.git",
       {},
       {},
       HostKind::kOpaque,
       false,
       false},
      {"ssh://", "ssh", "", "", "", {}, "", {}, {}, HostKind::kEmpty, false, false},
      {"file:///C|/x", "file", "", "", "", {}, "/C:/x", {}, {}, HostKind::kEmpty, false, true},
      {"mailto:a@b?subject=x",
       "mailto",
       "",
       "",
       "",
       {},
       "a@b",
       "subject=x",
       {},
       HostKind::kNone,
       true,
       false},
      {"sc:/.//p", "sc", "", "", "", {}, "//p", {}, {}, HostKind::kNone, false, false},
  };
  for (const Case& c : cases) {
    const Url u = must_parse(c.input);
    EXPECT_EQ(u.scheme(), c.scheme) << c.input;
    EXPECT_EQ(u.username(), c.username) << c.input;
    EXPECT_EQ(u.password(), c.password) << c.input;
    EXPECT_EQ(u.host(), c.host) << c.input;
    EXPECT_EQ(u.port(), c.port) << c.input;
    EXPECT_EQ(u.path(), c.path) << c.input;
    EXPECT_EQ(u.query(), c.query) << c.input;
    EXPECT_EQ(u.fragment(), c.fragment) << c.input;
    EXPECT_EQ(u.host_kind(), c.kind) << c.input;
    EXPECT_EQ(u.has_opaque_path(), c.opaque) << c.input;
    EXPECT_EQ(u.is_special(), c.special) << c.input;
  }
}

TEST(UrlParse, InputCleanup) {
  // Ill-formed bytes become U+FFFD, whose UTF-8 bytes EF BF BD are then percent-encoded.
  // "\xED\xA0\x80" gives three, since ED cannot be followed by A0 and each byte is its own
  // ill-formed subsequence. The truncated "\xE2\x82" gives one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Leading and trailing C0 controls and spaces go, tabs and newlines anywhere.
      {"\x01 \thttps://h/a\tb\n/c \x1f", "https://h/ab/c"},
      {"ht\ntps://h/", "https://h/"},
      // Ill-formed UTF-8 reads as U+FFFD, one per maximal ill-formed subsequence.
      {"https://h/\xFF", "https://h/%EF%BF%BD"},
      {"https://h/\xE2\x82", "https://h/%EF%BF%BD"},
      {"https://h/\xED\xA0\x80", "https://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"https://h/?\xC3\xA9", "https://h/?%C3%A9"},
  };
  for (const auto& [input, href] : cases) EXPECT_EQ(must_parse(input).href(), href);
}

TEST(UrlJoin, ReferenceResolution) {
  // "//g" gets the path "/" of a special URL, "" keeps the base query, and "../../../../g" cannot
  // climb above the root. The last case shows "%2E%2e" matching "..".
  const Url base = must_parse("http://a/b/c/d;p?q");
  // The normal and abnormal examples of RFC 3986, section 5.4, where the URL Standard agrees.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      // %2e counts as a dot in path segments.
      {"%2E%2e/g", "http://a/b/g"},
  };
  for (const auto& [reference, href] : cases) {
    std::expected<Url, ParseError> joined = base.join(reference);
    // An ASSERT because the next line dereferences joined.
    ASSERT_TRUE(joined) << reference;
    EXPECT_EQ(joined->href(), href) << reference;
  }
}

// Without a trailing slash the base's last segment "forge" is replaced, so a base path meant as a
// directory needs its "/".
TEST(UrlJoin, ForgeBaseWithAndWithoutTrailingSlash) {
  EXPECT_EQ(must_parse("https://h/forge/").join("login/oauth/access_token")->href(),
            "https://h/forge/login/oauth/access_token");
  EXPECT_EQ(must_parse("https://h/forge").join("login/oauth/access_token")->href(),
            "https://h/login/oauth/access_token");
  // An absolute path keeps scheme, user info, host and port and drops the base's path.
  EXPECT_EQ(must_parse("https://u@h:8443/forge/?x#y").join("/api/v1/user")->href(),
            "https://u@h:8443/api/v1/user");
}

TEST(Encoders, PathSegment) {
  // "%" becomes "%25" because existing escapes are not kept, and every reserved character,
  // sub-delimiters included, is escaped.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c", "a%20b%2Fc"},
      {"..", ".."},
      {"%", "%25"},
      {"?#[]@!$&'()*+,;=:", "%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A"},
      {"\xC3\xBC\x7F\x01", "%C3%BC%7F%01"},
  };
  for (const auto& [segment, encoded] : cases) EXPECT_EQ(encode_path_segment(segment), encoded);
}

// '*', '-', '.' and '_' stay as they are, while '~', '!', ''', '(' and ')' are encoded as the
// bytes only the form set adds. An empty value still writes '='.
TEST(Encoders, FormUrlencoded) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_urlencode({}), "");
  EXPECT_EQ(form_urlencode(Pairs{{"state", "open"}, {"type", "issues"}}), "state=open&type=issues");
  EXPECT_EQ(form_urlencode(Pairs{{"q", "a b+c"}}), "q=a+b%2Bc");
  EXPECT_EQ(form_urlencode(Pairs{{"k", "*-._"}, {"e", ""}}), "k=*-._&e=");
  EXPECT_EQ(form_urlencode(Pairs{{"a&b=", "~!'()%/\xC3\xA9"}}),
            "a%26b%3D=%7E%21%27%28%29%25%2F%C3%A9");
}

TEST(DomainToAscii, AsciiLowercasedOthersThroughUts46) {
  // The split literals keep "\xBC" and "\x8D" from taking the following hex digit, c or b. The
  // empty domain fails.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"Forge.EXAMPLE", "forge.example"},
      {"xn--a", "xn--a"},  // ASCII labels are not checked for valid Punycode
      {"B\xC3\xBC"
       "cher.example",
       "xn--bcher-kva.example"},
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},  // nontransitional: ß stays
      {"\xE2\x98\x83.net", "xn--n3h.net"},
      {"a.b-.c", "a.b-.c"},  // CheckHyphens off
      {"", std::nullopt},
      {"a b", std::nullopt},
      {"a%b", std::nullopt},
      {"a\xE2\x80\x8D"
       "b",
       std::nullopt},              // CheckJoiners
      {"\xC2\xAD", std::nullopt},  // maps to nothing
  };
  for (const auto& [domain, ascii] : cases) {
    std::optional<std::string> result = domain_to_ascii(domain);
    if (ascii) {
      ASSERT_TRUE(result) << domain;
      EXPECT_EQ(*result, *ascii);
    } else {
      // *result is read only when the check fails, that is when result holds a value.
      EXPECT_FALSE(result) << domain << " gave " << *result;
    }
  }
}

TEST(UrlOrigin, TupleAndOpaque) {
  // User info and the default port are dropped and the host is lower-cased. File and non-special
  // schemes give "null", and a blob URL takes its inner https origin, port included.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://u:p@H.example:443/x", "https://h.example"},
      {"http://h:8080/", "http://h:8080"},
      {"file:///etc/hosts", "null"},
      {"ssh://h/", "null"},
      {"blob:https://h:1/uuid", "https://h:1"},
      {"blob:ws://h/", "null"},
  };
  for (const auto& [input, origin] : cases) EXPECT_EQ(must_parse(input).origin(), origin);
}

}  // namespace
}  // namespace url
