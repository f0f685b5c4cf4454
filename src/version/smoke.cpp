#include "version/smoke.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/blocking.hpp"
#include "base/os_error.hpp"
#include "version/install.hpp"
#include "version/text.hpp"

extern char** environ;

namespace ravelin::version {
namespace {

constexpr useconds_t kWaitPollMicros = 10000;

struct Captured {
  int wait_status = 0;
  std::string out;
  std::string err;
  bool timed_out = false;
  bool too_much = false;
};

// `{exe} --version` to its end; the errno when it cannot be started.
std::expected<Captured, int> run_version(const std::filesystem::path& exe,
                                         const SmokeLimits& limits) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int error_number = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(error_number);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::string program = exe.string();
  std::string flag = "--version";
  char* argv[] = {program.data(), flag.data(), nullptr};
  // A group of its own, so that a kill also reaches whatever it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(spawned);
  }

  Captured captured;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::string* sinks[] = {&captured.out, &captured.err};
  int open_count = 2;
  char buffer[4096];
  const bool bounded = limits.timeout.has_value();
  const auto deadline =
      std::chrono::steady_clock::now() + limits.timeout.value_or(std::chrono::milliseconds{0});
  while (open_count > 0 && !captured.timed_out && !captured.too_much) {
    int wait_ms = -1;
    if (bounded) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        captured.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
        if (sinks[i]->size() > limits.output_bytes) captured.too_much = true;
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  // Its output closed does not mean it ended: with a time-out, the wait is bounded too.
  while (!captured.timed_out && !captured.too_much) {
    const pid_t done = ::waitpid(pid, &captured.wait_status, bounded ? WNOHANG : 0);
    if (done == pid || (done < 0 && errno != EINTR)) return captured;
    if (!bounded) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      captured.timed_out = true;
    } else {
      ::usleep(kWaitPollMicros);
    }
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &captured.wait_status, 0) < 0 && errno == EINTR) {
  }
  return captured;
}

}  // namespace

std::string describe_exit(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int number = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(number);
    if (const char* name = ::sigabbrev_np(number)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(wait_status);
}

boost::asio::awaitable<base::Result<std::string>> verify_installed_binary(std::filesystem::path exe,
                                                                          SmokeLimits limits) {
  auto ran = co_await base::run_blocking([&exe, &limits] { return run_version(exe, limits); });
  const std::string command = exe.string() + " --version";
  if (!ran) {
    co_return std::unexpected(
        base::Report(base::os_error_text(ran.error())).context("spawn " + command));
  }
  if (ran->timed_out) {
    co_return base::fail(command + " did not exit within " +
                         std::to_string(limits.timeout->count()) + " ms; it was killed");
  }
  if (ran->too_much) {
    co_return base::fail(command + " wrote more than " + std::to_string(limits.output_bytes) +
                         " bytes to one stream; it was killed");
  }
  if (!WIFEXITED(ran->wait_status) || WEXITSTATUS(ran->wait_status) != 0) {
    const std::string err(trim_white_space(lossy_utf8(ran->err)));
    co_return base::fail(command + " exited with " + describe_exit(ran->wait_status) + ": " +
                         (err.empty() ? "no stderr" : err));
  }
  std::string out(trim_white_space(lossy_utf8(ran->out)));
  if (out.empty()) {
    co_return base::fail(command + " produced no output (expected the version banner)");
  }
  co_return out;
}

}  // namespace ravelin::version
