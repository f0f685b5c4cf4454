// The connection deadline, driven on an io_context without waiting on the clock: the executor
// below holds every completed wait's handler until the test runs it, which puts an expiry exactly
// between "its wait completed" and "its handler ran".
#include "mcp/http_deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace mcp::streamable {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Held = std::deque<std::function<void()>>;

// An executor of `context` (so timers can be built on it) whose work waits in `held`.
class HoldingExecutor {
 public:
  HoldingExecutor(asio::io_context& context, Held& held) : context_(&context), held_(&held) {}

  template <typename F>
  void execute(F f) const {
    held_->push_back([f = std::make_shared<F>(std::move(f))] { (*f)(); });
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  HoldingExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  friend bool operator==(const HoldingExecutor&, const HoldingExecutor&) noexcept = default;

 private:
  asio::io_context* context_;
  Held* held_;
};

class DeadlineTest : public testing::Test {
 protected:
  // Lets the timers' waits that are due complete; their handlers are held. A wait set for an
  // hour stays under way.
  void complete_waits() {
    timers.restart();
    timers.poll();
  }
  // Runs the handlers held so far, as the connection's executor would next.
  void run_held() {
    while (!held.empty()) {
      auto handler = std::move(held.front());
      held.pop_front();
      handler();
    }
  }

  asio::io_context timers;
  Held held;
  int expiries = 0;
  std::optional<Deadline> deadline{std::in_place, HoldingExecutor(timers, held),
                                   [this] { ++expiries; }};
};

TEST_F(DeadlineTest, AnExpiryCancelsTheOperationAndTheNextArmClearsIt) {
  deadline->arm(0ms);
  complete_waits();
  run_held();
  EXPECT_EQ(expiries, 1);
  EXPECT_TRUE(deadline->timed_out());

  deadline->arm(1h);
  EXPECT_FALSE(deadline->timed_out());
  deadline->disarm();
  complete_waits();
  run_held();
  EXPECT_EQ(expiries, 1);
}

TEST_F(DeadlineTest, DisarmedBeforeItsWaitCompletesNothingFires) {
  deadline->arm(0ms);
  deadline->disarm();
  complete_waits();
  run_held();
  EXPECT_EQ(expiries, 0);
  EXPECT_FALSE(deadline->timed_out());
}

// The operation completed in the same turn as the timer: its wait has completed and cannot be
// cancelled any more, and the operation is disarmed and the next one armed before the expiry's
// handler runs. That stale expiry must not cancel the new operation.
TEST_F(DeadlineTest, AnExpiryQueuedBeforeDisarmLeavesTheNextOperationAlone) {
  deadline->arm(0ms);
  complete_waits();
  ASSERT_EQ(held.size(), 1u);  // the expiry, not yet run

  deadline->disarm();
  deadline->arm(1h);
  run_held();
  EXPECT_EQ(expiries, 0);
  EXPECT_FALSE(deadline->timed_out());

  deadline->disarm();
  complete_waits();
  run_held();
  EXPECT_EQ(expiries, 0);
}

// The timer is set again only for a nearer limit: a later operation with a shorter limit must
// not be left to the longer wait already under way.
TEST_F(DeadlineTest, ANearerLimitIsWaitedForAtOnce) {
  deadline->arm(1h);
  deadline->disarm();
  deadline->arm(0ms);
  complete_waits();
  run_held();
  EXPECT_EQ(expiries, 1);
  EXPECT_TRUE(deadline->timed_out());
}

TEST_F(DeadlineTest, AnExpiryQueuedWhenItsOwnerIsGoneDoesNothing) {
  deadline->arm(0ms);
  complete_waits();
  ASSERT_EQ(held.size(), 1u);
  deadline.reset();
  run_held();
  EXPECT_EQ(expiries, 0);
}

}  // namespace
}  // namespace mcp::streamable
