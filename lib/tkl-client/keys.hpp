// The key store shared with the companion client: keys.json in its data directory, one login
// per host key. Layers: the records; the strict reader (keys_read.cpp, messages and positions in
// the form the companion client prints, so both programs report a broken file alike); the
// writer with its fixed byte layout; file work (load, atomic save) on the blocking pool; and
// client resolution (get_api), which refreshes an expired OAuth login in place.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/datetime.hpp"
#include "base/report.hpp"
#include "rest-client/client.hpp"
#include "tkl-client/client_info.hpp"
#include "url/url.hpp"

namespace tkl {

inline constexpr std::string_view kKeysFileName = "keys.json";
inline constexpr std::string_view kKeysFileMissingNotice = "keys file not found, creating\n";

// An instant with the UTC offset it was written at; compared as instants.
using Timestamp = base::datetime::DateTime;

Timestamp utc_now();
// a < b as instants, offsets ignored.
bool is_before(const Timestamp& a, const Timestamp& b);

struct ApplicationLogin {
  std::string name;
  std::string token;
  friend bool operator==(const ApplicationLogin&, const ApplicationLogin&) = default;
};

struct OAuthLogin {
  std::string name;
  std::string token;
  std::string refresh_token;
  Timestamp expires_at;
  friend bool operator==(const OAuthLogin&, const OAuthLogin&) = default;
};

struct LoginInfo {
  std::variant<ApplicationLogin, OAuthLogin> login;

  const std::string& token() const;
  // An OAuth login at or after its expiry; never an application login.
  bool is_expired(const Timestamp& now) const;

  // Leaves an application login and an unexpired OAuth login alone (false). Otherwise asks the
  // token endpoint for a new pair and stores it in place (true); on any failure the login is
  // unchanged.
  boost::asio::awaitable<base::Result<bool>> refresh(const url::Url& base_url,
                                                     const ClientInfoSources& sources);

  friend bool operator==(const LoginInfo&, const LoginInfo&) = default;
};

struct Api {
  forgejo::ForgejoClient client;
  bool refreshed = false;
};

// An anonymous client without a login, else one sending "token " + the login's token.
base::Result<forgejo::ForgejoClient> client_for(const LoginInfo* login, const url::Url& base_url);

struct KeyInfo {
  std::map<std::string, LoginInfo> hosts;
  std::map<std::string, std::string> aliases;
  std::set<std::string> default_ssh;

  // keys.json in the data directory of `env`.
  static base::Result<std::filesystem::path> file_path(const Environment& env);

  // Reads keys.json on the blocking pool. A missing file writes kKeysFileMissingNotice to
  // standard error and gives the empty store.
  static boost::asio::awaitable<base::Result<KeyInfo>> load();
  // Replaces keys.json atomically on the blocking pool (see save_file).
  boost::asio::awaitable<base::Result<void>> save() const;

  // The login stored under host_name(base_url); aliases take no part.
  LoginInfo* get_login(const url::Url& base_url);
  const LoginInfo* get_login(const url::Url& base_url) const;

  // Lookup, refresh of an expired OAuth login (in place), and client construction: an
  // anonymous client without a login, else "token …" with the (possibly new) token.
  boost::asio::awaitable<base::Result<Api>> get_api(const url::Url& base_url,
                                                    const ClientInfoSources& sources);

  // ---- Synchronous pieces (the blocking pool runs these) ----------------------------------

  // Strict decoding; errors read "{problem} at line {L} column {C}".
  static base::Result<KeyInfo> parse(std::string_view bytes);
  // Two-space layout, sorted maps, no final newline.
  std::string to_json() const;

  static base::Result<KeyInfo> load_file(const std::filesystem::path& file);
  // Writes a temporary file beside `file` (created exclusively, with the old file's permission
  // bits or 0600), syncs it and renames it over `file`: a crash or a full disk leaves either the
  // old or the new complete file, never a truncated one.
  base::Result<void> save_file(const std::filesystem::path& file) const;

  friend bool operator==(const KeyInfo&, const KeyInfo&) = default;
};

}  // namespace tkl
