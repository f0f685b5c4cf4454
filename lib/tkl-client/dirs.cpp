/*
 * Resolves the home, data and config directories from an Environment snapshot, so tests can pass
 * in any values. current() fills the snapshot from environment variables, and consults the
 * password database only when HOME is unset or empty. base_dir applies the XDG rule: an absolute
 * variable wins, any other value falls back to a directory under home, and the application
 * directory is appended either way.
 */
#include "tkl-client/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tkl {
namespace {

// An unset variable gives nullopt and a set but empty one gives "", two cases that home_dir and
// base_dir both treat as absent.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> password_database_home() {
  // sysconf returns -1 when there is no fixed limit, so 16384 bytes is the starting size then.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. Doubling and retrying grows the buffer until it does.
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

std::optional<std::filesystem::path> base_dir(const Environment& env,
                                              const std::optional<std::string>& variable_value,
                                              std::string_view fallback) {
  auto home = home_dir(env);
  // Without a home directory there is no result, even when the XDG variable is absolute.
  if (!home) return std::nullopt;
  std::filesystem::path base;
  // A relative value is ignored: XDG_DATA_HOME="data" still gives <home>/.local/share/tackle.
  if (variable_value && !variable_value->empty() && variable_value->front() == '/') {
    base = *variable_value;
  } else {
    base = *home / std::filesystem::path(fallback);
  }
  return base / std::filesystem::path(kApplicationDir);
}

}  // namespace

Environment Environment::current() {
  Environment env;
  env.home = variable("HOME");
  env.xdg_data_home = variable("XDG_DATA_HOME");
  env.xdg_config_home = variable("XDG_CONFIG_HOME");
  // The password database is only consulted when HOME does not settle the question.
  if (!env.home || env.home->empty()) env.passwd_home = password_database_home();
  return env;
}

std::optional<std::filesystem::path> home_dir(const Environment& env) {
  if (env.home && !env.home->empty()) return std::filesystem::path(*env.home);
  if (env.passwd_home && !env.passwd_home->empty()) return std::filesystem::path(*env.passwd_home);
  return std::nullopt;
}

std::optional<std::filesystem::path> data_dir(const Environment& env) {
  return base_dir(env, env.xdg_data_home, ".local/share");
}

std::optional<std::filesystem::path> config_dir(const Environment& env) {
  return base_dir(env, env.xdg_config_home, ".config");
}

}  // namespace tkl
