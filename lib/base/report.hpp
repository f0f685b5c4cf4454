// Error reports: the failure value of every fallible operation.
// A report carries its outermost message, the ordered chain of causes beneath it and the source
// position where it was first raised; `context` wraps it one level deeper under a new message.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace base {

class Report {
 public:
  explicit Report(std::string message,
                  std::source_location where = std::source_location::current());

  const std::string& message() const { return message_; }
  // Outermost first.
  const std::vector<std::string>& causes() const { return causes_; }
  const std::source_location& location() const { return location_; }

  // The current message becomes the first cause; the raise position is kept.
  Report context(std::string message) &&;
  Report context(std::string message) const&;

  // The terminal form: "Error: …", an optional "Caused by:" block and "Location:".
  std::string render() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::source_location location_;
};

template <class T>
using Result = std::expected<T, Report>;

// `return base::fail("…");` from a function returning Result<T>.
inline std::unexpected<Report> fail(std::string message,
                                    std::source_location where = std::source_location::current()) {
  return std::unexpected<Report>(Report(std::move(message), where));
}

// Wraps the error of `result` (if any) under `message`.
template <class T>
Result<T> with_context(Result<T>&& result, std::string message) {
  if (result) return std::move(result);
  return std::unexpected<Report>(std::move(result.error()).context(std::move(message)));
}

}  // namespace base
