// Structured logging to standard error.
// Layers: the filter (directives `level` and `target=level`, a target covering its sub-modules),
// spans (immutable chains carried by value with the work they describe, never thread-local,
// because coroutines hop threads) and the line writer. Until `init` is called every event is
// discarded, so code paths that never set logging up (the `version` commands) stay silent.
#pragma once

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
