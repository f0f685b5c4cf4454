// repo::get: one repository's metadata.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "base/report.hpp"
#include "rest-client/client.hpp"
#include "rest-client/records.hpp"
#include "rest-client/requests.hpp"

namespace tkl::repo {

// Only forms the request without sending it; an owner or repository that forgejo::repo_path
// refuses, such as "..", comes back as the ForgeError, and the tests compare the resulting target
// text.
std::expected<forgejo::RequestDescription, forgejo::ForgeError> get_request(std::string_view owner,
                                                                            std::string_view repo);

// GET /api/v1/repos/{owner}/{repo}; 404 is "not found".
boost::asio::awaitable<base::Result<forgejo::Repository>> get(const forgejo::ForgejoClient& client,
                                                              std::string owner, std::string repo);

}  // namespace tkl::repo
