// libcurl's multi socket interface on Asio. curl says which sockets to watch and when to wake it
// (socket and timer callbacks); Asio waits for that readiness without any thread blocking and
// calls curl back. All curl_multi_* calls of one transfer run on one strand, and never from
// inside a curl callback: the callbacks only record interest and arm waits, whose completions
// arrive later as ordinary handlers.
//
// Socket ownership: curl opens and closes every socket it reports (its connections, and the
// wake-up socket of its resolver thread, which we never see being opened). We wrap each one in
// a stream_descriptor only to wait on it and release it, never close it, when curl says
// CURL_POLL_REMOVE or closes it through the close-socket callback.
#include "http-client/transfer.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace http::detail {
namespace {

namespace asio = boost::asio;
using Outcome = std::expected<Response, Error>;
using Strand = asio::strand<asio::any_io_executor>;

constexpr const char* kAllowedProtocols = "http,https";
// curl reads 0 as "use the 300 s default"; the longest it accepts means "never".
constexpr long kNoConnectTimeoutMs = INT_MAX;
constexpr std::string_view kCancelledDetail = "cancelled";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Which phrase a failed transfer earns. `redirects` is how many hops curl had taken; a URL or
// protocol refusal after a hop is the Location's fault, not the caller's.
ErrorKind classify(CURLcode code, long redirects, bool in_body) {
  switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorKind::kRedirect;
    case CURLE_URL_MALFORMAT:
      return redirects > 0 ? ErrorKind::kRedirect : ErrorKind::kBuilder;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The scheme was checked before sending, so on the first hop this is the peer's answer
      // (say, not HTTP at all).
      return redirects > 0 ? ErrorKind::kRedirect : ErrorKind::kSend;
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
      return ErrorKind::kBuilder;
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      return ErrorKind::kBody;
    default:
      // Once the final answer's head is in, whatever breaks breaks the body.
      return in_body ? ErrorKind::kBody : ErrorKind::kSend;
  }
}

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  using Handler = asio::any_completion_handler<void(Outcome)>;

  Transfer(const asio::any_io_executor& executor, Prepared prepared)
      : strand_(asio::make_strand(executor)), timer_(strand_), prepared_(std::move(prepared)) {
    error_buffer_[0] = '\0';
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { teardown(); }

  // Builds the curl handles; an error here means the request cannot be formed.
  std::optional<Error> configure();

  void start(Handler handler, asio::any_io_executor handler_executor, asio::cancellation_slot slot);

 private:
  struct Watch {
    explicit Watch(const Strand& strand) : descriptor(strand) {}
    ~Watch() {
      // Never let Asio close a socket that curl owns.
      if (descriptor.is_open()) (void)descriptor.release();
    }
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
  };

  struct CancelRequest {
    std::weak_ptr<Transfer> transfer;
    Strand strand;
    void operator()(asio::cancellation_type type) const {
      constexpr auto kHonoured = asio::cancellation_type::terminal |
                                 asio::cancellation_type::partial | asio::cancellation_type::total;
      if ((type & kHonoured) == asio::cancellation_type::none) return;
      asio::post(strand, [weak = transfer] {
        if (auto self = weak.lock()) self->fail(ErrorKind::kSend, std::string(kCancelledDetail));
      });
    }
  };

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<Transfer*>(self)->socket_changed(fd, what);
    return 0;
  }
  static int on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<Transfer*>(self)->timer_changed(timeout_ms);
    return 0;
  }
  static int on_close_socket(void* self, curl_socket_t fd) {
    static_cast<Transfer*>(self)->forget(fd);
    return ::close(fd);
  }
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    transfer->response_.body.append(data, size * count);
    transfer->in_body_ = true;
    return size * count;
  }
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
    return size * count;
  }

  void begin();
  void socket_changed(curl_socket_t fd, int what);
  void timer_changed(long timeout_ms);
  void forget(curl_socket_t fd);
  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch);
  void ready(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int direction,
             boost::system::error_code ec);
  void act(curl_socket_t fd, int flags);
  void collect();
  void header_line(std::string_view line);
  void fail(ErrorKind kind, std::string detail);
  void finish(Outcome outcome);
  void teardown();

  Strand strand_;
  asio::steady_timer timer_;
  Prepared prepared_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE];
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;

  std::optional<Handler> handler_;
  asio::any_io_executor handler_executor_;
  asio::cancellation_slot slot_;

  Response response_;
  int head_status_ = 0;
  bool head_has_location_ = false;
  bool in_body_ = false;           // the final answer's head is complete
  std::optional<Error> deferred_;  // a failure seen inside a callback, acted on after it
  bool closing_ = false;           // callbacks during teardown must not schedule anything
  bool done_ = false;
};

std::optional<Error> Transfer::configure() {
  auto builder_error = [&](std::string detail) {
    return Error{ErrorKind::kBuilder, prepared_.url, std::move(detail)};
  };
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (multi_ == nullptr || easy_ == nullptr) return builder_error("cannot create curl handles");
  for (const auto& line : prepared_.header_lines) {
    curl_slist* extended = curl_slist_append(header_list_, line.c_str());
    if (extended == nullptr) return builder_error("cannot store request headers");
    header_list_ = extended;
  }

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, option, value);
  };
  set(CURLOPT_URL, prepared_.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, static_cast<long>(prepared_.max_redirects));
  // Authorization and Cookie stay with the first origin (scheme, host and port).
  set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kNoConnectTimeoutMs);
  set(CURLOPT_TIMEOUT_MS, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  // Cancelling while the resolver thread runs must not wait for it.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_HTTPHEADER, header_list_);
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_CLOSESOCKETFUNCTION, &Transfer::on_close_socket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));

  const std::string& method = prepared_.method;
  const auto& body = prepared_.body;
  if (method == "GET" && !body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !body) {
    set(CURLOPT_NOBODY, 1L);
  } else {
    // A plain POST keeps curl's own method so 301/302/303 turn it into GET as browsers do; a
    // custom method would be repeated on every hop.
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body || method == "POST") {
      set(CURLOPT_POSTFIELDS, body ? body->data() : "");
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    }
  }
  if (rc != CURLE_OK) {
    return builder_error(error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(rc));
  }

  CURLMcode mrc = curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket);
  if (mrc == CURLM_OK) mrc = curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  if (mrc == CURLM_OK) mrc = curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer);
  if (mrc == CURLM_OK) mrc = curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  if (mrc != CURLM_OK) return builder_error(curl_multi_strerror(mrc));
  return std::nullopt;
}

void Transfer::start(Handler handler, asio::any_io_executor handler_executor,
                     asio::cancellation_slot slot) {
  handler_.emplace(std::move(handler));
  handler_executor_ = std::move(handler_executor);
  slot_ = slot;
  if (slot_.is_connected()) slot_.template emplace<CancelRequest>(weak_from_this(), strand_);
  asio::dispatch(strand_, [self = shared_from_this()] { self->begin(); });
}

void Transfer::begin() {
  if (done_) return;  // cancelled before it started
  CURLMcode rc = curl_multi_add_handle(multi_, easy_);
  if (rc != CURLM_OK) return fail(ErrorKind::kSend, curl_multi_strerror(rc));
  collect();
}

void Transfer::socket_changed(curl_socket_t fd, int what) {
  auto it = watches_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it != watches_.end()) forget(fd);
    return;
  }
  if (closing_) return;
  if (it == watches_.end()) {
    auto watch = std::make_shared<Watch>(strand_);
    boost::system::error_code ec;
    watch->descriptor.assign(fd, ec);
    if (ec) {
      (void)watch->descriptor.release();
      deferred_ = Error{ErrorKind::kSend, prepared_.url, "cannot watch a socket: " + ec.message()};
      asio::post(strand_, [self = shared_from_this()] { self->collect(); });
      return;
    }
    it = watches_.emplace(fd, std::move(watch)).first;
  }
  it->second->wanted = what;
  arm(fd, it->second);
}

void Transfer::forget(curl_socket_t fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  boost::system::error_code ignored;
  it->second->descriptor.cancel(ignored);
  (void)it->second->descriptor.release();
  watches_.erase(it);
}

void Transfer::timer_changed(long timeout_ms) {
  if (closing_) return;
  if (timeout_ms < 0) {
    timer_.cancel();
    return;
  }
  timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec && !self->done_) self->act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void Transfer::arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
  using Wait = asio::posix::descriptor_base::wait_type;
  if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(Wait::wait_read, [self = shared_from_this(), fd, watch](auto ec) {
      self->ready(fd, watch, CURL_CSELECT_IN, ec);
    });
  }
  if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(Wait::wait_write, [self = shared_from_this(), fd, watch](auto ec) {
      self->ready(fd, watch, CURL_CSELECT_OUT, ec);
    });
  }
}

void Transfer::ready(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int direction,
                     boost::system::error_code ec) {
  const int interest = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  (direction == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
  if (done_ || ec == asio::error::operation_aborted) return;
  auto current = watches_.find(fd);
  // A wait armed for a socket curl has since dropped (or replaced under the same number).
  if (current == watches_.end() || current->second != watch) return;
  if (ec) return fail(ErrorKind::kSend, "waiting on a socket: " + ec.message());
  if ((watch->wanted & interest) == 0) return;
  act(fd, direction);
  if (done_) return;
  // curl reports only changes of interest: an unchanged one needs the wait armed again.
  current = watches_.find(fd);
  if (current != watches_.end() && current->second == watch) arm(fd, watch);
}

void Transfer::act(curl_socket_t fd, int flags) {
  int running = 0;
  CURLMcode rc = curl_multi_socket_action(multi_, fd, flags, &running);
  if (rc != CURLM_OK) return fail(ErrorKind::kSend, curl_multi_strerror(rc));
  collect();
}

void Transfer::collect() {
  if (done_) return;
  if (deferred_) {
    Error error = std::move(*deferred_);
    deferred_.reset();
    return finish(std::unexpected(std::move(error)));
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE || message->easy_handle != easy_) continue;
    const CURLcode code = message->data.result;
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      response_.status = static_cast<int>(status);
      return finish(std::move(response_));
    }
    long redirects = 0;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &redirects);
    std::string detail = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
    return fail(classify(code, redirects, in_body_), std::move(detail));
  }
}

// Every head curl reads arrives here, interim and redirect answers included; only the last
// one's fields are kept. Lines after the final head are trailers and are not kept.
void Transfer::header_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    response_.headers.clear();
    head_has_location_ = false;
    in_body_ = false;
    head_status_ = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      std::string_view code = line.substr(space + 1, 3);
      int status = 0;
      for (char c : code) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000;
      head_status_ = status;
    }
    return;
  }
  if (in_body_) return;
  if (line == "\r\n" || line == "\n") {
    const bool redirecting = head_status_ >= 300 && head_status_ < 400 && head_has_location_;
    if (head_status_ >= 200 && !redirecting) in_body_ = true;
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous field.
    if (!response_.headers.empty()) {
      response_.headers.back().value += ' ';
      response_.headers.back().value += trim(line);
    }
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  if (iequals(name, "Location")) head_has_location_ = true;
  response_.headers.push_back({std::string(name), std::string(trim(line.substr(colon + 1)))});
}

void Transfer::fail(ErrorKind kind, std::string detail) {
  finish(std::unexpected(Error{kind, prepared_.url, std::move(detail)}));
}

void Transfer::finish(Outcome outcome) {
  if (done_) return;
  done_ = true;
  teardown();
  if (!handler_) return;
  Handler handler(std::move(*handler_));
  handler_.reset();
  asio::post(handler_executor_,
             [handler = std::move(handler), slot = slot_, outcome = std::move(outcome)]() mutable {
               // The awaiting operation is over: its cancellation no longer reaches us.
               if (slot.is_connected()) slot.clear();
               std::move(handler)(std::move(outcome));
             });
}

void Transfer::teardown() {
  if (closing_) return;
  closing_ = true;
  timer_.cancel();
  // Stop watching before curl closes anything, so no descriptor number is ever reused while
  // Asio still has it registered.
  for (auto& [fd, watch] : watches_) {
    boost::system::error_code ignored;
    watch->descriptor.cancel(ignored);
    (void)watch->descriptor.release();
  }
  watches_.clear();
  if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (header_list_ != nullptr) curl_slist_free_all(header_list_);
  easy_ = nullptr;
  multi_ = nullptr;
  header_list_ = nullptr;
}

}  // namespace

namespace {

// Hands the awaiting operation's handler to the transfer. The operation's frame keeps this
// object until completion, so the transfer is moved out rather than held: held, it and the
// awaiting coroutine would keep each other alive.
struct Start {
  std::shared_ptr<Transfer> transfer;
  asio::any_io_executor executor;

  template <class Handler>
  void operator()(Handler handler) {
    auto owned = std::move(transfer);
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor handler_executor = asio::get_associated_executor(handler, executor);
    owned->start(Transfer::Handler(std::move(handler)), std::move(handler_executor), slot);
  }
};

// Deliberately not a coroutine: g++ 12 destroys objects captured into a co_await expression
// twice, so the operation is formed here and awaited as a named value.
asio::awaitable<Outcome> run(std::shared_ptr<Transfer> transfer, asio::any_io_executor executor) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      Start{std::move(transfer), std::move(executor)}, asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::expected<Response, Error>> perform(Prepared prepared) {
  auto executor = co_await asio::this_coro::executor;
  auto transfer = std::make_shared<Transfer>(executor, std::move(prepared));
  if (auto error = transfer->configure()) co_return std::unexpected(std::move(*error));
  auto running = run(std::move(transfer), executor);
  co_return co_await std::move(running);
}

}  // namespace http::detail
