// The fake server's own contract, spoken to over a raw socket so the client under test is not
// what is being trusted here.
#include "support/fake_http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>

namespace test_support {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // One answer whose body is framed by Content-Length (none for HEAD).
  std::string answer(bool head_only = false) {
    // read_until may read past the blank line; end counts up to and including it, so head keeps
    // the final CRLF CRLF and any body bytes already read stay in buffer_.
    std::size_t end = asio::read_until(socket_, asio::dynamic_buffer(buffer_), "\r\n\r\n");
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end);
    std::size_t length = 0;
    // The search is case-sensitive and stoul stops at the CR, so "Content-Length: 5\r\n" gives 5;
    // an answer without that exact header, such as an interim 100 Continue, gets a length of 0.
    if (auto at = head.find("Content-Length: "); at != std::string::npos && !head_only) {
      length = std::stoul(head.substr(at + 16));
    }
    // Only the bytes still missing are read: with length 10 and 4 already buffered, exactly 6 more
    // are read; bytes beyond the body stay for the next call.
    if (buffer_.size() < length) {
      asio::read(socket_, asio::dynamic_buffer(buffer_),
                 asio::transfer_exactly(length - buffer_.size()));
    }
    std::string body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return head + body;
  }
  // Everything until the peer closes.
  std::string rest() {
    // Without a completion condition read keeps going until an error; end of stream is the
    // expected one, so it lands in ec instead of throwing.
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(buffer_), ec);
    // Hands back everything buffered, including bytes left over from earlier answer calls, and
    // leaves buffer_ empty.
    return std::exchange(buffer_, {});
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string buffer_;
};

// Only the first request, with nothing configured, gets the 404; the queued answer is used once,
// after which the route answers again, and the handler sees only targets without a route.
TEST(FakeHttpServer, AnswersFromQueueThenRoutesThenHandlerElse404) {
  FakeHttpServer server;
  RawConnection connection(server.port());
  auto ask = [&](std::string_view target) {
    connection.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return connection.answer();
  };
  EXPECT_TRUE(ask("/nothing").starts_with("HTTP/1.1 404 "));
  server.route("GET", "/r", FakeResponse::text(200, "route"));
  server.enqueue(FakeResponse::text(201, "queued"));
  EXPECT_TRUE(ask("/r").ends_with("queued"));  // the queue comes first, whatever the target
  EXPECT_TRUE(ask("/r").ends_with("route"));
  server.set_handler([](const RecordedRequest& request) {
    return FakeResponse::text(200, "handler " + request.target);
  });
  EXPECT_TRUE(ask("/r").ends_with("route"));
  EXPECT_TRUE(ask("/h?x").ends_with("handler /h?x"));
  EXPECT_EQ(server.request_count(), 5u);  // one connection kept alive throughout
}

TEST(FakeHttpServer, RecordsRequestsExactly) {
  FakeHttpServer server;
  // The target with a percent escape and a query is registered here and later recorded byte for
  // byte.
  server.route("POST", "/p%20q?a=1&b", FakeResponse::text(200, "ok"));
  RawConnection connection(server.port());
  connection.send(
      "POST /p%20q?a=1&b HTTP/1.1\r\nHost: h\r\nx-Mixed-Case:  spaced value \r\n"
      "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // Because of the Expect header the server answers 100 Continue before the body is sent; the body
  // follows only after it.
  EXPECT_EQ(connection.answer(), "HTTP/1.1 100 Continue\r\n\r\n");
  connection.send("hello");
  EXPECT_TRUE(connection.answer().ends_with("\r\n\r\nok"));
  // Waits up to five seconds for the request to appear in the record before reading it.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
  const RecordedRequest seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/p%20q?a=1&b");
  // Four headers in the order sent: Host, x-Mixed-Case, Expect, Content-Length; the name keeps its
  // case, the value loses its surrounding blanks, and header() finds it in any case.
  ASSERT_EQ(seen.headers.size(), 4u);
  EXPECT_EQ(seen.headers[1].name, "x-Mixed-Case");
  EXPECT_EQ(seen.headers[1].value, "spaced value");
  EXPECT_EQ(seen.header("X-MIXED-CASE"), "spaced value");
  EXPECT_EQ(seen.body, "hello");
}

TEST(FakeHttpServer, HeadAndDeliberateFaults) {
  FakeHttpServer server;
  server.route("HEAD", "/h", FakeResponse::text(200, "12345"));
  FakeResponse cut = FakeResponse::text(200, "0123456789");
  cut.fault = FakeResponse::Fault::kCutBody;
  server.route("GET", "/cut", cut);
  FakeResponse silent;
  silent.fault = FakeResponse::Fault::kCloseWithoutAnswer;
  server.route("GET", "/silent", silent);

  RawConnection head(server.port());
  // Connection: close lets rest() end when the server closes after answering.
  head.send("HEAD /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answer = head.rest();
  // The answer announces the length of the route's five-byte body but sends none of it.
  EXPECT_NE(answer.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n"));  // no body bytes

  RawConnection cut_short(server.port());
  cut_short.send("GET /cut HTTP/1.1\r\nHost: x\r\n\r\n");
  answer = cut_short.rest();
  EXPECT_NE(answer.find("Content-Length: 10\r\n"), std::string::npos);
  // kCutBody sends the full header declaring 10 bytes, then only the first five and closes, which
  // is what ends rest() here.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n01234"));

  RawConnection closed(server.port());
  closed.send("GET /silent HTTP/1.1\r\nHost: x\r\n\r\n");
  // The server closes without writing a single byte.
  EXPECT_EQ(closed.rest(), "");
}

}  // namespace
}  // namespace test_support
