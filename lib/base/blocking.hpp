// The blocking-task pool: file work runs there so that no scheduler thread waits on the disk.
// The pool is the process's ambient one. Its threads start as tasks need them, up to a
// maximum, so a process that never touches a file never pays for them; the executable sets
// the maximum at start-up and joins the pool before it exits.
//
// Our own rather than asio::thread_pool: that one is a full scheduler, and each task handed to
// it woke a second pool thread that found nothing to do. Here one task wakes at most one
// thread, and its result goes straight back to the awaiting coroutine's executor.
//
// Idle threads sleep on a semaphore, not a condition variable: a thread woken from a condition
// variable takes its mutex back marked contended, so its next unlock made one more system call
// for every task, waking nobody.
#pragma once

#include <semaphore.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/report.hpp"

namespace base {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();  // joins
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` for a pool thread, starting one when none is idle and the maximum allows.
  // After join() the job is destroyed unrun. A job that throws loses its exception: one that
  // has somebody to tell catches its own (run_blocking's do).
  void submit(Job job);
  // Drops (destroys) the jobs not yet started, lets running ones finish and joins every thread.
  void join();
  std::size_t threads_started() const;
  // Returns once at least `threads` pool threads wait for work.
  void wait_idle(std::size_t threads) const;

 private:
  void work();

  // Wakes `count` idle threads; called without the lock.
  void wake(std::size_t count);

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  sem_t wake_;  // one post per idle thread to wake
  mutable std::condition_variable idle_changed_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;    // threads waiting on wake_ or about to
  std::size_t posted_ = 0;  // posts to wake_ not yet taken by an idle thread
  bool stopping_ = false;
};

// Maximum threads of the ambient pool (2 unless set); only before its first task.
void set_blocking_pool_size(std::size_t threads);
// The ambient pool, created on first use.
BlockingPool& blocking_pool();
// Joins the ambient pool's threads, if it was ever used.
void join_blocking_pool();

// Failure texts of run_blocking.
inline constexpr const char* kBlockingPoolStopped = "the blocking pool has stopped";
inline constexpr const char* kBlockingJobFailed = "a blocking job failed";

// Thrown into the awaiting coroutine when its job was never run: submitted after the pool
// stopped, or still queued when it did.
class BlockingPoolStopped : public std::runtime_error {
 public:
  BlockingPoolStopped() : std::runtime_error(kBlockingPoolStopped) {}
};

namespace detail {

template <class T>
inline constexpr bool is_result = false;
template <class T>
inline constexpr bool is_result<Result<T>> = true;

// Hands a job's outcome to the awaiting coroutine exactly once, on its own executor. Destroyed
// without having done so (the pool dropped the job), it hands over BlockingPoolStopped.
template <class R, class Handler, class Executor>
class Delivery {
 public:
  Delivery(Handler handler, Executor executor)
      : handler_(std::move(handler)), executor_(std::move(executor)) {}
  Delivery(Delivery&& other) noexcept
      : handler_(std::move(other.handler_)),
        executor_(std::move(other.executor_)),
        pending_(std::exchange(other.pending_, false)) {}
  Delivery& operator=(Delivery&&) = delete;
  ~Delivery() {
    if (pending_) deliver(std::make_exception_ptr(BlockingPoolStopped()), std::nullopt);
  }

  void deliver(std::exception_ptr error, std::optional<R> result) {
    pending_ = false;
    boost::asio::post(executor_,
                      [handler = std::move(handler_), error, result = std::move(result)]() mutable {
                        std::move(handler)(error, std::move(result));
                      });
  }

 private:
  Handler handler_;
  Executor executor_;
  bool pending_ = true;
};

}  // namespace detail

// Runs `fn()` on `pool` and resumes the caller on its own executor. When the job throws, or
// the pool never runs it because it has stopped, the caller resumes with that error: as a
// Report when `fn` returns a Result, otherwise as the exception (the job's own, or
// BlockingPoolStopped).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto [error, result] = co_await boost::asio::async_initiate<
      const boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>&,
      void(std::exception_ptr, std::optional<R>)>(
      [&pool](auto handler, F fn) {
        // The executor copy keeps the caller's run time from running out of work meanwhile.
        auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
        detail::Delivery<R, decltype(handler), decltype(executor)> delivery(std::move(handler),
                                                                            std::move(executor));
        pool.submit([fn = std::move(fn), delivery = std::move(delivery)]() mutable {
          std::optional<R> result;
          std::exception_ptr error;
          try {
            result.emplace(fn());
          } catch (...) {
            error = std::current_exception();
          }
          delivery.deliver(error, std::move(result));
        });
      },
      boost::asio::as_tuple(boost::asio::use_awaitable), std::move(fn));
  if (error) {
    if constexpr (detail::is_result<R>) {
      try {
        std::rethrow_exception(error);
      } catch (const BlockingPoolStopped&) {
        co_return fail(kBlockingPoolStopped);
      } catch (const std::exception& e) {
        co_return std::unexpected(Report(e.what()).context(kBlockingJobFailed));
      } catch (...) {
        co_return fail(kBlockingJobFailed);
      }
    }
    std::rethrow_exception(error);
  }
  co_return std::move(*result);
}

// The same on the ambient pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  return run_blocking(blocking_pool(), std::move(fn));
}

}  // namespace base
