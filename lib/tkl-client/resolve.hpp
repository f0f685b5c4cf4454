// The server's entry point to credentials: one call per tool call resolves the Forgejo client
// for the configured base URL from keys.json as it stands at that moment.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/report.hpp"
#include "rest-client/client.hpp"
#include "tkl-client/client_info.hpp"
#include "url/url.hpp"

namespace tkl {

// load -> get_api -> save after a refresh. A login needing a refresh is handled under a lock
// (within the process per keys.json path, and across processes with flock on keys.json.lock)
// and after reloading the store, so a refresh token is spent once even when many calls find
// the same login expired at once. The outermost message of an error is the text an MCP client
// is shown.
boost::asio::awaitable<base::Result<forgejo::ForgejoClient>> resolve_client(
    const url::Url& base_url);
boost::asio::awaitable<base::Result<forgejo::ForgejoClient>> resolve_client(
    const url::Url& base_url, const ClientInfoSources& sources);

}  // namespace tkl
