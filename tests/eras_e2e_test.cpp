// Both protocol revisions through the built `ravelin serve` over its standard streams: modern
// (stateless, a claim in every request's `_meta`) and session (`initialize` first), each in a
// process of its own or one after the other on the same one, with a fake Forgejo behind the
// tools. Every answer is compared with what the other revision says for the same call.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_to.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forge_serve_process.hpp"
#include "support/fake_http_server.hpp"

namespace {

namespace json = boost::json;
using forge_test::ServeProcess;
using test_support::FakeHttpServer;
using test_support::FakeResponse;
using test_support::RecordedRequest;

const std::filesystem::path kData = std::filesystem::path(RAVELIN_TESTDATA_DIR) / "forge";

constexpr std::string_view kClaim = R"("io.modelcontextprotocol/protocolVersion":"2026-07-28")";
constexpr std::string_view kNoCapabilities = R"("io.modelcontextprotocol/clientCapabilities":{})";

// How long a line may take; the forge answers at once unless a case delays it.
constexpr std::chrono::milliseconds kLineDeadline{10000};

// A forge with one repository and a user; `o/gone` does not exist, `slow` answers late.
FakeResponse forge_answer(const RecordedRequest& request) {
  if (request.target.starts_with("/api/v1/user?")) {
    return FakeResponse::json(200, forge_test::read_file(kData / "user.json"));
  }
  if (request.target.starts_with("/api/v1/repos/o/r?")) {
    return FakeResponse::json(200, forge_test::read_file(kData / "repository.json"));
  }
  if (request.target.starts_with("/api/v1/repos/o/slow?")) {
    FakeResponse late = FakeResponse::json(200, forge_test::read_file(kData / "repository.json"));
    late.delay = std::chrono::milliseconds(1500);
    return late;
  }
  return FakeResponse::json(404, R"({"message":"gone"})");
}

// One `ravelin serve`, read line by line; every line it writes is kept.
class Wire {
 public:
  explicit Wire(const std::string& forge)
      : serve_(RAVELIN_EXECUTABLE, ServeProcess::Environment{{"HOME", home_.path().string()},
                                                             {"FORGEJO_HOST", forge},
                                                             {"NO_COLOR", "1"}}) {}

  void send(std::string_view line) { serve_.send_line(line); }

  // The next answer carrying `id` (its JSON text); lines before it are kept, not judged.
  json::object answer(std::string_view id) {
    const auto deadline = std::chrono::steady_clock::now() + kLineDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = serve_.read_line(kLineDeadline);
      if (!line) break;
      lines_.push_back(*line);
      json::value value = json::parse(*line);
      const json::value* got = value.as_object().if_contains("id");
      if (got && json::serialize(*got) == id) return value.as_object();
    }
    ADD_FAILURE() << "no answer with id " << id << "\n" << serve_.stderr_text();
    return {};
  }

  // A request and its answer; `params` without braces.
  json::object request(std::string_view id, std::string_view method, std::string_view params) {
    send(fmt_request(id, method, params));
    return answer(id);
  }

  // Modern: `params` with the claim and no capabilities in `_meta` before `more`.
  json::object modern(std::string_view id, std::string_view method, std::string_view more = "") {
    std::string params = "\"_meta\":{" + std::string(kClaim) + "," + std::string(kNoCapabilities) +
                         "}" + (more.empty() ? "" : ",") + std::string(more);
    return request(id, method, params);
  }

  // Lines read without waiting for an id, until `quiet` passes with nothing more.
  void collect(std::chrono::milliseconds quiet) {
    while (auto line = serve_.read_line(quiet)) lines_.push_back(*line);
  }

  const std::vector<std::string>& lines() const { return lines_; }
  int finish() { return serve_.finish(); }
  std::string stderr_text() const { return serve_.stderr_text(); }

  static std::string fmt_request(std::string_view id, std::string_view method,
                                 std::string_view params) {
    std::string out = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" +
                      std::string(method) + "\"";
    if (!params.empty()) out += ",\"params\":{" + std::string(params) + "}";
    return out + "}";
  }

 private:
  forge_test::TempDir home_;
  ServeProcess serve_;
  std::vector<std::string> lines_;
};

const json::object& result_of(const json::object& answer) {
  static const json::object none;
  const json::value* result = answer.if_contains("result");
  return result && result->is_object() ? result->get_object() : none;
}

// The one text item of a tools/call result.
std::string text_of(const json::object& result) {
  const json::value* content = result.if_contains("content");
  if (!content || !content->is_array() || content->get_array().size() != 1) return "(no text)";
  return json::value_to<std::string>(content->get_array()[0].at("text"));
}

class Eras : public ::testing::Test {
 protected:
  // Every line either revision wrote is an answer: no log notification, nothing unasked.
  void expect_only_answers(const Wire& wire) {
    for (const std::string& line : wire.lines()) {
      EXPECT_TRUE(json::parse(line).as_object().contains("id")) << line;
    }
  }

  FakeHttpServer forge_{forge_answer};
};

TEST_F(Eras, ModernAnswersFollowTheirRevisionWithoutAHandshake) {
  Wire session(forge_.base_url());
  Wire modern(forge_.base_url());

  const json::object init = session.request(
      "0", "initialize",
      R"("protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"e","version":"1"})");
  session.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  const json::object& info = result_of(init);
  const json::object session_list = result_of(session.request("1", "tools/list", ""));
  EXPECT_FALSE(session_list.contains("resultType"));

  // The modern process's first line is a listing: no discover, no initialize before it.
  const json::object list = result_of(modern.modern("1", "tools/list"));
  EXPECT_EQ(list.at("resultType"), "complete");
  EXPECT_EQ(list.at("tools"), session_list.at("tools"));
  EXPECT_EQ(list.at("ttlMs"), 300000);
  EXPECT_EQ(list.at("cacheScope"), "public");
  EXPECT_EQ(list.at("_meta"), (json::object{{"io.modelcontextprotocol/serverInfo", info.at("serverInfo")}}));
  for (std::string_view id : {"2", "\"3\""}) {
    EXPECT_EQ(result_of(modern.modern(id, "tools/list")), list) << "listing " << id;
  }

  const json::object discover = result_of(modern.modern("4", "server/discover"));
  EXPECT_EQ(discover.at("resultType"), "complete");
  EXPECT_EQ(discover.at("supportedVersions"), json::array{"2026-07-28"});
  EXPECT_EQ(discover.at("capabilities"), info.at("capabilities"));
  EXPECT_EQ(discover.at("instructions"), info.at("instructions"));
  EXPECT_EQ(discover.at("ttlMs"), 300000);
  EXPECT_EQ(discover.at("cacheScope"), "public");
  EXPECT_EQ(discover.at("_meta"), list.at("_meta"));

  // Requests the modern revision refuses, each with its whole error object.
  struct Refusal {
    std::string_view method;
    std::string meta;  // the `_meta` object
    std::string error;
  };
  const std::string claim_and_none = "{" + std::string(kClaim) + "," + std::string(kNoCapabilities);
  const std::vector<Refusal> refusals = {
      {"tools/list",
       R"({"io.modelcontextprotocol/protocolVersion":"1900-01-01",)" + std::string(kNoCapabilities) + "}",
       R"({"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"1900-01-01"}})"},
      {"tools/list", "{" + std::string(kClaim) + "}",
       R"({"code":-32602,"message":"invalid params: missing `_meta` field `io.modelcontextprotocol/clientCapabilities`"})"},
      {"tools/list", claim_and_none + R"(,"io.modelcontextprotocol/logLevel":"loud"})",
       R"({"code":-32602,"message":"invalid params: `_meta` field `io.modelcontextprotocol/logLevel` must be one of debug, info, notice, warning, error, critical, alert, emergency"})"},
      {"ping", claim_and_none + "}", R"({"code":-32601,"message":"ping"})"},
      {"initialize", claim_and_none + "}", R"({"code":-32601,"message":"initialize"})"},
      {"logging/setLevel", claim_and_none + "}", R"({"code":-32601,"message":"logging/setLevel"})"},
      {"resources/subscribe", claim_and_none + "}", R"({"code":-32601,"message":"resources/subscribe"})"},
      {"prompts/list", claim_and_none + "}", R"({"code":-32601,"message":"prompts/list"})"},
      {"unknown/method", claim_and_none + "}", R"({"code":-32601,"message":"unknown/method"})"},
  };
  int id = 100;
  for (const Refusal& r : refusals) {
    const std::string key = std::to_string(++id);
    const json::object answer = modern.request(key, r.method, "\"_meta\":" + r.meta);
    EXPECT_EQ(answer.if_contains("error") ? json::serialize(answer.at("error")) : json::serialize(answer),
              r.error)
        << r.method << " " << r.meta;
  }
  // A valid level is served, and still nothing but the answer comes back.
  EXPECT_EQ(result_of(modern.request("120", "server/discover",
                                     "\"_meta\":" + claim_and_none +
                                         R"(,"io.modelcontextprotocol/logLevel":"debug"})")),
            discover);

  // The same calls in both revisions: a success carries the same text, a failure of the tool is
  // an isError result with the text the session revision sends as its error, an unknown tool or
  // a malformed call is the same error in both.
  enum class Ends { kResult, kToolFailure, kError };
  struct Call {
    std::string_view what;
    std::string params;  // name and arguments
    Ends ends;           // in the session revision: a result, or which error
  };
  const std::vector<Call> calls = {
      {"whoami", R"("name":"whoami")", Ends::kResult},
      {"get_repo", R"("name":"get_repo","arguments":{"owner":"o","repo":"r"})", Ends::kResult},
      {"a repository the forge does not have",
       R"("name":"get_repo","arguments":{"owner":"o","repo":"gone"})", Ends::kToolFailure},
      {"an issue the forge does not have",
       R"("name":"get_issue","arguments":{"owner":"o","repo":"r","index":7})", Ends::kToolFailure},
      {"an index that is a string",
       R"("name":"get_issue","arguments":{"owner":"o","repo":"r","index":"7"})", Ends::kToolFailure},
      {"a missing owner", R"("name":"list_issues","arguments":{"repo":"r"})", Ends::kToolFailure},
      {"arguments that are no object", R"("name":"get_repo","arguments":[1])", Ends::kError},
      {"an unknown tool", R"("name":"delete_everything","arguments":{})", Ends::kError},
  };
  for (const Call& c : calls) {
    const std::string key = std::to_string(++id);
    const json::object old = session.request(key, "tools/call", c.params);
    const json::object now = modern.modern(key, "tools/call", c.params);
    ASSERT_EQ(old.contains("result"), c.ends == Ends::kResult) << c.what << ": " << json::serialize(old);
    switch (c.ends) {
      case Ends::kResult:
        EXPECT_EQ(result_of(now).at("resultType"), "complete") << c.what;
        EXPECT_EQ(result_of(now).at("isError"), false) << c.what;
        EXPECT_EQ(text_of(result_of(now)), text_of(result_of(old))) << c.what;
        break;
      case Ends::kToolFailure:
        EXPECT_EQ(result_of(now).at("resultType"), "complete") << c.what;
        EXPECT_EQ(result_of(now).at("isError"), true) << c.what << ": " << json::serialize(now);
        EXPECT_EQ(text_of(result_of(now)), json::value_to<std::string>(old.at("error").at("message")))
            << c.what;
        break;
      case Ends::kError:
        EXPECT_EQ(now.at("error"), old.at("error")) << c.what;
        EXPECT_EQ(old.at("error").at("code"), -32602) << c.what;
        break;
    }
  }
  expect_only_answers(session);
  expect_only_answers(modern);
  EXPECT_EQ(session.finish(), 0) << session.stderr_text();
  EXPECT_EQ(modern.finish(), 0) << modern.stderr_text();
}

TEST_F(Eras, DiscoverProbeDoesNotPinTheProcess) {
  Wire wire(forge_.base_url());
  const json::object discover = result_of(wire.modern("1", "server/discover"));
  EXPECT_EQ(discover.at("supportedVersions"), json::array{"2026-07-28"});

  const json::object init = result_of(wire.request(
      "2", "initialize",
      R"("protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"e","version":"1"})"));
  EXPECT_EQ(init.at("protocolVersion"), "2025-11-25");
  wire.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_FALSE(result_of(wire.request("3", "tools/list", "")).contains("resultType"));
  const json::object failed =
      wire.request("4", "tools/call", R"("name":"get_repo","arguments":{"owner":"o","repo":"gone"})");
  EXPECT_EQ(failed.at("error").at("code"), -32603) << json::serialize(failed);
  EXPECT_EQ(wire.request("5", "ping", "").at("result"), json::object());
  // A modern request inside the session is still served on its own.
  EXPECT_EQ(result_of(wire.modern("6", "tools/list")).at("resultType"), "complete");
  expect_only_answers(wire);
  EXPECT_EQ(wire.finish(), 0) << wire.stderr_text();
}

TEST_F(Eras, CancelledModernCallIsNeverAnswered) {
  Wire wire(forge_.base_url());
  const std::string call_params = R"("name":"get_repo","arguments":{"owner":"o","repo":"slow"})";
  // Sent as a client does: the call, then its cancellation without a claim, then more work.
  wire.send(Wire::fmt_request("7", "tools/call",
                              "\"_meta\":{" + std::string(kClaim) + "," +
                                  std::string(kNoCapabilities) + "}," + call_params));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  wire.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  EXPECT_EQ(result_of(wire.modern("8", "server/discover")).at("resultType"), "complete");
  // Past the forge's late answer: nothing for id 7 ever comes.
  wire.collect(std::chrono::milliseconds(2500));
  for (const std::string& line : wire.lines()) {
    EXPECT_EQ(json::parse(line).as_object().at("id"), 8) << line;
  }
  EXPECT_EQ(wire.finish(), 0) << wire.stderr_text();
}

TEST_F(Eras, SubscriptionIsAcknowledgedEmptyThenClosed) {
  Wire wire(forge_.base_url());
  const json::object closed = wire.modern("\"l\"", "subscriptions/listen",
                                          R"("notifications":{"toolsListChanged":true})");
  const json::object& result = result_of(closed);
  EXPECT_EQ(result.at("resultType"), "complete");
  EXPECT_EQ(result.at("_meta").at("io.modelcontextprotocol/subscriptionId"), "l");
  // The acknowledgement came first and honours nothing: nothing here ever changes.
  ASSERT_EQ(wire.lines().size(), 2u);
  EXPECT_EQ(json::parse(wire.lines()[0]),
            json::parse(R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged",)"
                        R"("params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"l"},)"
                        R"("notifications":{}}})"));
  EXPECT_EQ(wire.modern("2", "subscriptions/listen").at("error").at("code"), -32602);
  EXPECT_EQ(wire.finish(), 0) << wire.stderr_text();
}

}  // namespace
