/*
 * Forms the fixed GET /api/v1/user request, which takes no arguments and so is never refused. It
 * runs that request through detail::perform with 401 and 403 mapped to error kinds and
 * forgejo::decode_user as the decoder.
 */
#include "tkl-core/user.hpp"

#include "tkl-core/operation.hpp"

namespace tkl::user {
namespace {
constexpr forgejo::ErrorStatus kErrorStatuses[] = {
    {401, forgejo::ApiErrorKind::kUnauthorized},
    {403, forgejo::ApiErrorKind::kAccessDenied},
};
}  // namespace

forgejo::RequestDescription current_request() { return {.path = "/api/v1/user"}; }

boost::asio::awaitable<base::Result<forgejo::User>> get_current(
    const forgejo::ForgejoClient& client) {
  co_return co_await detail::perform<forgejo::User>(client, current_request(), kErrorStatuses,
                                                    &forgejo::decode_user);
}

}  // namespace tkl::user
