/*
 * Checks that descriptor_budget adds the transport cap, one forge cap per worker and the reserve,
 * and that a budget is short only when the limit lies strictly below that sum, tested on both
 * sides of the boundary.
 */
#include "transport/descriptors.hpp"

#include <gtest/gtest.h>

namespace ravelin::transport {
namespace {

TEST(DescriptorBudget, ShortOnlyWhenTheLimitIsBelowWhatTheCapsAllowOpen) {
  // The HTTP transport's 8,192 connections, and 1,024 forge connections per worker.
  constexpr std::uint64_t kHttp = 8192;
  // With two workers the need is 8192 + 2 * 1024 + 64 = 10304 descriptors, the figure the boundary
  // cases sit around.
  constexpr std::uint64_t kTwoWorkers = 8192 + 2 * 1024 + kDescriptorReserve;
  struct Case {
    std::uint64_t limit, transport, workers, need;
    bool short_of_need;
  };
  // A limit equal to the need is enough and one below it is short; a third worker raises the need
  // by 1024.
  const Case cases[] = {
      {1024, kHttp, 2, kTwoWorkers, true},  // a common default soft limit
      {kTwoWorkers - 1, kHttp, 2, kTwoWorkers, true},
      {kTwoWorkers, kHttp, 2, kTwoWorkers, false},
      {kTwoWorkers + 1, kHttp, 2, kTwoWorkers, false},
      {kTwoWorkers, kHttp, 3, kTwoWorkers + 1024, true},  // each worker adds its own engine
      {1 << 20, kHttp, 64, kHttp + 64 * 1024 + kDescriptorReserve, false},
      {1024, 0, 1, 1024 + kDescriptorReserve, true},
  };
  for (const auto& c : cases) {
    const auto budget = descriptor_budget(c.limit, c.transport, c.workers);
    EXPECT_EQ(budget.need(), c.need) << c.limit << " " << c.transport << " " << c.workers;
    EXPECT_EQ(budget.short_of_need(), c.short_of_need)
        << c.limit << " " << c.transport << " " << c.workers;
  }
}

}  // namespace
}  // namespace ravelin::transport
