// The steps every forge operation shares: send the formed request through the call's client,
// judge the answer, decode a 200 body into the record. Private to tkl-core.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "base/report.hpp"
#include "rest-client/client.hpp"
#include "rest-client/records.hpp"
#include "rest-client/requests.hpp"

namespace tkl::detail {

// A plain function pointer that turns a response body into T or a DecodeError.
template <class T>
using Decoder = std::expected<T, forgejo::DecodeError> (*)(std::string_view);

// Whether perform runs forgejo::check_total_count on the response before decoding.
enum class TotalCount { kIgnore, kCheck };

// The order is fixed: a refused request returns before anything is sent, then a fetch error, then
// a failed count check, then a decoder failure. Each one becomes a base::Result error through
// forgejo::to_report.
template <class T>
boost::asio::awaitable<base::Result<T>> perform(
    const forgejo::ForgejoClient& client,
    std::expected<forgejo::RequestDescription, forgejo::ForgeError> request,
    std::span<const forgejo::ErrorStatus> error_statuses, Decoder<T> decode,
    TotalCount total_count = TotalCount::kIgnore) {
  if (!request) co_return std::unexpected(forgejo::to_report(request.error()));
  auto response =
      co_await forgejo::fetch(client.base_url, client.http, std::move(*request), error_statuses);
  if (!response) co_return std::unexpected(forgejo::to_report(response.error()));
  if (total_count == TotalCount::kCheck) {
    if (auto checked = forgejo::check_total_count(*response); !checked) {
      co_return std::unexpected(forgejo::to_report(checked.error()));
    }
  }
  auto decoded = decode(response->body);
  if (!decoded) {
    // The decoder's message and the raw body are both moved into the MalformedResponse, so the
    // response must not be used after this.
    co_return std::unexpected(forgejo::to_report(
        forgejo::MalformedResponse{std::move(decoded.error().message), std::move(response->body)}));
  }
  co_return std::move(*decoded);
}

}  // namespace tkl::detail
