// Credentials end to end: the built `ravelin serve` with a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <string>

#include "forge_serve_process.hpp"
#include "support/fake_http_server.hpp"

namespace {

using boost::json::value;
using forge_test::ServeProcess;
using test_support::FakeHttpServer;
using test_support::FakeResponse;

const std::filesystem::path kForgeData = std::filesystem::path(RAVELIN_TESTDATA_DIR) / "forge";

// Without keys.json every call writes the key store's notice to standard error. A client that
// pipes standard error and never reads it fills the pipe after some two thousand calls; the
// calls must go on being answered, and the process must still end when its input does.
TEST(CredsProcess, UnreadStandardErrorNeverStopsTheAnswers) {
  forge_test::TempDir home;
  const std::string host = "http://127.0.0.1:" + std::to_string(forge_test::closed_port()) + "/";
  ServeProcess serve(RAVELIN_EXECUTABLE,
                     {{"HOME", home.path().string()}, {"FORGEJO_HOST", host}, {"NO_COLOR", "1"}},
                     ServeProcess::Stderr::kUnreadPipe);
  const auto init = serve.initialize();
  ASSERT_TRUE(init.is_object() && init.as_object().contains("result"));
  constexpr int kCalls = 5000;  // ~150 KB of notices, more than twice a pipe's 64 KiB
  for (int i = 0; i < kCalls; ++i) {
    const auto response = serve.call_tool("whoami");
    const auto error = forge_test::rpc_error(response);
    ASSERT_TRUE(error.has_value()) << "call " << i << ": " << boost::json::serialize(response);
    ASSERT_TRUE(error->message.starts_with("error sending request for url")) << error->message;
  }
  EXPECT_EQ(serve.finish(std::chrono::seconds(10)), 0);
}

// whoami reads no arguments, so arguments of any JSON type are ignored, not refused; a tool
// that reads them still refuses a non-object.
TEST(CredsProcess, WhoamiIgnoresArgumentsOfAnyType) {
  forge_test::TempDir home;
  FakeHttpServer forge([](const test_support::RecordedRequest&) {
    return FakeResponse::json(200, forge_test::read_file(kForgeData / "user.json"));
  });
  ServeProcess serve(RAVELIN_EXECUTABLE, {{"HOME", home.path().string()},
                                          {"FORGEJO_HOST", forge.base_url() + "/"},
                                          {"NO_COLOR", "1"}});
  ASSERT_TRUE(serve.initialize().as_object().contains("result"));
  const std::string expected = forge_test::read_file(kForgeData / "whoami.expected.txt");
  for (const value& arguments : {value(boost::json::array{1}), value("x"), value(5), value(true)}) {
    const auto response = serve.call_tool("whoami", arguments);
    const auto text = forge_test::result_text(response);
    ASSERT_TRUE(text.has_value()) << boost::json::serialize(arguments) << " -> "
                                  << boost::json::serialize(response);
    EXPECT_EQ(*text, expected);
  }
  const auto refused = forge_test::rpc_error(serve.call_tool("get_repo", boost::json::array{1}));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, -32602);
  EXPECT_EQ(serve.finish(), 0);
}

constexpr std::string_view kClientId = "7d8c3c4e-0000-4000-8000-000000000001";
constexpr std::string_view kGrant =
    R"({"access_token":"new-token","refresh_token":"new-refresh","token_type":"bearer",)"
    R"("expires_in":3600})";

void write_file(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A forge with a token endpoint and /api/v1/user, and a HOME holding an expired OAuth login
// for it plus its client id.
struct RefreshSetup {
  explicit RefreshSetup(FakeResponse token_answer = FakeResponse::json(200, std::string(kGrant))) {
    forge.set_handler([token_answer](const test_support::RecordedRequest& request) {
      if (request.method == "POST") return token_answer;
      return FakeResponse::json(200, forge_test::read_file(kForgeData / "user.json"));
    });
    host_key = "127.0.0.1:" + std::to_string(forge.port());
    write_file(keys_file(),
               R"({"hosts": {")" + host_key +
                   R"(": {"type": "OAuth", "name": "me", "token": "old-token", )"
                   R"("refresh_token": "old-refresh", "expires_at": [2020, 1, 0, 0, 0, 0, 0, 0, 0]}}})");
    ::chmod(keys_file().c_str(), 0600);
    write_file(home.path() / ".config/tackle/client_ids", host_key + " " + std::string(kClientId));
  }
  std::filesystem::path data_dir() const { return home.path() / ".local/share/tackle"; }
  std::filesystem::path keys_file() const { return data_dir() / "keys.json"; }
  std::size_t token_requests() const {
    std::size_t n = 0;
    for (const auto& r : forge.requests()) n += r.method == "POST" ? 1 : 0;
    return n;
  }

  forge_test::TempDir home;
  FakeHttpServer forge;
  std::string host_key;
};

// Runs `ravelin` as an unprivileged user when the test runs as root (root writes anywhere);
// the files under `home` are handed to that user.
std::string unprivileged_executable(const forge_test::TempDir& scratch,
                                    const std::filesystem::path& home) {
  if (::geteuid() != 0) return RAVELIN_EXECUTABLE;
  constexpr uid_t kNobody = 65534;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    EXPECT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
  EXPECT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  const auto wrapper = scratch.path() / "ravelin-as-nobody";
  write_file(wrapper, "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups " +
                          std::string(RAVELIN_EXECUTABLE) + " \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  return wrapper.string();
}

// A data directory that cannot take a new file (read-only, keys.json itself writable) fails the
// refresh before the token request, so the refresh token is not spent on tokens that could not
// be stored; with or without a lock file left from earlier. The writable case shows the same
// set-up refreshing.
TEST(CredsProcess, ReadOnlyDataDirectoryFailsTheRefreshBeforeTheTokenIsSpent) {
  struct Case {
    std::string name;
    mode_t dir_mode;
    bool lock_file_exists;
    std::string outcome;  // "ok" or the error message
    std::size_t token_requests;
  };
  const Case cases[] = {
      {"read-only directory", 0500, false, "Permission denied (os error 13)", 0},
      {"read-only directory with a lock file", 0500, true, "Permission denied (os error 13)", 0},
      {"writable directory", 0700, false, "ok", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshSetup setup;
    if (c.lock_file_exists) write_file(setup.keys_file().string() + ".lock", "");
    forge_test::TempDir scratch;
    const std::string executable = unprivileged_executable(scratch, setup.home.path());
    ASSERT_EQ(::chmod(setup.data_dir().c_str(), c.dir_mode), 0);
    const std::string before = forge_test::read_file(setup.keys_file());

    ServeProcess serve(executable, {{"HOME", setup.home.path().string()},
                                    {"FORGEJO_HOST", setup.forge.base_url() + "/"},
                                    {"NO_COLOR", "1"}});
    ASSERT_TRUE(serve.initialize().as_object().contains("result")) << serve.stderr_text();
    const auto response = serve.call_tool("whoami");
    const auto error = forge_test::rpc_error(response);
    EXPECT_EQ(error ? error->message : "ok", c.outcome) << serve.stderr_text();
    EXPECT_EQ(setup.token_requests(), c.token_requests);
    const std::string after = forge_test::read_file(setup.keys_file());
    if (c.token_requests == 0) {
      EXPECT_EQ(after, before);
    } else {
      EXPECT_NE(after.find("new-token"), std::string::npos) << after;
    }
    EXPECT_EQ(serve.finish(), 0);
    ::chmod(setup.data_dir().c_str(), 0700);  // lets the temporary directory go
  }
}

// At the most verbose log level, a call over the refresh path names the key store it read, the
// host key it looked up and the login it found, and no token or refresh token (old or new)
// appears on standard error, on standard output or in an error text, whether the refresh
// succeeds or fails.
TEST(CredsProcess, TraceLoggingOverTheRefreshPathShowsNoSecret) {
  struct Case {
    std::string name;
    FakeResponse token_answer;
    std::string first_call;  // "ok" or the error message
  };
  const Case cases[] = {
      {"refreshed", FakeResponse::json(200, std::string(kGrant)), "ok"},
      {"refused", FakeResponse::json(400, R"({"error_description":"grant revoked"})"),
       "api error: grant revoked"},
      // The value of a member that does not decode is quoted in the decoder's detail.
      {"undecodable",
       FakeResponse::json(200, R"({"access_token":"new-token","refresh_token":"new-refresh",)"
                               R"("token_type":"bearer","expires_in":"new-token"})"),
       "error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshSetup setup(c.token_answer);
    ServeProcess serve(RAVELIN_EXECUTABLE, {{"HOME", setup.home.path().string()},
                                            {"FORGEJO_HOST", setup.forge.base_url() + "/"},
                                            {"RAVELIN_LOG", "trace"},
                                            {"NO_COLOR", "1"}});
    std::string stdout_text = boost::json::serialize(serve.initialize());
    for (int call = 0; call < 2; ++call) {
      const auto response = serve.call_tool("whoami");
      stdout_text += boost::json::serialize(response);
      if (call == 0) {
        const auto error = forge_test::rpc_error(response);
        EXPECT_EQ(error ? error->message : "ok", c.first_call);
      }
    }
    EXPECT_EQ(serve.finish(), 0);
    const std::string stderr_text = serve.stderr_text();
    for (const std::string secret : {"old-token", "old-refresh", "new-token", "new-refresh"}) {
      EXPECT_EQ(stderr_text.find(secret), std::string::npos) << secret << " in\n" << stderr_text;
      EXPECT_EQ(stdout_text.find(secret), std::string::npos) << secret << " in\n" << stdout_text;
    }
    const std::string lookup = "ravelin::tkl_client: looked up the login for this call key_store=\"" +
                               setup.keys_file().string() + "\" host_key=\"" + setup.host_key +
                               "\" login=OAuth expired=";
    EXPECT_NE(stderr_text.find(lookup + "true"), std::string::npos) << stderr_text;
    // After a refresh the second call finds the new login unexpired.
    EXPECT_EQ(stderr_text.find(lookup + "false") != std::string::npos, c.first_call == "ok")
        << stderr_text;
  }
}

// Without keys.json the debug line says so; the call goes on anonymously.
TEST(CredsProcess, DebugLoggingNamesAMissingLogin) {
  forge_test::TempDir home;
  FakeHttpServer forge([](const test_support::RecordedRequest&) {
    return FakeResponse::json(200, forge_test::read_file(kForgeData / "user.json"));
  });
  ServeProcess serve(RAVELIN_EXECUTABLE, {{"HOME", home.path().string()},
                                          {"FORGEJO_HOST", forge.base_url() + "/"},
                                          {"RAVELIN_LOG", "ravelin::tkl_client=debug"},
                                          {"NO_COLOR", "1"}});
  serve.initialize();
  EXPECT_TRUE(forge_test::result_text(serve.call_tool("whoami")).has_value());
  EXPECT_EQ(serve.finish(), 0);
  EXPECT_NE(serve.stderr_text().find("looked up the login for this call key_store=\"" +
                                     (home.path() / ".local/share/tackle/keys.json").string() +
                                     "\" host_key=\"127.0.0.1:" + std::to_string(forge.port()) +
                                     "\" login=none\n"),
            std::string::npos)
      << serve.stderr_text();
}

// A store that holds logins, none of them this forge's, gets one line naming them at the
// default level; an empty store gets none. Either way the call goes on anonymously.
TEST(CredsProcess, AStoreWithOnlyOtherLoginsIsNamed) {
  FakeHttpServer forge([](const test_support::RecordedRequest&) {
    return FakeResponse::json(200, forge_test::read_file(kForgeData / "user.json"));
  });
  const std::string notice = "keys.json has no login for FORGEJO_HOST; calling anonymously";
  for (const bool others : {true, false}) {
    SCOPED_TRACE(others);
    forge_test::TempDir home;
    const auto keys_file = home.path() / ".local/share/tackle/keys.json";
    write_file(keys_file,
               others ? R"({"hosts":{"z.example":{"type":"Application","name":"n","token":"t"},)"
                        R"("a.example":{"type":"Application","name":"n","token":"t"}}})"
                      : R"({"hosts":{}})");
    ServeProcess serve(RAVELIN_EXECUTABLE, {{"HOME", home.path().string()},
                                            {"FORGEJO_HOST", forge.base_url() + "/"},
                                            {"NO_COLOR", "1"}});
    serve.initialize();
    EXPECT_TRUE(forge_test::result_text(serve.call_tool("whoami")).has_value());
    EXPECT_EQ(serve.finish(), 0);
    const std::string expected = notice + " key_store=\"" + keys_file.string() +
                                 "\" host_key=\"127.0.0.1:" + std::to_string(forge.port()) +
                                 "\" stored=\"a.example, z.example\"\n";
    const std::string& log = serve.stderr_text();
    EXPECT_EQ(log.find(others ? expected : notice) != std::string::npos, others) << log;
  }
}

}  // namespace
