/*
 * Tests of base::BlockingPool and base::run_blocking. They check that a job runs on a pool thread
 * while the coroutine awaiting it resumes on the thread running the io_context, and that pool
 * threads start only as concurrent tasks need them, up to the cap. They also check that join drops
 * queued tasks and refuses new ones, and that a throwing job, a stopped pool or a dropped job all
 * reach the waiting coroutine as an error. outcome_on renders what a coroutine resumes with as
 * text, so a table of cases can compare strings. Threads are paced by promises, latches and
 * atomics, not by sleeps.
 */
#include "base/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <latch>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(BlockingPool, WorkRunsOffTheRunTimeAndTheCallerResumesOnIt) {
  asio::io_context io;
  std::thread::id pool_thread, resumed_on;
  auto result = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        std::string text = co_await base::run_blocking([&] {
          pool_thread = std::this_thread::get_id();
          return std::string("from the pool");
        });
        resumed_on = std::this_thread::get_id();
        co_return text;
      },
      asio::use_future);
  // No work guard: the pending task alone must keep run() from returning early.
  io.run();
  // wait_for(0s) checks readiness without blocking, so a run() that returned before the coroutine
  // finished fails here instead of hanging in get().
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(result.get(), "from the pool");
  // The job ran on a thread other than the test's, but the coroutine resumed on the test thread,
  // the one inside io.run().
  EXPECT_NE(pool_thread, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(BlockingPool, ThreadsStartAsTasksNeedThemUpToTheMaximum) {
  base::BlockingPool pool(3);
  EXPECT_EQ(pool.threads_started(), 0u);

  std::promise<void> one;
  pool.submit([&] { one.set_value(); });
  one.get_future().wait();
  // An idle thread takes the next task rather than a new one starting.
  std::promise<void> two;
  pool.wait_idle(1);
  pool.submit([&] { two.set_value(); });
  two.get_future().wait();
  // Both tasks ran on the single thread that was started for the first one.
  EXPECT_EQ(pool.threads_started(), 1u);

  // Five tasks of which the first three wait until three run at once: that needs three threads,
  // and the last two are run by the same three later.
  std::latch three_running(3);
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    pool.submit([&, i] {
      // Each of the first three tasks blocks until all three have arrived, so they must occupy
      // three threads at once; tasks 3 and 4 can start only after the latch releases them.
      if (i < 3) three_running.arrive_and_wait();
      ++done;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;  // a hang guard only
  while (done.load() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(done.load(), 5);
  // Five tasks needed no more than three threads, because the last two reused threads freed by the
  // first three.
  EXPECT_EQ(pool.threads_started(), 3u);
  pool.join();
  // After join the count is back to 0, so it counts live threads, not threads ever started.
  EXPECT_EQ(pool.threads_started(), 0u);
}

TEST(BlockingPool, JoinDropsTasksNotStartedAndRefusesNewOnes) {
  base::BlockingPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  std::promise<void> started;
  pool.submit([&] {
    started.set_value();
    // Holds the only thread, so the next task stays queued until join runs.
    released.wait();
    ++ran;
  });
  started.get_future().wait();
  // Queued behind the running one; what it holds tells when join has dropped it.
  std::promise<void> dropped;
  {
    // A shared_ptr holding null still runs its deleter when the last copy dies; once the scope
    // ends, only the queued task's copy remains, so the deleter fires when the pool destroys that
    // task.
    std::shared_ptr<void> on_drop(nullptr, [&](void*) { dropped.set_value(); });
    pool.submit([&ran, on_drop] { ++ran; });
  }
  std::thread joiner([&] { pool.join(); });
  // Release the running task only after the queued one has been destroyed, so the queued one
  // cannot run in between.
  dropped.get_future().wait();
  release.set_value();
  joiner.join();
  EXPECT_EQ(ran.load(), 1);
  // The count is read right after this submit; staying at 1 shows a submit made after join did not
  // run.
  pool.submit([&] { ++ran; });
  EXPECT_EQ(ran.load(), 1);
}

// What a coroutine awaiting `job` on `pool` resumes with: the value, or the text of the error
// it got (a Report's rendering without its location, or an exception's what()).
template <class F>
std::string outcome_on(base::BlockingPool& pool, F job, asio::io_context& io) {
  auto result = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        try {
          auto value = co_await base::run_blocking(pool, std::move(job));
          // Jobs returning a Result yield something with has_value(), and their errors arrive as a
          // value; plain jobs yield the value itself, and their errors arrive as exceptions.
          if constexpr (requires { value.has_value(); }) {
            if (!value) {
              std::string text = value.error().message();
              // Message and causes are joined with " / ", e.g. "a blocking job failed / disk on
              // fire".
              for (const auto& cause : value.error().causes()) text += " / " + cause;
              co_return "report: " + text;
            }
            co_return "value: " + *value;
          } else {
            co_return "value: " + value;
          }
        } catch (const base::BlockingPoolStopped& e) {
          co_return std::string("stopped: ") + e.what();
        } catch (const std::exception& e) {
          co_return std::string("exception: ") + e.what();
        }
      },
      asio::use_future);
  io.run();
  // run() leaves the context stopped, and restart() lets the next call on the same io_context run
  // again.
  io.restart();
  return result.wait_for(0s) == std::future_status::ready ? result.get() : "still waiting";
}

TEST(BlockingPool, AFailedJobResumesItsCallerWithTheError) {
  const auto throws = [] { throw std::runtime_error("disk on fire"); };
  const auto returns_text = [] { return std::string("text"); };
  struct Case {
    const char* name;
    bool stop_first;
    std::function<base::Result<std::string>()> result_job;
    std::function<std::string()> plain_job;
    const char* result_outcome;
    const char* plain_outcome;
  };
  // Each job is run twice, once returning a Result and once returning a plain string: a throw
  // becomes a report carrying the exception text as a cause, or it is rethrown; a stopped pool
  // gives a report or a BlockingPoolStopped exception.
  const Case cases[] = {
      {"runs", false, returns_text, returns_text, "value: text", "value: text"},
      {"throws",
       false,
       [&]() -> base::Result<std::string> { throws(); return ""; },
       [&]() -> std::string { throws(); return ""; },
       "report: a blocking job failed / disk on fire",
       "exception: disk on fire"},
      {"after stop", true, returns_text, returns_text, "report: the blocking pool has stopped",
       "stopped: the blocking pool has stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh pool, because joining it in the stop case cannot be undone.
    base::BlockingPool pool(1);
    if (c.stop_first) pool.join();
    asio::io_context io;
    EXPECT_EQ(outcome_on(pool, c.result_job, io), c.result_outcome);
    EXPECT_EQ(outcome_on(pool, c.plain_job, io), c.plain_outcome);
  }
}

TEST(BlockingPool, AJobDroppedByJoinResumesItsCallerWithAnError) {
  base::BlockingPool pool(1);
  std::promise<void> release, started;
  std::shared_future<void> released = release.get_future().share();
  pool.submit([&] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  asio::io_context io;
  bool ran = false;
  auto result = asio::co_spawn(
      io,
      base::run_blocking(pool, [&]() -> base::Result<int> {
        ran = true;
        return 1;
      }),
      asio::use_future);
  // poll() runs only handlers that are already ready, enough to queue the job without blocking on
  // its result.
  io.poll();  // the job is queued behind the blocked one
  std::thread joiner([&] { pool.join(); });
  io.run();  // returns once the dropped job's caller has resumed
  // Released only after the caller resumed, so the error came from join dropping the job while the
  // blocked task still held the thread.
  release.set_value();
  joiner.join();
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  auto value = result.get();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), base::kBlockingPoolStopped);
  // The dropped job's body never ran.
  EXPECT_FALSE(ran);
}

TEST(BlockingPool, APoolThreadOutlivesAJobThatThrows) {
  base::BlockingPool pool(1);
  pool.submit([] { throw std::runtime_error("nobody listens"); });
  std::promise<void> next;
  pool.submit([&] { next.set_value(); });
  EXPECT_EQ(next.get_future().wait_for(10s), std::future_status::ready);
  // Still one thread: the one that met the throwing task went on to run the next task.
  EXPECT_EQ(pool.threads_started(), 1u);
}

}  // namespace
