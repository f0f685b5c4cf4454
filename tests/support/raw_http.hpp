// Raw bytes to a loopback HTTP server: for requests no well-behaved client sends (malformed,
// half-sent, pipelined) and for reading exactly what came back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace test_support {

struct RawResult {
  std::string received;
  bool closed_by_server = false;
  std::chrono::milliseconds elapsed{0};  // from connecting until the close or the time-out
};

// One connection to 127.0.0.1:port, connected when constructed, for tests that hold connections
// open or read in steps.
class RawConnection {
 public:
  // `receive_buffer`: a receive buffer this small (in bytes), for a client that stops reading.
  explicit RawConnection(std::uint16_t port, int receive_buffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all of `bytes`; false when the connection failed first.
  bool send(std::string_view bytes);
  // Reads until `received` contains `until` (when not empty), the server closes the connection,
  // or `timeout` passes; what was read adds to `received`.
  RawResult read(std::chrono::milliseconds timeout, std::string_view until = {});
  // Whether the server has closed the connection by now, without waiting.
  bool closed_by_server_now();

 private:
  int fd_ = -1;
};

// Sends `bytes` on a fresh connection to 127.0.0.1:port, then reads until the server closes
// the connection or `timeout` passes.
RawResult raw_exchange(std::uint16_t port, std::string_view bytes,
                       std::chrono::milliseconds timeout);

}  // namespace test_support
