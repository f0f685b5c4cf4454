// The sessions of the Streamable HTTP transport. A session owns its protocol state (a Service
// with its own handler) and its event streams; a stream keeps its events so that a client that
// lost its connection can resume it whole with `Last-Event-Id`. Every member is safe to call from
// any thread; the stream's listener is woken through a callback of its own choosing.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "mcp/handler.hpp"
#include "mcp/service.hpp"

namespace mcp::streamable {

// Tells a listener to look at its stream again; safe from any thread.
using Wake = std::function<void()>;
// Whether a listener's client is still connected; safe from any thread.
using Alive = std::function<bool()>;

// The bytes a session's droppable streams (finished, nobody listening, still kept) retain, kept
// in step by the streams themselves: a session trims without weighing every stream it keeps.
using Ledger = std::atomic<std::size_t>;

class Stream {
 public:
  // `buffer`: storage to reuse for the events (its contents are dropped).
  explicit Stream(std::uint64_t number, std::shared_ptr<Ledger> ledger = nullptr,
                  std::string buffer = {});

  std::uint64_t number() const { return number_; }
  // Appends a JSON-RPC message as the next event; dropped once the stream is closed.
  void push_message(std::string_view json);
  // No more messages will come (the request has ended one way or another).
  void finish();
  // The session has ended: listeners stop at once.
  void close();

  // Makes `listener` the stream's only listener from event `from` on; a previous listener is
  // woken and ends. False, with nothing changed, when the events from `from` on are no longer
  // (or not yet) all here: a replay is whole or refused; and while the stream is unfinished and
  // its listener's client (as `alive` tells) is still there: one client reads a running answer.
  bool attach(const void* listener, Wake wake, std::uint64_t from, Alive alive = {});
  void detach(const void* listener);

  struct Position {
    std::uint64_t next;  // where the listener reads next
    bool end;            // nothing more will come to this listener
  };
  // Hands the events from `from` on, joined, to `read` (called under the stream's lock, once,
  // and only when there are some): the listener copies them once, straight where they go.
  // `hold_open`: the listener stays (for messages the server starts) after the stream finished.
  Position read(const void* listener, std::uint64_t from, bool hold_open,
                const std::function<void(std::string_view)>& read);

  struct Batch {
    std::string text;    // the events from the asked position on, joined
    std::uint64_t next;  // where the listener reads next
    bool end;            // nothing more will come to this listener
  };
  Batch take(const void* listener, std::uint64_t from, bool hold_open);

  bool finished() const;
  bool listened() const;
  std::size_t retained_bytes() const;
  // When droppable, leaves the ledger for good and says so; the session then drops it.
  bool release_if_droppable();
  // The storage of a released stream's events, for a new stream to reuse.
  std::string take_buffer();
  // Leaves the ledger for good (the session drops it whatever its state).
  void release();

 private:
  void wake_locked();
  bool droppable_locked() const {
    return finished_ && !closed_ && !released_ && listener_ == nullptr;
  }
  // Applies `change` to the stream's state and moves its bytes in or out of the ledger with it.
  template <class Change>
  void update_locked(Change change);

  const std::uint64_t number_;
  const std::shared_ptr<Ledger> ledger_;
  mutable std::mutex mutex_;
  // Every event's text, joined in order; event n starts at starts_[n]. One buffer and no
  // allocation per event: a session keeps many finished streams for resumption, and each kept
  // allocation is one more that the allocator must find room for and later free.
  std::string text_;
  boost::container::small_vector<std::size_t, 2> starts_;
  bool finished_ = false;
  bool closed_ = false;
  bool released_ = false;
  const void* listener_ = nullptr;
  Wake wake_;
  Alive alive_;
};

// A message's answers go to its stream; "written" means kept there, where a client that
// resumes the stream finds them.
class StreamSink final : public MessageSink {
 public:
  explicit StreamSink(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
  boost::asio::awaitable<base::Result<void>> send(std::string message) override;

 private:
  std::shared_ptr<Stream> stream_;
};

class Session {
 public:
  Session(std::string id, std::shared_ptr<const ServerHandler> handler,
          boost::asio::any_io_executor executor, base::log::Spans spans, TaskPlacement spread);
  ~Session();

  const std::string& id() const { return id_; }
  Service& service() { return service_; }

  // A new stream, its priming event already in place.
  std::shared_ptr<Stream> open_stream();
  std::shared_ptr<Stream> find_stream(std::uint64_t number) const;
  void drop_stream(std::uint64_t number);
  // Drops the oldest finished, unlistened streams until those left keep at most `bytes`.
  void trim(std::size_t bytes);
  // What the finished, unlistened streams kept retain.
  std::size_t droppable_bytes() const { return ledger_->load(); }
  // Ends every request and stream.
  void close();

  void touch(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Not used since `idle` and no stream running or listened to.
  bool expired(std::chrono::steady_clock::time_point now, std::chrono::milliseconds idle) const;
  std::chrono::steady_clock::time_point last_used() const;

 private:
  const std::string id_;
  Service service_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Stream>> streams_;
  const std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>(0);
  // The events storage of the last stream trimmed, which the next stream opened reuses: a
  // session at its budget drops one stream for each it opens, and handing the storage over
  // spares the allocator a large allocation and a large release of memory long gone cold.
  std::string spare_;
  std::uint64_t next_stream_ = 0;
  std::chrono::steady_clock::time_point last_used_;
};

class Registry {
 public:
  enum class Refused { kFull, kClosed };
  // Adds `session` unless the registry was closed. When `max` are alive, the least recently used
  // one that `expired` after `evictable` is ended to make room; without one it is kFull.
  std::optional<Refused> add(std::shared_ptr<Session> session, std::size_t max,
                             std::chrono::milliseconds evictable);
  // Whether an add now would be refused as kFull.
  bool full(std::size_t max, std::chrono::milliseconds evictable) const;
  std::shared_ptr<Session> find(std::string_view id) const;
  // Removes and closes it; false when there was none.
  bool end(std::string_view id);
  // Closes every session; later adds are refused.
  void close_all();
  // Ends sessions unused for `idle`; how many.
  std::size_t expire(std::chrono::milliseconds idle);
  std::size_t size() const;

 private:
  // Looked up by the id as the request carries it, without a copy of it.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Session>, IdHash, std::equal_to<>> sessions_;
  bool closed_ = false;
};

// 16 bytes from OpenSSL's random generator in hexadecimal; nullopt when it fails.
std::optional<std::string> new_session_id();

}  // namespace mcp::streamable
