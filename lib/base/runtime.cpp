/*
 * Runs one single-threaded io_context per worker, each kept busy by a work guard and run on its
 * own thread. next_executor hands the contexts out in turn, and shutdown releases the guards,
 * stops the contexts and joins the threads.
 */
#include "base/runtime.hpp"

#include <algorithm>

namespace base {

namespace asio = boost::asio;

Runtime::Runtime(unsigned workers) {
  // Zero becomes one, so the modulo in next_executor never divides by zero.
  const unsigned count = std::max(1u, workers);
  try {
    for (unsigned i = 0; i < count; ++i) {
      // One thread runs each context; others (the blocking pool, curl) only post to it.
      contexts_.push_back(std::make_unique<Context>(1));
      guards_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    for (auto& context : contexts_) {
      threads_.emplace_back([io = context.get()] { io->run(); });
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() {
  shutdown();
  // Every context drops its queued work before any context is destroyed.
  for (auto& context : contexts_) context->shutdown();
  for (auto& context : contexts_) context->destroy();
}

asio::any_io_executor Runtime::next_executor() {
  // With two workers, tickets 0, 1, 2, 3 map to workers 0, 1, 0, 1.
  return contexts_[next_.fetch_add(1) % contexts_.size()]->get_executor();
}

void Runtime::shutdown() {
  // Without the guards, run() can return on idle contexts once they are stopped.
  guards_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace base
