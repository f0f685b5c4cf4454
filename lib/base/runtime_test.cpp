#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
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
