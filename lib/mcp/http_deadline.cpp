#include "mcp/http_deadline.hpp"

#include <boost/asio/steady_timer.hpp>
#include <utility>

namespace mcp::streamable {

struct Deadline::State {
  State(boost::asio::any_io_executor executor, std::function<void()> expiry)
      : timer(std::move(executor)), on_expiry(std::move(expiry)) {}
  boost::asio::steady_timer timer;
  std::function<void()> on_expiry;
  std::uint64_t generation = 0;
  bool timed_out = false;
};

Deadline::Deadline(boost::asio::any_io_executor executor, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(std::move(executor), std::move(on_expiry))) {}

Deadline::~Deadline() = default;

void Deadline::arm(std::chrono::milliseconds limit) {
  state_->timed_out = false;
  state_->timer.expires_after(limit);
  state_->timer.async_wait([weak = std::weak_ptr<State>(state_),
                            armed = ++state_->generation](boost::system::error_code ec) {
    if (ec) return;
    if (auto state = weak.lock(); state && state->generation == armed) {
      state->timed_out = true;
      state->on_expiry();
    }
  });
}

void Deadline::disarm() {
  ++state_->generation;
  state_->timer.cancel();
}

bool Deadline::timed_out() const { return state_->timed_out; }

}  // namespace mcp::streamable
