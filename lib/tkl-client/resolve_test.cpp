// resolve_client end to end: a temporary HOME with keys.json and client_ids, and a fake
// Forgejo answering the token endpoint and the API.
#include "tkl-client/resolve.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "support/fake_http_server.hpp"
#include "tkl-client/keys.hpp"
#include "base/log.hpp"
#include "tkl-client/test_support.hpp"

namespace tkl {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;
using test_support::FakeHttpServer;
using test_support::FakeResponse;
using test_support::RecordedRequest;
using namespace std::chrono_literals;

constexpr std::string_view kClientId = "7d8c3c4e-0000-4000-8000-000000000001";
constexpr std::string_view kPast = "[2020, 1, 0, 0, 0, 0, 0, 0, 0]";
constexpr std::string_view kFuture = "[2100, 1, 0, 0, 0, 0, 0, 0, 0]";
constexpr std::string_view kGrant =
    R"({"access_token":"new-token","refresh_token":"new-refresh","token_type":"bearer",)"
    R"("expires_in":3600})";

struct Outcome {
  base::Result<forgejo::ForgejoClient> client;
  std::optional<std::string> authorization;  // as the API saw it on a GET through the client
};

struct FileState {
  std::string bytes;
  ino_t inode = 0;
  timespec mtime{};
  mode_t mode = 0;
  bool operator==(const FileState& o) const {
    return bytes == o.bytes && inode == o.inode && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && mode == o.mode;
  }
};

class Resolve : public ::testing::Test {
 protected:
  Resolve()
      : home_env_("HOME", home_.path().string()),
        data_env_("XDG_DATA_HOME", std::nullopt),
        config_env_("XDG_CONFIG_HOME", std::nullopt) {
    server_.set_handler([this](const RecordedRequest& request) {
      if (request.method == "POST" && request.target == "/login/oauth/access_token") {
        if (on_token_request_) on_token_request_();
        return token_answer_;
      }
      if (request.method == "GET" && request.target == "/api/v1/user") {
        return FakeResponse::json(200, "{}");
      }
      return FakeResponse::text(404, "");
    });
    base_ = test::url_of(server_.base_url() + "/");
    host_key_ = base_.href().substr(base_.host_start(), base_.path_end() - base_.host_start() - 1);
    write_text(home_.path() / ".config/tackle/client_ids",
               host_key_ + " " + std::string(kClientId) + "\n");
    sources_ = ClientInfoSources{home_.path() / ".config/tackle/client_ids",
                                 home_.path() / "no-such-system-file"};
  }

  fs::path keys_file() const { return home_.path() / ".local/share/tackle/keys.json"; }

  void write_login(std::string_view type, std::string_view token, std::string_view expires_at,
                   mode_t mode = 0600) {
    std::string members = R"("type": ")" + std::string(type) + R"(", "name": "me", "token": ")" +
                          std::string(token) + "\"";
    if (type == "OAuth") {
      members += R"(, "refresh_token": "old-refresh", "expires_at": )" + std::string(expires_at);
    }
    write_text(keys_file(), "{\"hosts\": {\"" + host_key_ + "\": {" + members +
                                "}}, \"aliases\": {\"z\": \"y\"}, \"default_ssh\": [\"s\"]}");
    ASSERT_EQ(::chmod(keys_file().c_str(), mode), 0);
  }

  FileState file_state() const {
    struct stat st {};
    EXPECT_EQ(::stat(keys_file().c_str(), &st), 0);
    return FileState{read_text(keys_file()), st.st_ino, st.st_mtim, st.st_mode & 07777};
  }

  // Runs `count` resolutions at once on a two-thread runtime; each successful one sends a GET.
  std::vector<Outcome> resolve_concurrently(int count, const url::Url& base) {
    asio::io_context io;
    std::vector<std::optional<Outcome>> outcomes(static_cast<std::size_t>(count));
    for (auto& slot : outcomes) {
      asio::co_spawn(
          io,
          [&, &slot = slot]() -> asio::awaitable<void> {
            // g++ 12 destroys what a co_await expression made twice (GCC PR 100611): the
            // options are named first, and the awaited result is taken before it is wrapped.
            const ResolveOptions options{sources_, lock_wait_};
            auto client = co_await resolve_client(base, options);
            Outcome outcome{std::move(client), std::nullopt};
            if (outcome.client) {
              http::Request request;
              request.url = server_.url("/api/v1/user");
              auto answer = co_await outcome.client->http.send(std::move(request));
              EXPECT_TRUE(answer) << answer.error().display();
            }
            slot.emplace(std::move(outcome));
          },
          asio::detached);
    }
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    std::vector<Outcome> out;
    for (auto& slot : outcomes) out.push_back(std::move(slot.value()));
    // Pair each GET's Authorization with the outcomes (all GETs of one run carry the same).
    std::vector<std::optional<std::string>> seen;
    for (const auto& request : server_.requests()) {
      if (request.method != "GET") continue;
      auto value = request.header("Authorization");
      seen.push_back(value ? std::optional<std::string>(*value) : std::nullopt);
    }
    for (std::size_t i = 0; i < out.size() && i < seen.size(); ++i) out[i].authorization = seen[i];
    return out;
  }

  Outcome resolve_once() { return std::move(resolve_concurrently(1, base_).front()); }

  std::vector<RecordedRequest> token_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& request : server_.requests()) {
      if (request.method == "POST") out.push_back(request);
    }
    return out;
  }

  TempDir home_;
  ScopedEnv home_env_, data_env_, config_env_;
  FakeHttpServer server_;
  FakeResponse token_answer_ = FakeResponse::json(200, std::string(kGrant));
  std::function<void()> on_token_request_;  // runs on the server's thread before answering
  url::Url base_;
  std::string host_key_;
  ClientInfoSources sources_;
  std::chrono::milliseconds lock_wait_ = kRefreshLockWait;
};

TEST_F(Resolve, WithoutKeysFileTheClientIsAnonymousAndNothingIsWritten) {
  // Every call reads the store afresh, and says so each time.
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    testing::internal::CaptureStderr();
    auto outcome = resolve_once();
    base::log::flush_stderr();
    const std::string notice = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome.client) << outcome.client.error().message();
    EXPECT_EQ(notice, "keys file not found, creating\n");
    EXPECT_EQ(outcome.authorization, std::nullopt);
  }
  EXPECT_FALSE(fs::exists(keys_file()));
  EXPECT_FALSE(fs::exists(keys_file().parent_path()));
}

TEST_F(Resolve, StoredTokensAreSentAndTheFileIsLeftAlone) {
  for (auto [type, expires_at] : {std::pair{"Application", kPast}, std::pair{"OAuth", kFuture}}) {
    SCOPED_TRACE(type);
    server_.clear_requests();
    write_login(type, "stored-token", expires_at);
    const FileState before = file_state();
    auto outcome = resolve_once();
    ASSERT_TRUE(outcome.client) << outcome.client.error().message();
    EXPECT_EQ(outcome.authorization, "token stored-token");
    EXPECT_TRUE(token_requests().empty());
    EXPECT_EQ(file_state(), before);
  }
}

TEST_F(Resolve, LoginOfAnotherHostKeyIsNotUsed) {
  write_login("Application", "stored-token", kPast);
  auto other_port = test::url_of("http://127.0.0.1:1/");
  auto outcome = std::move(resolve_concurrently(1, other_port).front());
  ASSERT_TRUE(outcome.client) << outcome.client.error().message();
  EXPECT_EQ(outcome.authorization, std::nullopt);
}

TEST_F(Resolve, ExpiredOAuthLoginIsRefreshedUsedAndSaved) {
  write_login("OAuth", "old-token", kPast, 0640);
  const Timestamp before = utc_now();
  auto outcome = resolve_once();
  const Timestamp after = utc_now();
  ASSERT_TRUE(outcome.client) << outcome.client.error().message();
  EXPECT_EQ(outcome.authorization, "token new-token");

  const auto requests = token_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests.front();
  EXPECT_EQ(sent.target, "/login/oauth/access_token");
  EXPECT_EQ(sent.body, R"({"grant_type":"refresh_token","refresh_token":"old-refresh",)"
                       R"("client_id":")" +
                           std::string(kClientId) + R"(","client_secret":""})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("User-Agent"), "tkl-client/0.5.0 (https://codeberg.org/tackle/tkl)");
  EXPECT_EQ(sent.header("Accept"), "*/*");
  EXPECT_EQ(sent.header_count("Authorization"), 0u);

  const FileState state = file_state();
  EXPECT_EQ(state.mode, 0640u);
  auto saved = KeyInfo::parse(state.bytes);
  ASSERT_TRUE(saved) << saved.error().message();
  const auto& login = std::get<OAuthLogin>(saved->hosts.at(host_key_).login);
  EXPECT_EQ(login.token, "new-token");
  EXPECT_EQ(login.refresh_token, "new-refresh");
  EXPECT_EQ(login.name, "me");
  EXPECT_EQ(login.expires_at.offset_seconds, 0);
  // 3600 s announced, stored 60 s early.
  EXPECT_GE(login.expires_at.unix_seconds, before.unix_seconds + 3540);
  EXPECT_LE(login.expires_at.unix_seconds, after.unix_seconds + 3540);
  EXPECT_EQ(saved->aliases, (std::map<std::string, std::string>{{"z", "y"}}));
  EXPECT_EQ(saved->default_ssh, (std::set<std::string>{"s"}));
  EXPECT_EQ(state.bytes, saved->to_json());  // written in the fixed layout

  struct stat lock {};
  ASSERT_EQ(::stat((keys_file().string() + ".lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
}

TEST_F(Resolve, FailedRefreshFailsTheCallAndLeavesTheFile) {
  struct Case {
    FakeResponse answer;
    std::string message;
  };
  const Case cases[] = {
      {FakeResponse::json(400, R"({"error_description":"grant revoked"})"),
       "api error: grant revoked"},
      {FakeResponse::json(200, R"({"access_token":"a"})"), "error decoding response body"},
      {FakeResponse::text(503, "busy"), "unexpected status code 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    write_login("OAuth", "old-token", kPast);
    const FileState before = file_state();
    token_answer_ = c.answer;
    auto outcome = resolve_once();
    ASSERT_FALSE(outcome.client);
    EXPECT_EQ(outcome.client.error().message(), c.message);
    EXPECT_EQ(file_state(), before);
  }
}

TEST_F(Resolve, RefreshWithoutClientIdNamesTheBaseUrl) {
  write_login("OAuth", "old-token", kPast);
  sources_.user_file.reset();
  auto outcome = resolve_once();
  ASSERT_FALSE(outcome.client);
  EXPECT_EQ(outcome.client.error().message(),
            "Can't refresh token: no client info for " + base_.href() + ".");
  EXPECT_TRUE(token_requests().empty());
}

TEST_F(Resolve, UnsupportedSchemeFailsEvenWithoutALogin) {
  auto outcome = std::move(resolve_concurrently(1, test::url_of("ftp://forge.example/")).front());
  ASSERT_FALSE(outcome.client);
  EXPECT_EQ(outcome.client.error().message(), "scheme must be http or https");
}

// Twenty calls find the same login expired at once: the refresh token is spent once and every
// call goes out with the new token.
TEST_F(Resolve, ConcurrentCallsShareOneRefresh) {
  write_login("OAuth", "old-token", kPast);
  token_answer_.delay = 100ms;  // keeps the first refresh in flight while the others arrive
  auto outcomes = resolve_concurrently(20, base_);
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.client) << outcome.client.error().message();
    EXPECT_EQ(outcome.authorization, "token new-token");
  }
  EXPECT_EQ(token_requests().size(), 1u);
  EXPECT_EQ(std::get<OAuthLogin>(KeyInfo::load_file(keys_file())->hosts.at(host_key_).login).token,
            "new-token");
}

// Another process holds the lock and refreshes meanwhile: our call waits, reloads, and uses the
// token the other one stored without spending the refresh token again.
TEST_F(Resolve, WaitsForAnotherProcessAndUsesItsRefresh) {
  write_login("OAuth", "old-token", kPast);
  const auto lock_file = keys_file().string() + ".lock";
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  std::optional<Outcome> outcome;
  std::thread call([&] { outcome = resolve_once(); });
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(token_requests().empty()) << "refreshed while another process held the lock";
  EXPECT_FALSE(outcome.has_value());
  write_login("OAuth", "their-token", kFuture);
  ::close(fd);  // releases the lock
  call.join();

  ASSERT_TRUE(outcome && outcome->client) << outcome->client.error().message();
  EXPECT_EQ(outcome->authorization, "token their-token");
  EXPECT_TRUE(token_requests().empty());
}


std::string token_of(const fs::path& file, const std::string& host_key) {
  auto keys = KeyInfo::load_file(file);
  EXPECT_TRUE(keys) << keys.error().message();
  if (!keys || !keys->hosts.contains(host_key)) return "<none>";
  return keys->hosts.at(host_key).token();
}

// The call is cancelled at a given stage of its refresh. Before the token request goes out the
// refresh token is not spent; once it has gone out, the answer is still received and saved
// (with a single-use refresh token, dropping it would lose the login), and only the call's own
// answer is gone.
TEST_F(Resolve, CancelledCallKeepsTheLoginOnceTheTokenRequestWasSent) {
  struct Case {
    std::string name;
    bool hold_lock;  // another process holds the lock, so the call is still waiting for it
    std::size_t token_requests;
    std::string stored_token;
  };
  const Case cases[] = {
      {"cancelled while the token request is in flight", false, 1, "new-token"},
      {"cancelled while waiting for the lock", true, 0, "old-token"},
  };
  token_answer_.delay = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    write_login("OAuth", "old-token", kPast);
    const auto lock_file = keys_file().string() + ".lock";
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    if (c.hold_lock) {
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    }

    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<std::string> ended;  // how the call ended
    const ResolveOptions options{sources_};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto client = co_await resolve_client(base_, options);
          ended = client ? "client" : client.error().message();
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
          if (error) ended = "cancelled";
        }));
    // Cancel once the token request has reached the forge, or after a while when it cannot.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(io);
          for (int waited = 0; waited < 200 && token_requests().empty(); waited += 10) {
            timer.expires_after(10ms);
            co_await timer.async_wait(asio::use_awaitable);
          }
          cancel.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    std::thread release([&] {
      std::this_thread::sleep_for(500ms);
      ::close(fd);  // the job left behind waits until here, then gives up without a request
    });
    io.run();
    release.join();

    EXPECT_EQ(ended, "cancelled");
    EXPECT_EQ(token_requests().size(), c.token_requests);
    EXPECT_EQ(token_of(keys_file(), host_key_), c.stored_token);
  }
}

// The companion client writes keys.json while our token request is out. Its change survives
// the save; when it changed our own login, its login is kept and ours is not written.
TEST_F(Resolve, SaveKeepsWhatTheCompanionWroteMeanwhile) {
  const std::string other_login =
      R"({"type": "Application", "name": "o", "token": "other-token"})";
  struct Case {
    std::string name;
    std::function<std::string(const std::string& host_key)> rewrite;  // "" removes the file
    std::string stored_token;                                          // ours afterwards
    bool other_host;
  };
  // The other host's login beside an OAuth login of ours.
  auto both = [&](std::string_view token, std::string_view refresh, std::string_view expires_at) {
    return [=](const std::string& key) {
      return R"({"hosts": {"other.example": )" + other_login + R"(, ")" + key +
             R"(": {"type": "OAuth", "name": "me", "token": ")" + std::string(token) +
             R"(", "refresh_token": ")" + std::string(refresh) + R"(", "expires_at": )" +
             std::string(expires_at) + "}}}";
    };
  };
  const Case cases[] = {
      {"another host added", both("old-token", "old-refresh", kPast), "new-token", true},
      {"our login replaced", both("their-token", "their-refresh", kFuture), "their-token", true},
      {"our login removed",
       [&](const std::string&) { return R"({"hosts": {"other.example": )" + other_login + "}}"; },
       "<none>", true},
      {"file removed", [](const std::string&) { return std::string(); }, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_login("OAuth", "old-token", kPast);
    on_token_request_ = [&] {
      const std::string text = c.rewrite(host_key_);
      if (text.empty()) {
        fs::remove(keys_file());
      } else {
        write_text(keys_file(), text);
      }
    };
    auto outcome = resolve_once();
    ASSERT_TRUE(outcome.client) << outcome.client.error().message();
    EXPECT_EQ(outcome.authorization, "token new-token");  // the call uses what it was given
    if (c.stored_token.empty()) {
      EXPECT_FALSE(fs::exists(keys_file()));
      continue;
    }
    EXPECT_EQ(token_of(keys_file(), host_key_), c.stored_token);
    EXPECT_EQ(token_of(keys_file(), "other.example"), c.other_host ? "other-token" : "<none>");
  }
}

// The wait for the lock is bounded. A holder that lets go in time is waited for; one that does
// not fails the call with a message naming the lock file, and no refresh happens without it.
TEST_F(Resolve, LockWaitIsBounded) {
  struct Case {
    std::chrono::milliseconds held_for;
    bool succeeds;
  };
  const Case cases[] = {{100ms, true}, {1000ms, false}};
  lock_wait_ = 400ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held_for.count());
    server_.clear_requests();
    write_login("OAuth", "old-token", kPast);
    const auto lock_file = keys_file().string() + ".lock";
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::thread holder([&] {
      std::this_thread::sleep_for(c.held_for);
      ::close(fd);
    });
    const auto start = std::chrono::steady_clock::now();
    auto outcome = resolve_once();
    const auto waited = std::chrono::steady_clock::now() - start;
    holder.join();
    if (c.succeeds) {
      ASSERT_TRUE(outcome.client) << outcome.client.error().message();
      EXPECT_EQ(token_requests().size(), 1u);
      continue;
    }
    ASSERT_FALSE(outcome.client);
    EXPECT_EQ(outcome.client.error().message(),
              "timed out after 400 ms waiting for the lock file " + lock_file +
                  " (another refresh holds it)");
    EXPECT_GE(waited, 400ms);
    EXPECT_TRUE(token_requests().empty());
    EXPECT_EQ(token_of(keys_file(), host_key_), "old-token");
  }
}

// Within one process the same bound holds: a call queued behind a refresh whose token request
// stalls gives up at the bound while the first one completes.
TEST_F(Resolve, LockWaitIsBoundedBehindACallOfThisProcess) {
  write_login("OAuth", "old-token", kPast);
  token_answer_.delay = 1000ms;
  lock_wait_ = 300ms;
  auto outcomes = resolve_concurrently(2, base_);
  std::vector<std::string> messages;
  for (const auto& outcome : outcomes) {
    messages.push_back(outcome.client ? "ok" : outcome.client.error().message());
  }
  std::ranges::sort(messages);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "ok");
  EXPECT_TRUE(messages[1].starts_with("timed out after 300 ms waiting for the lock file "))
      << messages[1];
  EXPECT_EQ(token_requests().size(), 1u);
  EXPECT_EQ(token_of(keys_file(), host_key_), "new-token");
}

}  // namespace
}  // namespace tkl
