// The blocking-task pool: file work runs there so that no scheduler thread waits on the disk.
// The pool is the process's ambient one. Its threads start with its first task, so a process
// that never touches a file never pays for them; the executable sets the size at start-up and
// joins the pool before it exits. Benchmarks may install a pool of their own instead.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace base {

// Threads of the ambient pool once it starts (2 unless set); only before its first task.
void set_blocking_pool_size(std::size_t threads);
// Uses `pool` in place of the ambient one.
void set_blocking_pool(boost::asio::thread_pool* pool);
// The installed pool, or the ambient one, started on first use.
boost::asio::thread_pool& blocking_pool();
// Stops the ambient pool and joins its threads, if it ever started.
void join_blocking_pool();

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
