#include "base/blocking.hpp"

#include <atomic>

namespace base {

namespace {
std::atomic<boost::asio::thread_pool*> g_pool{nullptr};
}

void set_blocking_pool(boost::asio::thread_pool* pool) { g_pool.store(pool); }

boost::asio::thread_pool& blocking_pool() {
  if (auto* pool = g_pool.load()) return *pool;
  static boost::asio::thread_pool fallback(2);
  return fallback;
}

}  // namespace base
