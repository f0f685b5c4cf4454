// The parameter records of the tools, decoded from the `arguments` object of `tools/call`.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace ravelin::server {

struct RepoParams {
  std::string owner;
  std::string repo;
  friend bool operator==(const RepoParams&, const RepoParams&) = default;
};

struct IssueParams {
  std::string owner;
  std::string repo;
  std::int64_t index = 0;
  friend bool operator==(const IssueParams&, const IssueParams&) = default;
};

struct ListIssuesParams {
  std::string owner;
  std::string repo;
  std::optional<std::string> state;  // absent and JSON null both leave it empty
  friend bool operator==(const ListIssuesParams&, const ListIssuesParams&) = default;
};

// The decoders answer the decoder's own message ("missing field `owner`",
// "invalid type: string \"7\", expected i64"); members a record does not declare are ignored.
std::expected<RepoParams, std::string> decode_repo_params(const boost::json::object& arguments);
std::expected<IssueParams, std::string> decode_issue_params(const boost::json::object& arguments);
std::expected<ListIssuesParams, std::string> decode_list_issues_params(
    const boost::json::object& arguments);

}  // namespace ravelin::server
