#include "mcp/stdio.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/blocking.hpp"
#include "base/os_error.hpp"

namespace mcp {

namespace asio = boost::asio;

namespace {

// How much one read asks for; lines longer than this simply take several reads.
constexpr std::size_t kReadChunk = 64 * 1024;
using Clock = std::chrono::steady_clock;

// One direction of the connection: the reactor when the descriptor can be polled, otherwise
// plain system calls on the blocking pool (regular files, /dev/null: epoll refuses them).
class Endpoint {
 public:
  Endpoint(asio::any_io_executor executor, int fd) : fd_(fd), stream_(std::move(executor)) {
    saved_flags_ = ::fcntl(fd_, F_GETFL);
    boost::system::error_code ec;
    stream_.assign(fd_, ec);
    polled_ = !ec;
  }
  ~Endpoint() {
    // The descriptor shares its open file with the caller's, whose blocking mode the reactor
    // changed: give it back as it was.
    if (saved_flags_ != -1) ::fcntl(fd_, F_SETFL, saved_flags_);
    if (polled_) {
      boost::system::error_code ec;
      stream_.close(ec);
    } else {
      ::close(fd_);
    }
  }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Bytes read into `out`; 0 at end of input.
  asio::awaitable<base::Result<std::size_t>> read_some(char* out, std::size_t size) {
    if (polled_) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(out, size),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) co_return std::size_t{0};
      if (ec) co_return base::fail(ec.message());
      co_return n;
    }
    int fd = fd_;
    // Plain numbers cross the pool: the count, or the negated errno.
    long n = co_await base::run_blocking([fd, out, size]() -> long {
      while (true) {
        ssize_t got = ::read(fd, out, size);
        if (got >= 0) return static_cast<long>(got);
        if (errno != EINTR) return -errno;
      }
    });
    if (n < 0) co_return base::fail(base::errno_text(static_cast<int>(-n)));
    co_return static_cast<std::size_t>(n);
  }

  // Writes every message followed by a line feed, in order, gathered into as few system calls
  // as the kernel allows: messages are not copied into one buffer first. `taken` is set to the
  // time of every write that moved bytes.
  asio::awaitable<base::Result<void>> write_lines(const std::vector<std::string>& messages,
                                                  std::atomic<Clock::rep>& taken) {
    static constexpr char kLineFeed = '\n';
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(messages.size() * 2);
    for (const auto& message : messages) {
      buffers.emplace_back(message.data(), message.size());
      buffers.emplace_back(&kLineFeed, 1);
    }
    if (polled_) {
      std::size_t moved = 0;
      auto progress = [&taken, &moved](const boost::system::error_code& ec,
                                       std::size_t transferred) -> std::size_t {
        if (transferred > moved) taken = Clock::now().time_since_epoch().count();
        moved = transferred;
        return ec ? 0 : kReadChunk;
      };
      auto [ec, n] = co_await asio::async_write(stream_, buffers, progress,
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return base::fail(ec.message());
      co_return base::Result<void>{};
    }
    int fd = fd_;
    int error = co_await base::run_blocking([fd, &buffers, &taken]() -> int {
      std::size_t first = 0;   // the first buffer not yet wholly written
      std::size_t offset = 0;  // bytes of it already written
      while (first < buffers.size()) {
        std::vector<iovec> chunk;
        for (std::size_t i = first; i < buffers.size() && chunk.size() < IOV_MAX; ++i) {
          const std::size_t skip = i == first ? offset : 0;
          chunk.push_back({const_cast<char*>(static_cast<const char*>(buffers[i].data())) + skip,
                           buffers[i].size() - skip});
        }
        ssize_t n = ::writev(fd, chunk.data(), static_cast<int>(chunk.size()));
        if (n < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        if (n > 0) taken = Clock::now().time_since_epoch().count();
        auto left = static_cast<std::size_t>(n);
        while (first < buffers.size() && left >= buffers[first].size() - offset) {
          left -= buffers[first].size() - offset;
          offset = 0;
          ++first;
        }
        offset += left;
      }
      return 0;
    });
    if (error != 0) co_return base::fail(base::errno_text(error));
    co_return base::Result<void>{};
  }

  // Ends a write waiting on the reactor (it fails as cancelled). Writes on the blocking pool go
  // to files, which never wait for a reader.
  void cancel() {
    if (!polled_) return;
    boost::system::error_code ec;
    stream_.cancel(ec);
  }

 private:
  int fd_;
  int saved_flags_ = -1;
  bool polled_ = false;
  asio::posix::stream_descriptor stream_;
};

class LineConnection final : public MessageChannel,
                             public std::enable_shared_from_this<LineConnection> {
 public:
  LineConnection(asio::any_io_executor executor, int input_fd, int output_fd,
                 std::chrono::milliseconds output_stall)
      : control_(asio::make_strand(executor)),
        input_(executor, input_fd),
        output_(executor, output_fd),
        output_stall_(output_stall) {}

  asio::awaitable<base::Result<std::optional<Incoming>>> receive() override {
    while (true) {
      std::size_t newline = buffer_.find('\n', scan_);
      if (newline == std::string::npos && at_end_ && (begin_ < buffer_.size() || skipping_)) {
        newline = buffer_.size();  // a last line without its line feed still counts
      }
      if (newline != std::string::npos) {
        std::size_t end = newline;
        if (end > begin_ && buffer_[end - 1] == '\r') --end;
        const bool too_long = skipping_ || end - begin_ > kMaxMessageBytes;
        std::string line = too_long ? std::string() : buffer_.substr(begin_, end - begin_);
        begin_ = scan_ = std::min(newline + 1, buffer_.size());
        skipping_ = false;
        if (too_long) co_return Incoming{std::string(), true};
        if (line.empty()) continue;
        co_return Incoming{std::move(line), false};
      }
      if (at_end_) co_return std::optional<Incoming>();
      if (buffer_.size() - begin_ > kMaxMessageBytes + 1) {
        // Past the limit even if a carriage return ends it: the rest of the line is read and
        // dropped as it comes, never held.
        skipping_ = true;
        begin_ = buffer_.size();
      }
      if (begin_ > 0) {
        buffer_.erase(0, begin_);
        begin_ = 0;
      }
      scan_ = buffer_.size();
      co_await wait_for_room();
      // Read into a buffer that is never zero-filled: only the pages a read writes become
      // resident, and a one-line read does not clear 64 KiB first.
      if (!chunk_) chunk_.reset(new char[kReadChunk]);
      auto n = co_await input_.read_some(chunk_.get(), kReadChunk);
      if (n) buffer_.append(chunk_.get(), *n);
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == 0) at_end_ = true;
    }
  }

  // Whoever finds no write in progress becomes the writer and also writes what others queue
  // meanwhile, so messages leave whole, in batches, with one write in flight at a time. A sender
  // whose message another writes waits until its batch has been written, and learns if that
  // failed.
  asio::awaitable<base::Result<void>> send(std::string message) override {
    bool writer = false;
    {
      std::lock_guard lock(mutex_);
      if (failure_) co_return base::fail(*failure_);
      if (!writing_) {
        writing_ = writer = true;
        queue_locked(std::move(message), {});
      }
    }
    if (!writer) {
      Wait wait = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Wait)>(
          [this](auto handler, std::string* text) { wait_or_write(std::move(handler), *text); },
          asio::use_awaitable, &message);
      if (wait.kind == Wait::kFailed) co_return base::fail(std::move(wait.error));
      if (wait.kind == Wait::kWritten) co_return base::Result<void>{};
    }
    auto written = co_await write_queued();
    co_return written;
  }

  asio::awaitable<bool> flush(std::chrono::milliseconds timeout) override {
    co_return co_await asio::co_spawn(control_, flush_on_control(shared_from_this(), timeout),
                                      asio::use_awaitable);
  }

 private:
  // Runs on `control_`, where the writer's wake-up is delivered.
  static asio::awaitable<bool> flush_on_control(std::shared_ptr<LineConnection> self,
                                                std::chrono::milliseconds timeout) {
    asio::steady_timer timer(self->control_, timeout);
    {
      std::lock_guard lock(self->mutex_);
      if (!self->writing_) co_return true;
      self->flush_waiter_ = &timer;
    }
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(self->mutex_);
    self->flush_waiter_ = nullptr;
    co_return !self->writing_;
  }

  // Returns once the unwritten answers are within the limit (or writing has failed).
  asio::awaitable<void> wait_for_room() {
    {
      std::lock_guard lock(mutex_);
      if (unwritten_bytes_ <= kMaxUnwrittenBytes || failure_) co_return;
    }
    co_await asio::co_spawn(control_, room_on_control(shared_from_this()), asio::use_awaitable);
  }

  // Runs on `control_`, where the writer's wake-up is delivered. Bounded: once the client has
  // taken nothing for `output_stall_` since the wait began, the output fails.
  static asio::awaitable<void> room_on_control(std::shared_ptr<LineConnection> self) {
    const Clock::time_point waiting_since = Clock::now();
    while (true) {
      const Clock::time_point taken{Clock::duration{self->taken_.load()}};
      const Clock::time_point deadline = std::max(waiting_since, taken) + self->output_stall_;
      asio::steady_timer timer(self->control_, deadline);
      {
        std::lock_guard lock(self->mutex_);
        if (self->unwritten_bytes_ <= kMaxUnwrittenBytes || self->failure_) co_return;
        if (Clock::now() >= deadline) break;
        self->room_waiter_ = &timer;
      }
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      std::lock_guard lock(self->mutex_);
      self->room_waiter_ = nullptr;
    }
    self->fail_stalled_output();
  }

  // The client takes none of its answers: they are dropped and their senders told, and the
  // write in progress is ended, so input and the drain go on.
  void fail_stalled_output() {
    std::vector<Queued> dropped;
    std::string error;
    {
      std::lock_guard lock(mutex_);
      if (unwritten_bytes_ <= kMaxUnwrittenBytes || failure_) return;  // taken meanwhile
      error = fmt::format("output not read for {} ms", output_stall_.count());
      failure_ = error;
      dropped.swap(pending_);
      for (const auto& queued : dropped) unwritten_bytes_ -= queued.message.size() + 1;
    }
    notify(dropped, Wait{Wait::kFailed, error});
    output_.cancel();
  }

  void wake_room_locked() {
    if ((!room_waiter_ && !stall_waiter_) || (unwritten_bytes_ > kMaxUnwrittenBytes && !failure_)) {
      return;
    }
    asio::post(control_, [self = shared_from_this()] {
      std::lock_guard lock(self->mutex_);
      if (self->room_waiter_) self->room_waiter_->cancel();
      if (self->stall_waiter_) self->stall_waiter_->cancel();
    });
  }

  void wake_flush_locked() {
    if (!flush_waiter_) return;
    asio::post(control_, [self = shared_from_this()] {
      std::lock_guard lock(self->mutex_);
      if (self->flush_waiter_) self->flush_waiter_->cancel();
    });
  }

  // What a sender waiting on another writer learns.
  struct Wait {
    enum Kind { kWritten, kFailed, kBecomeWriter } kind;
    std::string error;
  };
  using Waiter = std::move_only_function<void(Wait)>;
  struct Queued {
    std::string message;
    Waiter waiter;  // empty for the writer's own message
  };

  void queue_locked(std::string message, Waiter waiter) {
    unwritten_bytes_ += message.size() + 1;
    pending_.push_back(Queued{std::move(message), std::move(waiter)});
    if (unwritten_bytes_ > kMaxUnwrittenBytes && !failure_ && !stall_watched_) {
      stall_watched_ = true;
      // Posted: this runs under the lock, and a spawn may start the watch at once.
      asio::post(control_, [self = shared_from_this()] {
        asio::co_spawn(self->control_, watch_stall(self), asio::detached);
      });
    }
  }

  // The reader is not the only one who can wait on a client that takes nothing: once every
  // request slot is held by a request whose answer waits to be written, nothing reads input. So
  // the stall is also watched from the moment the answers pass the limit, on `control_`.
  static asio::awaitable<void> watch_stall(std::shared_ptr<LineConnection> self) {
    const Clock::time_point since = Clock::now();
    asio::steady_timer timer(self->control_);
    while (true) {
      const Clock::time_point taken{Clock::duration{self->taken_.load()}};
      const Clock::time_point deadline = std::max(since, taken) + self->output_stall_;
      {
        std::lock_guard lock(self->mutex_);
        if (self->unwritten_bytes_ <= kMaxUnwrittenBytes || self->failure_) {
          self->stall_watched_ = false;
          self->stall_waiter_ = nullptr;
          co_return;
        }
        if (Clock::now() >= deadline) {
          self->stall_watched_ = false;
          self->stall_waiter_ = nullptr;
          break;
        }
        timer.expires_at(deadline);
        self->stall_waiter_ = &timer;
      }
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    self->fail_stalled_output();
  }

  // A waiter that resumes the sender on `executor` (tracked, so that the sender's run time
  // does not run out of work meanwhile). A written batch resumes its senders at once where
  // their executors allow it, one after another: a message then costs no trip through the
  // scheduler, nor the wake-up of another thread. Any other outcome comes from inside
  // wait_or_write, which must not resume the sender before it has suspended: that is posted.
  template <class Handler, class Executor>
  static Waiter make_waiter(Handler handler, const Executor& executor) {
    return [handler = std::move(handler),
            executor = asio::prefer(executor, asio::execution::outstanding_work.tracked)](
               Wait wait) mutable {
      auto resume = [handler = std::move(handler), wait = std::move(wait)]() mutable {
        std::move(handler)(std::move(wait));
      };
      if (wait.kind == Wait::kWritten) {
        asio::dispatch(executor, std::move(resume));
      } else {
        asio::post(executor, std::move(resume));
      }
    };
  }

  // Queues `message` behind the writer at work, or (when it finished meanwhile) makes this
  // sender the writer.
  template <class Handler>
  void wait_or_write(Handler handler, std::string& message) {
    auto executor = asio::get_associated_executor(handler);
    // A request's task runs on a strand. Held as the strand itself, not type-erased, its
    // executor is tracked and dispatched to without an allocation each time.
    using Strand = asio::strand<asio::any_io_executor>;
    const Strand* strand = executor.template target<Strand>();
    Waiter waiter = strand ? make_waiter(std::move(handler), *strand)
                           : make_waiter(std::move(handler), executor);
    std::unique_lock lock(mutex_);
    if (failure_) {
      std::string error = *failure_;
      lock.unlock();
      waiter(Wait{Wait::kFailed, std::move(error)});
      return;
    }
    if (writing_) {
      queue_locked(std::move(message), std::move(waiter));
      return;
    }
    writing_ = true;
    queue_locked(std::move(message), {});
    lock.unlock();
    waiter(Wait{Wait::kBecomeWriter, {}});
  }

  static void notify(std::vector<Queued>& queue, const Wait& outcome) {
    for (auto& queued : queue) {
      if (queued.waiter) queued.waiter(outcome);
    }
  }

  // The writer's loop: batches until the queue is empty. Its own message is in the first batch.
  asio::awaitable<base::Result<void>> write_queued() {
    std::vector<Queued> batch;
    std::vector<std::string> texts;
    bool own_written = false;
    while (true) {
      batch.clear();
      texts.clear();
      {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) {
          writing_ = false;
          wake_flush_locked();
          co_return base::Result<void>{};
        }
        std::swap(batch, pending_);
      }
      texts.reserve(batch.size());
      for (auto& queued : batch) texts.push_back(std::move(queued.message));
      auto written = co_await output_.write_lines(texts, taken_);
      std::vector<Queued> failed;
      Wait outcome{Wait::kWritten, {}};
      {
        std::lock_guard lock(mutex_);
        for (const auto& text : texts) unwritten_bytes_ -= text.size() + 1;
        if (!written) {
          // A stalled output was failed first; its cancelled write says no more than that.
          if (!failure_) failure_ = written.error().message();
          outcome = Wait{Wait::kFailed, *failure_};
          failed.swap(pending_);
          unwritten_bytes_ = 0;
          writing_ = false;
          wake_flush_locked();
        }
        wake_room_locked();
      }
      notify(batch, outcome);
      notify(failed, outcome);
      if (!written) {
        // The writer's own message went out in the first batch: only then is its send a failure.
        if (own_written) co_return base::Result<void>{};
        co_return base::fail(outcome.error);
      }
      own_written = true;
    }
  }

  asio::strand<asio::any_io_executor> control_;
  Endpoint input_;
  Endpoint output_;

  // Input: only the one reading task touches these.
  std::unique_ptr<char[]> chunk_;
  std::string buffer_;
  std::size_t begin_ = 0;  // start of the first unreturned line
  std::size_t scan_ = 0;   // where the search for the next line feed resumes
  bool at_end_ = false;
  bool skipping_ = false;  // inside a line too long to keep

  std::mutex mutex_;
  std::vector<Queued> pending_;      // messages waiting for the writer, without line feeds
  std::size_t unwritten_bytes_ = 0;   // queued or being written, line feeds included
  bool writing_ = false;
  std::optional<std::string> failure_;
  asio::steady_timer* flush_waiter_ = nullptr;
  asio::steady_timer* room_waiter_ = nullptr;
  // The stall watch (watch_stall) runs while the answers are past the limit; its timer.
  bool stall_watched_ = false;
  asio::steady_timer* stall_waiter_ = nullptr;
  // When the client last took bytes of output (steady clock ticks); written by the writer.
  std::atomic<Clock::rep> taken_{0};
  const std::chrono::milliseconds output_stall_;
};

}  // namespace

base::Result<std::shared_ptr<MessageChannel>> open_line_connection(
    asio::any_io_executor executor, int input_fd, int output_fd,
    std::chrono::milliseconds output_stall) {
  int in = ::fcntl(input_fd, F_DUPFD_CLOEXEC, 3);
  if (in < 0) {
    return base::fail(fmt::format("duplicate input descriptor: {}", base::errno_text(errno)));
  }
  int out = ::fcntl(output_fd, F_DUPFD_CLOEXEC, 3);
  if (out < 0) {
    int error = errno;
    ::close(in);
    return base::fail(fmt::format("duplicate output descriptor: {}", base::errno_text(error)));
  }
  return std::make_shared<LineConnection>(std::move(executor), in, out, output_stall);
}

asio::awaitable<base::Result<QuitReason>> serve_fds(std::shared_ptr<const ServerHandler> handler,
                                                    int input_fd, int output_fd,
                                                    ServeOptions options) {
  auto connection = open_line_connection(co_await asio::this_coro::executor, input_fd, output_fd);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return co_await serve(std::move(handler), std::move(*connection), std::move(options));
}

asio::awaitable<base::Result<QuitReason>> serve_stdio(std::shared_ptr<const ServerHandler> handler,
                                                      ServeOptions options) {
  // A client that closes our output must cost a failed write (logged), not the process.
  std::signal(SIGPIPE, SIG_IGN);
  co_return co_await serve_fds(std::move(handler), STDIN_FILENO, STDOUT_FILENO, std::move(options));
}

}  // namespace mcp
