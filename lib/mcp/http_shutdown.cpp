/*
 * A one-shot shutdown signal whose copies share one State: fire() runs each callback registered
 * with on_fire() once, in id order, outside the lock; on_fire() after the fire runs its callback
 * at once; forget() withdraws one.
 */
#include <map>
#include <mutex>

#include "mcp/http_server.hpp"

namespace mcp::streamable {

struct ShutdownToken::State {
  std::mutex mutex;
  bool fired = false;
  // Ids start at 1, so the 0 that on_fire() returns after the fire never names a callback.
  std::uint64_t last = 0;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

ShutdownToken::ShutdownToken() : state_(std::make_shared<State>()) {}

void ShutdownToken::fire() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) return;
    state_->fired = true;
    // Emptying the map under the lock lets the callbacks run unlocked, where they may call
    // on_fire() or forget() without deadlocking.
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, callback] : callbacks) callback();
}

bool ShutdownToken::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

std::uint64_t ShutdownToken::on_fire(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->fired) {
      const std::uint64_t id = ++state_->last;
      state_->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void ShutdownToken::forget(std::uint64_t callback) const {
  std::function<void()> dropped;  // released outside the lock
  std::lock_guard lock(state_->mutex);
  auto it = state_->callbacks.find(callback);
  if (it == state_->callbacks.end()) return;
  dropped = std::move(it->second);
  state_->callbacks.erase(it);
}

}  // namespace mcp::streamable
