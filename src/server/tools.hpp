// The four tool bodies. Each takes the configured Forgejo base URL and its decoded parameters
// and answers the `CallToolResult` written as JSON text (its one text item the record's
// pretty-printed JSON) or the JSON-RPC error to send.
#pragma once

#include "mcp/handler.hpp"
#include "server/params.hpp"
#include "url/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace ravelin::server::tools {

using Outcome = std::expected<std::string, mcp::ErrorObject>;

// The URL and parameters are taken by value: a call owns everything it uses.
boost::asio::awaitable<Outcome> whoami(url::Url base_url);
boost::asio::awaitable<Outcome> get_repo(url::Url base_url, RepoParams params);
boost::asio::awaitable<Outcome> list_issues(url::Url base_url, ListIssuesParams params);
boost::asio::awaitable<Outcome> get_issue(url::Url base_url, IssueParams params);

}  // namespace ravelin::server::tools
