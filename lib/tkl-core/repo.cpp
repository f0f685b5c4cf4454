/*
 * Forms and runs the single-repository request. get_request takes the path from forgejo::repo_path
 * and sends no query. get passes it to detail::perform, which reports a 404 as not found and
 * decodes a 200 body with forgejo::decode_repository.
 */
#include "tkl-core/repo.hpp"

#include "tkl-core/operation.hpp"

namespace tkl::repo {
namespace {
constexpr forgejo::ErrorStatus kErrorStatuses[] = {{404, forgejo::ApiErrorKind::kNotFound}};
}  // namespace

std::expected<forgejo::RequestDescription, forgejo::ForgeError> get_request(std::string_view owner,
                                                                            std::string_view repo) {
  auto path = forgejo::repo_path(owner, repo);
  if (!path) return std::unexpected(std::move(path.error()));
  return forgejo::RequestDescription{.path = std::move(*path)};
}

boost::asio::awaitable<base::Result<forgejo::Repository>> get(const forgejo::ForgejoClient& client,
                                                              std::string owner, std::string repo) {
  co_return co_await detail::perform<forgejo::Repository>(
      client, get_request(owner, repo), kErrorStatuses, &forgejo::decode_repository);
}

}  // namespace tkl::repo
