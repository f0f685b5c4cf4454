// issues::get and issues::list_page: one issue by its number, and the first page of a
// repository's issues in the page size Forgejo applies by default.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/report.hpp"
#include "rest-client/client.hpp"
#include "rest-client/records.hpp"
#include "rest-client/requests.hpp"

namespace tkl::issues {

enum class State { kOpen, kClosed, kAll };

// "open", "closed", "all": the value of the `state` query pair.
std::string_view state_text(State state);

std::expected<forgejo::RequestDescription, forgejo::ForgeError> get_request(std::string_view owner,
                                                                            std::string_view repo,
                                                                            std::int64_t index);

std::expected<forgejo::RequestDescription, forgejo::ForgeError> list_request(std::string_view owner,
                                                                             std::string_view repo,
                                                                             State state);

// GET /api/v1/repos/{owner}/{repo}/issues/{index}; 404 is "not found".
boost::asio::awaitable<base::Result<forgejo::Issue>> get(const forgejo::ForgejoClient& client,
                                                         std::string owner, std::string repo,
                                                         std::int64_t index);

// GET /api/v1/repos/{owner}/{repo}/issues?state=…; 404 is "not found", 422 "validation
// failed". Issues come back in the order received; whether more pages exist is not told.
boost::asio::awaitable<base::Result<std::vector<forgejo::Issue>>> list_page(
    const forgejo::ForgejoClient& client, std::string owner, std::string repo, State state);

}  // namespace tkl::issues
