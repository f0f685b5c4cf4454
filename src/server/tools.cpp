// Interim tool bodies: the forge operations are not wired in yet, so every call is refused
// with an internal error that says so.
#include "server/tools.hpp"

#include <string_view>
#include <utility>

namespace ravelin::server::tools {
namespace {

Outcome not_available(std::string_view tool) {
  return std::unexpected(mcp::ErrorObject{
      mcp::kInternalError, "tool `" + std::string(tool) + "` is not available in this build yet"});
}

}  // namespace

boost::asio::awaitable<Outcome> whoami(url::Url) { co_return not_available("whoami"); }

boost::asio::awaitable<Outcome> get_repo(url::Url, RepoParams) {
  co_return not_available("get_repo");
}

boost::asio::awaitable<Outcome> list_issues(url::Url, ListIssuesParams) {
  co_return not_available("list_issues");
}

boost::asio::awaitable<Outcome> get_issue(url::Url, IssueParams) {
  co_return not_available("get_issue");
}

}  // namespace ravelin::server::tools
