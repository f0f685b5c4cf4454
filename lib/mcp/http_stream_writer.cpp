#include "mcp/http_stream_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <utility>

#include "mcp/http_events.hpp"

namespace mcp::streamable {

namespace asio = boost::asio;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

namespace {

// How long a request's stream holds back its header and priming event for the answer. An
// answer within it goes out in the same write: one send and one wake-up of the client instead
// of two. A slower answer finds the priming event sent this much later, still long before any
// client would give up on the stream.
constexpr std::chrono::milliseconds kAnswerHold{20};

// What the connection's framing adds around a piece of body, and its last chunk, at most: the
// room reserved with the events so that `out` grows once.
constexpr std::size_t kFramingBytes = 32;

}  // namespace

asio::awaitable<bool> write_stream(Exchange& exchange, const StreamPlan& plan,
                                   StreamTiming timing) {
  Stream* stream = plan.stream.get();
  const bool hold_open = plan.hold_open;
  const auto executor = exchange.executor();
  // The wake-up is posted to this connection's executor, where this coroutine runs. It may
  // arrive while the coroutine is suspended in a write rather than in the wait, when cancelling
  // the timer does nothing; so it also leaves a mark that the loop checks before waiting.
  struct Waker {
    explicit Waker(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool pending = false;
  };
  auto waker = std::make_shared<Waker>(executor);
  Wake wake = [executor, weak = std::weak_ptr(waker)] {
    asio::post(executor, [weak] {
      if (auto w = weak.lock()) {
        w->pending = true;
        w->timer.cancel();
      }
    });
  };
  if (!stream->attach(&exchange, std::move(wake), plan.from, exchange.liveness())) {
    const Response refused{400, std::string(kNotResumable)};
    co_return co_await exchange.respond(refused);
  }
  struct Detach {
    Stream& stream;
    const void* listener;
    ~Detach() { stream.detach(listener); }
  } detach{*stream, &exchange};

  Response head{200, {}, {{"Cache-Control", "no-cache"}}, "text/event-stream"};
  if (plan.session_header) head.headers.emplace_back(kSessionHeader, *plan.session_header);
  // What is ready goes out in one write: the header with the first events, and the last chunk
  // with the last events. A request answered at once costs one send, not three or four, and
  // each send wakes the client on this loopback-heavy path.
  std::string out = exchange.open_body(head);

  std::uint64_t next = plan.from;
  // Events are framed straight into `out`, which grows once for them and the last chunk.
  const std::function<void(std::string_view)> read = [&exchange, &out](std::string_view text) {
    reserve_more(out, text.size() + kFramingBytes);
    exchange.frame(out, text);
  };
  // A request's stream holds its first bytes back for the answer: while the priming event is
  // all there is, first for one turn of this worker (an answer that needs no waiting, made by
  // a task queued here before this writer, is there after it), then up to kAnswerHold; once a
  // message is there, one more turn, in which the end of the stream that follows an answer
  // usually arrives. A stream opened for messages the server starts has no answer to wait for.
  enum class Hold { kNone, kTurn, kAnswer, kFirstTurn };
  Hold hold = !hold_open && plan.from == 0 ? Hold::kFirstTurn : Hold::kNone;
  while (true) {
    const Stream::Position position = stream->read(&exchange, next, hold_open, read);
    next = position.next;
    if (position.end) exchange.end_body(out);
    if (hold != Hold::kNone && !position.end) {
      if (!std::exchange(waker->pending, false)) {
        if (hold == Hold::kAnswer && position.next == 1) {
          hold = Hold::kTurn;
          waker->timer.expires_after(kAnswerHold);
          auto [woken] = co_await waker->timer.async_wait(kNoThrow);
          if (!woken) hold = Hold::kNone;  // the time is up: what is there goes out
        } else {
          hold = hold == Hold::kFirstTurn && position.next == 1 ? Hold::kAnswer : Hold::kNone;
          co_await asio::post(executor, asio::use_awaitable);
        }
        waker->pending = false;  // the read() that follows sees whatever woke it
      }
      continue;
    }
    hold = Hold::kNone;
    if (!out.empty()) {
      if (!co_await exchange.send(out)) co_return false;
      out.clear();
    }
    if (position.end) break;
    if (waker->pending) {
      waker->pending = false;
      continue;
    }
    waker->timer.expires_after(timing.keep_alive);
    auto [wait_ec] = co_await waker->timer.async_wait(kNoThrow);
    waker->pending = false;  // the take() that follows sees whatever woke it
    if (!wait_ec) exchange.frame(out, kKeepAliveComment);
  }
  plan.session->trim(timing.replay_bytes);
  co_return true;
}

}  // namespace mcp::streamable
