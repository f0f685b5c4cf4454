// The blocking-task pool: file work runs there so that no scheduler thread waits on the disk.
// The pool is the process's ambient one. Its threads start as tasks need them, up to a
// maximum, so a process that never touches a file never pays for them; the executable sets
// the maximum at start-up and joins the pool before it exits.
//
// Our own rather than asio::thread_pool: that one is a full scheduler, and each task handed to
// it woke a second pool thread that found nothing to do. Here one task wakes at most one
// thread, and its result goes straight back to the awaiting coroutine's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();  // joins
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` for a pool thread, starting one when none is idle and the maximum allows.
  void submit(Job job);
  // Drops the jobs not yet started, lets running ones finish and joins every thread.
  void join();
  std::size_t threads_started() const;

 private:
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Maximum threads of the ambient pool (2 unless set); only before its first task.
void set_blocking_pool_size(std::size_t threads);
// The ambient pool, created on first use.
BlockingPool& blocking_pool();
// Joins the ambient pool's threads, if it was ever used.
void join_blocking_pool();

// Runs `fn()` on the blocking pool and resumes the caller on its own executor.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, F fn) {
        // The executor copy keeps the caller's run time from running out of work meanwhile.
        auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
        blocking_pool().submit([fn = std::move(fn), handler = std::move(handler),
                                executor = std::move(executor)]() mutable {
          boost::asio::post(executor, [handler = std::move(handler), result = fn()]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace base
