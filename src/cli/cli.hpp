// The command line: `serve` and `version [show | check | update [--url URL] [--dry-run] [--force]]`
// plus the standard help and version requests. The grammar is one table (cli.cpp) that drives
// both parsing and the help screens.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace ravelin::cli {

struct UpdateArgs {
  std::optional<std::string> url;  // exactly as typed
  bool dry_run = false;
  bool force = false;
  friend bool operator==(const UpdateArgs&, const UpdateArgs&) = default;
};

struct Show {
  friend bool operator==(const Show&, const Show&) = default;
};
struct Check {
  friend bool operator==(const Check&, const Check&) = default;
};
struct Update {
  UpdateArgs args;
  friend bool operator==(const Update&, const Update&) = default;
};
using VersionCommand = std::variant<Show, Check, Update>;

struct Serve {
  friend bool operator==(const Serve&, const Serve&) = default;
};
struct Version {
  std::optional<VersionCommand> command;  // absent means Show
  friend bool operator==(const Version&, const Version&) = default;
};
using Command = std::variant<Serve, Version>;

struct Cli {
  Command command;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// The parser ends the process itself for help, version and parse errors: this is what to print
// and the status to exit with.
struct Exit {
  int status;
  std::string out;  // standard output
  std::string err;  // standard error
  friend bool operator==(const Exit&, const Exit&) = default;
};

inline constexpr int kUsageStatus = 2;

// `args` is the whole argument vector, program name first (it names the command in usage lines).
// `version_banner` follows "ravelin " in the `--version` line.
std::variant<Cli, Exit> parse(std::span<const std::string_view> args,
                              std::string_view version_banner);

}  // namespace ravelin::cli
