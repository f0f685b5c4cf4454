// The run time: one worker thread per processor, each running an io_context of its own.
//
// Why not one io_context shared by all workers: Asio's shared scheduler hands nearly every
// completion to another worker, waking it (and interrupting the one waiting in epoll) several
// times per request; on a virtual machine each of those wake-ups costs more than the work. One
// context per worker keeps a connection's work on one thread: a stdio tool call took 40% less
// CPU and answered in 0.6x the time. Independent connections (the HTTP transport's sessions)
// are spread over the workers with next_executor().
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace base {

class Runtime {
 public:
  // Starts `workers` threads (at least one). Throws what thread creation throws; the threads
  // started so far are stopped and joined first.
  explicit Runtime(unsigned workers);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t workers() const { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t worker) { return *contexts_.at(worker); }
  // The workers' executors in turn.
  boost::asio::any_io_executor next_executor();
  // Stops every worker and joins its thread; work not yet run stays queued until destruction.
  void shutdown();

 private:
  // An io_context whose teardown can be split: first every context drops its queued work, then
  // every context frees its services. A task left on one worker may hold I/O objects, strands
  // and timers of another; dropping all tasks while every reactor still exists means none of
  // them outlives the reactor it belongs to, whatever the order of the workers.
  class Context : public boost::asio::io_context {
   public:
    using io_context::io_context;
    using boost::asio::execution_context::destroy;
    using boost::asio::execution_context::shutdown;
  };
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<WorkGuard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace base
