// The update check: one HEAD request for the published release file, whose Last-Modified date
// is compared with the build time of the running executable.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/report.hpp"

namespace ravelin::version {

struct Freshness {
  std::optional<std::string> remote;  // the Last-Modified value as received, when usable
  std::string local;                  // BUILD_TIME
  bool newer = false;                 // remote names an instant strictly after local
  friend bool operator==(const Freshness&, const Freshness&) = default;
};

// An RFC 2822 date-time ("Sun, 07 Jun 2026 23:32:03 GMT", the HTTP date form among them) as
// seconds since the Unix epoch. The obsolete HTTP forms (RFC 850, asctime) are refused, and so
// is a day name that does not match the date.
std::optional<std::int64_t> parse_rfc2822(std::string_view text);

// The judgement of one HEAD answer: its final status and Last-Modified value, against
// `build_time` (RFC 3339).
base::Result<Freshness> judge_freshness(int status, std::optional<std::string_view> last_modified,
                                        std::string_view build_time);

// One HEAD on `url` with a client of default settings.
boost::asio::awaitable<base::Result<Freshness>> fetch_remote_freshness(std::string url);

}  // namespace ravelin::version
