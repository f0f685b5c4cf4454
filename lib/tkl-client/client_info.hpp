// OAuth client ids, the judging of token answers and the refresh of an expired login. The
// companion client is a public OAuth client whose id differs per Forgejo instance: a per-user
// file, then a system file, then a built-in table (shipped empty: ids are never invented) name
// it per host key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/report.hpp"
#include "http-client/http_client.hpp"
#include "tkl-client/dirs.hpp"
#include "tkl-client/keys.hpp"
#include "url/url.hpp"

namespace tkl {

inline constexpr std::string_view kClientIdsFileName = "client_ids";
inline constexpr std::string_view kSystemClientIdsPath = "/etc/tkl/client_ids";
// A client id file is a line per host; a larger file is passed over like an unreadable one.
inline constexpr std::size_t kMaxClientIdsFileBytes = 1024 * 1024;

inline constexpr std::string_view kMissingClientIdError = "missing client id on line ";
inline constexpr std::string_view kNoClientInfoError = "Can't refresh token: no client info for ";
inline constexpr std::string_view kDecodeBodyError = "error decoding response body";
inline constexpr std::string_view kApiErrorPrefix = "api error: ";
inline constexpr std::string_view kUnexpectedStatusPrefix = "unexpected status code ";
// The call that wanted the refresh was cancelled before the token request went out.
inline constexpr std::string_view kRefreshAbandoned = "the call was cancelled before its refresh";

// An access token is stored as expiring this long before the end the server announced.
inline constexpr std::int64_t kExpiryMarginSeconds = 60;

struct ClientInfoSources {
  std::optional<std::filesystem::path> user_file;  // none without a home directory
  std::filesystem::path system_file{std::string(kSystemClientIdsPath)};

  // The per-user file under config_dir(env), and `system_file`.
  static ClientInfoSources for_environment(
      const Environment& env,
      std::filesystem::path system_file = std::filesystem::path(std::string(kSystemClientIdsPath)));
};

namespace client_info {

// host key -> client id. Lines: '#' starts a comment; the rest trimmed of Unicode white space;
// blank lines skipped (but counted); fields split at runs of white space; a host without an id
// fails with "missing client id on line N"; a later line for the same host wins.
base::Result<std::map<std::string, std::string>> parse_client_info_file(std::string_view text);

// Exact match against the built-in rows (there are none yet).
std::optional<std::string_view> builtin_client_id(std::string_view host_key);

// host_name(base_url) with one more trailing '/' removed.
std::string_view lookup_key(const url::Url& base_url);

// Files that are missing, unreadable or not UTF-8 are passed over silently; a file that reads
// but does not parse ends the lookup with its error. Synchronous: runs on the blocking pool.
base::Result<std::optional<std::string>> find_client_id(std::string_view host_key,
                                                        const ClientInfoSources& sources);

// find_client_id for lookup_key(base_url), on the blocking pool.
boost::asio::awaitable<base::Result<std::optional<std::string>>> get_client_info_for(
    const url::Url& base_url, const ClientInfoSources& sources);

// Leaves an application login and an unexpired OAuth login alone (false). Otherwise asks the
// token endpoint for a new pair and stores it in place (true); on any failure the login is
// unchanged. `still_wanted`, when given, is asked just before the token request goes out: once
// it says no, the refresh fails without spending the refresh token.
boost::asio::awaitable<base::Result<bool>> refresh(LoginInfo& login, const url::Url& base_url,
                                                   const ClientInfoSources& sources,
                                                   std::function<bool()> still_wanted = {});

}  // namespace client_info

// A successful token answer.
struct TokenGrant {
  std::string access_token;
  std::string refresh_token;
  std::uint32_t expires_in = 0;
};

// 200: the grant, or kDecodeBodyError. 400-499: "api error: {error_description}", or
// kDecodeBodyError. Anything else: "unexpected status code {code} {reason}".
base::Result<TokenGrant> judge_token_answer(int status, std::string_view body);

}  // namespace tkl
