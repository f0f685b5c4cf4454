// Child processes: start one with an explicit argument vector and environment, then either
// talk to it over its pipes (spawn) or run it to completion and collect its output (run).
//
// Our own over posix_spawn rather than Boost.Process v2 (1.81): its launchers fork and then, in
// the child, call io_context::notify_fork, which takes the reactor's mutex and rebuilds its epoll
// set. In our multi-threaded process another thread may hold that mutex at the fork, and under
// its vfork launcher the child rewrites the parent's reactor state. posix_spawn touches no state
// of ours in the child, and a pidfd lets the run time wait for the exit without a SIGCHLD
// handler or a thread.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/report.hpp"

namespace base::process {

// What to run. The environment is the child's whole environment: nothing of ours leaks in.
struct Command {
  std::filesystem::path executable{};      // run as given, never searched for on PATH
  std::vector<std::string> arguments{};    // after argv[0]
  std::string program_name{};              // argv[0]; the executable's path when empty
  std::vector<std::string> environment{};  // "NAME=value" entries
};

// How one exited: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = -1;   // -1 when a signal ended it
  int signal = 0;  // 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
  // "exit status 3" or "signal 9 (Killed)"
  std::string describe() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Where one standard stream of the child goes.
enum class Stream {
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the Child holds
  kInherit,  // ours
};

struct Streams {
  Stream in = Stream::kNull;
  Stream out = Stream::kPipe;
  Stream err = Stream::kPipe;
  // When open, standard error goes here instead (a log file, say); `err` is then ignored.
  int err_fd = -1;
};

// A started child. Destroying one that still runs kills it (SIGKILL) and reaps it.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Becomes readable when the child has exited.
  int pidfd() const { return pidfd_.get(); }
  // Our ends of the piped streams; empty for the others. Taking one hands it over.
  FileDescriptor& in() { return in_; }
  FileDescriptor& out() { return out_; }
  FileDescriptor& err() { return err_; }

  // Blocks until the child exits or `timeout` passes (nullopt): for tests and tools, never on a
  // run-time worker.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // Collects the exit status if the child has exited; nullopt while it runs.
  std::optional<ExitStatus> poll();
  // SIGKILL, unless it has been reaped already.
  void kill();

 private:
  friend Result<Child> spawn(const Command& command, const Streams& streams);
  Child() = default;
  void reap_now();

  pid_t pid_ = -1;
  FileDescriptor pidfd_;
  FileDescriptor in_, out_, err_;
  std::optional<ExitStatus> status_;
};

// Starts `command`. The child begins with default signal dispositions, no blocked signals and
// only its three standard streams open.
Result<Child> spawn(const Command& command, const Streams& streams = {});

// Bytes kept of each output stream by default; a child writing more is stopped.
inline constexpr std::size_t kOutputLimit = 16 * 1024 * 1024;
// How long run() waits for a child by default before it is killed.
inline constexpr std::chrono::milliseconds kRunTimeout{30000};

struct RunOptions {
  // Written to standard input, which is then closed; standard input is /dev/null without it.
  std::optional<std::string> input{};
  std::size_t output_limit = kOutputLimit;  // per stream
  // None waits as long as the child runs: only for a caller that must not cut a slow child
  // short, whose output limit then stays the one bound.
  std::optional<std::chrono::milliseconds> timeout = kRunTimeout;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs `command` to its end on the calling coroutine's executor without blocking it: the pipes
// and the exit are awaited through the reactor. A child that outlives `timeout` or writes more
// than `output_limit` to either stream is killed and the run fails; so does a start that fails.
// A child that ends by a non-zero status or a signal is an Output, not a failure: callers judge.
// Writing input to a child that exits without reading it needs SIGPIPE ignored; run() ignores it
// for the process when it is at its default.
boost::asio::awaitable<Result<Output>> run(Command command, RunOptions options = {});
// The same for a child already started, so that a failure to start it stays apart from the
// rest. Only its piped streams are read or written: `options.input` needs standard input piped.
boost::asio::awaitable<Result<Output>> run(Child child, RunOptions options = {});

// The environment of a child started by a test or a benchmark: from ours only PATH, TMPDIR and
// the sanitizers' options, then `set` (later entries win).
std::vector<std::string> isolated_environment(
    const std::vector<std::pair<std::string, std::string>>& set = {});
// Ours, whole: for a child that is to run as we do.
std::vector<std::string> inherited_environment();

}  // namespace base::process
