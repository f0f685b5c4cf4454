// A spawned `ravelin serve` speaking MCP over its standard streams, for the forge end-to-end
// tests and benchmarks: line-by-line JSON-RPC with a read deadline, standard error kept in a
// file, and the environment base::process gives every test child plus what the test names.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"

namespace forge_test {

// A fresh directory under the system temp dir, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A loopback port that nothing listens on (bound once, then closed).
std::uint16_t closed_port();

class ServeProcess {
 public:
  // Variables to set over base::process::isolated_environment.
  using Environment = std::map<std::string, std::string>;

  // Where standard error goes: a file (stderr_text()), or a pipe that nobody ever reads.
  enum class Stderr { kFile, kUnreadPipe };

  ServeProcess(const std::string& executable, const Environment& environment,
               Stderr stderr_mode = Stderr::kFile);
  ~ServeProcess();  // closes stdin, waits briefly, kills if still running
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  void send_line(std::string_view line);
  // One line from standard output without its newline; nullopt at end or when `timeout` passes.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  // Sends a request with a fresh numeric id and returns the whole response object (the first
  // line carrying that id); a null value when none came within the deadline. Lines that are not
  // JSON are kept in stray_lines().
  boost::json::value request(std::string_view method, boost::json::value params);
  // initialize + notifications/initialized; returns the initialize response.
  boost::json::value initialize();
  // tools/call; `arguments` left out when it is null.
  boost::json::value call_tool(std::string_view name, boost::json::value arguments = nullptr);

  // Closes standard input and waits for the exit status (-1 when killed after the deadline).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string stderr_text() const;
  int pid() const { return child_->pid(); }
  const std::vector<std::string>& stray_lines() const { return stray_lines_; }

  static constexpr std::chrono::milliseconds kResponseDeadline{10000};

 private:
  std::optional<base::process::Child> child_;
  std::filesystem::path stderr_path_;
  TempDir scratch_;
  std::string buffer_;
  std::int64_t next_id_ = 1;
  std::optional<int> status_;
  std::vector<std::string> stray_lines_;
};

// The text of a successful tools/call answer; nullopt when the answer is not a result with one
// text item, isError false and no structuredContent.
std::optional<std::string> result_text(const boost::json::value& response);

// (code, message) of an error answer, or nullopt when the answer is not an error.
struct RpcError {
  std::int64_t code;
  std::string message;
  bool has_data;
};
std::optional<RpcError> rpc_error(const boost::json::value& response);

std::string read_file(const std::filesystem::path& path);

}  // namespace forge_test
