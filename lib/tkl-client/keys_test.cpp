#include "tkl-client/keys.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <csignal>
#include <random>
#include <thread>
#include <vector>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "base/log.hpp"
#include "tkl-client/dirs.hpp"
#include "tkl-client/test_support.hpp"
#include "tkl-client/url_resolve.hpp"

namespace tkl {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::url_of;
using test::write_text;

std::string fixture(std::string_view name) {
  return read_text(fs::path(RAVELIN_TESTDATA_DIR) / "keys" / name);
}

// ---- Host key -----------------------------------------------------------------------------

TEST(HostName, SliceFromHostToPathEndWithOneSlashDropped) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://host/", "host"},
      {"https://host", "host"},  // an empty path serialises as "/"
      {"https://host:8443/sub/", "host:8443/sub"},
      {"https://user:secret@host/", "host"},
      {"https://host:443/", "host"},  // the default port is dropped
      {"http://host:3000", "host:3000"},
      {"https://host/forge/?q=1#frag", "host/forge"},
      {"https://HOST/Forge", "host/Forge"},
      {"https://host//", "host/"},  // only one trailing '/' goes
      {"http://[::1]:8080/", "[::1]:8080"},
  };
  for (const auto& [input, key] : cases) EXPECT_EQ(host_name(url_of(input)), key) << input;
}

TEST(GetLogin, ComparesHostKeysExactly) {
  KeyInfo keys;
  keys.hosts["host"].login = ApplicationLogin{"n", "plain"};
  keys.hosts["Other"].login = ApplicationLogin{"n", "upper"};
  keys.hosts["other/"].login = ApplicationLogin{"n", "slash"};
  keys.hosts["host:8443/sub"].login = ApplicationLogin{"n", "sub"};
  keys.aliases["alias"] = "host";

  auto token_for = [&](std::string_view base) -> std::string {
    const LoginInfo* login = keys.get_login(url_of(base));
    return login ? login->token() : "<none>";
  };
  EXPECT_EQ(token_for("https://host/"), "plain");
  EXPECT_EQ(token_for("https://host"), "plain");
  EXPECT_EQ(token_for("https://me@host/"), "plain");
  EXPECT_EQ(token_for("https://host:8443/sub/"), "sub");
  EXPECT_EQ(token_for("https://other/"), "<none>");  // neither "Other" nor "other/"
  EXPECT_EQ(token_for("https://alias/"), "<none>");  // aliases take no part
  EXPECT_EQ(token_for("https://host:8443/"), "<none>");
}

// ---- Location -----------------------------------------------------------------------------

TEST(Location, XdgRulesUnderTheHomeDirectory) {
  using O = std::optional<std::string>;
  struct Case {
    Environment env;
    O data;  // expected data directory, none when there is none
    O config;
  };
  const Case cases[] = {
      {{O("/h"), {}, {}, {}}, "/h/.local/share/tackle", "/h/.config/tackle"},
      {{O("/h/"), {}, {}, {}}, "/h/.local/share/tackle", "/h/.config/tackle"},
      {{O("rel"), {}, {}, {}}, "rel/.local/share/tackle", "rel/.config/tackle"},
      {{O(""), {}, {}, O("/pw")}, "/pw/.local/share/tackle", "/pw/.config/tackle"},
      {{{}, {}, {}, O("/pw")}, "/pw/.local/share/tackle", "/pw/.config/tackle"},
      {{O("/h"), {}, {}, O("/pw")}, "/h/.local/share/tackle", "/h/.config/tackle"},
      {{O(""), {}, {}, {}}, {}, {}},
      {{O(""), {}, {}, O("")}, {}, {}},
      {{{}, O("/x"), O("/c"), {}}, {}, {}},  // no home: no directories at all
      {{O("/h"), O("/x"), O("/c"), {}}, "/x/tackle", "/c/tackle"},
      {{O("/h"), O("x"), O("c"), {}}, "/h/.local/share/tackle", "/h/.config/tackle"},
      {{O("/h"), O(""), O(""), {}}, "/h/.local/share/tackle", "/h/.config/tackle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.home.value_or("<unset>") + " " + c.env.xdg_data_home.value_or("<unset>"));
    auto data = data_dir(c.env);
    auto config = config_dir(c.env);
    EXPECT_EQ(data ? O(data->string()) : O(), c.data);
    EXPECT_EQ(config ? O(config->string()) : O(), c.config);
  }
  auto file = KeyInfo::file_path({O(""), {}, {}, {}});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "Could not find data directory");
  EXPECT_EQ(KeyInfo::file_path({O("/h"), {}, {}, {}}).value(), "/h/.local/share/tackle/keys.json");
}

TEST(Location, PasswordDatabaseStandsInForAnEmptyHome) {
  test::ScopedEnv home("HOME", "");
  const Environment env = Environment::current();
  ASSERT_TRUE(env.passwd_home.has_value());  // the test user has an entry
  EXPECT_EQ(home_dir(env), fs::path(*env.passwd_home));
}

// ---- Reading ------------------------------------------------------------------------------

struct ReadCase {
  std::string name;
  std::string input;
  std::string message;
};

// Both readings fail alike: the whole store, and one call's login, whether the faulty login is
// the one the call wants ("h") or another.
void expect_read_errors(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = KeyInfo::parse(c.input);
    ASSERT_FALSE(keys) << c.input;
    EXPECT_EQ(keys.error().message(), c.message) << c.input;
    for (std::string_view host_key : {"h", "other"}) {
      auto login = KeyInfo::parse_login(c.input, host_key);
      ASSERT_FALSE(login) << host_key << ": " << c.input;
      EXPECT_EQ(login.error().message(), c.message) << host_key << ": " << c.input;
    }
  }
}

TEST(Read, SyntaxAndTopLevelErrorsNameTheLastByteRead) {
  expect_read_errors({
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"no hosts", "{}", "missing field `hosts` at line 1 column 2"},
      {"no hosts, closing brace on line 2", "{\n}", "missing field `hosts` at line 2 column 1"},
      {"duplicate hosts", R"({"hosts": {}, "hosts": {}})",
       "duplicate field `hosts` at line 1 column 21"},
      {"duplicate aliases", R"({"hosts": {}, "aliases": {}, "aliases": {}})",
       "duplicate field `aliases` at line 1 column 38"},
      {"hosts not a map", R"({"hosts": []})",
       "invalid type: sequence, expected a map at line 1 column 10"},
      {"alias value not a string", R"({"hosts": {}, "aliases": {"a": 1}})",
       "invalid type: integer `1`, expected a string at line 1 column 32"},
      {"default_ssh not a list", R"({"hosts": {}, "default_ssh": "x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 32"},
      {"default_ssh holding null", R"({"hosts": {}, "default_ssh": [null]})",
       "invalid type: null, expected a string at line 1 column 34"},
      {"trailing characters", R"({"hosts": {}} x)", "trailing characters at line 1 column 15"},
      {"trailing comma", R"({"hosts": {},})", "trailing comma at line 1 column 14"},
      {"unterminated", R"({"hosts": {})", "EOF while parsing an object at line 1 column 12"},
      {"bad escape", R"({"hosts": {"\q": 1}})", "invalid escape at line 1 column 14"},
      {"raw tab in a string", "{\"hosts\": {\"a\tb\": 1}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {"invalid UTF-8 in a key", "{\"hosts\": {\"\xff\": 1}}",
       "invalid unicode code point at line 1 column 14"},
      // Strings longer than a machine word are scanned a word at a time.
      {"raw tab after a word", "{\"hosts\": {\"abcdefghij\tk\": 1}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 23"},
      {"invalid UTF-8 after a word", "{\"hosts\": {\"abcdefgh\xc3\xa9ijklmnopq\xff\": 1}}",
       "invalid unicode code point at line 1 column 33"},
      {"invalid UTF-8 in an alias", "{\"hosts\": {}, \"aliases\": {\"a\": \"\xff\"}}",
       "invalid unicode code point at line 1 column 34"},
      {"bad escape after invalid UTF-8", "{\"hosts\": {}, \"aliases\": {\"a\": \"\xff\\q\"}}",
       "invalid escape at line 1 column 35"},
      {"bad escape in default_ssh", R"({"hosts": {}, "default_ssh": ["\q"]})",
       "invalid escape at line 1 column 33"},
      {"lone surrogate", R"({"hosts": {"\udc00": 1}})",
       "lone leading surrogate in hex escape at line 1 column 18"},
      {"missing colon", R"({"hosts" {}})", "expected `:` at line 1 column 10"},
      {"bare word", R"({"hosts": xyz})", "expected value at line 1 column 11"},
      {"misspelt null", R"({"hosts": nope})", "expected ident at line 1 column 12"},
      {"ignored member still checked", R"({"hosts": {}, "x": [1,]})",
       "expected value at line 1 column 23"},
      {"leading zero", R"({"hosts": {}, "x": 01})", "invalid number at line 1 column 21"},
  });
}

// Problems inside a login's members are found once the whole login was read and are placed
// where the `hosts` object has been read up to.
TEST(Read, LoginErrorsArePlacedAfterTheHostsObject) {
  auto in_hosts = [](std::string login) { return "{\"hosts\": {\n \"h\": " + login + "\n}}"; };
  auto oauth = [&](std::string expires_at) {
    return in_hosts(
        R"({"type": "OAuth", "name": "n", "token": "t", "refresh_token": "r", "expires_at": )" +
        expires_at + "}");
  };
  const std::string at = " at line 3 column 1";
  expect_read_errors({
      {"missing token", in_hosts(R"({"type": "Application", "name": "n"})"),
       "missing field `token`" + at},
      {"missing expires_at",
       in_hosts(R"({"type": "OAuth", "name": "n", "token": "t", "refresh_token": "r"})"),
       "missing field `expires_at`" + at},
      {"duplicate name",
       in_hosts(R"({"type": "Application", "name": "n", "name": "m", "token": "t"})"),
       "duplicate field `name`" + at},
      {"name not a string", in_hosts(R"({"type": "Application", "name": 5, "token": "t"})"),
       "invalid type: integer `5`, expected a string" + at},
      {"token null", in_hosts(R"({"type": "Application", "name": "n", "token": null})"),
       "invalid type: null, expected a string" + at},
      {"no elements", oauth("[]"), "expected year" + at},
      {"one element", oauth("[2025]"), "expected day of year" + at},
      {"eight elements", oauth("[2025, 150, 12, 0, 0, 0, 0, 0]"), "expected offset seconds" + at},
      {"ten elements", oauth("[2025, 150, 12, 0, 0, 0, 0, 0, 0, 0]"),
       "invalid length 10, expected 9 elements in sequence" + at},
      {"string", oauth(R"("x")"), "invalid type: string \"x\", expected an `OffsetDateTime`" + at},
      {"day 366 of a common year", oauth("[2025, 366, 12, 0, 0, 0, 0, 0, 0]"),
       "invalid value: integer `366`, expected a value in the range 1..=365" + at},
      {"hour 24", oauth("[2025, 150, 24, 0, 0, 0, 0, 0, 0]"),
       "invalid value: integer `24`, expected a value in the range 0..=23" + at},
      {"offset hours 26", oauth("[2025, 150, 12, 0, 0, 0, 26, 0, 0]"),
       "invalid value: integer `26`, expected a value in the range -25..=25" + at},
      {"negative hour", oauth("[2025, 150, -1, 0, 0, 0, 0, 0, 0]"),
       "invalid value: integer `-1`, expected u8" + at},
      {"fractional year", oauth("[2025.5, 150, 12, 0, 0, 0, 0, 0, 0]"),
       "invalid type: floating point `2025.5`, expected i32" + at},
      // A range problem in the first nine wins over the length.
      {"range before length", oauth("[2025, 0, 12, 0, 0, 0, 0, 0, 0, 0]"),
       "invalid value: integer `0`, expected a value in the range 1..=365" + at},
  });
}

TEST(Read, TagErrorsArePlacedAtTheTag) {
  auto in_hosts = [](std::string login) { return "{\"hosts\": {\n \"h\": " + login + "\n}}"; };
  expect_read_errors({
      {"unknown variant", in_hosts(R"({"type": "Basic", "name": "n", "token": "t"})"),
       "unknown variant `Basic`, expected `Application` or `OAuth` at line 2 column 22"},
      {"tag not a string", in_hosts(R"({"type": 5})"),
       "invalid type: integer `5`, expected variant identifier at line 2 column 16"},
      {"missing tag", in_hosts(R"({"name": "n"})"), "missing field `type` at line 2 column 19"},
      {"duplicate tag", in_hosts(R"({"type": "OAuth", "type": "OAuth"})"),
       "duplicate field `type` at line 2 column 30"},
      {"login not an object", in_hosts(R"("tok")"),
       "invalid type: string \"tok\", expected internally tagged enum LoginInfo at line 2 column "
       "11"},
  });
  // Same-line case from the companion client's own messages.
  expect_read_errors({{"compact", R"({"hosts":{"h":{"type":"Basic","name":"n","token":"t"}}})",
                       "unknown variant `Basic`, expected `Application` or `OAuth` at line 1 "
                       "column 29"},
                      {"whitespace before the next host",
                       R"({"hosts":{"a":{"type":"Application","name":"n"} ,"b":{}}})",
                       "missing field `token` at line 1 column 48"}});
}

TEST(Read, NestingIsBoundedInsideLoginsButNotInIgnoredMembers) {
  const std::string prefix = R"({"hosts":{"h":{"x":)";
  const std::string deep = prefix + std::string(200, '[') + std::string(200, ']') +
                           R"(,"type":"Application","name":"n","token":"t"}}})";
  auto keys = KeyInfo::parse(deep);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message(),
            "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 125));

  const std::string ignored =
      R"({"hosts":{},"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(KeyInfo::parse(ignored));
}

// Valid JSON that some parsers refuse (Boost.JSON 1.81's among them): escapes of unpaired
// surrogates, exponents beyond 32 bits, bytes that are not UTF-8. Skipped top-level members
// may hold any of it. A login's unknown members are still read as values, so there numbers must
// be finite and strings proper Unicode.
TEST(Read, ValidJsonNobodyDecodesIsAccepted) {
  const std::string values[] = {
      R"("\udc00")", R"("\ud800")", R"("\ud800\u0041")", "\"\xff\"",
      "0e9999999999", "1e9999999999", "1e-9999999999", "-0e+2147483648",
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    const std::string first = R"({"x":[)" + value + R"(],"hosts":{}})";
    EXPECT_TRUE(KeyInfo::parse(first)) << KeyInfo::parse(first).error().message();
    const std::string last = R"({"hosts":{},"x":{"k":)" + value + "}}";
    EXPECT_TRUE(KeyInfo::parse(last)) << KeyInfo::parse(last).error().message();
  }
  auto login = [](std::string extra) {
    return R"({"hosts":{"h":{"type":"Application","name":"n","token":"t","x":)" + extra + "}}}";
  };
  for (const std::string zero : {"0e9999999999", "1e-9999999999"}) {
    auto keys = KeyInfo::parse(login(zero));
    ASSERT_TRUE(keys) << zero << ": " << keys.error().message();
    EXPECT_EQ(keys->hosts.at("h"), (LoginInfo{ApplicationLogin{"n", "t"}}));
  }
  expect_read_errors({
      {"infinite", login("1e9999999999"), "number out of range at line 1 column 75"},
      {"lone trailing surrogate", login(R"("\udc00")"),
       "lone leading surrogate in hex escape at line 1 column 70"},
      {"unpaired leading surrogate", login(R"("\ud800")"),
       "unexpected end of hex escape at line 1 column 71"},
      {"not UTF-8", login("\"\xff\""), "invalid unicode code point at line 1 column 66"},
  });
}

TEST(Read, AcceptsAnyLayoutAndKeepsTheLaterDuplicate) {
  auto keys = KeyInfo::parse(fixture("unsorted.json"));
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->hosts.size(), 2u);
  EXPECT_EQ(keys->hosts.at("a.example"), (LoginInfo{ApplicationLogin{"app", "t1"}}));
  const auto& oauth = std::get<OAuthLogin>(keys->hosts.at("b.example:8443/sub").login);
  EXPECT_EQ(oauth.token, "t2");
  EXPECT_EQ(oauth.refresh_token, "r2");
  // 30 May 2025 14:30:00 at +02:30 is 12:00:00 UTC.
  EXPECT_EQ(oauth.expires_at.unix_seconds, 1748606400);
  EXPECT_EQ(oauth.expires_at.nanos, 5u);
  EXPECT_EQ(oauth.expires_at.offset_seconds, 9000);
  EXPECT_EQ(keys->default_ssh, (std::set<std::string>{"a.example", "b.example:8443/sub"}));
  EXPECT_EQ(keys->aliases.size(), 2u);

  const auto long_name = KeyInfo::parse(
      R"({"hosts":{"h":{"type":"Application","name":"long name with \u00e9 and \"quotes\" ü",)"
      R"("token":"t"}}})");
  ASSERT_TRUE(long_name) << long_name.error().message();
  EXPECT_EQ(long_name->hosts.at("h"),
            (LoginInfo{ApplicationLogin{"long name with é and \"quotes\" ü", "t"}}));

  // One call's reading decodes the same logins, the later duplicate included.
  for (const auto& [host_key, login] : keys->hosts) {
    EXPECT_EQ(KeyInfo::parse_login(fixture("unsorted.json"), host_key).value(), login) << host_key;
  }
  EXPECT_EQ(KeyInfo::parse_login(fixture("unsorted.json"), "A.example").value(), std::nullopt);
}

// One call's reading also names every stored login, whether or not the call's own is among
// them: sorted, a duplicate once, nothing left from before.
TEST(Read, OneCallsReadingNamesTheStoredLogins) {
  struct Case {
    std::string input;
    std::string host_key;
    bool found;
    std::vector<std::string> stored;
  };
  const std::vector<std::string> both{"a.example", "b.example:8443/sub"};
  for (const Case& c : std::vector<Case>{
           {fixture("unsorted.json"), "A.example", false, both},
           {fixture("unsorted.json"), "a.example", true, both},
           {R"({"hosts":{}})", "a.example", false, {}},
           {R"({"hosts":{"z":{"type":"Application","name":"n","token":"t"}}})", "a", false, {"z"}},
       }) {
    SCOPED_TRACE(c.input + " / " + c.host_key);
    std::vector<std::string> stored{"left from before"};
    auto login = KeyInfo::parse_login(c.input, c.host_key, &stored);
    ASSERT_TRUE(login) << login.error().message();
    EXPECT_EQ(login->has_value(), c.found);
    EXPECT_EQ(stored, c.stored);
  }
}

// ---- Writing ------------------------------------------------------------------------------

TEST(Write, ExactBytesAndRoundTrip) {
  const std::string written = fixture("written.json");
  auto from_written = KeyInfo::parse(written);
  ASSERT_TRUE(from_written) << from_written.error().message();
  EXPECT_EQ(from_written->to_json(), written);

  auto from_unsorted = KeyInfo::parse(fixture("unsorted.json"));
  ASSERT_TRUE(from_unsorted);
  EXPECT_EQ(from_unsorted->to_json(), written);

  EXPECT_EQ(KeyInfo::parse(R"({"hosts": {}})")->to_json(),
            "{\n  \"hosts\": {},\n  \"aliases\": {},\n  \"default_ssh\": []\n}");
}

TEST(Write, EscapesOnlyQuoteBackslashAndControls) {
  KeyInfo keys;
  keys.hosts["h"].login = ApplicationLogin{"q\"b\\n\n\x01\x1f\x7f/\xc3\xa9", "t"};
  const std::string text = keys.to_json();
  EXPECT_NE(text.find(R"("name": "q\"b\\n\n\u0001\u001f)"
                      "\x7f/\xc3\xa9\""),
            std::string::npos)
      << text;
  EXPECT_EQ(KeyInfo::parse(text).value(), keys);
}

TEST(Write, TimestampsKeepTheirOffsetAndSignsAgree) {
  auto keys =
      KeyInfo::parse(R"({"hosts":{"h":{"type":"OAuth","name":"n","token":"t","refresh_token":"r",)"
                     R"("expires_at":[2024,366,0,15,0,0,-1,30,-15]}}})");
  ASSERT_TRUE(keys) << keys.error().message();
  // -1 h 30 min 15 s is read as -01:30:15; day 366 exists in 2024.
  const auto& at = std::get<OAuthLogin>(keys->hosts.at("h").login).expires_at;
  EXPECT_EQ(at.offset_seconds, -5415);
  EXPECT_NE(keys->to_json().find("2024,\n        366,\n        0,\n        15,\n        0,\n"
                                 "        0,\n        -1,\n        -30,\n        -15\n"),
            std::string::npos)
      << keys->to_json();
}

// ---- Expiry -------------------------------------------------------------------------------

TEST(Expiry, AtOrAfterTheInstantWhateverTheOffset) {
  Timestamp expires{1748606400, 0, 7200};  // 14:00 at +02:00 = 12:00Z
  LoginInfo oauth{OAuthLogin{"n", "t", "r", expires}};
  EXPECT_TRUE(oauth.is_expired(Timestamp{1748606400, 0, 0}));
  EXPECT_TRUE(oauth.is_expired(Timestamp{1748606400, 1, 0}));
  EXPECT_FALSE(oauth.is_expired(Timestamp{1748606399, 999'999'999, 0}));
  LoginInfo application{ApplicationLogin{"n", "t"}};
  EXPECT_FALSE(application.is_expired(Timestamp{4'000'000'000, 0, 0}));
}

// ---- Files --------------------------------------------------------------------------------

TEST(Files, MissingFileGivesEmptyStoreAndANotice) {
  TempDir dir;
  testing::internal::CaptureStderr();
  auto keys = KeyInfo::load_file(dir.path() / "keys.json");
  base::log::flush_stderr();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "keys file not found, creating\n");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, KeyInfo{});
  EXPECT_FALSE(fs::exists(dir.path() / "keys.json"));
}

// A missing store holds no logins: its notice, and no host keys.
TEST(Files, MissingFileNamesNoStoredLogins) {
  TempDir dir;
  std::vector<std::string> stored{"left from before"};
  testing::internal::CaptureStderr();
  auto login = KeyInfo::load_login_file(dir.path() / "keys.json", "h", &stored);
  base::log::flush_stderr();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "keys file not found, creating\n");
  ASSERT_TRUE(login);
  EXPECT_EQ(*login, std::nullopt);
  EXPECT_TRUE(stored.empty());
}

TEST(Files, UnreadableAndMalformedFilesFail) {
  TempDir dir;
  fs::create_directories(dir.path() / "keys.json");
  auto is_dir = KeyInfo::load_file(dir.path() / "keys.json");
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().message(), "Is a directory (os error 21)");

  write_text(dir.path() / "bad.json", "{}");
  auto bad = KeyInfo::load_file(dir.path() / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "missing field `hosts` at line 1 column 2");
}

// A pipe has no size to go by and gives its bytes in pieces: it is read until it ends.
TEST(Files, AStoreFedThroughAPipeIsReadToItsEnd) {
  TempDir dir;
  const fs::path fifo = dir.path() / "keys.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string text = R"({"hosts": {"h": {"type": "Application", "name": "n", "token": "t"}}})";
  text.insert(1, 40000, ' ');  // past the first buffer and its first growth
  // Each piece goes in once the reader has taken the one before, so its reads come back short
  // long before the end. A reader that stops early ends the writing (EPIPE, SIGPIPE blocked).
  std::thread writer([&] {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    bool reader_left = false;
    for (std::size_t at = 0; at < text.size() && !reader_left; at += 4096) {
      const std::string piece = text.substr(at, 4096);
      if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
      for (int unread = 1; unread > 0 && ::ioctl(fd, FIONREAD, &unread) == 0;) {
        pollfd end{fd, 0, 0};
        reader_left = ::poll(&end, 1, 0) == 1 && (end.revents & POLLERR);
        if (reader_left) break;
        std::this_thread::yield();
      }
    }
    ::close(fd);
  });
  auto login = KeyInfo::load_login_file(fifo, "h");
  writer.join();
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(*login, (LoginInfo{ApplicationLogin{"n", "t"}}));
}

TEST(Files, SizeIsBoundedAtTheCap) {
  TempDir dir;
  std::string at_cap = R"({"hosts":{}})";
  at_cap.resize(kMaxKeysFileBytes, ' ');
  write_text(dir.path() / "keys.json", at_cap);
  EXPECT_EQ(KeyInfo::load_file(dir.path() / "keys.json").value(), KeyInfo{});

  write_text(dir.path() / "keys.json", at_cap + " ");
  auto over = KeyInfo::load_file(dir.path() / "keys.json");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "File too large (os error 27)");
  EXPECT_EQ(over.error().causes(),
            std::vector<std::string>{"read " + (dir.path() / "keys.json").string()});
}

mode_t mode_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Files, SaveCreatesDirectoriesWithSecretModeAndKeepsAnExistingMode) {
  TempDir dir;
  const auto file = dir.path() / "a" / "b" / "keys.json";
  KeyInfo keys = KeyInfo::parse(fixture("written.json")).value();
  const mode_t old_umask = ::umask(0);  // a new file is 0600 whatever the umask allows
  auto saved = keys.save_file(file);
  ::umask(old_umask);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_text(file), fixture("written.json"));

  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  keys.hosts.erase("a.example");
  ASSERT_TRUE(keys.save_file(file));
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_EQ(KeyInfo::load_file(file).value(), keys);
}

TEST(Files, SaveThroughASymlinkReplacesTheTarget) {
  TempDir dir;
  const auto real = dir.path() / "real.json";
  const auto link = dir.path() / "keys.json";
  write_text(real, R"({"hosts": {}})");
  fs::create_symlink(real, link);
  KeyInfo keys;
  keys.default_ssh.insert("x");
  ASSERT_TRUE(keys.save_file(link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(KeyInfo::load_file(real).value(), keys);
}

std::vector<fs::path> strays(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".keys.json.tmp-"))
      out.push_back(entry.path());
  }
  return out;
}

// A crash after the temporary was written and before the rename leaves the old file whole; the
// stray temporary is never read and does not stand in the next save's way.
TEST(Files, CrashBeforeRenameLeavesTheOldFile) {
  TempDir dir;
  const auto file = dir.path() / "keys.json";
  const std::string old_text = fixture("written.json");
  write_text(file, old_text);

  KeyInfo changed = KeyInfo::parse(old_text).value();
  changed.hosts.erase("a.example");
  auto temporary = base::files::write_temporary(file, changed.to_json());
  ASSERT_TRUE(temporary) << temporary.error().message();
  // ...the process dies here.
  EXPECT_EQ(read_text(file), old_text);
  EXPECT_EQ(KeyInfo::load_file(file).value(), KeyInfo::parse(old_text).value());
  EXPECT_EQ(strays(dir.path()).size(), 1u);

  changed.aliases.clear();
  ASSERT_TRUE(changed.save_file(file));
  EXPECT_EQ(KeyInfo::load_file(file).value(), changed);
}

// A write that fails part-way (here: the file size limit, as a full disk would) fails the save
// with the system's text and leaves neither a truncated keys.json nor a temporary behind.
TEST(Files, FailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const auto file = dir.path() / "keys.json";
  write_text(file, R"({"hosts": {}})");
  KeyInfo big;
  big.aliases["a"] = std::string(8192, 'x');

  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto saved = big.save_file(file);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "File too large (os error 27)");
  EXPECT_EQ(read_text(file), R"({"hosts": {}})");
  EXPECT_TRUE(strays(dir.path()).empty());
}

// A process saving refreshed logins over and over is killed with SIGKILL at a random moment,
// again and again: keys.json is always one whole version (the old or a new one), keeps its
// mode, and the temporaries a kill leaves behind are never what a load reads.
TEST(Files, KillDuringSavesLeavesAWholeFile) {
  TempDir dir;
  const auto file = dir.path() / "keys.json";
  const KeyInfo initial = KeyInfo::parse(fixture("written.json")).value();
  ASSERT_TRUE(initial.save_file(file));
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const std::string host = initial.hosts.begin()->first;

  std::mt19937 random(20261216);
  std::set<std::string> seen_tokens;
  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Refresh after refresh, each saved as the resolution saves it.
      for (unsigned n = 0;; ++n) {
        auto current = KeyInfo::load_file(file);
        if (!current) ::_exit(2);
        const LoginInfo loaded = current->hosts.at(host);
        LoginInfo refreshed{OAuthLogin{"me", "token-" + std::to_string(round) + "-" +
                                                 std::to_string(n),
                                       "refresh-" + std::to_string(n),
                                       Timestamp{static_cast<std::int64_t>(n), 0, 0}}};
        if (!KeyInfo::save_login_file(file, host, loaded, refreshed)) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process ended on its own: " << status;

    auto keys = KeyInfo::load_file(file);
    ASSERT_TRUE(keys) << "round " << round << ": " << keys.error().message();
    EXPECT_EQ(read_text(file), keys->to_json()) << "round " << round;  // whole, in our layout
    EXPECT_EQ(mode_of(file), 0640u) << "round " << round;
    EXPECT_EQ(keys->aliases, initial.aliases);
    seen_tokens.insert(keys->hosts.at(host).token());
  }
  // The kills landed at different points of the sequence, and no temporary was ever read.
  EXPECT_GT(seen_tokens.size(), 1u);
  for (const auto& token : seen_tokens) {
    EXPECT_TRUE(token == initial.hosts.at(host).token() || token.starts_with("token-")) << token;
  }
}

}  // namespace
}  // namespace tkl