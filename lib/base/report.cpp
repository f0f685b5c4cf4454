/*
 * Builds error reports and renders them for the terminal. context() moves the current message to
 * the front of causes_, so causes_ always reads outermost first, and render() prints the message,
 * then the causes, then the raise position.
 */
#include "base/report.hpp"

#include <fmt/format.h>

#include <string_view>

namespace base {

Report::Report(std::string message, std::source_location where)
    : message_(std::move(message)), location_(where) {}

// Inserting at the front keeps the outermost-first order: wrapping "root" under "middle" and then
// "top" leaves causes_ as {"middle", "root"}. location_ is not touched, so the report still points
// to where it was raised.
Report Report::context(std::string message) && {
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(message);
  return std::move(*this);
}

// Copies first, so the original report is left unchanged, then reuses the rvalue form.
Report Report::context(std::string message) const& {
  Report copy = *this;
  return std::move(copy).context(std::move(message));
}

namespace {

// Continuation lines of a multi-line cause line up under its first line's text.
void append_indented(std::string& out, std::string_view text, std::string_view first_prefix,
                     std::string_view continuation) {
  out += first_prefix;
  for (char c : text) {
    out += c;
    if (c == '\n') out += continuation;
  }
  out += '\n';
}

}  // namespace

std::string Report::render() const {
  std::string out = "Error: ";
  out += message_;
  out += '\n';
  if (!causes_.empty()) {
    out += "\nCaused by:\n";
    if (causes_.size() == 1) {
      // A single cause has no index: every one of its lines, continuations included, is indented
      // four spaces.
      append_indented(out, causes_.front(), "    ", "    ");
    } else {
      for (std::size_t i = 0; i < causes_.size(); ++i) {
        // {:>4} right-aligns the index in four columns, so "   0: " is six characters wide and the
        // six-space continuation lines up under the cause text.
        append_indented(out, causes_[i], fmt::format("{:>4}: ", i), "      ");
      }
    }
  }
  out += fmt::format("\nLocation:\n    {}:{}:{}\n", location_.file_name(), location_.line(),
                     location_.column());
  return out;
}

}  // namespace base
