/*
 * Writes the key store as JSON, compares timestamps and does the file work for keys.json.
 * load_file and load_login_file share load_store, which turns a missing file into a notice plus an
 * empty result. save_login_file re-reads the store and replaces one login only if it is unchanged
 * since it was loaded. load() and save() resolve the path from the current environment on every
 * call and run on the blocking pool.
 */
#include "tkl-client/keys.hpp"

#include <cerrno>
#include <chrono>

#include "base/blocking.hpp"
#include "base/files.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "tkl-client/url_resolve.hpp"

namespace tkl {
namespace {

// ---- Written form -------------------------------------------------------------------------

using Writer = base::json_text::PrettyWriter;

void write_timestamp(Writer& w, const Timestamp& t) {
  // Fields are written in local time, the instant shifted by its offset, in the nine-element order
  // the reader's kComponents expects.
  const auto local = base::datetime::split_days(t.unix_seconds + t.offset_seconds);
  const std::int64_t second_of_day = local.second;
  const auto date = base::datetime::civil_from_days(local.days);
  // C++ division truncates toward zero, so every offset part keeps the offset's sign. For example,
  // -5400 seconds gives -1 hour, -30 minutes and 0 seconds, which the reader's sign rule rebuilds
  // into -5400.
  const std::int64_t fields[] = {
      date.year,
      base::datetime::day_of_year(date),
      second_of_day / 3600,
      second_of_day / 60 % 60,
      second_of_day % 60,
      t.nanos,
      t.offset_seconds / 3600,
      t.offset_seconds / 60 % 60,
      t.offset_seconds % 60,
  };
  w.open('[');
  for (std::int64_t field : fields) {
    w.next();
    w.integer(field);
  }
  w.close(']');
}

void write_login(Writer& w, const LoginInfo& info) {
  w.open('{');
  // "type" is written first. An application login has only a name and a token, while an OAuth
  // login also carries refresh_token and expires_at.
  if (const auto* app = std::get_if<ApplicationLogin>(&info.login)) {
    w.key("type");
    w.string("Application");
    w.key("name");
    w.string(app->name);
    w.key("token");
    w.string(app->token);
  } else {
    const auto& oauth = std::get<OAuthLogin>(info.login);
    w.key("type");
    w.string("OAuth");
    w.key("name");
    w.string(oauth.name);
    w.key("token");
    w.string(oauth.token);
    w.key("refresh_token");
    w.string(oauth.refresh_token);
    w.key("expires_at");
    write_timestamp(w, oauth.expires_at);
  }
  w.close('}');
}

}  // namespace

// ---- Time ---------------------------------------------------------------------------------

Timestamp utc_now() {
  namespace chrono = std::chrono;
  // Flooring both values keeps nanos within 0..999999999 even before the epoch; offset_seconds
  // keeps its default.
  const auto nanos = chrono::floor<chrono::nanoseconds>(chrono::system_clock::now());
  const auto seconds = chrono::floor<chrono::seconds>(nanos);
  Timestamp now;
  now.unix_seconds = seconds.time_since_epoch().count();
  now.nanos = static_cast<std::uint32_t>((nanos - seconds).count());
  return now;
}

bool is_before(const Timestamp& a, const Timestamp& b) {
  // unix_seconds is already the instant, so offsets take no part in the comparison.
  if (a.unix_seconds != b.unix_seconds) return a.unix_seconds < b.unix_seconds;
  return a.nanos < b.nanos;
}

// ---- Records ------------------------------------------------------------------------------

const std::string& LoginInfo::token() const {
  // Both alternatives have a token member. The reference points into the variant and is valid only
  // while this LoginInfo lives.
  return std::visit([](const auto& login) -> const std::string& { return login.token; }, login);
}

bool LoginInfo::is_expired(const Timestamp& now) const {
  const auto* oauth = std::get_if<OAuthLogin>(&login);
  // !is_before(now, expires_at) means now >= expires_at, so the expiry instant itself already
  // counts as expired.
  return oauth != nullptr && !is_before(now, oauth->expires_at);
}

// std::map and std::set iterate in sorted order, so equal stores give identical bytes. aliases and
// default_ssh are written even when empty.
std::string KeyInfo::to_json() const {
  Writer w;
  w.open('{');
  w.key("hosts");
  w.open('{');
  for (const auto& [host, login] : hosts) {
    w.key(host);
    write_login(w, login);
  }
  w.close('}');
  w.key("aliases");
  w.open('{');
  for (const auto& [alias, target] : aliases) {
    w.key(alias);
    w.string(target);
  }
  w.close('}');
  w.key("default_ssh");
  w.open('[');
  for (const auto& entry : default_ssh) {
    w.next();
    w.string(entry);
  }
  w.close(']');
  w.close('}');
  return w.take();
}

LoginInfo* KeyInfo::get_login(const url::Url& base_url) {
  const auto found = hosts.find(std::string(host_name(base_url)));
  return found == hosts.end() ? nullptr : &found->second;
}

const LoginInfo* KeyInfo::get_login(const url::Url& base_url) const {
  const auto found = hosts.find(std::string(host_name(base_url)));
  return found == hosts.end() ? nullptr : &found->second;
}

// ---- Files --------------------------------------------------------------------------------

base::Result<std::filesystem::path> KeyInfo::file_path(const Environment& env) {
  auto dir = data_dir(env);
  // No home directory means no data directory, so the path fails with kNoDataDirError.
  if (!dir) return base::fail(std::string(kNoDataDirError));
  return *dir / std::filesystem::path(kKeysFileName);
}

namespace {

// keys.json decoded by `decode`, or `missing` after the notice when there is no such file.
template <class Decode, class T>
base::Result<T> load_store(const std::filesystem::path& file, Decode decode, T missing) {
  auto bytes = base::files::read_file(file, kMaxKeysFileBytes);
  if (!bytes) {
    // Only ENOENT counts as a missing file; permission and other errors fail with the path and
    // errno.
    if (bytes.error() == ENOENT) {
      // Straight to the standard error stream, as the companion client does, whatever logging
      // is set up; queued like log lines, so a stalled reader never holds up the call.
      base::log::write_stderr(std::string(kKeysFileMissingNotice));
      return missing;
    }
    return std::unexpected(base::files::os_error(bytes.error(), "read", file));
  }
  base::Result<T> decoded = decode(*bytes);
  if (!decoded) {
    // The parser's message becomes the context under "decode <path>".
    return std::unexpected(
        base::Report("decode " + file.string()).context(decoded.error().message()));
  }
  return decoded;
}

}  // namespace

base::Result<KeyInfo> KeyInfo::load_file(const std::filesystem::path& file) {
  return load_store(file, [](std::string_view bytes) { return parse(bytes); }, KeyInfo{});
}

base::Result<std::optional<LoginInfo>> KeyInfo::load_login_file(const std::filesystem::path& file,
                                                                std::string_view host_key,
                                                                std::vector<std::string>* stored) {
  // The list is cleared here as well, so a missing file, which never reaches parse_login, leaves
  // it empty.
  if (stored) stored->clear();
  return load_store(
      file,
      [host_key, stored](std::string_view bytes) { return parse_login(bytes, host_key, stored); },
      std::optional<LoginInfo>());
}

base::Result<void> KeyInfo::save_file(const std::filesystem::path& file) const {
  const std::string text = to_json();
  // The parent directory is created first, since the temporary file is made beside the target.
  if (auto made = base::files::create_directories(file.parent_path()); !made) return made;
  return base::files::replace_atomically(file, text);
}

base::Result<void> KeyInfo::check_replaceable(const std::filesystem::path& file) {
  // The probe is empty and is removed at once. A failed removal is ignored, because only creation
  // was being tested.
  auto probe = base::files::write_temporary(file, "");
  if (!probe) return std::unexpected(std::move(probe.error()));
  std::error_code ignored;
  std::filesystem::remove(*probe, ignored);
  return {};
}

base::Result<LoginSave> KeyInfo::save_login_file(const std::filesystem::path& file,
                                                 const std::string& host_key,
                                                 const LoginInfo& loaded,
                                                 const LoginInfo& refreshed) {
  // The file is read again just before writing, to pick up changes the companion client made
  // during the refresh.
  auto bytes = base::files::read_file(file, kMaxKeysFileBytes);
  if (!bytes) {
    // Removed meanwhile: the user let go of every login, ours included.
    if (bytes.error() == ENOENT) return LoginSave::kSuperseded;
    return std::unexpected(base::files::os_error(bytes.error(), "read", file));
  }
  auto current = parse(*bytes);
  if (!current) {
    return std::unexpected(
        base::Report("decode " + file.string()).context(current.error().message()));
  }
  const auto found = current->hosts.find(host_key);
  // The whole stored login, not just its token, must equal the one the refresh started from. Any
  // difference keeps the newer state and writes nothing.
  if (found == current->hosts.end() || found->second != loaded) return LoginSave::kSuperseded;
  found->second = refreshed;
  // The re-read store is written back, so other hosts' changes made in the meantime survive.
  if (auto saved = current->save_file(file); !saved)
    return std::unexpected(std::move(saved.error()));
  return LoginSave::kSaved;
}

boost::asio::awaitable<base::Result<KeyInfo>> KeyInfo::load() {
  co_return co_await base::run_blocking([]() -> base::Result<KeyInfo> {
    auto file = file_path(Environment::current());
    if (!file) return std::unexpected(std::move(file.error()));
    return load_file(*file);
  });
}

boost::asio::awaitable<base::Result<void>> KeyInfo::save() const {
  // The task captures this, so the KeyInfo must stay alive until the awaited save completes.
  co_return co_await base::run_blocking([this]() -> base::Result<void> {
    auto file = file_path(Environment::current());
    if (!file) return std::unexpected(std::move(file.error()));
    return save_file(*file);
  });
}

}  // namespace tkl
