// user::get_current: the user the client's credentials belong to.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/report.hpp"
#include "rest-client/client.hpp"
#include "rest-client/records.hpp"
#include "rest-client/requests.hpp"

namespace tkl::user {

forgejo::RequestDescription current_request();

// GET /api/v1/user; 401 is "unauthorized", 403 "access denied".
boost::asio::awaitable<base::Result<forgejo::User>> get_current(
    const forgejo::ForgejoClient& client);

}  // namespace tkl::user
