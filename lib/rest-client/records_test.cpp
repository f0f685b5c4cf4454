// The records against realistic answers (tests/data/records, expected texts made by
// make_fixtures.py there), then one rule at a time on a minimal object.
#include "rest-client/records.hpp"

#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace forgejo {
namespace {

// Reads the whole file in binary mode, so line endings reach the byte comparison unchanged. It
// uses EXPECT rather than ASSERT because ASSERT only works in functions returning void. A missing
// file yields an empty string, which then fails to decode.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(RAVELIN_TESTDATA_DIR) + "/records/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Members of the outermost object: the lines indented by exactly two spaces.
int top_level_members(const std::string& text) {
  int count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // A member of the outer object starts with two spaces and a quotation mark. Nested members are
    // indented four or more, so their third character is a space and they are not counted.
    if (line.starts_with("  \"")) ++count;
  }
  return count;
}

// Decodes `json` as `record` and writes it back; the error message on failure.
std::expected<std::string, std::string> rewrite(std::string_view record, std::string_view json) {
  // A generic lambda, so one helper serves the User, Repository, Issue and list results; a failed
  // decode becomes its error message.
  auto text = [](const auto& decoded) -> std::expected<std::string, std::string> {
    if (!decoded) return std::unexpected(decoded.error().message);
    return to_json(*decoded);
  };
  if (record == "User") return text(decode_user(json));
  if (record == "Repository") return text(decode_repository(json));
  if (record == "Issue") return text(decode_issue(json));
  // Any name other than the three records, "list" in the tests, decodes a list of issues.
  return text(decode_issue_list(json));
}

TEST(RecordFixtures, RealisticAnswersAreWrittenInTableOrder) {
  struct Case {
    const char* record;
    const char* stem;
    int members;
  };
  // The counts equal the row counts of Table<User>, Table<Repository> and Table<Issue>, so a
  // declared member that is dropped or doubled in writing shows up here.
  for (const Case& c : {Case{"User", "user", 23}, Case{"Repository", "repository", 66},
                        Case{"Issue", "issue", 25}}) {
    SCOPED_TRACE(c.stem);
    auto written = rewrite(c.record, fixture(std::string(c.stem) + ".json"));
    ASSERT_TRUE(written) << written.error();
    std::string expected = fixture(std::string(c.stem) + ".expected.json");
    EXPECT_EQ(*written, expected);
    EXPECT_EQ(top_level_members(*written), c.members);
    // The written text ends at the closing brace. The list test below relies on this when it
    // indents the expected text.
    EXPECT_FALSE(written->ends_with("\n"));
    // The text written is itself an answer that decodes to the same text.
    auto again = rewrite(c.record, *written);
    // Writing is a fixed point: decoding the written text and writing it again gives the same
    // bytes.
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *written);
  }
}

TEST(RecordFixtures, DecodedValuesAreTyped) {
  auto repository = decode_repository(fixture("repository.json"));
  ASSERT_TRUE(repository) << repository.error().message;
  ASSERT_TRUE(repository->parent);
  EXPECT_EQ(repository->parent->full_name, "upstream/widgets");
  EXPECT_EQ(repository->parent->object_format_name, ObjectFormat::kSha256);
  EXPECT_FALSE(repository->parent->parent);
  EXPECT_EQ(repository->default_merge_style, MergeStyle::kRebaseMerge);
  EXPECT_EQ(repository->private_, false);
  ASSERT_TRUE(repository->ssh_url);
  EXPECT_EQ(repository->ssh_url->host(), "forge.example.org");
  ASSERT_TRUE(repository->created_at);
  // 3600 seconds is an offset of +01:00, and 120'000'000 nanoseconds is a fraction of .12 of a
  // second.
  EXPECT_EQ(repository->created_at->offset_seconds, 3600);
  EXPECT_EQ(repository->created_at->nanos, 120'000'000u);
  ASSERT_TRUE(repository->repo_transfer && repository->repo_transfer->teams);
  const Team& team = repository->repo_transfer->teams->at(0);
  EXPECT_EQ(team.permission, TeamPermission::kOwner);
  ASSERT_TRUE(team.units_map);
  EXPECT_EQ(team.units_map->at("repo.code"), "admin");
  // A copy is deep and equal; changing it leaves the original alone.
  Repository copy = *repository;
  EXPECT_EQ(copy, *repository);
  // Renaming the copy's parent while the original keeps "widgets" shows that the nested Repository
  // was copied, not shared.
  copy.parent->name = "changed";
  EXPECT_EQ(repository->parent->name, "widgets");
  EXPECT_NE(copy, *repository);
}

TEST(IssueList, EmptyAndOneElementLayout) {
  auto none = rewrite("list", "[]");
  ASSERT_TRUE(none) << none.error();
  // An empty list is written on one line.
  EXPECT_EQ(*none, "[]");

  std::string issue = fixture("issue.json");
  // A leading space and a trailing newline around the array are accepted.
  auto one = rewrite("list", " [" + issue + "]\n");
  ASSERT_TRUE(one) << one.error();
  std::string indented = "  ";
  // Builds the expected element: two spaces before the first line and after each newline. The
  // expected file has no final newline, so no stray indent lands at the end.
  for (char c : fixture("issue.expected.json")) {
    indented += c;
    if (c == '\n') indented += "  ";
  }
  EXPECT_EQ(*one, "[\n" + indented + "\n]");

  auto two = decode_issue_list("[" + issue + "," + issue + "]");
  ASSERT_TRUE(two) << two.error().message;
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0], (*two)[1]);
}

// What the JSON-RPC answer carried before the escaped form existed: the finished text escaped
// as a string once more, without its quotation marks.
std::string escaped_twice(const std::string& text) {
  // append_string writes the text as a quoted JSON string; substr drops the first and last byte,
  // the two quotation marks.
  std::string once;
  base::json_text::append_string(once, text);
  return once.substr(1, once.size() - 2);
}

// The escaped form is the plain text escaped, byte for byte: over the fixtures, and over a page
// of 500 issues whose strings need every kind of escape.
TEST(EscapedForm, IsThePlainTextEscapedOnce) {
  auto user = decode_user(fixture("user.json"));
  auto repository = decode_repository(fixture("repository.json"));
  auto issue = decode_issue(fixture("issue.json"));
  ASSERT_TRUE(user && repository && issue);
  auto check = [](const auto& record) {
    // Starting from "prefix" checks that the escaped form is appended after existing text, not
    // written over it.
    std::string out = "prefix";
    append_escaped_json(out, record, 32);
    EXPECT_EQ(out, "prefix" + escaped_twice(to_json(record)));
    // After the call, at least the 32 bytes given as the third argument must remain as unused
    // capacity.
    EXPECT_GE(out.capacity() - out.size(), 32u);
  };
  check(*user);
  check(*repository);
  check(*issue);
  // An empty list checks the smallest answer as well.
  check(std::vector<Issue>{});

  // The NUL string is built with an explicit length of 8, since a plain literal would end at the
  // NUL. The set also covers quotes, backslash, control bytes, multi-byte UTF-8, DEL and the empty
  // string, ten strings in all.
  const std::vector<std::string> strings = {
      "plain", "say \"hi\"", "back\\slash", "line\nbreak\r\ttab", std::string("nul\0byte", 8),
      "\x01\x1f control", "caf\xC3\xA9 \xF0\x9F\x8E\x89", "</script> & 'quotes'", "\x7f del", ""};
  std::vector<Issue> page;
  for (std::size_t i = 0; i < 500; ++i) {
    Issue varied = *issue;
    // Appending i makes every title distinct, so an element written out of place would show.
    varied.title = strings[i % strings.size()] + std::to_string(i);
    // i * 7 modulo 10 runs through all ten strings, because 7 and 10 share no factor; i = 4, for
    // example, takes strings[8].
    varied.body = strings[(i * 7) % strings.size()];
    // Every third issue gets a null body, so absent bodies are escaped alongside present ones.
    if (i % 3 == 0) varied.body.reset();
    page.push_back(std::move(varied));
  }
  check(page);
}

// The members each record must carry (all null), so that one member can be varied alone.
std::string required_members(std::string_view record) {
  // These are exactly the URL, SSH URL and date-time rows of each table. The tests show such
  // members are refused when missing, so every minimal object sends them, even as null.
  if (record == "User")
    return R"("avatar_url":null,"created":null,"html_url":null,"last_login":null)";
  if (record == "Issue") {
    return R"("closed_at":null,"created_at":null,"due_date":null,"html_url":null,)"
           R"("updated_at":null,"url":null)";
  }
  // Any other name gets the Repository list.
  return R"("archived_at":null,"avatar_url":null,"clone_url":null,"created_at":null,)"
         R"("html_url":null,"languages_url":null,"mirror_updated":null,"original_url":null,)"
         R"("ssh_url":null,"updated_at":null,"url":null)";
}

// A minimal object of `record` with `member` set to the raw JSON `sent`, or removed when
// `sent` is nullopt.
std::string object_with(std::string_view record, const std::string& member,
                        const std::optional<std::string>& sent) {
  std::string members = required_members(record);
  std::string key = "\"" + member + "\":null";
  // The key includes its leading quotation mark, so "url" cannot match inside "html_url".
  if (auto at = members.find(key); at != std::string::npos) {
    std::size_t end = at + key.size();
    if (end < members.size()) ++end;  // its comma
    members.erase(at, end - at);
    // When the removed member was last, no comma followed it, so the one before it is left
    // dangling and dropped here. Removing "url" from the Issue list leaves
    // "...\"updated_at\":null," before that comma goes.
    if (members.ends_with(",")) members.pop_back();
  }
  // The tested member is put first and followed by a comma only when others remain, so the result
  // is valid JSON even when the list was emptied.
  if (sent) members = "\"" + member + "\":" + *sent + (members.empty() ? "" : ",") + members;
  return "{" + members + "}";
}

// The written value of a top-level member (several lines for a record or list).
std::string written_member(const std::string& text, const std::string& member) {
  // Matches only at a two-space indent, a member of the outer object. Nested members of the same
  // name sit deeper and are passed over.
  std::string key = "\n  \"" + member + "\": ";
  std::size_t start = text.find(key);
  // A marker rather than an empty string, so a failed comparison shows plainly that the member was
  // absent.
  if (start == std::string::npos) return "<member not written>";
  start += key.size();
  // The value runs to the next outer member or, for the last member, to the line of the closing
  // brace.
  std::size_t end = text.find(",\n  \"", start);
  if (end == std::string::npos) end = text.rfind("\n}");
  return text.substr(start, end - start);
}

struct MemberCase {
  const char* record;
  const char* member;
  std::optional<std::string> sent;     // raw JSON; nullopt: the member is missing
  std::optional<std::string> written;  // nullopt: the whole answer is refused
};

// Two names for the same nullopt, so each case row reads as missing input or refused answer.
constexpr std::nullopt_t kMissing = std::nullopt;
constexpr std::nullopt_t kRefused = std::nullopt;

TEST(RecordMembers, EachRuleOneMemberAtATime) {
  const MemberCase cases[] = {
      // Missing versus null, per kind.
      {"Repository", "has_actions", kMissing, "null"},
      {"Repository", "has_actions", "null", "null"},
      {"Repository", "name", kMissing, "null"},
      {"Repository", "topics", kMissing, "null"},
      {"Repository", "owner", kMissing, "null"},
      {"Repository", "parent", "null", "null"},
      {"Repository", "languages_url", kMissing, kRefused},
      {"Repository", "languages_url", "null", "null"},
      {"Repository", "ssh_url", kMissing, kRefused},
      {"Repository", "created_at", kMissing, kRefused},
      {"User", "last_login", kMissing, kRefused},
      {"Issue", "due_date", kMissing, kRefused},
      {"Issue", "due_date", "null", "null"},
      // URLs.
      {"Repository", "avatar_url", R"("https://Example.COM")", R"("https://example.com/")"},
      {"Repository", "html_url", R"("HTTPS://example.com:443/a/../b?q#f")",
       R"("https://example.com/b?q#f")"},
      {"Repository", "original_url", R"("")", "null"},
      {"Repository", "original_url", R"("   ")", kRefused},
      {"Repository", "original_url", R"("not a url")", kRefused},
      {"Repository", "original_url", R"("/relative/path")", kRefused},
      {"Repository", "original_url", "5", kRefused},
      {"Repository", "url", R"("mailto:a\"b")", R"("mailto:a\"b")"},
      // SSH clone addresses.
      {"Repository", "ssh_url", R"("git@host:owner/repo.git")",
       R"("ssh://git@host/owner/repo.git")"},
      {"Repository", "ssh_url", R"("")", R"("ssh://")"},
      {"Repository", "ssh_url", R"("ssh://git@Host:22/o/r.git")", R"("ssh://git@Host:22/o/r.git")"},
      {"Repository", "ssh_url", R"("https://Host/o/r")", R"("https://host/o/r")"},
      {"Repository", "ssh_url", R"("git@[bad:host")", "null"},
      {"Repository", "ssh_url", "null", "null"},
      {"Repository", "ssh_url", "true", kRefused},
      // Date-times.
      {"Repository", "created_at", R"("2024-01-02T03:04:05.000+00:00")",
       R"("2024-01-02T03:04:05Z")"},
      {"Repository", "created_at", R"("2024-01-02T03:04:05+02:00")",
       R"("2024-01-02T03:04:05+02:00")"},
      {"Repository", "created_at", R"("2024-01-02T03:04:05.5-00:30")",
       R"("2024-01-02T03:04:05.5-00:30")"},
      {"Repository", "created_at", R"("1969-12-31T23:59:59.5Z")", R"("1969-12-31T23:59:59.5Z")"},
      {"Repository", "created_at", R"("0001-01-01T00:00:00Z")", R"("0001-01-01T00:00:00Z")"},
      {"Repository", "created_at", R"("0000-01-01T00:30:00+01:00")",
       R"("0000-01-01T00:30:00+01:00")"},
      {"Repository", "created_at", R"("9999-12-31T23:59:59.999999999-23:59")",
       R"("9999-12-31T23:59:59.999999999-23:59")"},
      {"Repository", "created_at", R"("2024-02-29T00:00:00.100+00:01")",
       R"("2024-02-29T00:00:00.1+00:01")"},
      {"Repository", "created_at", R"("2024-01-02t03:04:05z")", R"("2024-01-02T03:04:05Z")"},
      {"Repository", "created_at", R"("2024-01-02T03:04:05")", kRefused},
      {"Repository", "created_at", R"("2024-01-02 03:04:05Z")", kRefused},
      {"Repository", "created_at", R"("2024-02-30T03:04:05Z")", kRefused},
      {"Repository", "created_at", R"("")", kRefused},
      {"Repository", "created_at", "1704164645", kRefused},
      // Enumerations, exactly.
      {"Repository", "default_merge_style", R"("rebase-merge")", R"("rebase-merge")"},
      {"Repository", "default_merge_style", R"("fast-forward-only")", R"("fast-forward-only")"},
      {"Repository", "default_merge_style", R"("new-style")", kRefused},
      {"Repository", "default_merge_style", R"("Merge")", kRefused},
      {"Repository", "object_format_name", R"("sha256")", R"("sha256")"},
      {"Repository", "object_format_name", R"("")", kRefused},
      {"Issue", "state", R"("closed")", R"("closed")"},
      {"Issue", "state", R"("all")", kRefused},
      // Integers.
      {"Repository", "id", "42", "42"},
      {"Repository", "id", "-9223372036854775808", "-9223372036854775808"},
      {"Repository", "id", "9223372036854775807", "9223372036854775807"},
      {"Repository", "id", "9223372036854775808", kRefused},
      {"Repository", "id", "-9223372036854775809", kRefused},
      {"Repository", "id", "1.5", kRefused},
      {"Repository", "id", "1.0", kRefused},
      {"Repository", "id", "1e2", kRefused},
      {"Repository", "id", R"("5")", kRefused},
      // Other kinds and their type checks.
      {"Repository", "private", "true", "true"},
      {"Repository", "template", "false", "false"},
      {"Repository", "has_issues", R"("true")", kRefused},
      {"Repository", "name", "5", kRefused},
      {"Repository", "topics", "[]", "[]"},
      {"Repository", "topics", R"(["a","b"])", "[\n    \"a\",\n    \"b\"\n  ]"},
      {"Repository", "topics", R"(["a",null])", kRefused},
      {"Repository", "topics", "[1]", kRefused},
      {"Repository", "topics", R"("a")", kRefused},
      {"Repository", "permissions", "{}",
       "{\n    \"admin\": null,\n    \"pull\": null,\n    \"push\": null\n  }"},
      {"Repository", "permissions", "[]", kRefused},
      {"Repository", "owner", "{}", kRefused},  // a User must carry its URL and date members
      {"Repository", "parent", "{}", kRefused},
      {"Issue", "repository", R"({"owner":"acme","id":1})",
       "{\n    \"full_name\": null,\n    \"id\": 1,\n    \"name\": null,\n    \"owner\": "
       "\"acme\"\n  }"},
      {"Issue", "repository", R"({"owner":{"login":"acme"}})", kRefused},
      {"Issue", "labels", R"([{"url":null},null])", kRefused},
      {"Issue", "assets", R"([{"browser_download_url":null,"created_at":null,"type":"link"}])",
       kRefused},
      // Escapes: short forms, \u00xx in lower case, slash and non-ASCII raw.
      {"Issue", "body", R"("line\nnext \"q\" a\/b \u00e9\u0001\u001F\b\f\r\t\\ ✓")",
       "\"line\\nnext \\\"q\\\" a/b é\\u0001\\u001f\\b\\f\\r\\t\\\\ ✓\""},
      {"Issue", "body", R"("")", R"("")"},
  };
  for (const MemberCase& c : cases) {
    std::string json = object_with(c.record, c.member, c.sent);
    SCOPED_TRACE(json);
    auto written = rewrite(c.record, json);
    if (!c.written) {
      // The streamed message is evaluated only when the expectation fails, that is when the answer
      // was wrongly accepted, so written then holds a value.
      EXPECT_FALSE(written) << *written;
      continue;
    }
    ASSERT_TRUE(written) << written.error();
    // Comparing just this member keeps each case independent of how the other members are written.
    EXPECT_EQ(written_member(*written, c.member), *c.written);
  }
}

TEST(RecordMembers, StringMapSortedByByteAndStrict) {
  auto team = [](const std::string& units_map) {
    // Wraps the map in one team of repo_transfer on a minimal Repository. The map's keys end up at
    // the fifth level of indent, hence ten spaces.
    return object_with("Repository", "repo_transfer",
                       R"({"teams":[{"units_map":)" + units_map + "}]}");
  };
  auto written = rewrite("Repository", team(R"({"b":"2","a":"1","B":"3","é":"4","a0":""})"));
  ASSERT_TRUE(written) << written.error();
  // Keys are ordered by bytes: "B" sorts before every lower-case letter, "a" before "a0", and "é"
  // last because its first byte lies above ASCII.
  EXPECT_NE(written->find("\"units_map\": {\n"
                          "          \"B\": \"3\",\n"
                          "          \"a\": \"1\",\n"
                          "          \"a0\": \"\",\n"
                          "          \"b\": \"2\",\n"
                          "          \"é\": \"4\"\n"
                          "        }"),
            std::string::npos)
      << *written;

  auto empty = rewrite("Repository", team("{}"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_NE(empty->find("\"units_map\": {}"), std::string::npos) << *empty;

  // Refused: a number and a null as values, a nested object, a repeated key, and an array in place
  // of the object.
  for (const char* refused :
       {R"({"a":1})", R"({"a":null})", R"({"a":{}})", R"({"a":"x","a":"y"})", R"(["a"])"}) {
    EXPECT_FALSE(rewrite("Repository", team(refused))) << refused;
  }
}

TEST(RecordDocument, ShapeAndSurroundings) {
  // A User carrying only its required members, the smallest answer accepted.
  const std::string user = "{" + required_members("User") + "}";
  struct Case {
    std::string json;
    bool ok;
  };
  const Case cases[] = {
      {user, true},
      {" \t\r\n" + user + "  \n", true},
      {user + " x", false},
      {user + "{}", false},
      {user + ",", false},
      {"", false},
      {"   ", false},
      {"null", false},
      {"[]", false},
      {"\"user\"", false},
      {"{" + required_members("User") + ",}", false},  // no trailing commas
      {"{" + required_members("User") + "} // c", false},
      {"{\"login\":\"a\xff\"," + required_members("User") + "}", false},  // not UTF-8
      {"{\"login\":\"a\"," + required_members("User") + ",\"login\":\"b\"}", false},
      // Duplicates are found after unescaping.
      {"{\"login\":\"a\"," + required_members("User") + ",\"l\\u006fgin\":\"b\"}", false},
      // Undeclared members are skipped whatever they hold, duplicates included.
      {"{\"x\":[{\"y\":[1.5,18446744073709551616,null,{\"z\":[]}]}],\"x\":\"again\"," +
           required_members("User") + ",\"n\":null,\"b\":true,\"s\":\"\\n\"}",
       true},
  };
  for (const Case& c : cases) {
    auto decoded = decode_user(c.json);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.json;
  }
  // A list refuses a null element, an object instead of an array, and a second value after the
  // array; whitespace inside an empty array is accepted.
  EXPECT_FALSE(decode_issue_list("[null]"));
  EXPECT_FALSE(decode_issue_list("{}"));
  EXPECT_FALSE(decode_issue_list("[] []"));
  EXPECT_TRUE(decode_issue_list(" [ ] "));
}

TEST(RecordDocument, ErrorsNameWhereTheyHappened) {
  // The fault sits in the owner of parent, since "x y" is not a URL, and the message is expected
  // to carry the full path from the document root.
  auto decoded = decode_repository(object_with(
      "Repository", "parent",
      "{" + required_members("Repository") +
          R"(,"owner":{"avatar_url":"x y","created":null,"html_url":null,"last_login":null}})"));
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().message.find("$.parent.owner.avatar_url"), std::string::npos)
      << decoded.error().message;

  // closed_at is the first of the Issue's required members in table order, and it is the one the
  // message is expected to name.
  auto missing = decode_issue_list(R"([{"url":null}])");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing member `closed_at`"), std::string::npos)
      << missing.error().message;
}

// Strings longer than the parser's buffer arrive in parts.
TEST(RecordDocument, LongStringsAndKeysArriveWhole) {
  std::string body;
  std::string sent;
  // Each round adds 6 bytes of body, é being two bytes in UTF-8, and 12 characters of escaped
  // text. The body thus reaches 36000 bytes and the sent string 72000 characters.
  for (int i = 0; i < 6000; ++i) {
    body += "ab\n\"é";
    sent += "ab\\n\\\"\\u00e9";
  }
  std::string long_key(20000, 'k');
  // insert(1, ...) places an undeclared member right after the opening brace. Its key is 20000
  // characters ending in an escape, so the key itself must be joined and unescaped across parts,
  // and its value is the same long string.
  auto issue = decode_issue(object_with("Issue", "body", "\"" + sent + "\"")
                                .insert(1, "\"" + long_key + "\\u0041\":\"" + sent + "\","));
  ASSERT_TRUE(issue) << issue.error().message;
  EXPECT_EQ(issue->body, body);
}

// A chain of `levels` repositories, each the parent of the one before.
std::string parent_chain(int levels) {
  std::string json;
  // Each pass opens one repository with id i and, unless it is the last, starts its parent member.
  // With levels = 2, the result is {req,"id":0,"parent":{req,"id":1}} once the braces are closed.
  for (int i = 0; i < levels; ++i) {
    json += "{" + required_members("Repository") + ",\"id\":" + std::to_string(i);
    if (i + 1 < levels) json += ",\"parent\":";
  }
  // One closing brace per object opened, all at the end.
  json += std::string(static_cast<std::size_t>(levels), '}');
  return json;
}

// `depth` nested arrays inside an undeclared member of a minimal User (JSON depth depth + 1).
std::string deep_undeclared(int depth) {
  // The outer object is JSON depth 1, so depth arrays make depth + 1 in all.
  return "{" + required_members("User") + ",\"x\":" + std::string(depth, '[') +
         std::string(depth, ']') + "}";
}

TEST(RecordDepth, RecordsNestUpToTheLimit) {
  auto deepest = decode_repository(parent_chain(kMaxRecordDepth));
  ASSERT_TRUE(deepest) << deepest.error().message;
  int levels = 0;
  // Follows the parent links down the chain. Ids were assigned 0, 1, ... from the outermost
  // repository, so each level's id equals its position.
  for (const Repository* r = &*deepest; r; r = r->parent ? &*r->parent : nullptr) {
    EXPECT_EQ(r->id, levels);
    ++levels;
  }
  EXPECT_EQ(levels, kMaxRecordDepth);
  std::string written = to_json(*deepest);
  auto again = decode_repository(written);
  ASSERT_TRUE(again) << again.error().message;
  // The deepest accepted chain also survives writing and decoding again.
  EXPECT_EQ(*again, *deepest);

  // One level past the limit is refused with a depth message.
  auto deeper = decode_repository(parent_chain(kMaxRecordDepth + 1));
  ASSERT_FALSE(deeper);
  EXPECT_NE(deeper.error().message.find("nested too deep"), std::string::npos)
      << deeper.error().message;
  // A far deeper chain is refused as well.
  EXPECT_FALSE(decode_repository(parent_chain(100000)));
}

TEST(RecordDepth, SkippedValuesNestUpToTheJsonLimit) {
  // kMaxJsonDepth - 1 arrays give a JSON depth of exactly kMaxJsonDepth, which is accepted; one
  // array more goes past it. The limit counts the outer object and holds even for values that are
  // skipped rather than decoded.
  EXPECT_TRUE(decode_user(deep_undeclared(kMaxJsonDepth - 1)));
  EXPECT_FALSE(decode_user(deep_undeclared(kMaxJsonDepth)));
  EXPECT_FALSE(decode_user(deep_undeclared(1'000'000)));
}

}  // namespace
}  // namespace forgejo
