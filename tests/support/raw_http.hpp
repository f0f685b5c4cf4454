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

// Sends `bytes` on a fresh connection to 127.0.0.1:port, then reads until the server closes
// the connection or `timeout` passes.
RawResult raw_exchange(std::uint16_t port, std::string_view bytes,
                       std::chrono::milliseconds timeout);

}  // namespace test_support
