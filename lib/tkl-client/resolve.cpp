// Client resolution per tool call. Plain reads take no lock. A refresh spends a single-use
// refresh token, so the load-refresh-save sequence is serialised per keys.json: first by an
// asynchronous mutex inside the process (waiters are parked handlers, never parked threads,
// because the save the holder needs runs on the blocking pool), then by flock on a lock file
// beside keys.json against other processes. The store is reloaded under the lock, so a
// holder that finds the login already refreshed by the previous one uses the new token.
#include "tkl-client/resolve.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/files.hpp"
#include "tkl-client/keys.hpp"
#include "tkl-client/url_resolve.hpp"

namespace tkl {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "ravelin::tkl_client";
constexpr std::string_view kLockSuffix = ".lock";
// How often a lock held by another process is tried again; flock itself is never waited on,
// so no thread is parked behind another process.
constexpr auto kLockRetryInterval = std::chrono::milliseconds(10);

// A FIFO mutex for coroutines: lock() suspends the caller instead of blocking its thread.
class AsyncMutex {
 public:
  template <class Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          // Keeps the waiter's context running while it waits.
          auto executor =
              asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                           asio::execution::outstanding_work.tracked);
          std::unique_lock lock(mutex_);
          if (!locked_) {
            locked_ = true;
            lock.unlock();
            asio::post(executor, std::move(handler));
            return;
          }
          waiters_.push_back(Waiter{std::move(executor),
                                    asio::any_completion_handler<void()>(std::move(handler))});
        },
        token);
  }

  void unlock() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the next waiter.
    Waiter next(std::move(waiters_.front()));
    waiters_.pop_front();
    lock.unlock();
    asio::post(next.executor,
               [handler = std::move(next.handler)]() mutable { std::move(handler)(); });
  }

 private:
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> handler;
  };
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

// One mutex per keys.json path, alive while anyone holds or waits for it.
std::shared_ptr<AsyncMutex> mutex_for(const std::string& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<AsyncMutex>> registry;
  std::lock_guard lock(registry_mutex);
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = registry[path];
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<AsyncMutex>();
    slot = mutex;
  }
  return mutex;
}

// Holds the process-wide mutex and, once adopted, the lock file's descriptor (closing it
// releases the flock).
class RefreshLock {
 public:
  explicit RefreshLock(std::shared_ptr<AsyncMutex> mutex) : mutex_(std::move(mutex)) {}
  RefreshLock(RefreshLock&& other) noexcept
      : mutex_(std::move(other.mutex_)), fd_(std::exchange(other.fd_, -1)) {}
  RefreshLock& operator=(RefreshLock&&) = delete;
  ~RefreshLock() {
    if (fd_ >= 0) ::close(fd_);
    if (mutex_) mutex_->unlock();
  }
  void adopt(int fd) { fd_ = fd; }
  int fd() const { return fd_; }

 private:
  std::shared_ptr<AsyncMutex> mutex_;
  int fd_ = -1;
};

base::Result<int> open_lock_file(const std::filesystem::path& lock_file) {
  if (auto made = base::files::create_directories(lock_file.parent_path()); !made) {
    return std::unexpected(std::move(made.error()));
  }
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        base::files::kNewSecretFileMode);
  if (fd < 0) return std::unexpected(base::files::os_error(errno, "open", lock_file));
  return fd;
}

// One non-blocking attempt: whether the lock was taken.
base::Result<bool> try_flock(int fd, const std::filesystem::path& lock_file) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(base::files::os_error(errno, "lock", lock_file));
  }
}

asio::awaitable<base::Result<RefreshLock>> lock_for_refresh(
    const std::filesystem::path& keys_file) {
  auto mutex = mutex_for(keys_file.string());
  co_await mutex->async_lock(asio::use_awaitable);
  RefreshLock held(std::move(mutex));

  std::filesystem::path lock_file = keys_file;
  lock_file += std::string(kLockSuffix);
  auto opened = co_await base::run_blocking([&] { return open_lock_file(lock_file); });
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  held.adopt(*opened);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto taken = co_await base::run_blocking([&] { return try_flock(held.fd(), lock_file); });
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    if (*taken) break;
    timer.expires_after(kLockRetryInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::move(held);
}

}  // namespace

asio::awaitable<base::Result<forgejo::ForgejoClient>> resolve_client(const url::Url& base_url) {
  co_return co_await resolve_client(base_url,
                                    ClientInfoSources::for_environment(Environment::current()));
}

asio::awaitable<base::Result<forgejo::ForgejoClient>> resolve_client(
    const url::Url& base_url, const ClientInfoSources& sources) {
  auto keys = co_await KeyInfo::load();
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  const LoginInfo* login = keys->get_login(base_url);
  if (login == nullptr || !login->is_expired(utc_now())) co_return client_for(login, base_url);

  auto keys_file =
      co_await base::run_blocking([] { return KeyInfo::file_path(Environment::current()); });
  if (!keys_file) co_return std::unexpected(std::move(keys_file.error()));
  auto lock = co_await lock_for_refresh(*keys_file);
  if (!lock) co_return std::unexpected(std::move(lock.error()));

  // Whoever held the lock before may have refreshed this login already.
  keys = co_await KeyInfo::load();
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  auto api = co_await keys->get_api(base_url, sources);
  if (!api) co_return std::unexpected(std::move(api.error()));
  if (api->refreshed) {
    if (auto saved = co_await keys->save(); !saved)
      co_return std::unexpected(std::move(saved.error()));
    base::log::info(kLogTarget, "refreshed OAuth login",
                    {base::log::text("host", host_name(base_url))});
  }
  co_return std::move(api->client);
}

}  // namespace tkl
