/*
 * Implements Deadline around one steady_timer kept in a shared State. arm records a due time and
 * starts a wait only when none is running or the running one ends later than the new due time.
 * Each wait carries a generation number, and a handler whose number is no longer current leaves
 * everything alone. A handler that fires checks the due time again: when there is none it stops,
 * when the time is still ahead it waits again, and when it has passed it sets timed_out and runs
 * on_expiry. end makes every pending handler stale.
 */
#include "mcp/http_deadline.hpp"

#include <boost/asio/steady_timer.hpp>
#include <utility>

namespace mcp::streamable {

namespace {
using Clock = boost::asio::steady_timer::clock_type;
// The largest time point stands for no limit; the handler treats it as disarmed.
constexpr Clock::time_point kNone = Clock::time_point::max();  // no operation is timed
}  // namespace

struct Deadline::State {
  State(boost::asio::any_io_executor executor, std::function<void()> expiry)
      : timer(std::move(executor)), on_expiry(std::move(expiry)) {}
  boost::asio::steady_timer timer;
  std::function<void()> on_expiry;
  Clock::time_point due = kNone;
  bool waiting = false;  // the timer has a wait under way
  std::uint64_t generation = 0;
  bool timed_out = false;

  static void wait_until(const std::shared_ptr<State>& state, Clock::time_point when) {
    state->waiting = true;
    state->timer.expires_at(when);
    state->timer.async_wait([weak = std::weak_ptr<State>(state),
                             armed = ++state->generation](boost::system::error_code ec) {
      auto self = weak.lock();
      // The handler returns when the owner has gone or a newer wait has begun.
      if (!self || self->generation != armed) return;
      self->waiting = false;
      // A cancelled or disarmed wait ends here; because `waiting` is now false, the next arm
      // starts a new wait.
      if (ec || self->due == kNone) return;
      if (Clock::now() < self->due) return wait_until(self, self->due);
      self->timed_out = true;
      self->on_expiry();
    });
  }
};

Deadline::Deadline(boost::asio::any_io_executor executor, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(std::move(executor), std::move(on_expiry))) {}

Deadline::~Deadline() = default;

void Deadline::arm(std::chrono::milliseconds limit) {
  state_->timed_out = false;
  state_->due = Clock::now() + limit;
  // With a wait due in 30 s, arming for 10 s starts a new wait. Arming for 60 s keeps the old
  // wait, which then waits again when it fires.
  if (!state_->waiting || state_->timer.expiry() > state_->due) {
    State::wait_until(state_, state_->due);
  }
}

void Deadline::disarm() { state_->due = kNone; }

bool Deadline::timed_out() const { return state_->timed_out; }

void Deadline::end() {
  state_->due = kNone;
  state_->waiting = false;
  // The generation is raised before the cancel, so the cancelled handler finds itself stale.
  ++state_->generation;
  state_->timer.cancel();
}

}  // namespace mcp::streamable
