// Client resolution per tool call. Plain reads take no lock. A refresh spends a single-use
// refresh token, so the load-refresh-save sequence is serialised per keys.json: first by an
// asynchronous mutex inside the process (waiters are parked handlers, never parked threads,
// because the save the holder needs runs on the blocking pool), then by flock on a lock file
// beside keys.json against other processes, both within one bounded wait. The store is
// reloaded under the lock, so a holder that finds the login already refreshed by the previous
// one uses the new token.
//
// The sequence runs as a job of its own, not inside the call: cancelling the call stops the
// job only up to the moment the token request is sent. After that the answer is received and
// saved whatever became of the call, or the spent refresh token would stay in keys.json.
#include "tkl-client/resolve.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/blocking.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "tkl-client/url_resolve.hpp"

namespace tkl {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "ravelin::tkl_client";
// How often a lock held by another process is tried again; flock itself is never waited on,
// so no thread is parked behind another process.
constexpr auto kLockRetryInterval = std::chrono::milliseconds(10);

// A FIFO mutex for coroutines whose wait ends at a deadline. A waiter is woken by a timer
// cancellation posted to its own executor, so waiters must run on a strand (the refresh job
// does): the cancellation then never races the wait it ends.
class AsyncMutex {
 public:
  // Whether the mutex was taken before `deadline`.
  asio::awaitable<bool> lock_until(Clock::time_point deadline) {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return true;
      }
      waiter->timer.expires_at(deadline);
      waiters_.push_back(waiter);
    }
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex_);
    if (waiter->granted) co_return true;  // handed over just as the wait ran out
    std::erase(waiters_, waiter);
    co_return false;
  }

  void unlock() {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the next waiter.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
    asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
  }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    bool granted = false;  // guarded by the mutex's lock
  };
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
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

std::string describe_wait(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format("{} s", wait.count() / 1000);
  return fmt::format("{} ms", wait.count());
}

base::Report lock_timeout(const std::filesystem::path& lock_file, std::chrono::milliseconds wait) {
  return base::Report(fmt::format("{}{} waiting for the lock file {} (another refresh holds it)",
                                  kLockTimeoutPrefix, describe_wait(wait), lock_file.string()));
}

asio::awaitable<base::Result<RefreshLock>> lock_for_refresh(const std::filesystem::path& keys_file,
                                                            std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::filesystem::path lock_file = keys_file;
  lock_file += std::string(kLockSuffix);

  auto mutex = mutex_for(keys_file.string());
  if (!co_await mutex->lock_until(deadline))
    co_return std::unexpected(lock_timeout(lock_file, wait));
  RefreshLock held(std::move(mutex));

  auto opened = co_await base::run_blocking([&] { return open_lock_file(lock_file); });
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  held.adopt(*opened);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto taken = co_await base::run_blocking([&] { return try_flock(held.fd(), lock_file); });
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    if (*taken) break;
    const auto now = Clock::now();
    if (now >= deadline) co_return std::unexpected(lock_timeout(lock_file, wait));
    timer.expires_at(std::min(now + kLockRetryInterval, deadline));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::move(held);
}

// One refresh, shared between the call that asked for it and the job that runs it.
struct RefreshJob {
  RefreshJob(asio::any_io_executor executor, url::Url base, ResolveOptions opts,
             std::filesystem::path file)
      : base_url(std::move(base)),
        options(std::move(opts)),
        keys_file(std::move(file)),
        done(std::move(executor), 1) {}

  const url::Url base_url;
  const ResolveOptions options;
  const std::filesystem::path keys_file;
  std::atomic<bool> abandoned{false};  // the call was cancelled
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  std::mutex mutex;
  std::optional<base::Result<forgejo::ForgejoClient>> result;  // guarded by `mutex`
};

asio::awaitable<base::Result<forgejo::ForgejoClient>> refresh_under_lock(RefreshJob& job) {
  auto lock = co_await lock_for_refresh(job.keys_file, job.options.lock_wait);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  auto still_wanted = [&job] { return !job.abandoned.load(); };
  if (!still_wanted()) co_return base::fail(std::string(kRefreshAbandoned));

  // Whoever held the lock before may have refreshed this login already.
  auto keys = co_await base::run_blocking([&] { return KeyInfo::load_file(job.keys_file); });
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  const LoginInfo* found = keys->get_login(job.base_url);
  if (found == nullptr) co_return client_for(nullptr, job.base_url);  // removed meanwhile
  const LoginInfo loaded = *found;
  if (found->is_expired(utc_now())) {
    // A lock file left from earlier lets a read-only data directory get this far.
    auto replaceable =
        co_await base::run_blocking([&] { return KeyInfo::check_replaceable(job.keys_file); });
    if (!replaceable) co_return std::unexpected(std::move(replaceable.error()));
  }

  auto api = co_await get_api(*keys, job.base_url, job.options.sources, still_wanted);
  if (!api) co_return std::unexpected(std::move(api.error()));
  if (api->refreshed) {
    const std::string host_key(host_name(job.base_url));
    auto saved = co_await base::run_blocking([&] {
      return KeyInfo::save_login_file(job.keys_file, host_key, loaded, keys->hosts.at(host_key));
    });
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    if (*saved == LoginSave::kSaved) {
      base::log::info(kLogTarget, "refreshed OAuth login", {base::log::text("host", host_key)});
    } else {
      base::log::info(kLogTarget,
                      "refreshed OAuth login; keys.json changed meanwhile, kept its login",
                      {base::log::text("host", host_key)});
    }
  }
  co_return std::move(api->client);
}

asio::awaitable<void> run_job(std::shared_ptr<RefreshJob> job) {
  base::Result<forgejo::ForgejoClient> result = base::fail("refresh failed");
  try {
    result = co_await refresh_under_lock(*job);
  } catch (const std::exception& e) {
    result = base::fail(fmt::format("refresh failed: {}", e.what()));
  }
  {
    std::lock_guard lock(job->mutex);
    job->result = std::move(result);
  }
  job->done.try_send(boost::system::error_code());
}

// Where a call finds its files: the key store and the client-id sources of the process
// environment. They follow from HOME, XDG_DATA_HOME and XDG_CONFIG_HOME (and the password
// database when HOME is unset), which a serving process does not change; deriving them anew for
// every call cost more than reading and decoding the store. Each thread keeps the last set it
// derived together with the variables it came from, and derives again only when they differ
// (tests change them), so a call pays three getenv. The store's content is never kept.
struct Locations {
  base::Result<std::filesystem::path> keys_file;
  ResolveOptions options;
};

std::shared_ptr<const Locations> current_locations() {
  struct Seen {
    std::optional<std::string> home, data_home, config_home;
    std::shared_ptr<const Locations> locations;
  };
  thread_local Seen seen;
  const auto same = [](const std::optional<std::string>& kept, const char* now) {
    return now == nullptr ? !kept.has_value() : kept.has_value() && *kept == now;
  };
  const char* home = std::getenv("HOME");
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (seen.locations && same(seen.home, home) && same(seen.data_home, data_home) &&
      same(seen.config_home, config_home)) {
    return seen.locations;
  }
  const Environment env = Environment::current();
  seen.home = env.home;
  seen.data_home = env.xdg_data_home;
  seen.config_home = env.xdg_config_home;
  seen.locations = std::make_shared<const Locations>(
      Locations{KeyInfo::file_path(env), ResolveOptions{ClientInfoSources::for_environment(env)}});
  return seen.locations;
}

// A store that holds logins, only none under this forge's host key, is most often a mistyped
// key, which the forge otherwise reports as a bare "unauthorized": say so. `stored` holds the
// host keys the call's own reading found; a missing store has none (its own notice has been
// given). Host keys are not secrets.
void note_missing_login(const std::filesystem::path& keys_file, std::string_view host_key,
                        const std::vector<std::string>& stored) {
  if (stored.empty()) return;
  std::string list;
  for (const std::string& key : stored) list += (list.empty() ? "" : ", ") + key;
  base::log::info(kLogTarget, "keys.json has no login for FORGEJO_HOST; calling anonymously",
                  {base::log::text("key_store", keys_file.string()),
                   base::log::text("host_key", host_key), base::log::text("stored", list)});
}

asio::awaitable<base::Result<forgejo::ForgejoClient>> resolve_in(
    const url::Url& base_url, const base::Result<std::filesystem::path>& keys_file,
    const ResolveOptions& options) {
  if (!keys_file) co_return std::unexpected(keys_file.error());
  // Only this host's login is decoded; the rest of the file is checked, not kept.
  const std::string_view host_key = host_name(base_url);
  // The other logins' keys only matter to the notice below.
  const bool noting = base::log::enabled(base::log::Level::kInfo, kLogTarget);
  std::vector<std::string> stored;
  auto found = co_await base::run_blocking(
      [&] { return KeyInfo::load_login_file(*keys_file, host_key, noting ? &stored : nullptr); });
  if (!found) co_return std::unexpected(std::move(found.error()));
  const LoginInfo* login = *found ? &**found : nullptr;
  const bool expired = login != nullptr && login->is_expired(utc_now());
  if (base::log::enabled(base::log::Level::kDebug, kLogTarget)) {
    // What "unauthorized" needs traced back; never the tokens themselves.
    std::vector<base::log::Field> fields{
        base::log::text("key_store", keys_file->string()),
        base::log::text("host_key", host_key),
        base::log::display("login", login == nullptr                                ? "none"
                                    : std::holds_alternative<OAuthLogin>(login->login) ? "OAuth"
                                                                                       : "Application")};
    if (login != nullptr) fields.push_back(base::log::display("expired", expired ? "true" : "false"));
    base::log::debug(kLogTarget, "looked up the login for this call", fields);
  }
  if (login == nullptr && noting) note_missing_login(*keys_file, host_key, stored);
  if (!expired) co_return client_for(login, base_url);

  const auto executor = co_await asio::this_coro::executor;
  auto job = std::make_shared<RefreshJob>(executor, base_url, options, *keys_file);
  // Not bound to this call's cancellation: see the file comment.
  asio::co_spawn(asio::make_strand(executor), run_job(job), asio::detached);
  try {
    co_await job->done.async_receive(asio::use_awaitable);
  } catch (...) {
    // Cancelled: the job stops before the token request if it has not sent it yet.
    job->abandoned = true;
    throw;
  }
  std::lock_guard lock(job->mutex);
  co_return std::move(*job->result);
}

}  // namespace

base::Result<forgejo::ForgejoClient> client_for(const LoginInfo* login, const url::Url& base_url) {
  if (login == nullptr) return forgejo::ForgejoClient::create(forgejo::Auth::none(), base_url);
  return forgejo::ForgejoClient::create(forgejo::Auth::with_token(login->token()), base_url);
}

asio::awaitable<base::Result<Api>> get_api(KeyInfo& keys, const url::Url& base_url,
                                           const ClientInfoSources& sources,
                                           std::function<bool()> still_wanted) {
  LoginInfo* login = keys.get_login(base_url);
  bool refreshed = false;
  if (login != nullptr) {
    auto outcome =
        co_await client_info::refresh(*login, base_url, sources, std::move(still_wanted));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    refreshed = *outcome;
  }
  auto client = client_for(login, base_url);
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return Api{std::move(*client), refreshed};
}

asio::awaitable<base::Result<forgejo::ForgejoClient>> resolve_client(const url::Url& base_url) {
  const auto locations = current_locations();
  co_return co_await resolve_in(base_url, locations->keys_file, locations->options);
}

asio::awaitable<base::Result<forgejo::ForgejoClient>> resolve_client(
    const url::Url& base_url, const ResolveOptions& options) {
  const auto locations = current_locations();
  co_return co_await resolve_in(base_url, locations->keys_file, options);
}

}  // namespace tkl
