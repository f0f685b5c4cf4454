// The response-framing rules as tables: heads fed line by line, as curl hands them over.
#include "http-client/framing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace http::detail {
namespace {

struct Verdict {
  std::optional<ErrorKind> refused;
  bool keeps_alive = false;
  bool in_body = false;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

std::ostream& operator<<(std::ostream& out, const Verdict& v) {
  return out << "refused=" << (v.refused ? static_cast<int>(*v.refused) : -1)
             << " keeps_alive=" << v.keeps_alive << " in_body=" << v.in_body;
}

TEST(ResponseHeads, FramingAndRefusalsFromEachHead) {
  struct Case {
    std::string what;
    std::vector<std::string> lines;
    Verdict expected;
    std::string method = "GET";
    bool same_origin_only = false;
  };
  const Verdict keeps{std::nullopt, true, true};
  const Verdict read_to_end{std::nullopt, false, true};
  const Verdict doubtful{ErrorKind::kBody, false, true};
  const std::vector<Case> cases = {
      {"a length on HTTP/1.1", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "\r\n"}, keeps},
      {"the same length twice", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n",
                                 "Content-Length: 5\r\n", "\r\n"}, keeps},
      {"two lengths", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "Content-Length: 6\r\n",
                       "\r\n"}, doubtful},
      {"a length with letters", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5x\r\n", "\r\n"},
       doubtful},
      {"a signed length", {"HTTP/1.1 200 OK\r\n", "Content-Length: +5\r\n", "\r\n"}, doubtful},
      {"a length of twenty digits",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 12345678901234567890\r\n", "\r\n"}, doubtful},
      {"close", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "Connection: keep-alive, Close\r\n",
                 "\r\n"}, read_to_end},
      {"chunked", {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: gzip, chunked\r\n", "\r\n"},
       read_to_end},
      {"HTTP/1.0", {"HTTP/1.0 200 OK\r\n", "Content-Length: 5\r\n", "\r\n"}, read_to_end},
      {"no length", {"HTTP/1.1 200 OK\r\n", "\r\n"}, read_to_end},
      {"a length past the cap", {"HTTP/1.1 200 OK\r\n", "Content-Length: 101\r\n", "\r\n"},
       {ErrorKind::kBody, true, true}},
      {"a length at the cap", {"HTTP/1.1 200 OK\r\n", "Content-Length: 100\r\n", "\r\n"}, keeps},
      {"HEAD may announce more than the cap",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 101\r\n", "\r\n"}, keeps, "HEAD"},
      {"an interim head first", {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
                                 "Content-Length: 1\r\n", "\r\n"}, keeps},
      {"a redirect is not the final answer",
       {"HTTP/1.1 302 Found\r\n", "Location: /b\r\n", "Content-Length: 0\r\n", "\r\n"},
       {std::nullopt, false, false}},
      {"a redirect whose length is in doubt",
       {"HTTP/1.1 302 Found\r\n", "Location: /b\r\n", "Content-Length: 1, 2\r\n", "\r\n"},
       {ErrorKind::kBody, false, false}},
      {"a 3xx without Location is final", {"HTTP/1.1 304 Not Modified\r\n", "\r\n"}, read_to_end},
      {"a redirect elsewhere when only the origin may answer",
       {"HTTP/1.1 302 Found\r\n", "Location: https://evil.test/b\r\n", "\r\n"},
       {ErrorKind::kRedirect, false, false}, "POST", true},
      {"a relative redirect when only the origin may answer",
       {"HTTP/1.1 302 Found\r\n", "Location: /b\r\n", "Content-Length: 0\r\n", "\r\n"},
       {std::nullopt, false, false}, "POST", true},
      {"the same origin spelt in capitals",
       {"HTTP/1.1 307 Temporary Redirect\r\n", "Location: HTTP://Forge.Test:80/b\r\n", "\r\n"},
       {std::nullopt, false, false}, "POST", true},
      {"trailers change nothing", {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n",
                                   "Content-Length: 5\r\n", "\r\n"}, read_to_end},
  };
  for (const Case& c : cases) {
    ResponseHeads heads(c.method, "http://forge.test/a", 100, c.same_origin_only);
    for (const std::string& line : c.lines) heads.line(line);
    const Verdict seen{heads.refusal() ? std::optional(heads.refusal()->first) : std::nullopt,
                       heads.final_keeps_alive(), heads.in_body()};
    EXPECT_EQ(seen, c.expected) << c.what;
  }
}

TEST(ResponseHeads, KeepsTheLastHeadsFieldsWithFoldedLinesJoined) {
  ResponseHeads heads("GET", "http://forge.test/a", 100, false);
  for (std::string_view line : {"HTTP/1.1 302 Found\r\n", "Location: /b\r\n", "\r\n",
                                "HTTP/1.1 200 OK\r\n", "X-A:  one \r\n", "\t two\r\n",
                                "Content-Length: 0\r\n", "\r\n", "X-Trailer: t\r\n"}) {
    heads.line(line);
  }
  const auto headers = heads.take_headers();
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].name, "X-A");
  EXPECT_EQ(headers[0].value, "one two");
  EXPECT_EQ(headers[1].name, "Content-Length");
}

TEST(ResponseHeads, OverrunIsADroppedConnectionThatItsFramingKept) {
  struct Case {
    bool keeps_alive, head_request, kept;
    std::size_t open;
    bool overran;
  };
  for (const Case& c : std::vector<Case>{{true, false, false, 3, true},
                                         {true, false, true, 3, false},
                                         {true, false, false, 16, false},  // the cache's bound
                                         {true, true, false, 3, false},
                                         {false, false, false, 3, false}}) {
    EXPECT_EQ(overran_its_framing(c.keeps_alive, c.head_request, c.kept, c.open, 16), c.overran)
        << c.keeps_alive << c.head_request << c.kept << " " << c.open;
  }
}

}  // namespace
}  // namespace http::detail
