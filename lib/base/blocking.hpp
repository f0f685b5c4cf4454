// The blocking-task pool: file work runs there so that no scheduler thread waits on the disk.
// The pool is the process's ambient one, installed by the executable at start-up; tests that
// install none get a small default pool.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace base {

void set_blocking_pool(boost::asio::thread_pool* pool);
boost::asio::thread_pool& blocking_pool();

// Runs `fn()` on the blocking pool and resumes the caller on its own executor.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  // co_spawn hands results through default-constructed storage; optional makes any R fit.
  std::optional<R> result = co_await boost::asio::co_spawn(
      blocking_pool(),
      [fn = std::move(fn)]() mutable -> boost::asio::awaitable<std::optional<R>> {
        co_return std::optional<R>(fn());
      },
      boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace base
