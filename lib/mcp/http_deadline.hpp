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
// `timed_out` says so until the next `arm`.
//
// The limit is a time kept here; the timer is set again only when it fires before the current
// limit or a nearer limit comes, so the arming and disarming around every read and write cost
// no timer system call and no cancelled wait. A wait that fires finds the limit as it is then:
// passed, it expires; moved on, it waits again; none, it does nothing. Each wait begun makes
// every earlier wait's handler, queued or cancelled, a stale one that leaves everything alone.
// Used from the executor's thread only.
class Deadline {
 public:
  Deadline(boost::asio::any_io_executor executor, std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(std::chrono::milliseconds limit);
  void disarm();
  bool timed_out() const;
  // No operation will follow: the wait under way goes, so nothing keeps the run time busy.
  void end();

 private:
  struct State;
  // Shared only with the waits under way, which hold it weakly: an expiry queued after the
  // owner has gone finds nothing to cancel.
  std::shared_ptr<State> state_;
};

}  // namespace mcp::streamable
