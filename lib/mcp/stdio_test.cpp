// The stdio transport on real descriptors: pipes (the reactor path) and regular files and
// /dev/null (the blocking-pool path).
#include "mcp/stdio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "base/runtime.hpp"
#include "mcp/testing/fake_handler.hpp"

namespace mcp {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})";

base::Result<QuitReason> run_serve(int input_fd, int output_fd) {
  asio::io_context io;
  std::optional<base::Result<QuitReason>> result;
  asio::co_spawn(io, serve_fds(std::make_shared<const testing::FakeHandler>(), input_fd, output_fd),
                 [&](std::exception_ptr e, base::Result<QuitReason> r) {
                   if (e) std::rethrow_exception(e);
                   result = std::move(r);
                 });
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  return std::move(*result);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

TEST(StdioTransport, PipesCarryFramedLinesBothWays) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // Longer than one read and than the pipe's buffer, so both directions take several calls.
  std::string big(300000, 'x');
  std::string input =
      std::string(kInitialize) + "\r\n\n\r\n" +
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" + "this is not json\r\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"s":")" +
      big + "\"}}}\r\n\n" + R"({"jsonrpc":"2.0","id":3,"method":"ping"})";

  std::thread feeder([&] {
    write_all(in[1], input);
    ::close(in[1]);
  });
  std::string output;
  std::thread reader([&] { output = read_all(out[0]); });
  int flags_before = ::fcntl(in[0], F_GETFL);
  auto result = run_serve(in[0], out[1]);
  EXPECT_EQ(::fcntl(in[0], F_GETFL), flags_before) << "blocking mode not restored";
  ::close(out[1]);
  feeder.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);

  ASSERT_TRUE(result) << result.error().message();
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.back(), '\n');
  auto lines = split_lines(output);
  ASSERT_EQ(lines.size(), 4u) << output.substr(0, 500);
  for (const auto& line : lines) EXPECT_NO_THROW(boost::json::parse(line)) << line.substr(0, 200);
  EXPECT_NE(lines[0].find(R"("id":1,"result":{"protocolVersion":"2025-03-26")"), std::string::npos);
  EXPECT_EQ(lines[1],
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  // The echo and the ping run concurrently; either may come first.
  std::string echo = lines[2].find(R"("id":2)") != std::string::npos ? lines[2] : lines[3];
  std::string ping = lines[2].find(R"("id":2)") != std::string::npos ? lines[3] : lines[2];
  EXPECT_EQ(ping, R"({"jsonrpc":"2.0","id":3,"result":{}})");
  auto text = boost::json::parse(echo).at("result").at("content").at(0).at("text").as_string();
  EXPECT_EQ(text, R"({"s":")" + big + "\"}");
}

class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    path_ = std::filesystem::temp_directory_path() /
            ("mcp-stdio-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// A client that keeps sending without reading the answers: input stops being read once about
// a mebibyte of answers waits, instead of answers piling up in memory; all are answered once
// the client reads.
TEST(StdioTransport, InputWaitsWhileAnswersPileUpUnread) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  constexpr int kCalls = 2000;
  const std::string payload(2000, 'x');
  std::string input = std::string(kInitialize) + "\n" +
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n";
  for (int i = 0; i < kCalls; ++i) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 2) +
             R"(,"method":"tools/call","params":{"name":"echo","arguments":{"s":")" + payload +
             "\"}}}\n";
  }
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> all_sent{false};
  std::thread client([&, fd = in[1]] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), std::min<std::size_t>(rest.size(), 4096));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
      sent += static_cast<std::size_t>(n);
    }
    all_sent = rest.empty();
    ::close(fd);
  });
  std::optional<base::Result<QuitReason>> result;
  std::thread server([&] {
    result = run_serve(in[0], out[1]);
    ::close(out[1]);  // the transport wrote through a duplicate: this ends the reader's input
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Without the limit the server would have taken all ~4 MB by now.
  EXPECT_FALSE(all_sent.load());
  EXPECT_LT(sent.load(), std::size_t{3} << 20);

  const std::string output = read_all(out[0]);
  client.join();
  server.join();
  EXPECT_TRUE(all_sent.load());
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(split_lines(output).size(), static_cast<std::size_t>(kCalls + 1));
  ::close(in[0]);
  ::close(out[0]);
}

TEST(StdioTransport, RegularFilesAreServedOffTheReactor) {
  // The last line has no line feed and still counts.
  TempFile input(std::string(kInitialize) + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  TempFile output("");
  int in = ::open(input.path().c_str(), O_RDONLY);
  int out = ::open(output.path().c_str(), O_WRONLY);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  auto result = run_serve(in, out);
  ::close(in);
  ::close(out);
  ASSERT_TRUE(result) << result.error().message();
  auto lines = split_lines(output.read());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("id":1,"result")"), std::string::npos);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

TEST(StdioTransport, EmptyInputEndsTheHandshake) {
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open("/dev/null", O_WRONLY);
  auto result = run_serve(in, out);
  ::close(in);
  ::close(out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "connection closed: initialize request");
}

TEST(StdioTransport, ClosedOutputFailsTheHandshakeWithoutKillingTheProcess) {
  std::signal(SIGPIPE, SIG_IGN);
  TempFile input(std::string(kInitialize) + "\n");
  int in = ::open(input.path().c_str(), O_RDONLY);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);
  auto result = run_serve(in, out[1]);
  ::close(in);
  ::close(out[1]);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Send message error Broken pipe, when sending initialize response");
}

}  // namespace
}  // namespace mcp

namespace mcp {
namespace {

// A ping padded to exactly `size` bytes.
std::string ping_of_size(int id, std::size_t size) {
  std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"ping","params":{"pad":")";
  std::string tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// One line at the size limit is served; one byte more is answered -32700 and skipped to its
// end without being kept, and the connection goes on (such a line used to be buffered without
// bound). The carriage return of a CRLF line does not count.
TEST(StdioTransport, MessageSizeLimitHoldsAtItsBoundary) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::string input = std::string(kInitialize) + "\n" + ping_of_size(2, kMaxMessageBytes) +
                      "\r\n" + ping_of_size(3, kMaxMessageBytes + 1) + "\n" +
                      std::string(3 * kMaxMessageBytes, ' ') + "\n" +
                      R"({"jsonrpc":"2.0","id":4,"method":"ping"})" + "\n" +
                      ping_of_size(5, kMaxMessageBytes + 1);  // the last, without its line feed
  std::thread feeder([&] {
    write_all(in[1], input);
    ::close(in[1]);
  });
  std::string output;
  std::thread reader([&] { output = read_all(out[0]); });
  auto result = run_serve(in[0], out[1]);
  ::close(out[1]);
  feeder.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);

  ASSERT_TRUE(result) << result.error().message();
  const std::string parse_error =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  auto lines = split_lines(output);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(lines[2], parse_error);
  EXPECT_EQ(lines[3], parse_error);
  EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","id":4,"result":{}})");
  EXPECT_EQ(lines[5], parse_error);
}

// A message queued behind another writer learns that its write failed: the sender used to be
// told "sent" as soon as its message was queued.
TEST(StdioTransport, QueuedMessageLearnsItsWriteFailed) {
  std::signal(SIGPIPE, SIG_IGN);
  int in = ::open("/dev/null", O_RDONLY);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  asio::io_context io;
  auto connection = open_line_connection(io.get_executor(), in, out[1]);
  ASSERT_TRUE(connection);
  std::shared_ptr<MessageChannel> c = *connection;
  // Far more than the pipe holds: the first writer stays in its write.
  const std::string big(4 << 20, 'x');
  std::optional<base::Result<void>> first, queued;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { first = co_await c->send(big); },
                 asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { queued = co_await c->send("{}"); },
                 asio::detached);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(queued.has_value()) << "the queued message was reported before it was written";
  ::close(out[0]);  // the reader goes away: the write in progress fails
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(first && queued);
  EXPECT_FALSE(*first);
  ASSERT_FALSE(*queued);
  EXPECT_EQ(queued->error().message(), "Broken pipe");
  c.reset();
  connection->reset();
  ::close(in);
  ::close(out[1]);
}

// Input waits while more than kMaxUnwrittenBytes of answers are untaken, but only as long as
// the client keeps taking some: a client that reads slowly, each pause shorter than the stall
// limit, is waited for however long it takes; one that takes nothing for the limit fails the
// output (its answers dropped) and input goes on. Input used to wait forever, so the end of
// input was never seen.
TEST(StdioTransport, InputWaitsForAReadingClientButNotForOneThatStopped) {
  std::signal(SIGPIPE, SIG_IGN);
  constexpr auto kStall = std::chrono::milliseconds(1000);
  struct Case {
    std::optional<std::chrono::milliseconds> read_pause;  // none: output never read
    bool output_fails;
  };
  const Case cases[] = {{std::nullopt, true}, {std::chrono::milliseconds(100), false}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.read_pause ? "reading" : "never reading");
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    asio::io_context io;
    auto connection = open_line_connection(io.get_executor(), in[0], out[1], kStall);
    ASSERT_TRUE(connection);
    std::shared_ptr<MessageChannel> c = *connection;
    std::atomic<bool> stop_reading = false;
    std::thread reader([&] {
      if (!test.read_pause) return;
      char buffer[32 * 1024];
      while (!stop_reading) {
        std::this_thread::sleep_for(*test.read_pause);
        if (::read(out[0], buffer, sizeof buffer) <= 0) break;
      }
    });
    const std::string answer(2 * kMaxUnwrittenBytes, 'x');
    std::optional<base::Result<void>> sent;
    std::optional<std::string> received;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { sent = co_await c->send(answer); },
                   asio::detached);
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration waited{};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto line = co_await c->receive();
          waited = std::chrono::steady_clock::now() - start;
          if (line && *line) received = (*line)->text;
        },
        asio::detached);
    write_all(in[1], "{\"next\":1}\n");
    io.run_for(std::chrono::seconds(20));
    // The reader ends at end of output, once the connection's copy of it is gone too.
    stop_reading = true;
    c.reset();
    connection->reset();
    ::close(out[1]);
    reader.join();

    ASSERT_TRUE(received) << "input still waiting";
    EXPECT_EQ(*received, "{\"next\":1}");
    ASSERT_TRUE(sent);
    EXPECT_GE(waited, kStall);
    if (test.output_fails) {
      ASSERT_FALSE(*sent);
      EXPECT_EQ(sent->error().message(), "output not read for 1000 ms");
      EXPECT_LT(waited, 2 * kStall);
    } else {
      EXPECT_TRUE(*sent) << sent->error().message();
      EXPECT_GE(waited, 2 * kStall) << "the slow client was not waited for";
    }
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
  }
}

// The end of input with a dozen calls still running, the drain expiring, and the run time torn
// down with those calls (and the connection they hold) still suspended on its workers: serve
// ends in the drain's time, and the teardown frees the connection's descriptors and timers
// while their reactors still exist (AddressSanitizer reported a heap use-after-free in the
// connection's destructor here). Meant to run under the sanitizers too.
TEST(StdioTransport, EndOfInputWithCallsRunningTearsDownWithinTheDrain) {
  constexpr int kCalls = 12;
  constexpr auto kDrain = std::chrono::milliseconds(300);
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::string input = std::string(kInitialize) + "\n" +
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n";
  for (int id = 2; id < 2 + kCalls; ++id) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"tools/call","params":{"name":"slow","arguments":{"ms":60000}}})" + "\n";
  }
  write_all(in[1], input);
  ::close(in[1]);
  std::string output;
  std::thread reader([&] { output = read_all(out[0]); });

  std::optional<base::Result<QuitReason>> result;
  const auto start = std::chrono::steady_clock::now();
  {
    base::Runtime runtime(2);
    ServeOptions options;
    options.drain_timeout = kDrain;
    options.spread = [&runtime] { return runtime.next_executor(); };
    auto done = asio::co_spawn(
        runtime.context(0),
        serve_fds(std::make_shared<const testing::FakeHandler>(), in[0], out[1], options),
        asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "serve hung";
    result = done.get();
  }  // the calls are still suspended here
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(out[1]);
  reader.join();
  ::close(in[0]);
  ::close(out[0]);

  ASSERT_TRUE(result && *result) << (result ? result->error().message() : "");
  EXPECT_EQ(**result, QuitReason::kClosed);
  EXPECT_LT(took, std::chrono::seconds(5));
  // Only the handshake was answered: the slow calls were abandoned, not answered late.
  EXPECT_EQ(split_lines(output).size(), 1u) << output;
}

}  // namespace
}  // namespace mcp
