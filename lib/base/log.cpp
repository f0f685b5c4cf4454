/*
 * Implements the logging layers: filter directives tried in order from most specific to least,
 * spans linked as shared parent chains, line formatting, and a bounded queue that a detached
 * thread writes out to a descriptor. An event loads the logger pointer that init installed, checks
 * the filter, formats the line and pushes it onto the standard-error queue, which is created on
 * first use and never destroyed. Drops are counted under the queue's mutex and reported by the
 * writer in its next batch; a static object flushes the queue for a bounded time at exit, if the
 * queue was ever created.
 */
#include "base/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/ascii.hpp"
#include "base/datetime.hpp"
#include "base/quote.hpp"

namespace base::log {

struct Spans::Node {
  Span span;
  std::shared_ptr<const Node> parent;
};

Spans Spans::enter(Span span) const {
  Spans child;
  // The child shares its parent chain rather than copying it, so entering a span costs one
  // allocation and leaves the parent unchanged.
  child.node_ = std::make_shared<const Node>(Node{std::move(span), node_});
  return child;
}

namespace {

// The most verbose level a directive lets through; 0 is "off", -1 an unknown word.
int parse_level(std::string_view word) {
  const std::string lower = ascii::to_lower(word);
  // Levels run from 1 for error to 5 for trace, so off's 0 lets nothing pass the "level <=
  // max_level" test.
  if (lower == "off") return 0;
  if (lower == "error") return static_cast<int>(Level::kError);
  if (lower == "warn") return static_cast<int>(Level::kWarn);
  if (lower == "info") return static_cast<int>(Level::kInfo);
  if (lower == "debug") return static_cast<int>(Level::kDebug);
  if (lower == "trace") return static_cast<int>(Level::kTrace);
  return -1;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(),
                     [](char c) { return ascii::is_alnum(c) || c == '_' || c == ':' || c == '-'; });
}

// `ravelin` covers `ravelin` and `ravelin::http`, not `ravelinx`.
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  // What follows the prefix must begin with "::", so a prefix that stops in the middle of a word
  // does not match.
  return target.size() == directive_target.size() ||
         target.substr(directive_target.size()).starts_with("::");
}

constexpr auto trim = ascii::trim_blanks;

}  // namespace

// Longer targets first, equal ones in their given order. An insertion sort: the lists are a
// handful long, and libstdc++'s stable_sort trips clang's deprecation warnings.
template <class Directive>
void most_specific_first(std::vector<Directive>& directives) {
  for (std::size_t i = 1; i < directives.size(); ++i) {
    // The strict < stops at equal lengths, so directives for the same target keep their given
    // order.
    for (std::size_t j = i; j > 0 && directives[j - 1].target.size() < directives[j].target.size();
         --j) {
      std::swap(directives[j - 1], directives[j]);
    }
  }
}

Filter Filter::parse(std::optional<std::string_view> spec) {
  Filter info_only;
  info_only.directives_.push_back({"", static_cast<int>(Level::kInfo)});
  if (!spec) return info_only;

  Filter filter;
  std::string_view rest = *spec;
  while (true) {
    auto comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        int level = parse_level(item);
        if (level < 0) return info_only;
        filter.directives_.push_back({"", level});
      } else {
        std::string_view target = trim(item.substr(0, eq));
        int level = parse_level(trim(item.substr(eq + 1)));
        if (level < 0 || !valid_target(target)) return info_only;
        filter.directives_.push_back({std::string(target), level});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A spec that holds only blanks or commas, including "", produces no directives and also means
  // info.
  if (filter.directives_.empty()) return info_only;
  // Most specific target first; among equals the later directive wins.
  most_specific_first(filter.directives_);
  std::vector<Directive> unique;
  // Walking backwards reaches the later of two directives for the same target first, so that is
  // the one kept.
  for (auto it = filter.directives_.rbegin(); it != filter.directives_.rend(); ++it) {
    if (std::none_of(unique.begin(), unique.end(),
                     [&](const Directive& d) { return d.target == it->target; })) {
      unique.push_back(*it);
    }
  }
  // The reverse walk flipped the order, and sorting again puts the longest targets first. The
  // order among different targets of equal length does not matter, because only one of them can be
  // a prefix of a given target.
  most_specific_first(unique);
  filter.directives_ = std::move(unique);
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // The first directive that covers the target decides, even if a broader one later is looser:
    // with "ravelin=off,info", an error from ravelin is dropped.
    if (covers(d.target, target)) return static_cast<int>(level) <= d.max_level;
  }
  // Here no directive covers the target: with only "ravelin=debug", events from mcp are dropped at
  // every level.
  return false;
}

namespace {

void append_fields(std::string& out, const std::vector<Field>& fields, bool leading_space) {
  bool first = true;
  for (const auto& f : fields) {
    if (leading_space || !first) out += ' ';
    first = false;
    out += f.name;
    out += '=';
    if (f.quoted) {
      out += quote_string(f.value);
    } else {
      out += f.value;
    }
  }
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::kError: return "ERROR";
    // Padded to five characters so that everything after the level lines up.
    case Level::kWarn: return " WARN";
    case Level::kInfo: return " INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  return "?????";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::kError: return "\x1b[31m";
    case Level::kWarn: return "\x1b[33m";
    case Level::kInfo: return "\x1b[32m";
    case Level::kDebug: return "\x1b[34m";
    case Level::kTrace: return "\x1b[35m";
  }
  return "";
}

struct Logger {
  Filter filter;
  bool colour = false;
};

std::atomic<const Logger*> g_logger{nullptr};

// The most the writer takes out of the queue for one write.
constexpr std::size_t kBatchBytes = 64 * 1024;

void write_all(int fd, std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken descriptor: the text has nowhere to go
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

struct WriteQueue::State {
  State(int descriptor, std::size_t limit, std::function<std::string(std::size_t)> report)
      : fd(descriptor), capacity(limit), dropped_line(std::move(report)) {}

  const int fd;
  const std::size_t capacity;
  const std::function<std::string(std::size_t)> dropped_line;
  std::mutex mutex;
  std::condition_variable wake;  // text queued, or stopping
  std::condition_variable idle;  // a write finished
  std::deque<std::string> items;
  std::size_t bytes = 0;
  std::size_t dropped = 0;
  std::uint64_t accepted = 0;  // items ever queued
  std::uint64_t written = 0;   // items ever written (or given up on)
  bool stopping = false;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      // A pending drop count is enough to wake the writer, so the report goes out even if nothing
      // was queued after the drops.
      wake.wait(lock, [&] { return stopping || !items.empty() || dropped > 0; });
      if (stopping) return;
      std::string batch;
      std::uint64_t count = 0;
      // The size is checked before each append, so a batch can exceed kBatchBytes by up to one
      // item.
      while (!items.empty() && batch.size() < kBatchBytes) {
        batch += items.front();
        bytes -= items.front().size();
        items.pop_front();
        ++count;
      }
      if (dropped > 0) {
        // The report follows the text taken with it, and the count starts again, so drops that
        // happen during the write below go into the next report.
        batch += dropped_line(dropped);
        dropped = 0;
      }
      // The lock is released during the write so that push never waits on the descriptor.
      lock.unlock();
      write_all(fd, batch);  // may block for as long as nobody reads: only this thread waits
      lock.lock();
      // Counted even when write_all gave up on a broken descriptor, so flush does not wait for
      // text that can never be written; the report line is not counted.
      written += count;
      idle.notify_all();
    }
  }
};

WriteQueue::WriteQueue(int fd, std::size_t capacity,
                       std::function<std::string(std::size_t)> dropped_line)
    : state_(std::make_shared<State>(fd, capacity, std::move(dropped_line))) {
  // Detached: a writer stuck on a pipe nobody reads must not hold up the owner's destruction.
  // It keeps the state alive for as long as it runs.
  std::thread([state = state_] { state->run(); }).detach();
}

WriteQueue::~WriteQueue() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
}

void WriteQueue::push(std::string text) {
  std::lock_guard lock(state_->mutex);
  // A text larger than the capacity is always dropped. With a capacity of 4096, a 100-byte text is
  // dropped once 3997 bytes are waiting, since 4097 exceeds 4096.
  if (state_->bytes + text.size() > state_->capacity) {
    ++state_->dropped;
    return;
  }
  state_->bytes += text.size();
  state_->items.push_back(std::move(text));
  ++state_->accepted;
  state_->wake.notify_one();
}

bool WriteQueue::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // Only items accepted before this call are waited for; later pushes do not extend the wait, and
  // dropped items are never counted.
  const std::uint64_t target = state_->accepted;
  return state_->idle.wait_for(lock, timeout, [&] { return state_->written >= target; });
}

namespace {

std::string dropped_report(std::size_t count) {
  // The report uses the installed logger's colour setting but skips its filter, because the queue
  // writes it directly.
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return format_line(Level::kWarn, "ravelin::log", {}, kDroppedMessage,
                     {display("dropped", std::to_string(count))}, logger && logger->colour,
                     datetime::utc_now_micros());
}

std::atomic<bool> g_stderr_used{false};

WriteQueue& stderr_queue() {
  // Never destroyed: text may be queued from any thread until the process ends.
  static WriteQueue* const queue = [] {
    // Recorded so that the exit flush does not create a queue only to wait on it.
    g_stderr_used = true;
    return new WriteQueue(STDERR_FILENO, kStderrQueueBytes, dropped_report);
  }();
  return *queue;
}

// At exit, queued text gets a bounded chance to go out.
struct FlushAtExit {
  // Runs during static destruction at normal exit; the wait is bounded by flush_stderr's default,
  // kExitFlushWait.
  ~FlushAtExit() {
    if (g_stderr_used) flush_stderr();
  }
} g_flush_at_exit;

}  // namespace

void write_stderr(std::string text) { stderr_queue().push(std::move(text)); }

bool flush_stderr(std::chrono::milliseconds timeout) { return stderr_queue().flush(timeout); }

std::string format_line(Level level, std::string_view target, const Spans& spans,
                        std::string_view message, const std::vector<Field>& fields, bool colour,
                        std::string_view timestamp) {
  std::string out;
  out.reserve(128);
  if (colour) out += "\x1b[2m";
  out += timestamp;
  if (colour) out += "\x1b[0m";
  out += ' ';
  if (colour) out += level_colour(level);
  out += level_text(level);
  if (colour) out += "\x1b[0m";
  out += ' ';

  std::vector<const Spans::Node*> chain;
  // The nodes link from innermost to outermost, so the chain is collected first and then written
  // in reverse, outermost first.
  for (const Spans::Node* n = spans.node_.get(); n; n = n->parent.get()) chain.push_back(n);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (colour) out += "\x1b[1m";
    out += (*it)->span.name;
    if (colour) out += "\x1b[0m";
    if (!(*it)->span.fields.empty()) {
      out += '{';
      append_fields(out, (*it)->span.fields, false);
      out += '}';
    }
    out += ':';
  }
  if (!chain.empty()) out += ' ';

  if (colour) out += "\x1b[2m";
  out += target;
  out += ':';
  if (colour) out += "\x1b[0m";
  out += ' ';
  out += message;
  append_fields(out, fields, true);
  out += '\n';
  return out;
}

void init(Filter filter, bool colour) {
  // Installed once per process and kept to its end: events may be logged from any thread.
  auto* logger = new Logger{std::move(filter), colour};
  delete g_logger.exchange(logger);
}

void init_from_env() {
  std::optional<std::string_view> spec;
  // An unset variable leaves spec empty, which parse turns into info for every target.
  if (const char* v = std::getenv(std::string(kFilterVariable).c_str())) spec = v;
  const char* no_colour = std::getenv("NO_COLOR");
  // Colour is turned off only when NO_COLOR is set to a non-empty value.
  init(Filter::parse(spec), !(no_colour && *no_colour));
}

bool enabled(Level level, std::string_view target) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger && logger->filter.enabled(level, target);
}

void event(Level level, std::string_view target, const Spans& spans, std::string_view message,
           const std::vector<Field>& fields) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  // The filter is checked before formatting, so a disabled event costs no string building.
  if (!logger || !logger->filter.enabled(level, target)) return;
  write_stderr(format_line(level, target, spans, message, fields, logger->colour,
                           datetime::utc_now_micros()));
}

}  // namespace base::log
