#include "support/fake_http_server.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace test_support {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A request head larger than this is answered 431; tests never need more.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

using base::ascii::iequals;
constexpr auto trim = base::ascii::trim_blanks;

// Clients ignore the phrase; a few common ones keep traces readable.
std::string_view phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 422:
      return "Unprocessable Entity";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    default:
      return "Status";
  }
}

// Parses the head (without its final blank line). False when it is not a request head.
bool parse_head(std::string_view head, RecordedRequest& request) {
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto first = line.find(' ');
  auto last = line.rfind(' ');
  if (first == std::string_view::npos || first == last || first == 0) return false;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, last - first - 1);
  request.version = line.substr(last + 1);
  if (request.target.empty() || !request.version.starts_with("HTTP/1.")) return false;
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    line = head.substr(0, line_end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return false;
    request.headers.push_back({std::string(name), std::string(trim(line.substr(colon + 1)))});
  }
  return true;
}

bool has_token(std::optional<std::string_view> value, std::string_view token) {
  return value && iequals(trim(*value), token);
}

std::string form_head(const FakeResponse& response, std::size_t content_length, bool with_length) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " ";
  head += phrase(response.status);
  head += "\r\n";
  bool has_length = false;
  for (const auto& field : response.headers) {
    has_length = has_length || iequals(field.name, "Content-Length");
    head += field.name + ": " + field.value + "\r\n";
  }
  if (with_length && !has_length) {
    head += "Content-Length: " + std::to_string(content_length) + "\r\n";
  }
  head += "\r\n";
  return head;
}

FakeResponse simple(int status) {
  FakeResponse response;
  response.status = status;
  response.headers.push_back({"Connection", "close"});
  return response;
}

}  // namespace

std::optional<std::string_view> RecordedRequest::header(std::string_view name) const {
  for (const auto& field : headers) {
    if (iequals(field.name, name)) return field.value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return std::ranges::count_if(headers,
                               [&](const auto& field) { return iequals(field.name, name); });
}

FakeResponse FakeResponse::text(int status, std::string body) {
  FakeResponse response;
  response.status = status;
  response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  response.body = std::move(body);
  return response;
}

FakeResponse FakeResponse::json(int status, std::string body) {
  FakeResponse response;
  response.status = status;
  response.headers.push_back({"Content-Type", "application/json"});
  response.body = std::move(body);
  return response;
}

FakeResponse FakeResponse::redirect(int status, std::string location) {
  FakeResponse response;
  response.status = status;
  response.headers.push_back({"Location", std::move(location)});
  return response;
}

struct FakeHttpServer::Impl {
  struct Route {
    std::string method;
    std::string target;
    FakeResponse response;
  };

  // Declared first so it is destroyed last: connection frames die with it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<std::size_t> connections = 0;  // accepted so far; only the accept loop counts
  Options options;
  std::uint16_t port = 0;
  std::vector<std::thread> threads;

  mutable std::mutex mutex;
  mutable std::condition_variable recorded;
  std::vector<RecordedRequest> requests;
  std::deque<FakeResponse> queue;
  std::vector<Route> routes;
  Handler handler;

  FakeResponse answer(const RecordedRequest& request) {
    Handler chosen;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      recorded.notify_all();
      if (!queue.empty()) {
        FakeResponse next = std::move(queue.front());
        queue.pop_front();
        return next;
      }
      for (const auto& route : routes) {
        if (route.method == request.method && route.target == request.target) return route.response;
      }
      chosen = handler;
    }
    if (chosen) return chosen(request);
    return FakeResponse::text(404, "no route");
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors under load: back off instead of spinning.
        asio::steady_timer pause(io, std::chrono::milliseconds(5));
        co_await pause.async_wait(kNoThrow);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      // Each connection on a strand of its own, so its idle timer never races its reads.
      auto strand = asio::make_strand(io);
      tcp::socket own(strand);
      own.assign(tcp::v4(), socket.release(), ec);
      if (ec) continue;
      asio::co_spawn(strand, serve(std::move(own), ++connections), [](std::exception_ptr) {});
    }
  }

  static void finish(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  asio::awaitable<void> reply_and_close(tcp::socket& socket, int status) {
    std::string head = form_head(simple(status), 0, true);
    co_await asio::async_write(socket, asio::buffer(head), kNoThrow);
    finish(socket);
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t connection) {
    std::string buffer;
    char chunk[kReadChunk];
    asio::steady_timer idle(socket.get_executor());
    for (;;) {
      std::size_t head_end;
      if (options.idle_timeout.count() > 0 && buffer.empty()) {
        idle.expires_after(options.idle_timeout);
        idle.async_wait([&socket](boost::system::error_code ec) {
          if (!ec) finish(socket);
        });
      }
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeadBytes) co_return co_await reply_and_close(socket, 431);
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kNoThrow);
        if (ec) {
          idle.cancel();
          finish(socket);
          co_return;
        }
        idle.cancel();
        buffer.append(chunk, n);
      }
      RecordedRequest request;
      request.connection = connection;
      if (!parse_head(std::string_view(buffer).substr(0, head_end), request)) {
        co_return co_await reply_and_close(socket, 400);
      }
      buffer.erase(0, head_end + 4);
      if (request.header("Transfer-Encoding")) co_return co_await reply_and_close(socket, 501);

      std::size_t length = 0;
      if (auto text = request.header("Content-Length")) {
        auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
        if (error != std::errc() || end != text->data() + text->size() || length > kMaxBodyBytes) {
          co_return co_await reply_and_close(socket, 400);
        }
      }
      if (buffer.size() < length && has_token(request.header("Expect"), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(kContinue), kNoThrow);
      }
      while (buffer.size() < length) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kNoThrow);
        if (ec) {
          finish(socket);
          co_return;
        }
        buffer.append(chunk, n);
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);

      FakeResponse response = answer(request);
      if (response.delay.count() > 0) {
        asio::steady_timer timer(socket.get_executor(), response.delay);
        co_await timer.async_wait(kNoThrow);
      }
      if (response.raw) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*response.raw), kNoThrow);
        if (ec || !response.keep_open || options.close_after_each_answer) {
          finish(socket);
          co_return;
        }
        continue;
      }
      if (response.fault == FakeResponse::Fault::kCloseWithoutAnswer) {
        finish(socket);
        co_return;
      }

      const bool bodiless = (response.status >= 100 && response.status < 200) ||
                            response.status == 204 || response.status == 304;
      std::string out = form_head(response, response.body.size(), !bodiless);
      if (response.fault == FakeResponse::Fault::kCutBody ||
          response.fault == FakeResponse::Fault::kResetMidBody) {
        out += response.body.substr(0, response.body.size() / 2);
        co_await asio::async_write(socket, asio::buffer(out), kNoThrow);
        if (response.fault == FakeResponse::Fault::kResetMidBody) {
          boost::system::error_code ignored;
          socket.set_option(asio::socket_base::linger(true, 0), ignored);
          socket.close(ignored);  // a zero linger makes the close a reset
        }
        finish(socket);
        co_return;
      }
      if (!bodiless && request.method != "HEAD") out += response.body;
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), kNoThrow);
      const bool close =
          ec || options.close_after_each_answer || has_token(request.header("Connection"), "close") || request.version == "HTTP/1.0" ||
          std::ranges::any_of(response.headers, [](const HeaderField& field) {
            return iequals(field.name, "Connection") && has_token(field.value, "close");
          });
      if (close) {
        finish(socket);
        co_return;
      }
    }
  }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Handler{}) {}

FakeHttpServer::FakeHttpServer(Handler handler, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), [](std::exception_ptr) {});
  for (int i = 0; i < std::max(1, options.threads); ++i) {
    impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
  }
}

FakeHttpServer::~FakeHttpServer() {
  impl_->io.stop();
  for (auto& thread : impl_->threads) thread.join();
}

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakeHttpServer::url(std::string_view target) const {
  return base_url() + std::string(target);
}

void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void FakeHttpServer::route(std::string method, std::string target, FakeResponse response) {
  std::lock_guard lock(impl_->mutex);
  for (auto& existing : impl_->routes) {
    if (existing.method == method && existing.target == target) {
      existing.response = std::move(response);
      return;
    }
  }
  impl_->routes.push_back({std::move(method), std::move(target), std::move(response)});
}

void FakeHttpServer::enqueue(FakeResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(response));
}

std::size_t FakeHttpServer::connection_count() const { return impl_->connections.load(); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->recorded.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace test_support
