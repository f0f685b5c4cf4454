// An in-process HTTP/1.1 server for tests and benchmarks. It listens on 127.0.0.1 on a port of
// its own choosing, runs on its own threads and io_context (so plain test code and spawned
// processes can both talk to it), records every request exactly as received and answers from a
// script: queued responses first, then exact (method, target) routes, then a handler, else 404.
// Answers can be delayed on a timer (thousands of slow answers need no thousand threads) or
// broken on purpose (connection closed without an answer, body cut short, reset mid-body, raw
// bytes). It counts the connections it accepted, and can close them after every answer or once
// they have stayed idle for a while, as real servers and proxies do.
//
// Request bodies are read by Content-Length; chunked request bodies are refused with 501.
// Connections are kept alive until the client closes them or asks for "Connection: close".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct HeaderField {
  std::string name;
  std::string value;
};

struct RecordedRequest {
  std::string method;
  std::string target;                // exactly as on the request line
  std::string version;               // "HTTP/1.1"
  std::vector<HeaderField> headers;  // in received order, names with their case kept
  std::string body;
  std::size_t connection = 0;  // which accepted connection carried it, counted from 1

  // First header of that name, compared case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const;
  // How many header fields carry that name (case-insensitively).
  std::size_t header_count(std::string_view name) const;
};

struct FakeResponse {
  enum class Fault {
    kNone,
    kCloseWithoutAnswer,  // read the request, then close the connection without a byte
    kCutBody,             // announce the whole body's length, send half of it, close
    kResetMidBody,        // announce the whole body's length, send half of it, reset (RST)
  };

  int status = 200;
  // Sent as given and in order; "Content-Length" is added unless present. 1xx, 204 and 304
  // answers never carry a body, and answers to HEAD carry the length but not the body.
  std::vector<HeaderField> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited on a timer before answering
  Fault fault = Fault::kNone;
  // When set, these bytes go out verbatim in place of a formed answer and the connection is
  // closed afterwards (malformed framing, bad chunked encoding, ...) unless keep_open.
  std::optional<std::string> raw;
  // The connection waits for the next request after the raw bytes, as a server that got its
  // own framing wrong would.
  bool keep_open = false;

  static FakeResponse text(int status, std::string body);
  // Content-Type: application/json
  static FakeResponse json(int status, std::string body);
  // A redirect with a Location header.
  static FakeResponse redirect(int status, std::string location);
};

struct FakeHttpServerOptions {
  int threads = 1;
  bool close_after_each_answer = false;  // without saying "Connection: close"
  // A connection that waits longer than this for its next request is closed; zero: never.
  std::chrono::milliseconds idle_timeout{0};
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;
  using Options = FakeHttpServerOptions;

  // Answers 404 to everything until routes, queued responses or a handler are given.
  FakeHttpServer();
  explicit FakeHttpServer(Handler handler, Options options = {});
  ~FakeHttpServer();  // stops accepting, drops every connection and joins its threads
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;                    // "http://127.0.0.1:PORT"
  std::string url(std::string_view target) const;  // base_url() + target

  // The handler runs on a server thread (concurrently with itself when threads > 1).
  void set_handler(Handler handler);
  // Answers this exact method and target (target compared byte for byte) every time.
  void route(std::string method, std::string target, FakeResponse response);
  // Answers the next request, whatever it is, ahead of routes and the handler.
  void enqueue(FakeResponse response);

  // Connections accepted so far.
  std::size_t connection_count() const;
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  // Blocks until at least `count` requests were recorded; false when `timeout` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
