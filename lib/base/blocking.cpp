#include "base/blocking.hpp"

#include <atomic>
#include <cerrno>

namespace base {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {
  ::sem_init(&wake_, 0, 0);
}

BlockingPool::~BlockingPool() {
  join();
  ::sem_destroy(&wake_);
}

void BlockingPool::wake(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) ::sem_post(&wake_);
}

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    job = nullptr;  // outside the lock: what it holds may deliver a failure on destruction
    return;
  }
  jobs_.push_back(std::move(job));
  // Idle threads already woken for earlier jobs have not taken them yet: count the queue.
  if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
    return;
  }
  // One more idle thread, unless every idle one is already on its way.
  if (posted_ >= idle_) return;
  ++posted_;
  lock.unlock();
  wake(1);
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (jobs_.empty()) {
      if (stopping_) return;
      ++idle_;
      idle_changed_.notify_all();  // no system call while nobody waits in wait_idle
      lock.unlock();
      while (::sem_wait(&wake_) != 0 && errno == EINTR) {
        // a signal interrupted the wait: wait on
      }
      lock.lock();
      --posted_;
      --idle_;
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Nobody to tell: the pool thread must live on for the jobs after it.
    }
    job = nullptr;  // whatever it holds goes before the next wait
    lock.lock();
  }
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  std::deque<Job> dropped;
  std::size_t sleepers = 0;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
    sleepers = idle_ - posted_;
    posted_ = idle_;
  }
  wake(sleepers);
  dropped.clear();
  for (auto& thread : threads) thread.join();
}

void BlockingPool::wait_idle(std::size_t threads) const {
  std::unique_lock lock(mutex_);
  idle_changed_.wait(lock, [&] { return idle_ - posted_ >= threads; });
}

std::size_t BlockingPool::threads_started() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

namespace {
std::atomic<std::size_t> g_size{2};
std::once_flag g_once;
std::atomic<BlockingPool*> g_pool{nullptr};
}  // namespace

void set_blocking_pool_size(std::size_t threads) { g_size.store(threads); }

BlockingPool& blocking_pool() {
  // Never destroyed: a task still queued at exit must not race a destructor.
  std::call_once(g_once, [] { g_pool.store(new BlockingPool(g_size.load())); });
  return *g_pool.load();
}

void join_blocking_pool() {
  if (auto* pool = g_pool.load()) pool->join();
}

}  // namespace base
