// libFuzzer target for the MCP core as a transport drives it: the input is a sequence of message
// texts, one per line, each handed to a fresh Service through Service::handle in turn, as
// the stdio transport does (the next only once the previous call returned), then drained. The
// first byte picks the set-up: bit 0 answers an `initialize` first (so the calls after the
// handshake are reached without the fuzzer having to keep one intact), bit 1 makes every third
// reply fail to be written. Seeds in fuzz/corpus/jsonrpc.
//
// Invariants beyond not crashing, each judged from the texts alone with an independent reading:
//  - every message handed over ends exactly once, and its ending agrees with what was written
//    for it: answered = a response written last (notifications may precede it), no response for
//    a notification, a cancelled or a refused message;
//  - everything written is a JSON-RPC 2.0 notification or response object: the id, and exactly
//    one of an object `result` or an `error` of an integer code and a string message;
//  - a well-formed request gets exactly one answer, under its own id (type kept), unless the
//    input cancelled that id or it ended the handshake; a well-formed notification gets none;
//  - an answer to any other message carries that message's id, or null.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/jsonrpc.hpp"
#include "mcp/service.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// The message being judged and what was written for it, shown when an invariant fails.
std::string g_judged;

// Names the invariant that failed: the crash report's stack has it inlined away.
void require(bool condition, std::source_location at = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "invariant failed at %s:%u\n%s\n", at.file_name(), at.line(),
               g_judged.c_str());
  std::abort();
}

// How many times a `wait` call yields to the other tasks at most: long enough for a
// cancellation or a duplicate id to overtake it, short enough to keep every input fast.
constexpr std::int64_t kMaxYields = 32;
// Drained far within libFuzzer's time-out: a request that never ends is a finding.
constexpr std::chrono::seconds kDrainWait{60};

class Tools final : public mcp::ServerHandler {
 public:
  mcp::ServerInfo server_info() const override {
    return {"fuzz", "1", json::object{{"tools", json::object()}}, std::nullopt};
  }
  std::vector<mcp::Tool> list_tools() const override {
    json::object schema{{"type", "object"}};
    return {
        mcp::Tool{"echo", "", schema},
        mcp::Tool{"wait", "yields `n` times", schema, true},
        mcp::Tool{"fail", "", schema},
        mcp::Tool{"throw", "", schema},
        mcp::Tool{"plain", "takes no arguments", schema, false, false},
    };
  }
  std::optional<mcp::Tool> get_tool(std::string_view name) const override {
    for (mcp::Tool& tool : list_tools()) {
      if (tool.name == name) return std::move(tool);
    }
    return std::nullopt;
  }
  asio::awaitable<std::expected<std::string, mcp::ErrorObject>> call_tool(
      std::string name, std::optional<json::object> arguments) const override {
    if (name == "fail") co_return std::unexpected(mcp::ErrorObject{mcp::kInternalError, "failed"});
    if (name == "throw") throw std::runtime_error("thrown");
    if (name == "wait") {
      std::int64_t n = 3;
      if (const json::value* v = arguments ? arguments->if_contains("n") : nullptr;
          v && v->is_int64()) {
        n = std::clamp<std::int64_t>(v->get_int64(), 0, kMaxYields);
      }
      auto executor = co_await asio::this_coro::executor;
      for (std::int64_t i = 0; i < n; ++i) co_await asio::post(executor, asio::use_awaitable);
    }
    json::object item{{"type", "text"}, {"text", arguments ? mcp::to_json(*arguments) : ""}};
    co_return mcp::to_json(
        json::object{{"content", json::array{std::move(item)}}, {"isError", false}});
  }
};

// What one message handed to the service got back.
struct Judged {
  std::vector<std::string> written;  // every text the core asked to write for it
  int endings = 0;
  mcp::Ending ending = mcp::Ending::kAbandoned;
};

class Reply final : public mcp::MessageSink {
 public:
  Reply(Judged& outcome, bool fails) : outcome_(outcome), fails_(fails) {}
  asio::awaitable<base::Result<void>> send(std::string message) override {
    outcome_.written.push_back(std::move(message));
    // A write takes a turn of the loop, as a real one does, so other tasks interleave.
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    if (fails_) co_return base::fail("peer went away");
    co_return base::Result<void>{};
  }

 private:
  Judged& outcome_;
  bool fails_;
};

// The message as an independent reading sees it.
enum class Kind { kRequest, kNotification, kOther };
struct Reading {
  Kind kind = Kind::kOther;
  std::optional<json::value> id;  // the top-level "id" member, whatever its type
  std::optional<json::value> cancels;  // for notifications/cancelled: the requestId
  // Nested deeper than the core parses: the core scans such a text for its id without reading
  // the rest, so the id it answers under is judged only when the whole text is JSON.
  bool too_deep = false;
};

bool is_id(const json::value& v) { return v.is_string() || v.is_int64() || v.is_uint64(); }

// A message nested deeper than the core parses is only read for its id: the core answers it
// with a parse error under that id, whatever it would have been.
Reading read(std::string_view text) {
  Reading reading;
  json::parse_options options;
  options.max_depth = mcp::kMaxNestingDepth;
  boost::system::error_code ec;
  json::parse(text, ec, {}, options);
  reading.too_deep = ec == json::error::too_deep;
  options.max_depth = std::size_t{1} << 20;
  json::value value = json::parse(text, ec, {}, options);
  if (ec || !value.is_object()) return reading;
  const json::object& message = value.get_object();
  if (const json::value* id = message.if_contains("id")) reading.id = *id;
  if (reading.too_deep) return reading;
  const json::value* version = message.if_contains("jsonrpc");
  const json::value* method = message.if_contains("method");
  const json::value* params = message.if_contains("params");
  const bool well_formed = version && version->is_string() && version->get_string() == "2.0" && method && method->is_string() &&
                           (!params || params->is_null() || params->is_object() ||
                            params->is_array());
  if (!well_formed) return reading;
  if (!reading.id) {
    reading.kind = Kind::kNotification;
    const json::object* p = params ? params->if_object() : nullptr;
    if (method->get_string() == "notifications/cancelled" && p && p->contains("requestId")) {
      reading.cancels = p->at("requestId");
    }
  } else if (is_id(*reading.id)) {
    reading.kind = Kind::kRequest;
  }
  return reading;
}

// One written message: a JSON-RPC 2.0 response (its id is returned) or a notification the core
// sends ahead of an answer (nullopt).
std::optional<json::value> check_written(const std::string& text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  require(!ec && value.is_object());
  const json::object& message = value.get_object();
  const json::value* version = message.if_contains("jsonrpc");
  require(version && version->is_string() && version->get_string() == "2.0");
  if (const json::value* method = message.if_contains("method")) {
    require(method->is_string() && !message.contains("id"));
    const json::value* params = message.if_contains("params");
    require(message.size() == 2 + (params != nullptr) && (!params || params->is_object()));
    return std::nullopt;
  }
  require(message.size() == 3 && message.contains("id"));
  const json::value& id = message.at("id");
  require(id.is_null() || is_id(id));
  if (const json::value* result = message.if_contains("result")) {
    require(result->is_object());
  } else {
    const json::value* error = message.if_contains("error");
    require(error && error->is_object());
    const json::object& e = error->get_object();
    // `data` only on the errors of the stateless revision.
    require(e.size() == 2 + e.contains("data") && e.contains("code") && e.at("code").is_int64() &&
            e.contains("message") && e.at("message").is_string());
  }
  return id;
}

// Hands the texts over in turn until the handshake fails (a transport ends the connection
// there); true when it did, at the last outcome kept.
asio::awaitable<bool> drive(mcp::Service& service, const std::vector<std::string_view>& texts,
                            std::vector<Judged>& outcomes, bool failing_writes) {
  bool handshake_failed = false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto reply = std::make_shared<Reply>(outcomes[i], failing_writes && i % 3 == 2);
    Judged& outcome = outcomes[i];
    mcp::OnEnd on_end = [&outcome](mcp::Ending ending) {
      ++outcome.endings;
      outcome.ending = ending;
    };
    mcp::Envelope envelope = mcp::classify(texts[i]);
    auto handled = co_await service.handle(std::move(envelope), reply, std::move(on_end));
    if (!handled) {
      outcomes.resize(i + 1);
      handshake_failed = true;
      break;
    }
  }
  require(co_await service.drain(kDrainWait));
  co_return handshake_failed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool initialize_first = data[0] & 1;
  const bool failing_writes = data[0] & 2;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string_view> texts;
  if (initialize_first) {
    texts.push_back(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  }
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    texts.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  std::vector<Judged> outcomes(texts.size());

  static asio::io_context io;
  bool handshake_failed = false;
  {
    mcp::Service service(std::make_shared<Tools>(), io.get_executor(), {});
    bool done = false;
    asio::co_spawn(io, drive(service, texts, outcomes, failing_writes),
                   [&](std::exception_ptr e, bool failed) {
                     require(!e);
                     handshake_failed = failed;
                     done = true;
                   });
    io.restart();
    io.run();
    require(done);
    require(service.in_flight() == 0);
  }

  std::vector<json::value> cancelled;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (auto reading = read(texts[i]); reading.cancels) cancelled.push_back(*reading.cancels);
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Judged& outcome = outcomes[i];
    g_judged = "message: " + std::string(texts[i]) + "\nending: " +
               std::string(mcp::to_string(outcome.ending));
    for (const std::string& text : outcome.written) g_judged += "\nwritten: " + text;
    require(outcome.endings == 1);
    // Notifications may go ahead of the answer (a subscription's acknowledgement); the answer,
    // when there is one, is the last text written.
    std::optional<json::value> answered_id;
    for (std::size_t k = 0; k < outcome.written.size(); ++k) {
      answered_id = check_written(outcome.written[k]);
      require(!answered_id || k + 1 == outcome.written.size());
    }
    switch (outcome.ending) {
      case mcp::Ending::kAnswered:
      case mcp::Ending::kSendFailed:
        require(answered_id.has_value());
        break;
      default:
        require(!answered_id);
    }
    const Reading reading = read(texts[i]);
    g_judged += "\nread: kind " + std::to_string(static_cast<int>(reading.kind)) + ", id " +
                (reading.id ? mcp::to_json(*reading.id) : std::string("absent"));
    switch (reading.kind) {
      case Kind::kRequest:
        if (handshake_failed && i + 1 == outcomes.size() && !answered_id) {
          // The message that ended the handshake: not answered when it was not `initialize`.
          require(outcome.ending == mcp::Ending::kNoAnswer);
        } else if (!answered_id) {
          require(outcome.ending == mcp::Ending::kCancelled);
          require(std::ranges::find(cancelled, *reading.id) != cancelled.end());
        } else {
          require(*answered_id == *reading.id);
        }
        break;
      case Kind::kNotification:
        require(!answered_id);
        break;
      case Kind::kOther:
        if (answered_id && !answered_id->is_null() && !(reading.too_deep && !reading.id)) {
          require(reading.id && *answered_id == *reading.id);
        }
        break;
    }
  }
  return 0;
}
