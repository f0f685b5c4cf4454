// The server's entry point to credentials: one call per tool call resolves the Forgejo client
// for the configured base URL from keys.json as it stands at that moment.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string_view>

#include "base/report.hpp"
#include "rest-client/client.hpp"
#include "tkl-client/client_info.hpp"
#include "tkl-client/keys.hpp"
#include "url/url.hpp"

namespace tkl {

// The lock file beside keys.json that orders refreshes across processes (flock).
inline constexpr std::string_view kLockSuffix = ".lock";
// The longest a call waits for its turn to refresh, behind the other calls of this process and
// behind other processes together. A refresh holds the lock through its token request, which
// has no time limit of its own: past this wait the call fails (kLockTimeoutPrefix) rather than
// queue behind a stalled token endpoint. It never refreshes without the lock.
inline constexpr std::chrono::milliseconds kRefreshLockWait = std::chrono::seconds(10);
// "timed out after {wait} waiting for the lock file {path} (another refresh holds it)"
inline constexpr std::string_view kLockTimeoutPrefix = "timed out after ";

struct Api {
  forgejo::ForgejoClient client;
  bool refreshed = false;
};

// An anonymous client without a login, else one sending "token " + the login's token.
base::Result<forgejo::ForgejoClient> client_for(const LoginInfo* login, const url::Url& base_url);

// Lookup, refresh of an expired OAuth login (in place, see client_info::refresh), and client
// construction with the (possibly new) token.
boost::asio::awaitable<base::Result<Api>> get_api(KeyInfo& keys, const url::Url& base_url,
                                                  const ClientInfoSources& sources,
                                                  std::function<bool()> still_wanted = {});

struct ResolveOptions {
  ClientInfoSources sources;
  std::chrono::milliseconds lock_wait = kRefreshLockWait;
};

// load -> get_api -> save after a refresh. A login needing a refresh is handled under a lock
// (within the process per keys.json path, and across processes with flock on keys.json.lock)
// and after reloading the store, so a refresh token is spent once even when many calls find
// the same login expired at once. The refresh runs apart from the call: a call cancelled after
// the token request went out loses only its own answer, while the new tokens are still
// received and saved. The outermost message of an error is the text an MCP client is shown.
boost::asio::awaitable<base::Result<forgejo::ForgejoClient>> resolve_client(
    const url::Url& base_url);
boost::asio::awaitable<base::Result<forgejo::ForgejoClient>> resolve_client(
    const url::Url& base_url, const ResolveOptions& options);

}  // namespace tkl
