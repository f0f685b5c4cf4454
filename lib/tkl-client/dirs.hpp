// Where the companion client keeps its files: the XDG base directories under the home
// directory, resolved from a snapshot of the environment so the rules can be tested as data.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tkl {

inline constexpr std::string_view kApplicationDir = "tackle";
inline constexpr std::string_view kNoDataDirError = "Could not find data directory";

struct Environment {
  std::optional<std::string> home;             // HOME
  std::optional<std::string> xdg_data_home;    // XDG_DATA_HOME
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME
  std::optional<std::string> passwd_home;      // the password database's directory for our uid

  // Reads the process environment and the password database.
  static Environment current();
};

// HOME when set and non-empty (even relative), else a non-empty password-database directory.
std::optional<std::filesystem::path> home_dir(const Environment& env);
// XDG_DATA_HOME when absolute, else <home>/.local/share; then /tackle.
std::optional<std::filesystem::path> data_dir(const Environment& env);
// XDG_CONFIG_HOME when absolute, else <home>/.config; then /tackle.
std::optional<std::filesystem::path> config_dir(const Environment& env);

}  // namespace tkl
