// The core as a transport drives it without a read loop: each message handed to a Service
// directly, and how each ended as the transport learns it.
#include "mcp/service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "base/runtime.hpp"
#include "mcp/testing/fake_handler.hpp"

namespace mcp {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";

// Hands `text` to the service classified, as a transport does.
asio::awaitable<base::Result<void>> hand(Service& service, std::string_view text,
                                         std::shared_ptr<MessageSink> reply, OnEnd on_end = {}) {
  Envelope envelope = classify(text);
  auto handled = co_await service.handle(std::move(envelope), std::move(reply), std::move(on_end));
  co_return handled;
}

class RecordingSink final : public MessageSink {
 public:
  explicit RecordingSink(bool fail) : fail_(fail) {}
  asio::awaitable<base::Result<void>> send(std::string message) override {
    if (fail_) co_return base::fail("Broken pipe");
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(message));
    co_return base::Result<void>{};
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  bool fail_;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

// Endings by the index of the message that was handed over.
class Endings {
 public:
  OnEnd at(std::size_t index) {
    return [this, index](Ending ending) {
      std::lock_guard lock(mutex_);
      EXPECT_FALSE(seen_.contains(index)) << "message " << index << " ended twice";
      seen_[index] = ending;
      changed_.notify_all();
    };
  }
  // Waits for `count` endings; what arrived by then.
  std::map<std::size_t, Ending> wait(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, Ending> seen_;
};

struct Case {
  std::string name;
  std::vector<std::string> lines;  // after the initialize request
  bool close_after = false;        // close() once every line is handed over
  std::vector<std::string> after_close;
  bool failing_sink = false;
  std::vector<Ending> endings;  // of every line, those after close() included
  std::vector<std::string> answers;  // written, in order
};

std::string call(int id, std::string_view tool, std::string_view arguments = "{}") {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
      id, tool, arguments);
}

std::string cancel(int id) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"notifications/cancelled","params":{{"requestId":{}}}}})", id);
}

class ServiceEndings : public ::testing::TestWithParam<Case> {};

TEST_P(ServiceEndings, EachMessageEndsOnceAndSaysHow) {
  const Case& c = GetParam();
  base::Runtime runtime(2);
  auto sink = std::make_shared<RecordingSink>(c.failing_sink);
  Endings endings;
  auto service = std::make_shared<Service>(std::make_shared<const testing::FakeHandler>(),
                                           runtime.context(0).get_executor(), base::log::Spans{});
  auto drive = [&]() -> asio::awaitable<void> {
    auto init = co_await hand(*service, kInitialize, std::make_shared<RecordingSink>(false));
    EXPECT_TRUE(init);
    std::size_t index = 0;
    for (const auto& line : c.lines) {
      EXPECT_TRUE(co_await hand(*service, line, sink, endings.at(index++)));
    }
    if (c.close_after) service->close();
    for (const auto& line : c.after_close) {
      EXPECT_TRUE(co_await hand(*service, line, sink, endings.at(index++)));
    }
  };
  asio::co_spawn(runtime.context(0), drive(), asio::use_future).get();
  auto seen = endings.wait(c.endings.size());
  ASSERT_EQ(seen.size(), c.endings.size());
  for (std::size_t i = 0; i < c.endings.size(); ++i) {
    EXPECT_EQ(to_string(seen[i]), to_string(c.endings[i])) << "message " << i;
  }
  // Answers leave as their tasks end; the order is not the point here.
  auto sent = sink->sent();
  auto answers = c.answers;
  std::ranges::sort(sent);
  std::ranges::sort(answers);
  EXPECT_EQ(sent, answers);
  EXPECT_EQ(service->in_flight(), 0u);
}

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kSlowForever = call(1, "slow", R"({"ms":60000})");

// Columns: name, lines, close_after, after_close, failing_sink, endings, answers.
const Case kCases[] = {
    {"answered_and_unanswered",
     {kPing, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":"r","result":{}})", "not json"},
     false,
     {},
     false,
     {Ending::kAnswered, Ending::kNoAnswer, Ending::kNoAnswer, Ending::kAnswered},
     {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
      R"({"jsonrpc":"2.0","id":1,"result":{}})"}},
    {"cancelled_by_the_client",
     {kSlowForever, cancel(1)},
     false,
     {},
     false,
     {Ending::kCancelled, Ending::kNoAnswer},
     {}},
    {"abandoned_and_refused_after_close",
     {kSlowForever},
     true,
     {R"({"jsonrpc":"2.0","id":2,"method":"ping"})"},
     false,
     {Ending::kAbandoned, Ending::kRefused},
     {}},
    {"send_failed", {kPing, "not json"}, false, {}, true, {Ending::kSendFailed, Ending::kSendFailed},
     {}},
    {"duplicate_refused_first_unaffected",
     {call(1, "slow", R"({"ms":200})"), call(1, "echo")},
     false,
     {},
     false,
     {Ending::kAnswered, Ending::kAnswered},
     {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"slow done"}],"isError":false}})"}},
    {"thrown_is_answered",
     {call(1, "throw-int")},
     false,
     {},
     false,
     {Ending::kAnswered},
     {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"unknown exception"}})"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ServiceEndings, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// The handshake's rules hold wherever the messages come from: before `initialize` only a ping
// is answered, and anything else ends the connection with the message named.
TEST(ServiceHandshake, FailsOnAnotherFirstRequestAndAnswersNothing) {
  base::Runtime runtime(1);
  auto sink = std::make_shared<RecordingSink>(false);
  Service service(std::make_shared<const testing::FakeHandler>(),
                  runtime.context(0).get_executor(), base::log::Spans{});
  auto drive = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> errors;
    for (std::string_view line : {R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                  R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"}) {
      auto handled = co_await hand(service, line, sink);
      errors.push_back(handled ? "" : handled.error().message());
    }
    co_return errors;
  };
  auto errors = asio::co_spawn(runtime.context(0), drive(), asio::use_future).get();
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "", R"(expect initialized request, but received: {"jsonrpc":"2.0","id":2,"method":"tools/list"})"}));
  EXPECT_EQ(sink->sent(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})"});
  EXPECT_FALSE(service.initialized());
}

// A transport without sessions may make a Service for each stateless request and drops it once the
// request has ended: every one is answered though none saw a handshake, and a fixed listing is
// written once for the handler, whichever Service (stateless or session) asks first.
TEST(ServicePerRequest, StatelessRequestsNeedNoSessionAndShareTheWrittenListing) {
  base::Runtime runtime(1);
  auto handler = std::make_shared<testing::CountingHandler>(true);
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
      R"("io.modelcontextprotocol/clientCapabilities":{}})";
  const std::string stateless_list =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + meta + "}}";
  std::vector<std::string> listings;
  for (int i = 0; i < 3; ++i) {
    auto sink = std::make_shared<RecordingSink>(false);
    Endings endings;
    auto service = std::make_unique<Service>(handler, runtime.context(0).get_executor(),
                                             base::log::Spans{});
    auto handled = asio::co_spawn(runtime.context(0),
                                  hand(*service, stateless_list, sink, endings.at(0)),
                                  asio::use_future)
                       .get();
    EXPECT_TRUE(handled) << handled.error().message();
    auto seen = endings.wait(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(to_string(seen[0]), to_string(Ending::kAnswered));
    EXPECT_FALSE(service->awaiting_handshake());
    EXPECT_FALSE(service->initialized());
    service.reset();
    ASSERT_EQ(sink->sent().size(), 1u);
    listings.push_back(sink->sent()[0]);
  }
  EXPECT_EQ(listings[1], listings[0]);
  EXPECT_EQ(listings[2], listings[0]);
  EXPECT_NE(listings[0].find(R"("cacheScope":"public")"), std::string::npos) << listings[0];

  // A session on the same handler answers from the listing written for it as well.
  auto sink = std::make_shared<RecordingSink>(false);
  Endings endings;
  Service session(handler, runtime.context(0).get_executor(), base::log::Spans{});
  auto drive = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await hand(session, kInitialize, std::make_shared<RecordingSink>(false)));
    EXPECT_TRUE(co_await hand(session, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
                                             sink, endings.at(0)));
  };
  asio::co_spawn(runtime.context(0), drive(), asio::use_future).get();
  ASSERT_EQ(endings.wait(1).size(), 1u);
  ASSERT_EQ(sink->sent().size(), 1u);
  EXPECT_NE(sink->sent()[0].find(R"("name":"throw-int")"), std::string::npos) << sink->sent()[0];
  EXPECT_EQ(handler->listed(), 1);
}

// At most `max_in_flight` requests run: the next waits in handle() until one ends (here: the
// client cancels one), while a notification still passes; close() releases a waiting request
// as refused.
TEST(ServiceCap, TheRequestPastTheCapWaitsForOneToEnd) {
  constexpr std::size_t kCap = 2;
  base::Runtime runtime(1);
  auto sink = std::make_shared<RecordingSink>(false);
  Endings endings;
  auto service = std::make_shared<Service>(std::make_shared<const testing::FakeHandler>(),
                                           runtime.context(0).get_executor(), base::log::Spans{},
                                           TaskPlacement{}, kCap);
  // Hands the line over as message `index`; ready once handle() has returned.
  auto handing = [&](std::string line, std::size_t index) {
    auto hand_one = [](std::shared_ptr<Service> service, std::string line,
                       std::shared_ptr<MessageSink> sink, OnEnd on_end) -> asio::awaitable<bool> {
      auto handled = co_await hand(*service, line, std::move(sink), std::move(on_end));
      co_return handled.has_value();
    };
    return asio::co_spawn(runtime.context(0), hand_one(service, std::move(line), sink,
                                                       endings.at(index)),
                          asio::use_future);
  };
  auto initialized = asio::co_spawn(
      runtime.context(0), hand(*service, kInitialize, std::make_shared<RecordingSink>(false)),
      asio::use_future);
  ASSERT_TRUE(initialized.get());
  ASSERT_TRUE(handing(call(1, "slow", R"({"ms":60000})"), 0).get());
  ASSERT_TRUE(handing(call(2, "slow", R"({"ms":60000})"), 1).get());
  EXPECT_EQ(service->in_flight(), kCap);
  EXPECT_FALSE(service->has_room());

  auto third = handing(call(3, "echo"), 2);
  auto fourth = handing(call(4, "echo"), 3);
  // Only an ending request frees a place, and none can end here: both wait.
  EXPECT_EQ(third.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(fourth.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // A notification is never held; the cancellation it carries frees a place.
  ASSERT_TRUE(handing(cancel(1), 4).get());
  EXPECT_TRUE(third.get());
  EXPECT_TRUE(fourth.get());
  auto seen = endings.wait(4);
  EXPECT_EQ(to_string(seen[0]), to_string(Ending::kCancelled));
  EXPECT_EQ(to_string(seen[2]), to_string(Ending::kAnswered));
  EXPECT_EQ(to_string(seen[3]), to_string(Ending::kAnswered));
  EXPECT_EQ(to_string(seen[4]), to_string(Ending::kNoAnswer));

  // Full again: the next waits until close() refuses it.
  ASSERT_TRUE(handing(call(6, "slow", R"({"ms":60000})"), 5).get());
  auto waiting = handing(call(7, "echo"), 6);
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  service->close();
  EXPECT_TRUE(waiting.get());
  seen = endings.wait(7);
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(to_string(seen[6]), to_string(Ending::kRefused));
  EXPECT_EQ(to_string(seen[1]), to_string(Ending::kAbandoned));
  EXPECT_EQ(to_string(seen[5]), to_string(Ending::kAbandoned));
}

// A stateless request without a Service: the core answers it in a structured reply that the
// transport encodes (the error code chooses its status), verdicts included.
struct StatelessCase {
  std::string name;
  std::string text;
  bool take_as_stateless = false;
  std::optional<int> error_code;
  std::size_t notifications = 0;
  std::string answer_part;  // a piece of the answer
};

const std::string kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

std::string stateless(std::string_view method, std::string_view params = "") {
  return fmt::format(R"({{"jsonrpc":"2.0","id":9,"method":"{}","params":{{{}{}}}}})", method,
                     kMeta, params);
}

class StatelessAnswer : public ::testing::TestWithParam<StatelessCase> {};

TEST_P(StatelessAnswer, TheCoreAnswersAndNamesTheErrorCode) {
  const StatelessCase& c = GetParam();
  base::Runtime runtime(1);
  Envelope envelope = classify(c.text);
  if (c.take_as_stateless) take_as_stateless(envelope);
  auto handler = std::make_shared<const testing::FakeHandler>();
  const StatelessReply reply =
      asio::co_spawn(runtime.context(0),
                     answer_stateless(handler, std::move(envelope), asio::cancellation_slot()),
                     asio::use_future)
          .get();
  EXPECT_FALSE(reply.cancelled);
  EXPECT_EQ(reply.error_code, c.error_code);
  EXPECT_EQ(reply.notifications.size(), c.notifications);
  EXPECT_TRUE(reply.answer.starts_with(R"({"jsonrpc":"2.0","id":9,)")) << reply.answer;
  EXPECT_NE(reply.answer.find(c.answer_part), std::string::npos) << reply.answer;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatelessAnswer,
    ::testing::Values(
        StatelessCase{"listing", stateless("tools/list"), false, std::nullopt, 0,
                      R"("resultType":"complete","tools":[)"},
        StatelessCase{"tool_failure_is_a_result", stateless("tools/call", R"(,"name":"fail")"),
                      false, std::nullopt, 0, R"("isError":true)"},
        StatelessCase{"unknown_tool", stateless("tools/call", R"(,"name":"nope")"), false,
                      kInvalidParams, 0, "tool not found"},
        StatelessCase{"session_method", stateless("ping"), false, kMethodNotFound, 0,
                      R"("message":"ping")"},
        StatelessCase{"thrown", stateless("tools/call", R"(,"name":"throw")"), false,
                      kInternalError, 0, "tool threw"},
        StatelessCase{"subscription", stateless("subscriptions/listen", R"(,"notifications":{})"),
                      false, std::nullopt, 1, R"("io.modelcontextprotocol/subscriptionId":9)"},
        StatelessCase{"unsupported_version",
                      R"({"jsonrpc":"2.0","id":9,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"v9","io.modelcontextprotocol/clientCapabilities":{}}}})",
                      false, kUnsupportedProtocolVersion, 0, R"("requested":"v9")"},
        StatelessCase{"taken_without_a_version",
                      R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})", true, kInvalidParams,
                      0, "missing `_meta` field"}),
    [](const auto& info) { return info.param.name; });

// The client that goes away cancels: the handler's own wait ends at once and nothing is
// answered.
TEST(StatelessAnswer, CancelledThroughTheSlotAnswersNothing) {
  base::Runtime runtime(1);
  asio::cancellation_signal signal;
  Envelope envelope = classify(stateless("tools/call", R"(,"name":"slow","arguments":{"ms":60000})"));
  auto answered = asio::co_spawn(
      runtime.context(0),
      answer_stateless(std::make_shared<const testing::FakeHandler>(), std::move(envelope),
                       signal.slot()),
      asio::use_future);
  // Emitted on the thread the answer runs on, after it has started (posted behind its start).
  asio::post(runtime.context(0), [&] { signal.emit(asio::cancellation_type::terminal); });
  const StatelessReply reply = answered.get();
  EXPECT_TRUE(reply.cancelled);
  EXPECT_TRUE(reply.answer.empty());
  EXPECT_TRUE(reply.notifications.empty());
}

}  // namespace
}  // namespace mcp
