// libcurl's multi socket interface on Asio. curl says which sockets to watch and when to wake it
// (socket and timer callbacks); Asio waits for that readiness without any thread blocking and
// calls curl back. One multi handle per io_context (an Asio service) carries every transfer,
// and every curl_multi_* call runs on its strand, never from inside a curl callback: the
// callbacks only record interest and arm waits, whose completions arrive later as handlers.
//
// The multi handle keeps connections for later requests (HTTP/1.1 keep-alive, HTTP/2 over TLS
// multiplexing concurrent requests), at most kMaxKeptConnections idle per engine, none idle
// longer than kConnectionIdleExpiry. Nothing of a login rides with a connection: headers are
// per request, and curl drops Authorization and Cookie on a redirect to another origin. A
// connection is never reused after an answer whose framing is in doubt (Content-Length not a
// plain number or given twice differently, body cut short): the request fails as a body error
// and curl closes the connection, as it does after any transfer that ends early.
//
// Socket ownership: curl opens and closes every socket it reports (its connections, and the
// wake-up socket of its resolver thread, which we never see being opened). We wrap each one in
// a stream_descriptor only to wait on it and release it, never close it: when curl says
// CURL_POLL_REMOVE, or closes it through the close-socket callback, whichever comes first.
#include "http-client/transfer.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http-client/framing.hpp"

namespace http::detail {
namespace {

namespace asio = boost::asio;
// What a transfer ends with: the answer, or the error the caller reads.
using TransferResult = std::expected<Response, Error>;
using Strand = asio::strand<asio::any_io_executor>;

constexpr const char* kAllowedProtocols = "http,https";
// curl reads 0 as "use the 300 s default"; the longest it accepts means "never".
constexpr long kNoConnectTimeoutMs = INT_MAX;
constexpr std::string_view kCancelledDetail = "cancelled";

// Connections kept idle per engine (one engine per worker) for later requests; curl closes the
// least recently used beyond this.
constexpr long kMaxKeptConnections = 16;
// An idle connection older than this is closed instead of reused: servers and proxies drop
// idle connections after a minute or so, and a fresh one beats a write into a dead one.
constexpr std::chrono::seconds kConnectionIdleExpiry{50};
// How long a resolved name is reused (curl's own default).
constexpr std::chrono::seconds kNameCacheLifetime{60};

// The process-wide name and TLS session caches, shared by every engine under curl's share
// interface. Connections themselves are not shared: curl does not support handing one
// connection between threads, so each engine keeps its own.
CURLSH* shared_caches() {
  static CURLSH* const share = [] {
    static std::mutex locks[CURL_LOCK_DATA_LAST];
    CURLSH* handle = curl_share_init();
    if (handle == nullptr) return handle;
    curl_share_setopt(
        handle, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data data, curl_lock_access, void*) { locks[data].lock(); });
    curl_share_setopt(
        handle, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data data, void*) { locks[data].unlock(); });
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return handle;
  }();  // never cleaned up: easy handles may use it until the process ends
  return share;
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

class Engine;

// One request: its easy handle, what the answer has brought so far, and who awaits it. It
// lives while the engine runs it or someone awaits it, whichever is longer.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  using Handler = asio::any_completion_handler<void(TransferResult)>;

  Transfer(Engine& engine, Prepared prepared)
      : engine_(engine),
        prepared_(std::move(prepared)),
        heads_(prepared_.method, prepared_.url, prepared_.max_body_bytes,
               prepared_.same_origin_only) {
    error_buffer_[0] = '\0';
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (header_list_ != nullptr) curl_slist_free_all(header_list_);
  }

  // Builds the easy handle; an error here means the request cannot be formed.
  std::optional<Error> configure();
  void start(Handler handler, asio::any_io_executor handler_executor, asio::cancellation_slot slot);

  CURL* easy() const { return easy_; }
  // The easy handle, for a later request, once curl is done with it: only a plain GET's
  // (whose options every later plain GET shares), otherwise nullptr and the transfer keeps it.
  CURL* release_reusable();
  bool done() const { return done_; }
  // The engine's verdict once curl reports the transfer over.
  TransferResult outcome(CURLcode code);
  void fail(ErrorKind kind, std::string detail) {
    finish(std::unexpected(Error{kind, prepared_.shown_url, std::move(detail)}));
  }
  void finish(TransferResult outcome);

 private:
  struct CancelRequest {
    std::weak_ptr<Transfer> transfer;
    void operator()(asio::cancellation_type type) const;
  };

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    std::string& body = transfer->response_.body;
    const std::size_t bytes = size * count;
    ResponseHeads& heads = transfer->heads_;
    heads.body_arrived();
    if (bytes > transfer->prepared_.max_body_bytes - body.size()) {
      transfer->refuse(ErrorKind::kBody, heads.body_cap_detail());
      return 0;  // curl ends the transfer and closes the connection
    }
    if (body.empty() && transfer->prepared_.method != "HEAD") {
      // One allocation for the whole body instead of a run of growth copies.
      if (auto length = heads.announced_length()) body.reserve(static_cast<std::size_t>(*length));
    }
    body.append(data, bytes);
    return bytes;
  }
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    ResponseHeads& heads = transfer->heads_;
    heads.line(std::string_view(data, size * count));
    if (heads.refusal()) transfer->refuse(heads.refusal()->first, heads.refusal()->second);
    return transfer->refusal_ ? 0 : size * count;
  }
  bool overran_its_framing() const;
  void refuse(ErrorKind kind, std::string detail) {
    if (!refusal_) refusal_.emplace(kind, std::move(detail));
  }

  Engine& engine_;
  Prepared prepared_;
  CURL* easy_ = nullptr;
  bool reusable_ = false;  // a plain GET: its handle may serve the next one
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE];

  std::optional<Handler> handler_;
  asio::any_io_executor handler_executor_;
  asio::cancellation_slot slot_;

  Response response_;
  // Framing and size are judged from each head before any of its body is read.
  ResponseHeads heads_;
  bool done_ = false;
  // Set by a callback that stopped the transfer: what the caller is told instead of curl's code.
  std::optional<std::pair<ErrorKind, std::string>> refusal_;
};

// The io_context's one curl multi handle, its socket waits and its timer. Everything here runs
// on strand_, except shutdown, which runs when no thread runs the io_context any more.
class Engine : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Engine(asio::execution_context& context) : asio::execution_context::service(context) {}

  // The engine of the context behind `executor`, which is that context's own executor, not a
  // strand of it.
  static Engine& of(const asio::any_io_executor& executor) {
    auto& engine = asio::use_service<Engine>(asio::query(executor, asio::execution::context));
    std::call_once(engine.started_, [&] {
      engine.strand_.emplace(executor);
      engine.timer_.emplace(*engine.strand_);
    });
    return engine;
  }

  const Strand& strand() const { return *strand_; }

  // Adds a configured transfer; on the strand.
  void add(const std::shared_ptr<Transfer>& transfer);
  // Takes a transfer out before curl finishes it; on the strand.
  void cancel(const std::shared_ptr<Transfer>& transfer);

  // An easy handle a finished plain GET left, nullptr when there is none; on any thread.
  CURL* take_easy() {
    std::lock_guard lock(idle_easy_mutex_);
    if (idle_easy_.empty()) return nullptr;
    CURL* easy = idle_easy_.back();
    idle_easy_.pop_back();
    return easy;
  }

  // Called by curl to open and close the sockets of its connections; we count them.
  static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    auto* engine = static_cast<Engine*>(self);
    // A wait still held under this number belongs to a socket closed without our hearing of it.
    engine->forget(fd);
    engine->connections_.insert(fd);
    return fd;
  }
  static int on_close_socket(void* self, curl_socket_t fd) {
    auto* engine = static_cast<Engine*>(self);
    engine->forget(fd);
    engine->connections_.erase(fd);
    return ::close(fd);
  }
  std::size_t open_connections() const { return connections_.size(); }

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

  // Inline timeouts curl asks for in a row before the next one goes through the queue, so a
  // run of them cannot hold the strand.
  static constexpr int kInlineTimeouts = 8;

  void shutdown() override;
  std::optional<Error> open();

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<Engine*>(self)->socket_changed(fd, what);
    return 0;
  }
  static int on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<Engine*>(self)->timer_changed(timeout_ms);
    return 0;
  }
  void socket_changed(curl_socket_t fd, int what);
  void timer_changed(long timeout_ms);
  void forget(curl_socket_t fd);
  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch);
  void ready(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int direction,
             boost::system::error_code ec);
  void act(curl_socket_t fd, int flags);
  // Runs the timeouts curl asked for with 0 ms, then hands finished transfers their outcome.
  void settle();
  void fail_all(const std::string& detail);
  void remove(const std::shared_ptr<Transfer>& transfer);

  void keep_easy(CURL* easy);

  // Easy handles kept for later plain GETs. Forming a handle and setting its dozens of fixed
  // options cost more than a whole request's glue; a handle outlives its transfer instead.
  static constexpr std::size_t kMaxIdleHandles = 16;

  std::once_flag started_;
  std::mutex idle_easy_mutex_;
  std::vector<CURL*> idle_easy_;
  std::optional<Strand> strand_;
  std::optional<asio::steady_timer> timer_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  // Sockets curl opened through us and has not closed through the close-socket callback: the
  // kept connections, counted for the log.
  std::unordered_set<curl_socket_t> connections_;
  bool timeout_now_ = false;  // curl asked to be called back at once
  bool closing_ = false;      // callbacks during shutdown must not schedule anything
};

std::optional<Error> Transfer::configure() {
  auto builder_error = [&](std::string detail) {
    return Error{ErrorKind::kBuilder, prepared_.shown_url, std::move(detail)};
  };
  const std::string& method = prepared_.method;
  const auto& body = prepared_.body;
  reusable_ = method == "GET" && !body && !prepared_.ca_file;
  if (reusable_) easy_ = engine_.take_easy();
  const bool fresh = easy_ == nullptr;
  if (fresh) easy_ = curl_easy_init();
  if (easy_ == nullptr) return builder_error("cannot create a curl handle");
  for (const auto& line : prepared_.header_lines) {
    curl_slist* extended = curl_slist_append(header_list_, line.c_str());
    if (extended == nullptr) return builder_error("cannot store request headers");
    header_list_ = extended;
  }

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_URL, prepared_.url.c_str());
  set(CURLOPT_MAXREDIRS, static_cast<long>(prepared_.max_redirects));
  set(CURLOPT_HTTPHEADER, header_list_);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  // A kept handle holds everything below from the plain GET it served.
  if (fresh) {
    set(CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    // Authorization and Cookie stay with the first origin (scheme, host and port).
    set(CURLOPT_UNRESTRICTED_AUTH, 0L);
    set(CURLOPT_CONNECTTIMEOUT_MS, kNoConnectTimeoutMs);
    set(CURLOPT_TIMEOUT_MS, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    // Cancelling while the resolver thread runs must not wait for it.
    set(CURLOPT_QUICK_EXIT, 1L);
    // Connections stay in the engine's cache for the next request; names and TLS sessions are
    // shared by every engine of the process.
    set(CURLOPT_SHARE, shared_caches());
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(kConnectionIdleExpiry.count()));
    set(CURLOPT_DNS_CACHE_TIMEOUT, static_cast<long>(kNameCacheLifetime.count()));
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // No CURLOPT_PIPEWAIT: a transfer that waits for a connection to show whether it multiplexes
    // is formed anew when it resumes, and curl 7.88 then drops the empty query ("…/issues/7?"
    // goes out as "…/issues/7"). Concurrent first requests each open a connection; once one
    // has shown HTTP/2, later requests share it.
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (prepared_.ca_file) set(CURLOPT_CAINFO, prepared_.ca_file->c_str());
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    // Connections may be closed after this transfer is gone: the engine takes that call.
    set(CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&engine_));
    set(CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&engine_));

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
  }
  if (rc != CURLE_OK) {
    return builder_error(error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(rc));
  }
  return std::nullopt;
}

CURL* Transfer::release_reusable() {
  if (!reusable_ || easy_ == nullptr) return nullptr;
  // Nothing may write into this transfer's buffer once it is gone.
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  return std::exchange(easy_, nullptr);
}

void Transfer::CancelRequest::operator()(asio::cancellation_type type) const {
  constexpr auto kHonoured = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                             asio::cancellation_type::total;
  if ((type & kHonoured) == asio::cancellation_type::none) return;
  auto self = transfer.lock();
  if (!self) return;
  asio::post(self->engine_.strand(), [weak = transfer] {
    if (auto self = weak.lock()) self->engine_.cancel(self);
  });
}

void Transfer::start(Handler handler, asio::any_io_executor handler_executor,
                     asio::cancellation_slot slot) {
  handler_.emplace(std::move(handler));
  handler_executor_ = std::move(handler_executor);
  slot_ = slot;
  if (slot_.is_connected()) slot_.template emplace<CancelRequest>(weak_from_this());
  asio::dispatch(engine_.strand(), [self = shared_from_this()] { self->engine_.add(self); });
}

bool Transfer::overran_its_framing() const {
  curl_socket_t kept = CURL_SOCKET_BAD;
  curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &kept);
  return detail::overran_its_framing(heads_.final_keeps_alive(), prepared_.method == "HEAD",
                                     kept != CURL_SOCKET_BAD, engine_.open_connections(),
                                     static_cast<std::size_t>(kMaxKeptConnections));
}

TransferResult Transfer::outcome(CURLcode code) {
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    response_.status = static_cast<int>(status);
    response_.headers = heads_.take_headers();
    if (overran_its_framing()) {
      return std::unexpected(
          Error{ErrorKind::kBody, prepared_.shown_url,
                "bytes beyond the announced body: the connection is not reused"});
    }
    return std::move(response_);
  }
  long redirects = 0;
  curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &redirects);
  if (refusal_)
    return std::unexpected(Error{refusal_->first, prepared_.shown_url, refusal_->second});
  std::string detail = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
  // curl refuses a Content-Length it cannot read at all before we see the field.
  const ErrorKind kind =
      code == CURLE_WEIRD_SERVER_REPLY && detail.find("Content-Length") != std::string::npos
          ? ErrorKind::kBody
          : classify(code, redirects, heads_.in_body());
  return std::unexpected(Error{kind, prepared_.shown_url, std::move(detail)});
}

void Transfer::finish(TransferResult outcome) {
  if (done_) return;
  done_ = true;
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

std::optional<Error> Engine::open() {
  if (multi_ != nullptr) return std::nullopt;
  auto error = [](std::string detail) { return Error{ErrorKind::kBuilder, {}, std::move(detail)}; };
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return error("cannot create a curl multi handle");
  CURLMcode rc = curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  if (rc == CURLM_OK) rc = curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  if (rc == CURLM_OK) rc = curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  if (rc == CURLM_OK) rc = curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // HTTP/1.1 connections carry one request at a time; HTTP/2 ones multiplex.
  if (rc == CURLM_OK) rc = curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  if (rc == CURLM_OK) rc = curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxKeptConnections);
  if (rc == CURLM_OK) {
    rc = curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, http::kMaxHostConnections);
  }
  if (rc != CURLM_OK) {
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    return error(curl_multi_strerror(rc));
  }
  return std::nullopt;
}

void Engine::add(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->done()) return;  // cancelled before it started
  if (closing_) return transfer->fail(ErrorKind::kSend, "the run time is shutting down");
  if (auto error = open()) return transfer->fail(ErrorKind::kBuilder, std::move(error->detail));
  CURLMcode rc = curl_multi_add_handle(multi_, transfer->easy());
  if (rc != CURLM_OK) return transfer->fail(ErrorKind::kSend, curl_multi_strerror(rc));
  running_.emplace(transfer->easy(), transfer);
  settle();
}

void Engine::cancel(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->done()) return;
  if (running_.contains(transfer->easy())) remove(transfer);
  transfer->fail(ErrorKind::kSend, std::string(kCancelledDetail));
  settle();
}

void Engine::remove(const std::shared_ptr<Transfer>& transfer) {
  running_.erase(transfer->easy());
  curl_multi_remove_handle(multi_, transfer->easy());
  if (CURL* easy = transfer->release_reusable()) keep_easy(easy);
}

void Engine::keep_easy(CURL* easy) {
  {
    std::lock_guard lock(idle_easy_mutex_);
    if (!closing_ && idle_easy_.size() < kMaxIdleHandles) {
      idle_easy_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

void Engine::socket_changed(curl_socket_t fd, int what) {
  auto it = watches_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    // Every socket's wait goes when curl stops caring for it, kept connections' too: curl may
    // close a socket without the close-socket callback (one whose connection was still being
    // made when its request was cancelled), and a registration kept for it would be taken for
    // the next socket that gets its number, whose answer would then never be seen.
    forget(fd);
    return;
  }
  if (closing_) return;
  if (it == watches_.end()) {
    auto watch = std::make_shared<Watch>(*strand_);
    boost::system::error_code ec;
    watch->descriptor.assign(fd, ec);
    if (ec) {
      (void)watch->descriptor.release();
      // Without a wait on this socket, whatever uses it could never finish.
      asio::post(*strand_,
                 [this, detail = "cannot watch a socket: " + ec.message()] { fail_all(detail); });
      return;
    }
    it = watches_.emplace(fd, std::move(watch)).first;
  }
  it->second->wanted = what;
  arm(fd, it->second);
}

void Engine::forget(curl_socket_t fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  boost::system::error_code ignored;
  it->second->descriptor.cancel(ignored);
  (void)it->second->descriptor.release();
  watches_.erase(it);
}

void Engine::timer_changed(long timeout_ms) {
  if (closing_) return;
  if (timeout_ms < 0) {
    timer_->cancel();
    return;
  }
  if (timeout_ms == 0) {
    // Run right after the curl call that asked, without a trip through the reactor.
    timeout_now_ = true;
    timer_->cancel();
    return;
  }
  timer_->expires_after(std::chrono::milliseconds(timeout_ms));
  timer_->async_wait([this](boost::system::error_code ec) {
    if (!ec) act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void Engine::arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
  using Wait = asio::posix::descriptor_base::wait_type;
  if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(
        Wait::wait_read, [this, fd, watch](auto ec) { ready(fd, watch, CURL_CSELECT_IN, ec); });
  }
  if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(
        Wait::wait_write, [this, fd, watch](auto ec) { ready(fd, watch, CURL_CSELECT_OUT, ec); });
  }
}

void Engine::ready(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int direction,
                   boost::system::error_code ec) {
  const int interest = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  (direction == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
  if (closing_ || ec == asio::error::operation_aborted) return;
  auto current = watches_.find(fd);
  // A wait armed for a socket curl has since dropped (or replaced under the same number).
  if (current == watches_.end() || current->second != watch) return;
  // curl learns of the socket's trouble itself when it acts on it.
  if ((watch->wanted & interest) == 0) return;
  act(fd, ec ? CURL_CSELECT_ERR : direction);
  // curl reports only changes of interest: an unchanged one needs the wait armed again.
  current = watches_.find(fd);
  if (current != watches_.end() && current->second == watch) arm(fd, watch);
}

void Engine::act(curl_socket_t fd, int flags) {
  if (multi_ == nullptr || closing_) return;
  int running = 0;
  CURLMcode rc = curl_multi_socket_action(multi_, fd, flags, &running);
  if (rc != CURLM_OK) return fail_all(curl_multi_strerror(rc));
  settle();
}

void Engine::settle() {
  for (int inline_runs = 0; timeout_now_ && !closing_; ++inline_runs) {
    timeout_now_ = false;
    if (inline_runs == kInlineTimeouts) {
      asio::post(*strand_, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
      break;
    }
    int running = 0;
    CURLMcode rc = curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    if (rc != CURLM_OK) return fail_all(curl_multi_strerror(rc));
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    auto it = running_.find(message->easy_handle);
    if (it == running_.end()) continue;
    std::shared_ptr<Transfer> transfer = it->second;
    const CURLcode code = message->data.result;
    // The message belongs to the handle and dies with its removal: read it first.
    TransferResult outcome = transfer->outcome(code);
    remove(transfer);
    transfer->finish(std::move(outcome));
  }
}

void Engine::fail_all(const std::string& detail) {
  auto running = std::move(running_);
  running_.clear();
  for (auto& [easy, transfer] : running) {
    curl_multi_remove_handle(multi_, easy);
    transfer->fail(ErrorKind::kSend, detail);
  }
}

void Engine::shutdown() {
  closing_ = true;
  if (timer_) timer_->cancel();
  // Stop watching before curl closes anything, so no descriptor number is ever reused while
  // Asio still has it registered.
  for (auto& [fd, watch] : watches_) {
    boost::system::error_code ignored;
    watch->descriptor.cancel(ignored);
    (void)watch->descriptor.release();
  }
  watches_.clear();
  // Pending handlers die with the io_context; nobody is called back.
  for (auto& [easy, transfer] : running_) curl_multi_remove_handle(multi_, easy);
  running_.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  {
    std::lock_guard lock(idle_easy_mutex_);
    for (CURL* easy : idle_easy_) curl_easy_cleanup(easy);
    idle_easy_.clear();
  }
  // The strand's service came after this one and is destroyed first: let go of it now.
  timer_.reset();
  strand_.reset();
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

// Deliberately not a coroutine: g++ 12 destroys what a lambda made inside a co_await expression
// captured twice (GCC PR 100611), so the operation is formed here and awaited as a named value.
asio::awaitable<TransferResult> run(std::shared_ptr<Transfer> transfer,
                                    asio::any_io_executor executor) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(TransferResult)>(
      Start{std::move(transfer), std::move(executor)}, asio::use_awaitable);
}

}  // namespace

// The context's own executor behind the caller's, which may be a strand of it.
static std::optional<asio::any_io_executor> context_executor(
    const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return context_executor(strand->get_inner_executor());
  }
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return asio::any_io_executor(strand->get_inner_executor());
  }
  if (executor.target<asio::io_context::executor_type>() != nullptr ||
      executor.target<asio::thread_pool::executor_type>() != nullptr) {
    return executor;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<Response, Error>> perform(Prepared prepared) {
  auto executor = co_await asio::this_coro::executor;
  auto context = context_executor(executor);
  if (!context) {
    co_return std::unexpected(Error{ErrorKind::kBuilder, prepared.url,
                                    "requests must run on an io_context or a thread_pool"});
  }
  auto transfer = std::make_shared<Transfer>(Engine::of(*context), std::move(prepared));
  if (auto error = transfer->configure()) co_return std::unexpected(std::move(*error));
  auto running = run(std::move(transfer), executor);
  co_return co_await std::move(running);
}

}  // namespace http::detail
