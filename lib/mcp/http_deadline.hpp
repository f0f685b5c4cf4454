// The deadline of a connection's socket operations.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace mcp::streamable {

// One timer guarding one operation at a time: `arm` before the operation, `disarm` once it has
// completed. When the limit passes first, `on_expiry` runs (it cancels the operation) and
// `timed_out` says so until the next `arm`. A wait can complete, its handler queued, just as the
// operation completes and is disarmed, when cancelling the timer no longer reaches it; so arms
// and disarms are counted, and an expiry that finds a newer count leaves the next operation
// alone. Used from the executor's thread only.
class Deadline {
 public:
  Deadline(boost::asio::any_io_executor executor, std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(std::chrono::milliseconds limit);
  void disarm();
  bool timed_out() const;

 private:
  struct State;
  // Shared only with the waits under way, which hold it weakly: an expiry queued after the
  // owner has gone finds nothing to cancel.
  std::shared_ptr<State> state_;
};

}  // namespace mcp::streamable
