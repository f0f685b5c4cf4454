/*
 * Spawns the given executable with the single argument serve and exchanges newline-delimited
 * JSON-RPC with it over standard input and output. ServeProcess owns the child, a TempDir holding
 * the stderr log, a buffer that carries partial lines between read_line calls, and the next
 * request id. request writes one line, then reads lines until one is an object with the same
 * integer id, keeping lines that do not parse. initialize and call_tool build their params and go
 * through request. finish closes standard input, waits, kills on timeout and caches the status, so
 * the destructor does nothing once it has run.
 */
#include "forge_serve_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/process.hpp"

namespace forge_test {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno when called, so the failing call's errno must still be current; it always throws
// std::runtime_error.
[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// mkdtemp rewrites the trailing X characters in place inside pattern's buffer, so the name is
// built in a mutable string and copied into path_ only afterwards; a failure throws from the
// constructor, so no destructor runs for an object without a directory.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ravelin-forge-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  path_ = pattern;
}

// The error_code overload swallows removal errors, so destruction never throws even when the
// directory is already gone.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    die("bind");
  }
  ::close(fd);
  // sin_port is held in network byte order; ntohs converts it for the caller.
  return ntohs(address.sin_port);
}

// Standard input is always a pipe for send_line; read_line reads standard output through
// child_->out().
ServeProcess::ServeProcess(const std::string& executable, const Environment& environment,
                           Stderr stderr_mode) {
  namespace process = base::process;
  // scratch_ is fully constructed before the constructor body runs, so its directory already
  // exists here, and the log is removed with it when the ServeProcess is destroyed.
  stderr_path_ = scratch_.path() / "stderr.log";
  base::FileDescriptor err;
  process::Streams streams{.in = process::Stream::kPipe};
  if (stderr_mode == Stderr::kFile) {
    // O_TRUNC starts the log empty and O_CLOEXEC opens it close-on-exec; err stays open until
    // spawn has run because it is declared before the call.
    err.reset(::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!err) die("open stderr log");
    streams.err_fd = err.get();
  }
  // With kUnreadPipe the child's stderr pipe stays in child_, never read.
  auto child = process::spawn(
      {.executable = executable,
       .arguments = {"serve"},
       .environment = process::isolated_environment({environment.begin(), environment.end()})},
      streams);
  // A failed spawn throws with the error's rendered text, so no object exists without a child.
  if (!child) throw std::runtime_error(child.error().render());
  child_ = std::move(*child);
}

// When finish has not run yet, the child gets five seconds after its input closes before it is
// killed.
ServeProcess::~ServeProcess() {
  if (!status_) finish(std::chrono::seconds(5));
}

// The appended newline frames the message; the loop continues because write may take fewer bytes
// than asked, EINTR retries the remaining bytes and any other error throws.
void ServeProcess::send_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(child_->in().get(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("write to ravelin");
    }
    written += static_cast<std::size_t>(n);
  }
}

// A complete line already in buffer_ is returned first, so several lines from one read come out
// over successive calls without polling. Example: a read of "a\nb" yields "a" now and keeps "b"
// until a later read brings its newline. End of output, a read error or the deadline return
// nullopt and leave any partial line in buffer_.
std::optional<std::string> ServeProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    // Recomputed on each pass so EINTR retries and partial reads share one overall deadline
    // instead of each getting the full timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd poll_fd{child_->out().get(), POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, static_cast<int>(left));
    // A ready count of 0 is the timeout; a poll error other than EINTR also ends the wait with
    // nullopt.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(child_->out().get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the child closed standard output.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Ids start at 1 and increase per call, so each request on one process has its own id. The
// deadline spans the whole wait, so notifications and answers to other ids use up time from it.
boost::json::value ServeProcess::request(std::string_view method, boost::json::value params) {
  const std::int64_t id = next_id_++;
  boost::json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // A null params leaves the member out instead of sending "params":null.
  if (!params.is_null()) message["params"] = std::move(params);
  send_line(boost::json::serialize(message));
  const auto deadline = Clock::now() + kResponseDeadline;
  while (Clock::now() < deadline) {
    auto line =
        read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line) break;
    boost::system::error_code ec;
    auto value = boost::json::parse(*line, ec);
    if (ec) {
      // Only lines that are not JSON are kept; valid JSON that is not the awaited answer is
      // dropped without a record.
      stray_lines_.push_back(*line);
      continue;
    }
    if (value.is_object()) {
      const auto* got = value.get_object().if_contains("id");
      // Only an int64 id matches, so an answer whose id comes back as a string is not recognised.
      if (got != nullptr && got->is_int64() && got->get_int64() == id) return value;
    }
  }
  // JSON null means no matching answer came before the deadline or the end of output; callers test
  // it with is_null().
  return nullptr;
}

// The initialized notification is sent whatever the response was, even a null one, and nothing is
// awaited for it because it carries no id.
boost::json::value ServeProcess::initialize() {
  auto response = request(
      "initialize", boost::json::object{{"protocolVersion", "2025-11-25"},
                                        {"capabilities", boost::json::object{}},
                                        {"clientInfo", boost::json::object{{"name", "forge-e2e"},
                                                                           {"version", "1.0.0"}}}});
  send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  return response;
}

boost::json::value ServeProcess::call_tool(std::string_view name, boost::json::value arguments) {
  boost::json::object params{{"name", name}};
  if (!arguments.is_null()) params["arguments"] = std::move(arguments);
  return request("tools/call", std::move(params));
}

// Resetting the write end of standard input delivers end of input to the child. If it is still
// running after timeout it is killed and reaped with up to ten more seconds, and the status is -1.
int ServeProcess::finish(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  child_->in().reset();
  auto exit = child_->wait_for(timeout);
  if (!exit) {
    child_->kill();
    child_->wait_for(std::chrono::seconds(10));
  }
  // A normal exit records its code; death by a signal or a kill records -1. Later calls return
  // this cached value without touching the child.
  status_ = exit && exit->signal == 0 ? exit->code : -1;
  return *status_;
}

// Reads the log afresh on each call, so it shows what the child has written so far; in kUnreadPipe
// mode there is no file and the result is empty.
std::string ServeProcess::stderr_text() const { return read_file(stderr_path_); }

// Accepts only one shape: a result object whose content array holds exactly one object with type
// "text" and a string text, isError present and exactly false, and no structuredContent. Anything
// else, including a missing isError, gives nullopt.
std::optional<std::string> result_text(const boost::json::value& response) {
  const auto* object = response.if_object();
  const auto* result = object ? object->if_contains("result") : nullptr;
  if (result == nullptr || !result->is_object()) return std::nullopt;
  const auto& r = result->get_object();
  const auto* content = r.if_contains("content");
  const auto* is_error = r.if_contains("isError");
  if (content == nullptr || !content->is_array() || content->get_array().size() != 1 ||
      is_error == nullptr || *is_error != boost::json::value(false)) {
    return std::nullopt;
  }
  const auto* item = content->get_array()[0].if_object();
  if (item == nullptr || r.contains("structuredContent")) return std::nullopt;
  const auto* type = item->if_contains("type");
  const auto* text = item->if_contains("text");
  if (type == nullptr || *type != "text" || text == nullptr || !text->is_string()) {
    return std::nullopt;
  }
  return std::string(text->get_string());
}

// Requires an integer code and a string message; has_data records only whether data is present,
// not its value.
std::optional<RpcError> rpc_error(const boost::json::value& response) {
  const auto* object = response.if_object();
  const auto* error = object ? object->if_contains("error") : nullptr;
  if (error == nullptr || !error->is_object()) return std::nullopt;
  const auto& e = error->get_object();
  if (!e.contains("code") || !e.at("code").is_int64() || !e.contains("message") ||
      !e.at("message").is_string()) {
    return std::nullopt;
  }
  return RpcError{e.at("code").get_int64(), std::string(e.at("message").get_string()),
                  e.contains("data")};
}

// Binary mode returns the bytes unchanged; a file that cannot be opened gives an empty string
// rather than an exception.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace forge_test
