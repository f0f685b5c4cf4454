#include "base/blocking.hpp"

#include <atomic>
#include <mutex>

namespace base {

namespace {
std::atomic<boost::asio::thread_pool*> g_installed{nullptr};
std::atomic<std::size_t> g_ambient_size{2};
std::once_flag g_ambient_once;
std::atomic<boost::asio::thread_pool*> g_ambient{nullptr};

boost::asio::thread_pool& ambient() {
  std::call_once(g_ambient_once, [] {
    // Never destroyed: tasks still queued at exit must not race a destructor.
    g_ambient.store(new boost::asio::thread_pool(g_ambient_size.load()));
  });
  return *g_ambient.load();
}
}  // namespace

void set_blocking_pool_size(std::size_t threads) { g_ambient_size.store(threads); }

void set_blocking_pool(boost::asio::thread_pool* pool) { g_installed.store(pool); }

boost::asio::thread_pool& blocking_pool() {
  if (auto* pool = g_installed.load()) return *pool;
  return ambient();
}

void join_blocking_pool() {
  if (auto* pool = g_ambient.load()) {
    pool->stop();
    pool->join();
  }
}

}  // namespace base
