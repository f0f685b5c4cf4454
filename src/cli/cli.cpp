// A small table-driven parser. Help screens and error messages follow the layout MCP users know
// from clap-based tools: about line, usage, commands, options, and errors that end with a usage
// line and a pointer to --help.
#include "cli/cli.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "base/unicode.hpp"

namespace ravelin::cli {
namespace {

// Fallback program name for usage lines when the argument vector is empty or its first entry ends
// in a slash. The --version line spells its own "ravelin " prefix instead.
constexpr std::string_view kCommandName = "ravelin";
// Used both by the help row that every command with subcommands lists and by the first line of the
// help-of-help screen.
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// One long option of a command. It is matched by exact name after "--" and shown through
// option_display.
struct OptionSpec {
  std::string_view name;        // long name without "--"
  std::string_view value_name;  // empty for a flag
  std::string_view help;
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::span<const CommandSpec> subcommands;  // commands with subcommands also get `help`
  std::span<const OptionSpec> options;
  // When set, running out of arguments on this command is an error that lists its subcommands.
  // Only kRoot sets it, so "ravelin version" alone still parses.
  bool subcommand_required = false;
  // Gates both -V and --version. Only kRoot sets it, so both are rejected as unexpected arguments
  // below the top level.
  bool has_version_flag = false;
};

// Only the update leaf carries options, and build reads them back by these same names.
constexpr OptionSpec kUpdateOptions[] = {
    {"url", "URL", "Override the package base URL baked at build time via `RAVELIN_UPDATE_URL`"},
    {"dry-run", "", "Print what would happen without downloading or replacing"},
    {"force", "",
     "Download and replace even when the remote build is not newer than the running binary"},
};

// No entry here has subcommands, so a path never goes deeper than three commands and these help
// screens show no Commands section.
constexpr CommandSpec kVersionCommands[] = {
    {"show", "Print the version banner (default when no subcommand is given)", {}, {}},
    {"check", "Query the Generic Package registry for whether a newer build is available", {}, {}},
    {"update",
     "Replace the running binary with the latest from the Generic Package registry",
     {},
     kUpdateOptions},
};

// The order here is the order of the Commands rows in help_screen and of the names in the
// missing-subcommand error.
constexpr CommandSpec kTopCommands[] = {
    {"serve", "Run the MCP server over stdio (JSON-RPC on stdout, logs on stderr)", {}, {}},
    {"version",
     "Show version, check for updates, or replace the running binary",
     kVersionCommands,
     {}},
};

// Requires a subcommand and accepts the version flag. Its own name is never printed, since usage
// starts from bin_name_.
constexpr CommandSpec kRoot{
    kCommandName, "Model Context Protocol server exposing Forgejo operations",
    kTopCommands, {},
    true,         true};

// The first UTF-8 character of valid UTF-8 text.
std::string_view first_char(std::string_view text) {
  // Precondition: text is non-empty and already checked as UTF-8, so the lead byte alone gives the
  // length.
  const auto lead = static_cast<unsigned char>(text.front());
  // For "-é" the slice after '-' starts with a lead byte of at least 0xc0 and below 0xe0, giving 2
  // bytes, so the error quotes the whole character rather than a broken half.
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  return text.substr(0, length);
}

// Renders "--dry-run" for a flag and "--url <URL>" for a valued option, so help rows and error
// messages spell an option the same way.
std::string option_display(const OptionSpec& option) {
  std::string text = "--" + std::string(option.name);
  if (!option.value_name.empty()) text += " <" + std::string(option.value_name) + ">";
  return text;
}

// Walks the arguments once, keeping a path of CommandSpec pointers from kRoot down to the current
// command and collecting options into options_. Help, version and errors return an Exit as soon as
// they are met; otherwise build turns the final path into a Cli.
class Parser {
 public:
  // args_ is only a view, so the argument strings must outlive run; parse constructs and runs the
  // parser in one expression.
  Parser(std::span<const std::string_view> args, std::string_view banner)
      : args_(args), banner_(banner) {
    // Only the part after the last '/' is kept: "/opt/bin/rv" gives "rv".
    std::string_view program = args.empty() ? kCommandName : args.front();
    if (auto slash = program.rfind('/'); slash != std::string_view::npos) {
      program.remove_prefix(slash + 1);
    }
    bin_name_ = program.empty() ? std::string(kCommandName) : std::string(program);
  }

  std::variant<Cli, Exit> run();

 private:
  std::string usage(const std::vector<const CommandSpec*>& path) const;
  std::string help_screen(const std::vector<const CommandSpec*>& path) const;
  std::string help_of_help(const std::vector<const CommandSpec*>& path) const;
  Exit error(std::string message, const std::vector<const CommandSpec*>& path) const;
  std::variant<Cli, Exit> help_command(std::size_t next, std::vector<const CommandSpec*> path);
  std::optional<Exit> long_option(std::string_view arg, std::size_t& index,
                                  const std::vector<const CommandSpec*>& path);
  Cli build(const std::vector<const CommandSpec*>& path) const;

  std::span<const std::string_view> args_;
  std::string_view banner_;
  std::string bin_name_;
  // Keys view names in the static option tables, so they stay valid. A flag maps to nullopt and a
  // valued option to its text; being present is what marks a flag as given.
  std::map<std::string_view, std::optional<std::string>> options_;  // seen options and values
};

// Joins bin_name_ with the names on path after the root, then adds markers for the last command.
// For root→version→update this gives "ravelin version update [OPTIONS]"; "version" alone gives
// "ravelin version [COMMAND]" because it does not require a subcommand.
std::string Parser::usage(const std::vector<const CommandSpec*>& path) const {
  std::string text = bin_name_;
  for (std::size_t i = 1; i < path.size(); ++i) text += " " + std::string(path[i]->name);
  const CommandSpec& command = *path.back();
  if (!command.options.empty()) text += " [OPTIONS]";
  if (!command.subcommands.empty())
    text += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return text;
}

std::string Parser::help_screen(const std::vector<const CommandSpec*>& path) const {
  const CommandSpec& command = *path.back();
  std::string text = std::string(command.about) + "\n\nUsage: " + usage(path) + "\n\n";
  if (!command.subcommands.empty()) {
    std::vector<std::pair<std::string_view, std::string_view>> rows;
    for (const auto& sub : command.subcommands) rows.emplace_back(sub.name, sub.about);
    rows.emplace_back("help", kHelpAbout);
    std::size_t width = 0;
    // At the top level the rows are serve, version and help, so width is 7 and "serve" gets 7-5+2
    // = 4 spaces before its text.
    for (const auto& [name, about] : rows) width = std::max(width, name.size());
    text += "Commands:\n";
    for (const auto& [name, about] : rows) {
      text += "  " + std::string(name) + std::string(width - name.size() + 2, ' ') +
              std::string(about) + "\n";
    }
    text += "\n";
  }
  // Rows are "  " + a four-column short slot ("-h, " or blanks) + the long form; help texts
  // start two columns after the widest long form.
  std::vector<std::pair<std::string, std::string_view>> rows;
  // Four blanks stand in for "-h, " so every long form lines up with "--help".
  for (const auto& option : command.options) {
    rows.emplace_back("    " + option_display(option), option.help);
  }
  // Help appears on every command even though no options table lists it; long_option and run
  // recognise it by name.
  rows.emplace_back("-h, --help", "Print help");
  if (command.has_version_flag) rows.emplace_back("-V, --version", "Print version");
  std::size_t width = 0;
  // For update, "    --url <URL>" is 15 wide, so "-h, --help" (10 wide) is padded with 15-10+2 = 7
  // spaces.
  for (const auto& [spec, help] : rows) width = std::max(width, spec.size());
  text += "Options:\n";
  for (const auto& [spec, help] : rows) {
    text += "  " + spec + std::string(width - spec.size() + 2, ' ') + std::string(help) + "\n";
  }
  return text;
}

// Screen shown for "help help": the command names on path, followed by a fixed usage line and
// argument list.
std::string Parser::help_of_help(const std::vector<const CommandSpec*>& path) const {
  std::string name = bin_name_;
  for (std::size_t i = 1; i < path.size(); ++i) name += " " + std::string(path[i]->name);
  return std::string(kHelpAbout) + "\n\nUsage: " + name +
         " help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
}

// Every parse error uses the usage status and prints only to standard error. It shows the usage of
// the command reached so far, not of the word that failed to match.
Exit Parser::error(std::string message, const std::vector<const CommandSpec*>& path) const {
  return Exit{kUsageStatus, "",
              "error: " + message + "\n\nUsage: " + usage(path) +
                  "\n\nFor more information, try '--help'.\n"};
}

// `help [COMMAND]...`: the screen of the named command, or of the parent when none is named.
std::variant<Cli, Exit> Parser::help_command(std::size_t next,
                                             std::vector<const CommandSpec*> path) {
  // Descends one level for each name after "help". With no names, the screen of the command that
  // listed "help" is shown.
  for (std::size_t i = next; i < args_.size(); ++i) {
    const std::string_view name = args_[i];
    // These words never pass through run's loop, so they are checked for UTF-8 here.
    if (!base::unicode::is_valid_utf8(name)) {
      return error("invalid UTF-8 was detected in one or more arguments", path);
    }
    const CommandSpec& command = *path.back();
    // "help" counts as a name only where it is listed, i.e. on a command with subcommands. On a
    // leaf, any name falls through to the unrecognized-subcommand error.
    if (name == "help" && !command.subcommands.empty()) {
      return Exit{0, help_of_help(path), ""};
    }
    auto sub = std::ranges::find(command.subcommands, name, &CommandSpec::name);
    if (sub == command.subcommands.end()) {
      return error("unrecognized subcommand '" + std::string(name) + "'", path);
    }
    path.push_back(&*sub);
  }
  return Exit{0, help_screen(path), ""};
}

std::optional<Exit> Parser::long_option(std::string_view arg, std::size_t& index,
                                        const std::vector<const CommandSpec*>& path) {
  // The caller guarantees arg starts with "--" and is not exactly "--".
  std::string_view name = arg.substr(2);
  std::optional<std::string_view> inline_value;
  // Splits at the first '=' only, so "--url=x=y" yields "x=y" and "--url=" yields an empty value.
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    inline_value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  const CommandSpec& command = *path.back();
  // Accepted on any command and ahead of every later argument, even as "--help=x".
  if (name == "help") return Exit{0, help_screen(path), ""};
  // Without has_version_flag, "--version" goes on to the option lookup and fails as unexpected.
  if (name == "version" && command.has_version_flag) {
    return Exit{0, "ravelin " + std::string(banner_) + "\n", ""};
  }
  auto option = std::ranges::find(command.options, name, &OptionSpec::name);
  if (option == command.options.end()) {
    return error("unexpected argument '--" + std::string(name) + "' found", path);
  }
  // A repeat is rejected whichever form each use takes, so "--url a --url=b" fails.
  if (options_.contains(option->name)) {
    return error("the argument '" + option_display(*option) + "' cannot be used multiple times",
                 path);
  }
  // A flag never consumes the next word; it only rejects an inline value.
  if (option->value_name.empty()) {
    if (inline_value) {
      return error("unexpected value '" + std::string(*inline_value) + "' for '" +
                       option_display(*option) + "' found; no more were expected",
                   path);
    }
    options_[option->name] = std::nullopt;
    return std::nullopt;
  }
  std::string_view value;
  if (inline_value) {
    value = *inline_value;
  } else {
    // A following word that looks like an option is not taken as the value.
    const bool has_next = index + 1 < args_.size();
    // A lone "-" counts as a value, so "--url -" stores "-" while "--url --force" fails.
    if (!has_next || (args_[index + 1].starts_with('-') && args_[index + 1] != "-")) {
      return error(
          "a value is required for '" + option_display(*option) + "' but none was supplied", path);
    }
    // Moves the caller's loop index past the value, so run never examines it as an argument.
    value = args_[++index];
    if (!base::unicode::is_valid_utf8(value)) {
      return error("invalid UTF-8 was detected in one or more arguments", path);
    }
  }
  options_[option->name] = std::string(value);
  return std::nullopt;
}

// Precondition: path holds the root and one top command, which run ensures because kRoot requires
// a subcommand. Any leaf other than show or check is taken as update.
Cli Parser::build(const std::vector<const CommandSpec*>& path) const {
  if (path[1]->name == "serve") return Cli{Serve{}};
  if (path.size() < 3) return Cli{Version{}};
  const std::string_view leaf = path[2]->name;
  if (leaf == "show") return Cli{Version{Show{}}};
  if (leaf == "check") return Cli{Version{Check{}}};
  UpdateArgs update;
  // A missing key leaves url empty. A present key always holds a string, because url is a valued
  // option.
  if (auto it = options_.find("url"); it != options_.end()) update.url = it->second;
  update.dry_run = options_.contains("dry-run");
  update.force = options_.contains("force");
  return Cli{Version{Update{std::move(update)}}};
}

std::variant<Cli, Exit> Parser::run() {
  std::vector<const CommandSpec*> path{&kRoot};
  // With nothing after the program name, the top help goes to standard error with the usage
  // status, unlike an explicit help request.
  if (args_.size() <= 1) return Exit{kUsageStatus, "", help_screen(path)};
  for (std::size_t i = 1; i < args_.size(); ++i) {
    const std::string_view arg = args_[i];
    // Checked before any matching, so the messages below can quote arg.
    if (!base::unicode::is_valid_utf8(arg)) {
      return error("invalid UTF-8 was detected in one or more arguments", path);
    }
    const CommandSpec& command = *path.back();
    // Only the word right after "--" is examined: it is reported as unexpected.
    if (arg == "--") {
      // Everything after it is positional, and no command takes positional arguments.
      if (i + 1 < args_.size()) {
        const std::string_view next = args_[i + 1];
        if (!base::unicode::is_valid_utf8(next)) {
          return error("invalid UTF-8 was detected in one or more arguments", path);
        }
        return error("unexpected argument '" + std::string(next) + "' found", path);
      }
      // A trailing "--" just ends the loop, and the required-subcommand check still applies:
      // "ravelin --" fails but "ravelin serve --" parses.
      break;
    }
    if (arg.starts_with("--")) {
      // long_option may advance i past a value it consumed.
      if (auto exit = long_option(arg, i, path)) return std::move(*exit);
      continue;
    }
    // A lone "-" is not a flag; it falls through to subcommand matching.
    if (arg.starts_with('-') && arg.size() > 1) {
      // Short flags are read left to right and the first one decides.
      const char flag = arg[1];
      // Only the character after '-' is read: "-hV" prints help and "-xh" reports '-x'.
      if (flag == 'h') return Exit{0, help_screen(path), ""};
      if (flag == 'V' && command.has_version_flag) {
        return Exit{0, "ravelin " + std::string(banner_) + "\n", ""};
      }
      return error("unexpected argument '-" + std::string(first_char(arg.substr(1))) + "' found",
                   path);
    }
    // Any extra word on a command without subcommands is an error.
    if (command.subcommands.empty()) {
      return error("unexpected argument '" + std::string(arg) + "' found", path);
    }
    // The rest of the arguments go to help_command, so nothing after "help" is read as an option.
    if (arg == "help") return help_command(i + 1, path);
    auto sub = std::ranges::find(command.subcommands, arg, &CommandSpec::name);
    if (sub == command.subcommands.end()) {
      return error("unrecognized subcommand '" + std::string(arg) + "'", path);
    }
    path.push_back(&*sub);
  }
  // Only kRoot sets this, so it fires only when no top command was given.
  if (path.back()->subcommand_required) {
    std::string names;
    // Each subcommand is listed and "help" is appended, giving "serve, version, help".
    for (const auto& sub : path.back()->subcommands) names += std::string(sub.name) + ", ";
    return error("'" + bin_name_ + "' requires a subcommand but one was not provided\n" +
                     "  [subcommands: " + names + "help]",
                 path);
  }
  return build(path);
}

}  // namespace

// A fresh Parser for each call, so options_ starts empty.
std::variant<Cli, Exit> parse(std::span<const std::string_view> args,
                              std::string_view version_banner) {
  return Parser(args, version_banner).run();
}

}  // namespace ravelin::cli
