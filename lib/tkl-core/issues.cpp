/*
 * Builds the issue requests and runs them. get_request and list_request only form a
 * RequestDescription, and they refuse the call when forgejo::repo_path rejects the owner or
 * repository, so tests can check the target without a server. get and list_page pass that result
 * to detail::perform, together with the statuses they treat as API errors and the decoder for the
 * 200 body.
 */
#include "tkl-core/issues.hpp"

#include <fmt/format.h>

#include "tkl-core/operation.hpp"

namespace tkl::issues {
namespace {
// Status codes handed to fetch, each with the ApiErrorKind it is reported as.
constexpr forgejo::ErrorStatus kGetErrorStatuses[] = {{404, forgejo::ApiErrorKind::kNotFound}};
// A list can also fail validation, which a single get does not map.
constexpr forgejo::ErrorStatus kListErrorStatuses[] = {
    {404, forgejo::ApiErrorKind::kNotFound},
    {422, forgejo::ApiErrorKind::kValidationFailed},
};
}  // namespace

std::string_view state_text(State state) {
  switch (state) {
    case State::kOpen:
      return "open";
    case State::kClosed:
      return "closed";
    case State::kAll:
      return "all";
  }
  // Reached only with a value outside the three enumerators; such a value is sent as "open".
  return "open";
}

std::expected<forgejo::RequestDescription, forgejo::ForgeError> get_request(std::string_view owner,
                                                                            std::string_view repo,
                                                                            std::int64_t index) {
  auto path = forgejo::repo_path(owner, repo);
  if (!path) return std::unexpected(std::move(path.error()));
  // The index is formatted as a signed decimal and is not range-checked: -1 gives "/issues/-1",
  // and the int64 minimum is written out in full.
  return forgejo::RequestDescription{.path = fmt::format("{}/issues/{}", *path, index)};
}

std::expected<forgejo::RequestDescription, forgejo::ForgeError> list_request(std::string_view owner,
                                                                             std::string_view repo,
                                                                             State state) {
  auto path = forgejo::repo_path(owner, repo);
  if (!path) return std::unexpected(std::move(path.error()));
  // Only the state pair is sent, so the page size and page are whatever Forgejo uses by default.
  return forgejo::RequestDescription{.path = *path + "/issues",
                                     .query = {{"state", std::string(state_text(state))}}};
}

boost::asio::awaitable<base::Result<forgejo::Issue>> get(const forgejo::ForgejoClient& client,
                                                         std::string owner, std::string repo,
                                                         std::int64_t index) {
  // owner and repo are taken by value, so they live in the coroutine frame and the caller's
  // strings need not outlive the call.
  co_return co_await detail::perform<forgejo::Issue>(client, get_request(owner, repo, index),
                                                     kGetErrorStatuses, &forgejo::decode_issue);
}

boost::asio::awaitable<base::Result<std::vector<forgejo::Issue>>> list_page(
    const forgejo::ForgejoClient& client, std::string owner, std::string repo, State state) {
  // kCheck makes perform check the answer's total count before decoding, so a malformed count
  // fails the whole call.
  co_return co_await detail::perform<std::vector<forgejo::Issue>>(
      client, list_request(owner, repo, state), kListErrorStatuses, &forgejo::decode_issue_list,
      detail::TotalCount::kCheck);
}

}  // namespace tkl::issues
