// Each tool: resolve the call's client, perform its one forge operation, write the record back
// as pretty JSON inside the written `CallToolResult`. Every failure answers -32603 with the outermost message only.
#include "server/tools.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/report.hpp"
#include "rest-client/records.hpp"
#include "server/api.hpp"
#include "tkl-core/issues.hpp"
#include "tkl-core/repo.hpp"
#include "tkl-core/user.hpp"

namespace ravelin::server::tools {
namespace {

mcp::ErrorObject internal(const base::Report& report) {
  return mcp::ErrorObject{mcp::kInternalError, report.message()};
}

// The result's one text item is the record's pretty JSON, written already escaped inside the
// result's own JSON: large lists cross into the answer in one pass.
constexpr std::string_view kResultHead = R"({"content":[{"type":"text","text":")";
constexpr std::string_view kResultTail = R"("}],"isError":false})";

template <class T>
Outcome written(const base::Result<T>& record) {
  if (!record) return std::unexpected(internal(record.error()));
  std::string result(kResultHead);
  forgejo::append_escaped_json(result, *record, kResultTail.size());
  result += kResultTail;
  return result;
}

// Exact and case-sensitive: anything but "closed" and "all" (absent, "", "OPEN", a word we
// do not know) lists open issues rather than failing the call.
tkl::issues::State state_filter(const std::optional<std::string>& state) {
  if (state == "closed") return tkl::issues::State::kClosed;
  if (state == "all") return tkl::issues::State::kAll;
  return tkl::issues::State::kOpen;
}

}  // namespace

boost::asio::awaitable<Outcome> whoami(url::Url base_url) {
  auto client = co_await api(base_url);
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return written(co_await tkl::user::get_current(*client));
}

boost::asio::awaitable<Outcome> get_repo(url::Url base_url, RepoParams params) {
  auto client = co_await api(base_url);
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return written(
      co_await tkl::repo::get(*client, std::move(params.owner), std::move(params.repo)));
}

boost::asio::awaitable<Outcome> list_issues(url::Url base_url, ListIssuesParams params) {
  auto client = co_await api(base_url);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const auto state = state_filter(params.state);
  co_return written(co_await tkl::issues::list_page(*client, std::move(params.owner),
                                                    std::move(params.repo), state));
}

boost::asio::awaitable<Outcome> get_issue(url::Url base_url, IssueParams params) {
  auto client = co_await api(base_url);
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return written(co_await tkl::issues::get(*client, std::move(params.owner),
                                              std::move(params.repo), params.index));
}

}  // namespace ravelin::server::tools
