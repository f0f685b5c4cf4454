/*
 * Tests client_info's parsing of the client ids file, the lookup key taken from a URL, the lookup
 * across a per-user file and a system file, and judge_token_answer's mapping of an HTTP status and
 * body to a grant or an error. Table-driven cases carry either the expected value or the exact
 * error text, so each message's wording is pinned down. Files are written into a temporary
 * directory and rewritten between steps, so the lookup steps in the sources test depend on running
 * in order.
 */
#include "tkl-client/client_info.hpp"

#include <gtest/gtest.h>

#include "tkl-client/test_support.hpp"

namespace tkl {
namespace {

namespace fs = std::filesystem;
using Ids = std::map<std::string, std::string>;
using test::TempDir;
using test::write_text;

TEST(ClientIdsFile, LineRules) {
  struct Case {
    std::string name;
    std::string text;
    std::variant<Ids, std::string> expected;  // the map, or the error message
  };
  const Case cases[] = {
      {"empty", "", Ids{}},
      {"one line", "host id\n", Ids{{"host", "id"}}},
      {"no final newline", "host id", Ids{{"host", "id"}}},
      {"extra fields and a comment", "host id third # note\n", Ids{{"host", "id"}}},
      {"CRLF and tabs", "a 1\r\nb\t\t2\r\n", Ids{{"a", "1"}, {"b", "2"}}},
      {"later line wins", "a 1\na 2", Ids{{"a", "2"}}},
      {"unicode white space",
       "\xe3\x80\x80"
       "a\xc2\xa0id\xe2\x80\x83\n\xe2\x80\xa8\n",  // U+3000, U+00A0, U+2003, U+2028
       Ids{{"a", "id"}}},
      {"zero-width space is not white space",
       "a\xe2\x80\x8b"
       "b id",  // U+200B
       Ids{{"a\xe2\x80\x8b"
            "b",
            "id"}}},
      {"port and path kept", "host:8443/sub  0b1c\n", Ids{{"host:8443/sub", "0b1c"}}},
      {"comment hides the id", "a#b c\n", std::string("missing client id on line 1")},
      {"skipped lines still counted", "# only a comment\n\n   \t\nhost\n",
       std::string("missing client id on line 4")},
      {"blank final lines", "x 1\n\n\ny", std::string("missing client id on line 4")},
  };
  for (const auto& c : cases) {
    // The loop runs every case inside one test, so the trace names the case a failure belongs to.
    SCOPED_TRACE(c.name);
    auto parsed = client_info::parse_client_info_file(c.text);
    if (const auto* ids = std::get_if<Ids>(&c.expected)) {
      // ASSERT returns from the whole test, so *parsed is never read from an error; the streamed
      // text shows which error came back instead.
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(*parsed, *ids);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), std::get<std::string>(c.expected));
    }
  }
}

TEST(ClientIdsFile, LookupKeyDropsOneMoreSlash) {
  EXPECT_EQ(client_info::lookup_key(test::url_of("https://host//")), "host");
  EXPECT_EQ(client_info::lookup_key(test::url_of("https://host:3000/forge/")), "host:3000/forge");
}

TEST(ClientIdsSources, UserFileThenSystemFileThenNothing) {
  TempDir dir;
  const auto user = dir.path() / "user" / "client_ids";
  const auto system = dir.path() / "etc" / "client_ids";
  const ClientInfoSources sources{user, system};
  auto find = [&](std::string_view host) { return client_info::find_client_id(host, sources); };

  // Neither file exists: passed over silently; the built-in table is empty.
  ASSERT_TRUE(find("a"));
  // Success holding nullopt means no file knows the host; an error would mean a lookup failed.
  EXPECT_EQ(*find("a"), std::nullopt);

  write_text(system, "a sys-a\nb sys-b\n");
  write_text(user, "a user-a\n");
  EXPECT_EQ(find("a").value(), "user-a");
  EXPECT_EQ(find("b").value(), "sys-b");
  EXPECT_EQ(find("c").value(), std::nullopt);

  // Unusable per-user files are passed over.
  write_text(user, "a \xff\xfe\n");
  // Bytes that are not valid UTF-8 make the per-user file unusable, so the lookup falls through to
  // the system file's "sys-a".
  EXPECT_EQ(find("a").value(), "sys-a");
  fs::remove(user);
  // A directory at the per-user path is passed over in the same way.
  fs::create_directories(user);
  EXPECT_EQ(find("a").value(), "sys-a");
  fs::remove(user);
  std::string at_cap = "a user-a\n";
  at_cap.resize(kMaxClientIdsFileBytes, '\n');
  write_text(user, at_cap);
  EXPECT_EQ(find("a").value(), "user-a");
  write_text(user, at_cap + "\n");
  EXPECT_EQ(find("a").value(), "sys-a");
  fs::remove(user);

  // A malformed file that reads ends the lookup, even though the system file knows the host.
  write_text(user, "other id\nlonely\n");
  auto broken = find("b");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "missing client id on line 2");

  // Without a home directory there is no per-user file.
  const auto no_home =
      ClientInfoSources::for_environment(Environment{std::string(""), {}, {}, {}}, system);
  // The Environment fields are home, xdg_data_home, xdg_config_home and passwd_home. An empty HOME
  // with no password-database home leaves no home directory at all.
  EXPECT_FALSE(no_home.user_file.has_value());
  const auto with_home = ClientInfoSources::for_environment(
      Environment{std::string("/h"), {}, std::string("/cfg"), {}}, system);
  // "/cfg" is absolute, so it replaces <home>/.config before tackle/client_ids is appended.
  EXPECT_EQ(with_home.user_file, fs::path("/cfg/tackle/client_ids"));
  EXPECT_EQ(
      ClientInfoSources::for_environment(Environment{std::string("/h"), {}, {}, {}}).system_file,
      fs::path("/etc/tkl/client_ids"));
}

// A 200 needs all four fields, an integer expires_in in 0..4294967295, no repeated key and no
// trailing text, while unknown members such as "id" are accepted. A 4xx body with
// error_description becomes "api error: ..."; without one it is a decode error. Any other status,
// 201 included, is unexpected and carries its reason phrase, which is empty for codes with none,
// such as 399.
TEST(TokenAnswer, EveryStatusAndBodyCase) {
  const std::string good =
      R"({"access_token":"new-a","refresh_token":"new-r","token_type":"bearer","expires_in":3600})";
  const std::string decode_error = "error decoding response body";
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {200, good, std::nullopt},
      {200, R"({"expires_in":0,"token_type":"x","refresh_token":"r","access_token":"a","id":[1]})",
       std::nullopt},
      {200, R"({"access_token":"a","refresh_token":"r","token_type":"t","expires_in":4294967295})",
       std::nullopt},
      {200, R"({"access_token":"a","token_type":"t","expires_in":1})", decode_error},
      {200, R"({"access_token":"a","refresh_token":"r","token_type":"t","expires_in":-1})",
       decode_error},
      {200, R"({"access_token":"a","refresh_token":"r","token_type":"t","expires_in":4294967296})",
       decode_error},
      {200, R"({"access_token":"a","refresh_token":"r","token_type":"t","expires_in":1.5})",
       decode_error},
      {200, R"({"access_token":"a","refresh_token":"r","token_type":"t","expires_in":"60"})",
       decode_error},
      {200, R"({"access_token":null,"refresh_token":"r","token_type":"t","expires_in":1})",
       decode_error},
      {200, good.substr(0, good.size() - 1) + R"(,"access_token":"again"})", decode_error},
      {200, good + " x", decode_error},
      {200, "<html>", decode_error},
      {400, R"({"error":"invalid_grant","error_description":"The grant is invalid"})",
       "api error: The grant is invalid"},
      {499, R"({"error_description":""})", "api error: "},
      {401, R"({"error":"unauthorized_client"})", decode_error},
      {404, "not json", decode_error},
      {500, good, "unexpected status code 500 Internal Server Error"},
      {201, good, "unexpected status code 201 Created"},
      {302, "", "unexpected status code 302 Found"},
      {399, "", "unexpected status code 399 "},
      {599, "", "unexpected status code 599 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto grant = judge_token_answer(c.status, c.body);
    if (c.error) {
      ASSERT_FALSE(grant);
      EXPECT_EQ(grant.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(grant) << grant.error().message();
    EXPECT_FALSE(grant->access_token.empty());
  }
  auto parsed = judge_token_answer(200, good).value();
  EXPECT_EQ(parsed.access_token, "new-a");
  EXPECT_EQ(parsed.refresh_token, "new-r");
  EXPECT_EQ(parsed.expires_in, 3600u);
  // The top of the u32 range comes through exactly, with no narrowing.
  EXPECT_EQ(judge_token_answer(200, cases[2].body)->expires_in, 4294967295u);
  // The decoder's own words stay in the cause for the logs.
  auto missing = judge_token_answer(200, cases[3].body);
  ASSERT_FALSE(missing);
  // The caller's message stays generic while the single cause keeps the decoder's own text with
  // its position.
  ASSERT_EQ(missing.error().causes().size(), 1u);
  EXPECT_EQ(missing.error().causes()[0], "missing field `refresh_token` at line 1 column 52");
}

}  // namespace
}  // namespace tkl
