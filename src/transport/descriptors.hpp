// The process's descriptor budget: what the connection caps allow open at once, against the
// descriptor limit the process runs under.
#pragma once

#include <cstdint>

#include "http-client/http_client.hpp"

namespace ravelin::transport {

// Descriptors held beside the connections: the standard streams, the listener, each worker's
// reactor and wake-up descriptors, the signal pipe, curl's own, and files being read.
inline constexpr std::uint64_t kDescriptorReserve = 64;

struct DescriptorBudget {
  std::uint64_t limit;                  // the descriptor limit
  std::uint64_t transport_connections;  // the transport's connection cap
  std::uint64_t forge_connections;      // every worker's forge connection cap together
  // What the caps allow open at once, with the reserve.
  constexpr std::uint64_t need() const {
    return transport_connections + forge_connections + kDescriptorReserve;
  }
  // Calls past the limit fail on descriptors instead of waiting at the caps.
  constexpr bool short_of_need() const { return limit < need(); }
};

// Each worker has its own forge engine, with its own per-host cap.
constexpr DescriptorBudget descriptor_budget(std::uint64_t limit,
                                             std::uint64_t transport_connections,
                                             std::uint64_t workers) {
  return {limit, transport_connections,
          workers * static_cast<std::uint64_t>(http::kMaxHostConnections)};
}

}  // namespace ravelin::transport
