/*
 * Starts child processes with posix_spawn and tracks each one through a Child that owns its pid, a
 * pidfd and our ends of its piped streams. spawn builds the pipes, the file actions and the signal
 * and group attributes. run then hands the pipes to asio, reads both outputs, writes the input and
 * waits on a duplicate of the pidfd, all at once and all awaited through the reactor. A child is
 * reaped once: its status is cached in status_, where later poll calls and the destructor find it.
 * Two helpers build a child's whole environment from ours.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/os_error.hpp"

extern char** environ;

namespace base::process {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
// Completion token that hands back the error_code in a tuple instead of throwing, so each
// coroutine below decides what an error means.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The variables a spawned test child keeps from ours.
constexpr std::array<std::string_view, 6> kKept = {"PATH",          "TMPDIR",       "ASAN_OPTIONS",
                                                   "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

// info starts zeroed, so a si_pid of 0 means waitid reported no exited child, as with WNOHANG
// while it still runs. For CLD_EXITED si_status is the exit code ("exit 3" gives {3, 0});
// otherwise it is the signal (SIGKILL gives {-1, 9}).
std::optional<ExitStatus> status_of(const siginfo_t& info) {
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ExitStatus{.code = info.si_status, .signal = 0};
  return ExitStatus{.code = -1, .signal = info.si_status};
}

// Collects `into` until end of file; stops the child when it writes past `limit`.
asio::awaitable<void> collect(asio::readable_pipe& pipe, std::string& into, std::size_t limit,
                              std::string_view name, Child& child, std::optional<Report>& failure) {
  // A stream that was not piped leaves its asio pipe unassigned, so this returns at once.
  if (!pipe.is_open()) co_return;
  char buffer[16384];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), kNoThrow);
    // End of file is the normal end; operation_aborted comes when run's time-out cancels the read,
    // and the time-out writes its own report.
    if (ec == asio::error::eof || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Both collectors and the time-out share one failure, and only the first one is kept.
      if (!failure) failure = Report(fmt::format("read its {}: {}", name, ec.message()));
      co_return;
    }
    // With a limit of 100000, a stream of exactly 100000 bytes fits and one of 100001 fails; the
    // read that crosses the limit is not appended.
    if (into.size() + n > limit) {
      // Closing our end stops a writer that the kill does not reach (one the child started).
      child.kill();
      pipe.close(ec);
      if (!failure) failure = Report(fmt::format("its {} exceeds {} bytes", name, limit));
      co_return;
    }
    into.append(buffer, n);
  }
}

asio::awaitable<void> feed(asio::writable_pipe& pipe, std::string_view input) {
  if (!pipe.is_open()) co_return;
  // A child that exits without reading its input is no failure of ours: its status tells.
  co_await asio::async_write(pipe, asio::buffer(input), kNoThrow);
  // Closing after the write gives the child end of file; with no input the view is empty, so the
  // child sees end of file at once.
  boost::system::error_code ignored;
  pipe.close(ignored);
}

// Waits for the pidfd duplicate to become readable, that is for the child to exit; an error,
// cancellation included, ends the wait the same way.
asio::awaitable<void> exited(asio::posix::stream_descriptor& watch) {
  co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, kNoThrow);
}

// Only a default disposition is changed, so a handler or an ignore that is already set stays;
// call_once makes the check run once even when runs start on several threads.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

}  // namespace

std::string ExitStatus::describe() const {
  // {3, 0} gives "exit status 3" and {-1, 9} gives "signal 9 (Killed)".
  if (signal == 0) return fmt::format("exit status {}", code);
  return fmt::format("signal {} ({})", signal, ::strsignal(signal));
}

// The moved-from Child is left with pid -1 and no status, so its destructor neither kills nor
// waits.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Kills and reaps the child this one held before taking over the other's, so that earlier
    // child is not left unreaped.
    reap_now();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { reap_now(); }

void Child::reap_now() {
  // Nothing to do for a moved-from or failed Child, or for one already reaped.
  if (pid_ < 0 || status_) return;
  kill();
  siginfo_t info{};
  // Blocks until the killed child is gone, retrying when a signal interrupts; if waitid fails
  // otherwise, info stays zeroed and status_ stays empty.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
  }
  status_ = status_of(info);
}

std::optional<ExitStatus> Child::poll() {
  // A cached status is returned as is, since waitid cannot report an already reaped child a second
  // time.
  if (status_ || pid_ < 0) return status_;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0) {
    status_ = status_of(info);
  }
  return status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each pass polls the pidfd, which becomes readable at exit, for at most the time left;
  // duration_cast truncates, so less than 1 ms left counts as none and nullopt is returned.
  while (!poll()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd watch{pidfd_.get(), POLLIN, 0};
    ::poll(&watch, 1, static_cast<int>(left.count()));
  }
  return status_;
}

void Child::kill() {
  // The group cannot have been reused: its leader's pid stays ours until we reap it.
  if (pid_ >= 0 && !status_) ::kill(-pid_, SIGKILL);
}

Result<Child> spawn(const Command& command, const Streams& streams) {
  // Each failure reads "<step>: <text> (os error N)" under "start <executable>": a missing program
  // gives "spawn: No such file or directory (os error 2)" under "start /nonexistent/program".
  const auto failed = [&](int error_number, std::string_view step) {
    return std::unexpected(Report(fmt::format("{}: {}", step, os_error_text(error_number)))
                               .context(fmt::format("start {}", command.executable.string())));
  };
  Child child;
  FileDescriptor child_ends[3];
  // With err_fd open no pipe is made for standard error; err_fd is duplicated onto 2 below
  // instead.
  const Stream wanted[3] = {streams.in, streams.out,
                            streams.err_fd >= 0 ? Stream::kInherit : streams.err};
  FileDescriptor* ours[3] = {&child.in_, &child.out_, &child.err_};
  for (int stream = 0; stream < 3; ++stream) {
    if (wanted[stream] != Stream::kPipe) continue;
    int ends[2];
    // O_CLOEXEC keeps both ends out of the child; its own end reaches it only through the dup2
    // below, which gives a descriptor without the flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) return failed(errno, "create a pipe");
    // The child reads its input from the read end and writes its outputs to the write end.
    const bool input = stream == 0;
    child_ends[stream].reset(input ? ends[0] : ends[1]);
    ours[stream]->reset(input ? ends[1] : ends[0]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  for (int stream = 0; stream < 3; ++stream) {
    // A stream wanted as kInherit gets no action and keeps our descriptor.
    if (child_ends[stream]) {
      posix_spawn_file_actions_adddup2(&actions, child_ends[stream].get(), stream);
    } else if (wanted[stream] == Stream::kNull) {
      posix_spawn_file_actions_addopen(&actions, stream, "/dev/null",
                                       stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (streams.err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, streams.err_fd, 2);
  // Descriptors opened without O_CLOEXEC (by a library, say) must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // An empty mask, with every signal reset to its default, means that signals we block or ignore
  // do not carry over, SIGPIPE among them once run has ignored it.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // A group of its own, so that a kill reaches whatever it started as well.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_text;
  argv_text.reserve(command.arguments.size() + 1);
  argv_text.push_back(command.program_name.empty() ? command.executable.string()
                                                   : command.program_name);
  argv_text.insert(argv_text.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv, envp;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  // posix_spawn takes non-const char pointers, so argv and envp point into these local copies,
  // which stay alive through the call.
  std::vector<std::string> env_text = command.environment;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  const int spawned = ::posix_spawn(&child.pid_, command.executable.c_str(), &actions, &attributes,
                                    argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number rather than setting errno; pid_ is reset so the
  // destructor does not kill or wait on a pid that belongs to no child.
  if (spawned != 0) {
    child.pid_ = -1;
    return failed(spawned, "spawn");
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid_, 0));
  if (pidfd < 0) return failed(errno, "open a pidfd");  // the Child kills and reaps it
  child.pidfd_.reset(pidfd);
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return child;
}

asio::awaitable<Result<Output>> run(Command command, RunOptions options) {
  const auto name = command.executable.string();
  // Standard input is piped only when there is input to write; both outputs keep the default
  // pipes.
  auto started = spawn(command, Streams{.in = options.input ? Stream::kPipe : Stream::kNull});
  // A start failure comes back as is, under "start …", without the "run …" context.
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto output = co_await run(std::move(*started), std::move(options));
  // Failures of the run gain the context "run <executable>": for example "run /bin/sh" over the
  // cause "its standard output exceeds 100000 bytes".
  co_return with_context(std::move(output), fmt::format("run {}", name));
}

asio::awaitable<Result<Output>> run(Child child, RunOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  asio::writable_pipe in(executor);
  if (child.in()) {
    if (options.input) ignore_sigpipe_once();
    in.assign(child.in().release());
  }
  asio::readable_pipe out(executor);
  if (child.out()) out.assign(child.out().release());
  asio::readable_pipe err(executor);
  if (child.err()) err.assign(child.err().release());
  // A duplicate, so the stream_descriptor owns and closes its own descriptor while child keeps its
  // pidfd for the poll calls below.
  const int watch_fd = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (watch_fd < 0) {
    co_return std::unexpected(Report(fmt::format("watch its exit: {}", os_error_text(errno))));
  }
  asio::posix::stream_descriptor watch(executor, watch_fd);

  Output output;
  std::optional<Report> failure;
  // operator&& runs all four together and completes when each one has; reading while writing keeps
  // a child that fills its output pipe before it reads all its input from deadlocking.
  auto all = [&]() -> asio::awaitable<void> {
    co_await (collect(out, output.out, options.output_limit, "standard output", child, failure) &&
              collect(err, output.err, options.output_limit, "standard error", child, failure) &&
              feed(in, options.input ? std::string_view(*options.input) : std::string_view()) &&
              exited(watch));
  };
  if (options.timeout) {
    asio::steady_timer timer(executor, *options.timeout);
    // operator|| completes at the first to finish and cancels the other; index 1 means the timer
    // fired first, and the cancelled reads return on operation_aborted.
    const auto finished = co_await (all() || timer.async_wait(kNoThrow));
    if (finished.index() == 1) {
      child.kill();
      failure = Report(fmt::format("it did not finish within {} ms", options.timeout->count()));
    }
  } else {
    co_await all();
  }
  // Killed or not, it is gone or going: wait for that without blocking the worker.
  while (!child.poll()) co_await exited(watch);
  // A failure outranks the exit status, even though the child has been reaped by now.
  if (failure) co_return std::unexpected(std::move(*failure));
  // poll returns the status cached by the loop above.
  output.status = *child.poll();
  co_return output;
}

std::vector<std::string> isolated_environment(
    const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> environment;
  // name is the text before the first '=', or the whole entry when there is none; only exact
  // matches with kKept are copied.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    for (const auto kept : kKept) {
      if (name == kept) environment.emplace_back(text);
    }
  }
  for (const auto& [name, value] : set) {
    // Any earlier entry for the same name, kept or set, is removed before the new one is appended,
    // so {"A","1"},{"A","2"} leaves only "A=2".
    std::erase_if(environment, [&](const std::string& entry) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
    environment.push_back(name + "=" + value);
  }
  return environment;
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> environment;
  // Every entry of environ is copied as it stands.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  return environment;
}

}  // namespace base::process
