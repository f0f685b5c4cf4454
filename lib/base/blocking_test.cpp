#include "base/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <latch>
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
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(result.get(), "from the pool");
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
  std::this_thread::sleep_for(20ms);  // let the first thread go idle
  pool.submit([&] { two.set_value(); });
  two.get_future().wait();
  EXPECT_EQ(pool.threads_started(), 1u);

  // Five tasks of which the first three wait until three run at once: that needs three threads,
  // and the last two are run by the same three later.
  std::latch three_running(3);
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    pool.submit([&, i] {
      if (i < 3) three_running.arrive_and_wait();
      ++done;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;  // a hang guard only
  while (done.load() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(pool.threads_started(), 3u);
  pool.join();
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
    released.wait();
    ++ran;
  });
  started.get_future().wait();
  pool.submit([&] { ++ran; });  // queued behind the running one
  std::thread joiner([&] { pool.join(); });
  std::this_thread::sleep_for(20ms);
  release.set_value();
  joiner.join();
  EXPECT_EQ(ran.load(), 1);
  pool.submit([&] { ++ran; });
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
