// Runs the transcripts under tests/data/mcp through the protocol core with an in-memory
// connection and the fake tools. Transcript lines:
//   > client line          fed to the server in order
//   + N                    pause N ms before feeding the next client line
//   < server line          expected next, byte for byte
//   ~ server line          expected within its run of consecutive `~` lines, in any order
//   ! text                 serve fails with this message (default: ends with quit reason closed)
//   ? text / - text        a log line containing / no log line containing the text
//   = drain N              the drain time-out in ms
//   = read-error TEXT      input fails with TEXT after the last line instead of ending
//   = send-error TEXT      every write fails with TEXT
//   # comment
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "mcp/service.hpp"
#include "mcp/testing/fake_handler.hpp"

namespace mcp {
namespace {

namespace asio = boost::asio;

const std::filesystem::path kTranscriptDir = std::filesystem::path(RAVELIN_TESTDATA_DIR) / "mcp";

struct Step {
  enum Kind { kLine, kPause } kind;
  std::string line;
  int pause_ms = 0;
};

struct Expected {
  bool unordered;
  std::string line;
};

struct Transcript {
  std::vector<Step> input;
  std::vector<Expected> output;
  std::optional<std::string> error;
  std::vector<std::string> logged;
  std::vector<std::string> not_logged;
  std::chrono::milliseconds drain = kDrainTimeout;
  std::optional<std::string> read_error;
  std::optional<std::string> send_error;
};

Transcript load(const std::filesystem::path& path) {
  std::ifstream in(path);
  Transcript t;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string rest = line.size() > 2 ? line.substr(2) : "";
    switch (line[0]) {
      case '>':
        t.input.push_back({Step::kLine, rest});
        break;
      case '+':
        t.input.push_back({Step::kPause, "", std::stoi(rest)});
        break;
      case '<':
        t.output.push_back({false, rest});
        break;
      case '~':
        t.output.push_back({true, rest});
        break;
      case '!':
        t.error = rest;
        break;
      case '?':
        t.logged.push_back(rest);
        break;
      case '-':
        t.not_logged.push_back(rest);
        break;
      case '=': {
        auto space = rest.find(' ');
        std::string key = rest.substr(0, space);
        std::string value = rest.substr(space + 1);
        if (key == "drain") {
          t.drain = std::chrono::milliseconds(std::stoi(value));
        } else if (key == "read-error") {
          t.read_error = value;
        } else if (key == "send-error") {
          t.send_error = value;
        } else {
          ADD_FAILURE() << path << ": unknown option " << key;
        }
        break;
      }
      default:
        ADD_FAILURE() << path << ": unreadable line " << line;
    }
  }
  return t;
}

// Which read or write of a run fails (1 for the first; 0 for none).
struct Faults {
  std::size_t read = 0;
  std::size_t write = 0;
};
constexpr std::string_view kInjectedReadError = "injected read failure";
constexpr std::string_view kInjectedWriteError = "injected write failure";

class ScriptConnection final : public MessageChannel {
 public:
  explicit ScriptConnection(const Transcript& t, Faults faults = {}) : t_(t), faults_(faults) {}

  asio::awaitable<base::Result<std::optional<Incoming>>> receive() override {
    if (++reads_ == faults_.read) co_return base::fail(std::string(kInjectedReadError));
    while (next_ < t_.input.size()) {
      const Step& step = t_.input[next_++];
      if (step.kind == Step::kLine) co_return Incoming{step.line, false};
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               std::chrono::milliseconds(step.pause_ms));
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (t_.read_error) co_return base::fail(*t_.read_error);
    co_return std::optional<Incoming>();
  }

  asio::awaitable<base::Result<void>> send(std::string message) override {
    if (t_.send_error) co_return base::fail(*t_.send_error);
    std::lock_guard lock(mutex_);
    if (++writes_ == faults_.write) co_return base::fail(std::string(kInjectedWriteError));
    sent_.push_back(std::move(message));
    co_return base::Result<void>{};
  }

  asio::awaitable<bool> flush(std::chrono::milliseconds) override { co_return true; }

  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t reads() const { return reads_; }
  std::size_t writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  const Transcript& t_;
  const Faults faults_;
  std::size_t reads_ = 0;  // only the reading task counts
  std::size_t writes_ = 0;
  std::size_t next_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

// Sends standard error (where the logger writes) to a file for the duration of one run.
class StderrCapture {
 public:
  StderrCapture() {
    path_ = std::filesystem::temp_directory_path() / ("mcp-log-" + std::to_string(::getpid()));
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  std::string finish() {
    // The logger writes from its own thread: what is still queued belongs to this run.
    EXPECT_TRUE(base::log::flush_stderr(std::chrono::seconds(5))) << "log queue did not drain";
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(path_);
    return text.str();
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

void init_logging_once() {
  static std::once_flag once;
  std::call_once(once, [] { base::log::init(base::log::Filter::parse("trace"), false); });
}

// Matches `sent` against the expectations; returns the first mismatch, or "".
std::string mismatch(const std::vector<Expected>& expected, std::vector<std::string> sent) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < expected.size();) {
    std::size_t run = 1;
    if (expected[i].unordered) {
      while (i + run < expected.size() && expected[i + run].unordered) ++run;
    }
    if (at + run > sent.size()) return "missing output: " + expected[i].line;
    std::vector<std::string> want, got(sent.begin() + at, sent.begin() + at + run);
    for (std::size_t k = 0; k < run; ++k) want.push_back(expected[i + k].line);
    if (run > 1) {
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
    }
    for (std::size_t k = 0; k < run; ++k) {
      if (want[k] != got[k]) return "expected " + want[k] + "\n     got " + got[k];
    }
    at += run;
    i += run;
  }
  if (at < sent.size()) return "unexpected output: " + sent[at];
  return "";
}

// Longer than any transcript takes: past it a run counts as hung.
constexpr std::chrono::seconds kHangLimit{20};

// Serves `connection` on the run time as the executable builds it (one io_context per worker,
// overlapping tool calls spread to the next worker); nullopt when the run hung.
std::optional<base::Result<QuitReason>> run_on_runtime(std::shared_ptr<const ServerHandler> handler,
                                                       std::shared_ptr<MessageChannel> connection,
                                                       std::chrono::milliseconds drain) {
  base::Runtime runtime(2);
  ServeOptions options;
  options.drain_timeout = drain;
  options.spread = [&runtime] { return runtime.next_executor(); };
  auto done = asio::co_spawn(runtime.context(0), serve(std::move(handler), connection, options),
                             asio::use_future);
  if (done.wait_for(kHangLimit) != std::future_status::ready) return std::nullopt;
  return done.get();
}

class TranscriptTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TranscriptTest, ServerAnswersAsWritten) {
  init_logging_once();
  Transcript t = load(kTranscriptDir / (GetParam() + ".txt"));
  auto connection = std::make_shared<ScriptConnection>(t);

  StderrCapture capture;
  auto result = run_on_runtime(std::make_shared<const testing::FakeHandler>(), connection, t.drain);
  std::string log = capture.finish();

  ASSERT_TRUE(result.has_value()) << "serve hung";
  if (t.error) {
    ASSERT_FALSE(*result) << "serve succeeded";
    EXPECT_EQ(result->error().message(), *t.error);
  } else {
    ASSERT_TRUE(*result) << result->error().message();
    EXPECT_EQ(**result, QuitReason::kClosed);
  }
  std::string diff = mismatch(t.output, connection->sent());
  EXPECT_EQ(diff, "") << "log:\n" << log;
  for (const auto& text : t.logged) {
    EXPECT_NE(log.find(text), std::string::npos) << "not logged: " << text << "\nlog:\n" << log;
  }
  for (const auto& text : t.not_logged) {
    EXPECT_EQ(log.find(text), std::string::npos) << "logged: " << text << "\nlog:\n" << log;
  }
}

// One run of a transcript with faults injected: how serve ended (empty text: kClosed), and the
// lines written, sorted (concurrent answers may come in any order).
struct FaultyRun {
  std::string ended;
  std::vector<std::string> sent;
  std::size_t reads = 0;
  std::size_t writes = 0;
};

// The drain of a run with faults: long past the transcripts' short calls (300 ms), far short
// of their long ones (60 s), which both runs compared then abandon alike.
constexpr std::chrono::milliseconds kFaultyRunDrain{1000};

FaultyRun run_with_faults(const Transcript& t, Faults faults) {
  auto connection = std::make_shared<ScriptConnection>(t, faults);
  auto result = run_on_runtime(std::make_shared<const testing::FakeHandler>(), connection,
                               std::min(t.drain, kFaultyRunDrain));
  if (!result) throw std::runtime_error("serve hung");
  FaultyRun run;
  if (!*result) {
    run.ended = result->error().message();
  } else if (**result != QuitReason::kClosed) {
    run.ended = "quit reason " + std::string(to_string(**result));
  }
  run.sent = connection->sent();
  std::sort(run.sent.begin(), run.sent.end());
  run.reads = connection->reads();
  run.writes = connection->writes();
  return run;
}

// The transcript's input up to (without) its n-th line, then the end of input.
Transcript before_line(const Transcript& t, std::size_t n) {
  Transcript cut = t;
  cut.input.clear();
  std::size_t lines = 0;
  for (const auto& step : t.input) {
    if (step.kind == Step::kLine && ++lines == n) break;
    cut.input.push_back(step);
  }
  return cut;
}

// Every read and every write of a transcript, failed in turn (the n-th, for every n the
// fault-free run has), ends cleanly and as it should: a failed read as if the input had ended
// there; a failed write costs that one line only, or, during the handshake, ends serve with a
// send error and nothing more written. Never a hang, never a line the fault-free run lacks.
TEST_P(TranscriptTest, EveryReadOrWriteFailedInTurnEndsCleanly) {
  init_logging_once();
  Transcript t = load(kTranscriptDir / (GetParam() + ".txt"));
  if (t.read_error || t.send_error) GTEST_SKIP() << "the transcript injects its own failure";
  StderrCapture capture;
  const FaultyRun clean = run_with_faults(t, {});

  for (std::size_t n = 1; n <= clean.reads; ++n) {
    SCOPED_TRACE("read " + std::to_string(n) + " fails");
    const FaultyRun faulty = run_with_faults(t, {.read = n});
    const FaultyRun ended_there = run_with_faults(before_line(t, n), {});
    EXPECT_EQ(faulty.ended, ended_there.ended);
    EXPECT_EQ(faulty.sent, ended_there.sent);
  }
  for (std::size_t n = 1; n <= clean.writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " fails");
    const FaultyRun faulty = run_with_faults(t, {.write = n});
    EXPECT_TRUE(std::includes(clean.sent.begin(), clean.sent.end(), faulty.sent.begin(),
                              faulty.sent.end()))
        << "a line the fault-free run did not write";
    if (faulty.ended.starts_with("Send message error " + std::string(kInjectedWriteError))) {
      EXPECT_EQ(faulty.sent.size(), n - 1);
    } else {
      EXPECT_EQ(faulty.ended, clean.ended);
      EXPECT_EQ(faulty.sent.size(), clean.sent.size() - 1);
    }
  }
  capture.finish();
}

// Serves `handler` the handshake and `lists` tools/list requests; the answers in order of id.
std::vector<std::string> list_repeatedly(std::shared_ptr<const ServerHandler> handler, int lists) {
  Transcript t;
  t.input.push_back(
      {Step::kLine,
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"});
  for (int i = 1; i <= lists; ++i) {
    t.input.push_back({Step::kLine, R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                        R"(,"method":"tools/list"})"});
  }
  auto connection = std::make_shared<ScriptConnection>(t);
  auto result = run_on_runtime(std::move(handler), connection, kDrainTimeout);
  EXPECT_TRUE(result && *result);
  std::vector<std::string> sent = connection->sent();
  // Responses race on two threads; the id decides the order.
  auto id_of = [](const std::string& line) {
    auto at = line.find(R"("id":)") + 5;
    return std::stoi(line.substr(at));
  };
  std::sort(sent.begin(), sent.end(),
            [&](const auto& a, const auto& b) { return id_of(a) < id_of(b); });
  return sent;
}

TEST(ToolsList, FixedListingIsWrittenOnceAndAnswersAsAnUnfixedOne) {
  constexpr int kLists = 3;
  auto unfixed = std::make_shared<testing::CountingHandler>(false);
  auto fixed = std::make_shared<testing::CountingHandler>(true);
  std::vector<std::string> plain = list_repeatedly(unfixed, kLists);
  std::vector<std::string> cached = list_repeatedly(fixed, kLists);

  EXPECT_EQ(unfixed->listed(), kLists);
  EXPECT_EQ(fixed->listed(), 1);
  ASSERT_EQ(plain.size(), kLists + 1u);
  EXPECT_EQ(cached, plain);
  EXPECT_NE(plain[kLists].find(R"("name":"echo")"), std::string::npos) << plain[kLists];
}

// Tool calls that arrive while another request is running go where the placement says; a
// request that runs alone, and any other method, stays on the connection's executor.
TEST(Placement, OnlyOverlappingRequestsArePlacedElsewhere) {
  Transcript t;
  auto line = [&](std::string text) { t.input.push_back({Step::kLine, std::move(text)}); };
  line(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  t.input.push_back({Step::kPause, "", 100});
  line(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow","arguments":{"ms":300}}})");
  line(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  line(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
  t.input.push_back({Step::kPause, "", 500});
  line(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  auto connection = std::make_shared<ScriptConnection>(t);

  asio::io_context home, elsewhere;
  auto keep = asio::make_work_guard(elsewhere);
  std::thread elsewhere_thread([&] { elsewhere.run(); });
  std::atomic<int> placed{0};
  ServeOptions options;
  options.spread = [&] {
    ++placed;
    return asio::any_io_executor(elsewhere.get_executor());
  };
  std::optional<base::Result<QuitReason>> result;
  asio::co_spawn(home, serve(std::make_shared<const testing::FakeHandler>(), connection, options),
                 [&](std::exception_ptr e, base::Result<QuitReason> r) {
                   if (e) std::rethrow_exception(e);
                   result = std::move(r);
                 });
  home.run();
  keep.reset();
  elsewhere_thread.join();

  ASSERT_TRUE(result && *result);
  EXPECT_EQ(placed.load(), 1);  // id 4, a tool call that arrived while 2 ran (3 is a ping)
  EXPECT_EQ(connection->sent().size(), 6u);  // initialize and the five requests
}

std::vector<std::string> transcript_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kTranscriptDir)) {
    if (entry.path().extension() == ".txt") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Transcripts, TranscriptTest, ::testing::ValuesIn(transcript_names()),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace mcp
