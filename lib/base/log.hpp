// Structured logging to standard error.
// Layers: the filter (directives `level` and `target=level`, a target covering its sub-modules),
// spans (immutable chains carried by value with the work they describe, never thread-local,
// because coroutines hop threads), the line format, and the standard-error queue. Until `init`
// is called every event is discarded, so code paths that never set logging up (the `version`
// commands) stay silent.
//
// Nothing that logs ever waits for standard error: text goes into a bounded queue that a
// thread of its own writes out. A reader that stops reading fills the pipe, then the queue;
// from then on new text is dropped and counted, and the count is written as a line of its own
// (kDroppedMessage) once the queue has room again.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::log {

enum class Level { kError = 1, kWarn, kInfo, kDebug, kTrace };

// The environment variable that holds the filter directives.
inline constexpr std::string_view kFilterVariable = "RAVELIN_LOG";

struct Field {
  std::string name;
  std::string value;
  bool quoted;  // plain text is written quoted (name="text"), display values as they are
};

inline Field text(std::string name, std::string_view value) {
  return Field{std::move(name), std::string(value), true};
}
inline Field display(std::string name, std::string value) {
  return Field{std::move(name), std::move(value), false};
}

struct Span {
  std::string name;
  std::vector<Field> fields;
};

// An immutable chain of spans, outermost first when written; cheap to copy.
class Spans {
 public:
  Spans() = default;
  Spans enter(Span span) const;
  bool empty() const { return !node_; }

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
  friend std::string format_line(Level, std::string_view, const Spans&, std::string_view,
                                 const std::vector<Field>&, bool, std::string_view);
};

class Filter {
 public:
  // Falls back to `info` for everything when `spec` is absent or any directive is invalid.
  static Filter parse(std::optional<std::string_view> spec);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: applies to every target
    int max_level;  // 0: off
  };
  std::vector<Directive> directives_;  // most specific first
};

// The most text waiting for standard error; more is dropped and counted.
inline constexpr std::size_t kStderrQueueBytes = std::size_t{1} << 20;
// How long the process waits at exit for queued text to go out.
inline constexpr std::chrono::milliseconds kExitFlushWait{2000};
// The warning that reports dropped text, with the field dropped=N (lines).
inline constexpr std::string_view kDroppedMessage =
    "standard error was not being read; log lines were dropped";

// A bounded queue of text written to one file descriptor by a thread of its own.
class WriteQueue {
 public:
  // `dropped_line(n)`: the text that reports n dropped pieces.
  WriteQueue(int fd, std::size_t capacity, std::function<std::string(std::size_t)> dropped_line);
  ~WriteQueue();  // stops the writer after what it is writing now; the rest is dropped
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Never blocks on the descriptor: queues `text`, or drops and counts it when the queue is
  // full.
  void push(std::string text);
  // Waits until everything queued so far has been written or `timeout` passed; true if written.
  bool flush(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Raw text (not a log line) for standard error through the process's queue, whether logging
// is set up or not.
void write_stderr(std::string text);
// Waits for the standard-error queue (see WriteQueue::flush).
bool flush_stderr(std::chrono::milliseconds timeout = kExitFlushWait);

// Installs the global logger writing to standard error.
void init(Filter filter, bool colour);
// Reads the filter variable and NO_COLOR, then `init`.
void init_from_env();

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, const Spans& spans, std::string_view message,
           const std::vector<Field>& fields = {});

inline void error(std::string_view target, std::string_view message,
                  const std::vector<Field>& fields = {}, const Spans& spans = {}) {
  event(Level::kError, target, spans, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 const std::vector<Field>& fields = {}, const Spans& spans = {}) {
  event(Level::kWarn, target, spans, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 const std::vector<Field>& fields = {}, const Spans& spans = {}) {
  event(Level::kInfo, target, spans, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  const std::vector<Field>& fields = {}, const Spans& spans = {}) {
  event(Level::kDebug, target, spans, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  const std::vector<Field>& fields = {}, const Spans& spans = {}) {
  event(Level::kTrace, target, spans, message, fields);
}

// One finished line including its trailing newline; exposed for tests.
std::string format_line(Level level, std::string_view target, const Spans& spans,
                        std::string_view message, const std::vector<Field>& fields, bool colour,
                        std::string_view timestamp);

}  // namespace base::log
