// The key store shared with the companion client: keys.json in its data directory, one login
// per host key. Layers: the records; the strict reader (keys_read.cpp, messages and positions in
// the form the companion client prints, so both programs report a broken file alike); the
// writer with its fixed byte layout; and file work (load, atomic save) on the blocking pool.
// Nothing here knows OAuth: the refresh is client_info's, the resolution resolve's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/datetime.hpp"
#include "base/report.hpp"
#include "tkl-client/dirs.hpp"
#include "url/url.hpp"

namespace tkl {

inline constexpr std::string_view kKeysFileName = "keys.json";
// The key store is read whole into memory on every call; a few logins take a few KiB, so this
// only stops a runaway file from taking the process's memory ("File too large" beyond it).
inline constexpr std::size_t kMaxKeysFileBytes = 16 * 1024 * 1024;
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

  friend bool operator==(const LoginInfo&, const LoginInfo&) = default;
};

// What writing back one refreshed login came to.
enum class LoginSave {
  kSaved,
  kSuperseded,  // the login had changed or gone in the file meanwhile; the file was kept
};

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

  // ---- Synchronous pieces (the blocking pool runs these) ----------------------------------

  // Strict decoding; errors read "{problem} at line {L} column {C}".
  static base::Result<KeyInfo> parse(std::string_view bytes);
  // The login stored under `host_key` alone (nullopt: none), from the same reading as parse():
  // the rest of the file is checked as strictly and fails with the same errors, but no other
  // login, alias or default_ssh entry is decoded. What one tool call needs. When `stored` is
  // given, it receives the host keys of every login in the store (sorted, each once) from the
  // same reading: a call without a login tells a store that holds only other logins from an
  // empty one without reading the file again.
  static base::Result<std::optional<LoginInfo>> parse_login(
      std::string_view bytes, std::string_view host_key,
      std::vector<std::string>* stored = nullptr);
  // Two-space layout, sorted maps, no final newline.
  std::string to_json() const;

  static base::Result<KeyInfo> load_file(const std::filesystem::path& file);
  // load_file through parse_login: the same notice for a missing file (then nullopt, and no
  // host keys in `stored`) and the same errors.
  static base::Result<std::optional<LoginInfo>> load_login_file(
      const std::filesystem::path& file, std::string_view host_key,
      std::vector<std::string>* stored = nullptr);
  // Writes a temporary file beside `file` (created exclusively, with the old file's permission
  // bits or 0600), syncs it and renames it over `file`: a crash or a full disk leaves either the
  // old or the new complete file, never a truncated one.
  base::Result<void> save_file(const std::filesystem::path& file) const;

  // Whether a save could replace `file` now (a temporary can be created beside it), checked
  // by creating one and removing it. A refresh spends a single-use refresh token, so a store
  // that could not take the new one must be found out before, not after.
  static base::Result<void> check_replaceable(const std::filesystem::path& file);

  // Writes back one refreshed login without losing what the companion client wrote while the
  // refresh ran: `file` is read again just before the replacement and saved with only the
  // login under `host_key` changed to `refreshed`, provided that login still equals `loaded`
  // (what the refresh started from). Changed or removed meanwhile, the newer state is kept and
  // nothing is written. A file that no longer reads fails the save.
  static base::Result<LoginSave> save_login_file(const std::filesystem::path& file,
                                                 const std::string& host_key,
                                                 const LoginInfo& loaded,
                                                 const LoginInfo& refreshed);

  friend bool operator==(const KeyInfo&, const KeyInfo&) = default;
};

}  // namespace tkl
