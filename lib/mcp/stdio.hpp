// The stdio transport: one JSON-RPC message per line on a pair of file descriptors.
// Input lines end with LF (a CR before it is dropped, empty lines are skipped); each outgoing
// message is written whole as one line. Pipes, terminals and sockets are driven by the reactor;
// regular files and other descriptors the reactor refuses are read and written on the
// blocking pool, so no scheduler thread ever waits on a stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "base/report.hpp"
#include "mcp/handler.hpp"
#include "mcp/service.hpp"

namespace mcp {

// The longest message accepted, in bytes before its line feed: thousands of times any real
// request. A longer line is answered -32700 and skipped to its end without being held; the
// connection goes on.
inline constexpr std::size_t kMaxMessageBytes = 4 << 20;

// Answers written but not yet taken by the client past which input waits: a client that sends
// faster than it reads must not make us queue answers without bound.
inline constexpr std::size_t kMaxUnwrittenBytes = 1 << 20;

// How long input may wait that way while the client takes not one byte. Past it the output
// counts as failed: the answers waiting are dropped (their senders learn it) and reading goes
// on, so the end of input still ends the process.
inline constexpr std::chrono::milliseconds kOutputStallTimeout{10000};

// A line-framed connection over `input_fd` and `output_fd`. The descriptors are duplicated, so
// the caller's stay open; their blocking mode is restored when the connection is destroyed.
base::Result<std::shared_ptr<MessageChannel>> open_line_connection(
    boost::asio::any_io_executor executor, int input_fd, int output_fd,
    std::chrono::milliseconds output_stall = kOutputStallTimeout);

// Serves `handler` on this process's standard input and output until the input ends.
boost::asio::awaitable<base::Result<QuitReason>> serve_stdio(
    std::shared_ptr<const ServerHandler> handler, ServeOptions options = {});

// The same over any pair of descriptors (tests, benchmarks).
boost::asio::awaitable<base::Result<QuitReason>> serve_fds(
    std::shared_ptr<const ServerHandler> handler, int input_fd, int output_fd,
    ServeOptions options = {});

}  // namespace mcp
