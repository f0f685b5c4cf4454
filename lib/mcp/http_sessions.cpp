/*
 * Keeps MCP sessions and their event streams. A Stream holds its Server-Sent Events in one growing
 * string, with the start offset of each event, beginning with a priming event. One listener at a
 * time reads from an event index and is woken by a callback when events arrive. A shared ledger
 * counts the bytes of droppable streams; Session::trim uses it to release the oldest droppable
 * streams over a budget, keeping a small buffer for the next stream. Registry maps ids to
 * sessions, evicts or expires idle ones, and closes them outside its lock.
 */
#include "mcp/http_sessions.hpp"

#include <openssl/rand.h>

#include <array>
#include <boost/asio/awaitable.hpp>

#include "mcp/http_events.hpp"

namespace mcp::streamable {

namespace {

// The largest events storage a session keeps for its next stream: about a large answer. A
// larger one, of a rare answer, is released as before rather than held for small ones.
constexpr std::size_t kSpareBytes = 64 * 1024;
// Past twice its events and this, a finished stream's storage is cut to its events.
constexpr std::size_t kSlackBytes = 1024;

}  // namespace

// The buffer may be storage reused from a trimmed stream, so it is cleared but keeps its capacity.
// The priming event takes index 0, so the first message gets index 1.
Stream::Stream(std::uint64_t number, std::shared_ptr<Ledger> ledger, std::string buffer)
    : number_(number), ledger_(std::move(ledger)), text_(std::move(buffer)) {
  text_.clear();
  text_ += priming_event(EventId{number_, 0});
  starts_.push_back(0);
}

void Stream::wake_locked() {
  if (wake_) wake_();
}

template <class Change>
void Stream::update_locked(Change change) {
  // The ledger counts only droppable streams. The old size leaves it if the stream was droppable
  // before the change, and the new size enters it if the stream is droppable after. For example, a
  // droppable stream growing from 300 to 500 bytes subtracts 300 and adds 500.
  const bool was = droppable_locked();
  const std::size_t before = text_.size();
  change();
  if (!ledger_) return;
  if (was) ledger_->fetch_sub(before);
  if (droppable_locked()) ledger_->fetch_add(text_.size());
}

void Stream::push_message(std::string_view json) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  update_locked([&] {
    starts_.push_back(text_.size());
    append_message_event(text_, EventId{number_, starts_.size() - 1}, json);
  });
  wake_locked();
}

void Stream::finish() {
  std::lock_guard lock(mutex_);
  // Kept now for resumption at its size: storage reused from a larger stream goes back, so a
  // kept stream never holds much more than the bytes the session's budget counts for it.
  if (text_.capacity() > 2 * text_.size() + kSlackBytes) text_.shrink_to_fit();
  update_locked([&] { finished_ = true; });
  wake_locked();
}

void Stream::close() {
  std::lock_guard lock(mutex_);
  update_locked([&] { finished_ = closed_ = true; });
  wake_locked();
}

bool Stream::attach(const void* listener, Wake wake, std::uint64_t from, Alive alive) {
  std::lock_guard lock(mutex_);
  // Every event stays as long as the stream: a replay from any position it reached is whole.
  if (closed_ || from > starts_.size()) return false;
  // An unfinished stream keeps its current listener while that listener is alive. A newcomer takes
  // over only when the stream is finished, the old listener fails its alive check, or it is the
  // same listener.
  if (!finished_ && listener_ != nullptr && listener_ != listener && alive_ && alive_()) {
    return false;
  }
  wake_locked();  // the previous listener, if any, sees it was replaced
  update_locked([&] { listener_ = listener; });
  wake_ = std::move(wake);
  alive_ = std::move(alive);
  return true;
}

void Stream::detach(const void* listener) {
  std::lock_guard lock(mutex_);
  // Only the current listener may detach, so a replaced listener that leaves late does not clear
  // its successor.
  if (listener_ != listener) return;
  update_locked([&] { listener_ = nullptr; });
  wake_ = nullptr;
  alive_ = nullptr;
}

Stream::Position Stream::read(const void* listener, std::uint64_t from, bool hold_open,
                              const std::function<void(std::string_view)>& read) {
  std::lock_guard lock(mutex_);
  // A closed stream or a replaced listener reads nothing and is told the stream ended, with its
  // position unchanged.
  if (closed_ || listener_ != listener) return Position{from, true};
  const std::uint64_t count = starts_.size();
  if (from < count) {
    // Every event from index from onward is passed as one view, inside the lock. The read ends
    // only when the stream is finished, the caller does not hold it open, and every event has been
    // read.
    read(std::string_view(text_).substr(starts_[from]));
    from = count;
  }
  return Position{from, finished_ && !hold_open && from == count};
}

Stream::Batch Stream::take(const void* listener, std::uint64_t from, bool hold_open) {
  Batch batch{{}, from, false};
  const Position position =
      read(listener, from, hold_open, [&batch](std::string_view text) { batch.text = text; });
  batch.next = position.next;
  batch.end = position.end;
  return batch;
}

bool Stream::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool Stream::listened() const {
  std::lock_guard lock(mutex_);
  return listener_ != nullptr;
}

std::size_t Stream::retained_bytes() const {
  std::lock_guard lock(mutex_);
  return text_.size();
}

bool Stream::release_if_droppable() {
  std::lock_guard lock(mutex_);
  if (!droppable_locked()) return false;
  update_locked([&] { released_ = true; });
  return true;
}

std::string Stream::take_buffer() {
  std::lock_guard lock(mutex_);
  // Only a released stream gives up its storage, and its event offsets are cleared with it.
  if (!released_) return {};
  starts_.clear();
  return std::move(text_);
}

void Stream::release() {
  std::lock_guard lock(mutex_);
  update_locked([&] { released_ = true; });
}

boost::asio::awaitable<base::Result<void>> StreamSink::send(std::string message) {
  // The message is pushed at once; a closed stream drops it, and success is returned either way.
  stream_->push_message(message);
  co_return base::Result<void>{};
}

Session::Session(std::string id, std::shared_ptr<const ServerHandler> handler,
                 boost::asio::any_io_executor executor, base::log::Spans spans,
                 TaskPlacement spread)
    : id_(std::move(id)),
      service_(std::move(handler), std::move(executor), std::move(spans), std::move(spread)),
      last_used_(std::chrono::steady_clock::now()) {}

Session::~Session() { close(); }

std::shared_ptr<Stream> Session::open_stream() {
  std::lock_guard lock(mutex_);
  // Stream numbers rise from next_stream_. The spare buffer left by the last trim goes to the new
  // stream and the spare is emptied.
  auto stream = std::make_shared<Stream>(next_stream_++, ledger_, std::move(spare_));
  spare_ = {};
  streams_.emplace(stream->number(), stream);
  last_used_ = std::chrono::steady_clock::now();
  return stream;
}

std::shared_ptr<Stream> Session::find_stream(std::uint64_t number) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(number);
  return it == streams_.end() ? nullptr : it->second;
}

void Session::drop_stream(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(number);
  if (it == streams_.end()) return;
  // The stream is marked released before it leaves the map, since other holders may still keep it.
  it->second->release();
  streams_.erase(it);
}

void Session::trim(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Oldest first, and only while over the budget: the newest droppable streams that fit stay.
  // Most calls find the ledger within the budget and look at no stream at all.
  for (auto it = streams_.begin(); it != streams_.end() && ledger_->load() > bytes;) {
    if (it->second->release_if_droppable()) {
      std::string buffer = it->second->take_buffer();
      // For example, a 16 KiB buffer becomes the spare, replacing any earlier one, while a 128 KiB
      // buffer is freed with the stream.
      if (buffer.capacity() <= kSpareBytes) spare_ = std::move(buffer);
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
}

void Session::close() {
  // The service is closed first. The streams are then swapped out under the lock and closed after
  // it is released.
  service_.close();
  std::map<std::uint64_t, std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(mutex_);
    streams.swap(streams_);
  }
  for (auto& [number, stream] : streams) stream->close();
}

void Session::touch(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  last_used_ = now;
}

std::chrono::steady_clock::time_point Session::last_used() const {
  std::lock_guard lock(mutex_);
  return last_used_;
}

bool Session::expired(std::chrono::steady_clock::time_point now,
                      std::chrono::milliseconds idle) const {
  std::lock_guard lock(mutex_);
  // A session used within idle never expires; otherwise every stream must be finished and have no
  // listener. For example, with idle 60 s and the last use 90 s ago, one unfinished stream keeps
  // the session.
  if (now - last_used_ < idle) return false;
  for (const auto& [number, stream] : streams_) {
    if (!stream->finished() || stream->listened()) return false;
  }
  return true;
}

namespace {

// The least recently used session that `expired` after `evictable`, if any.
template <class Sessions>
auto least_recently_used(const Sessions& sessions, std::chrono::milliseconds evictable) {
  const auto now = std::chrono::steady_clock::now();
  auto oldest = sessions.end();
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    if (!it->second->expired(now, evictable)) continue;
    if (oldest == sessions.end() || it->second->last_used() < oldest->second->last_used()) {
      oldest = it;
    }
  }
  return oldest;
}

}  // namespace

std::optional<Registry::Refused> Registry::add(std::shared_ptr<Session> session, std::size_t max,
                                               std::chrono::milliseconds evictable) {
  std::shared_ptr<Session> evicted;
  {
    std::lock_guard lock(mutex_);
    // Once close_all has run, no session is added.
    if (closed_) return Refused::kClosed;
    // At the cap, one evictable session makes room. For example, with max 4096 and 4096 sessions,
    // the least recently used expired one is erased here and closed after the lock is released; if
    // none qualifies, the add is refused as full.
    if (sessions_.size() >= max) {
      auto oldest = least_recently_used(sessions_, evictable);
      if (oldest == sessions_.end()) return Refused::kFull;
      evicted = std::move(oldest->second);
      sessions_.erase(oldest);
    }
    std::string id = session->id();
    sessions_.emplace(std::move(id), std::move(session));
  }
  if (evicted) evicted->close();
  return std::nullopt;
}

bool Registry::full(std::size_t max, std::chrono::milliseconds evictable) const {
  std::lock_guard lock(mutex_);
  // Full only when at the cap and no session could be evicted, the same test add makes.
  return sessions_.size() >= max &&
         least_recently_used(sessions_, evictable) == sessions_.end();
}

std::shared_ptr<Session> Registry::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

bool Registry::end(std::string_view id) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  // Closed after the lock is released, so other registry calls are not held up by the closing.
  session->close();
  return true;
}

void Registry::close_all() {
  decltype(sessions_) sessions;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    sessions.swap(sessions_);
  }
  for (auto& [id, session] : sessions) session->close();
}

// Returns how many sessions ended; each is closed after the lock is released.
std::size_t Registry::expire(std::chrono::milliseconds idle) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Session>> gone;
  {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->expired(now, idle)) {
        gone.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& session : gone) session->close();
  return gone.size();
}

std::size_t Registry::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::optional<std::string> new_session_id() {
  std::array<unsigned char, 16> bytes{};
  // The id comes from 16 OpenSSL random bytes; if the generator fails, no id is returned.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(bytes.size() * 2);
  // Each byte becomes two lowercase hex digits, high nibble first, giving a 32-character id; for
  // example, byte 0x3a gives "3a".
  for (unsigned char b : bytes) {
    id += kDigits[b >> 4];
    id += kDigits[b & 0xF];
  }
  return id;
}

}  // namespace mcp::streamable
