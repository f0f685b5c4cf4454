#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

std::thread::id thread_of(const asio::any_io_executor& executor) {
  return asio::post(executor, asio::use_future([] { return std::this_thread::get_id(); })).get();
}

TEST(Runtime, EachWorkerRunsItsOwnContextOnOneThread) {
  base::Runtime runtime(3);
  ASSERT_EQ(runtime.workers(), 3u);
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto executor = runtime.context(i).get_executor();
    const std::thread::id first = thread_of(executor);
    // Everything one context runs, it runs on the same thread.
    for (int n = 0; n < 20; ++n) EXPECT_EQ(thread_of(executor), first);
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, NextExecutorTakesTheWorkersInTurn) {
  base::Runtime runtime(2);
  std::vector<std::thread::id> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(thread_of(runtime.next_executor()));
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
  EXPECT_EQ(seen[1], seen[3]);
}

TEST(Runtime, ShutdownStopsIdleWorkersAndZeroMeansOne) {
  base::Runtime runtime(0);
  EXPECT_EQ(runtime.workers(), 1u);
  thread_of(runtime.next_executor());
  runtime.shutdown();  // returns although the workers had no work: the guards are released
  EXPECT_TRUE(runtime.context(0).stopped());
}

}  // namespace

namespace {

// A task left suspended on one worker at destruction, holding a strand, a timer and a stream of
// another worker: destroying the run time must not touch what an earlier-destroyed worker
// owned (AddressSanitizer reported a heap use-after-free here when the workers were destroyed
// one after the other).
TEST(Runtime, TasksHoldingAnotherWorkersObjectsAreDroppedSafely) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    base::Runtime runtime(2);
    auto& first = runtime.context(0);
    auto& second = runtime.context(1);
    std::promise<void> started;
    asio::co_spawn(
        second,
        [&first, &second, &started, fd = fds[0]]() -> asio::awaitable<void> {
          auto strand = asio::make_strand(first.get_executor());
          asio::steady_timer timer(first, std::chrono::hours(1));
          asio::posix::stream_descriptor stream(first, ::dup(fd));
          // Suspended on the second worker, so the second worker's teardown drops this frame.
          asio::steady_timer wait(second, std::chrono::hours(1));
          started.set_value();
          co_await wait.async_wait(asio::use_awaitable);
          (void)strand;
        },
        asio::detached);
    started.get_future().wait();
    runtime.shutdown();
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
