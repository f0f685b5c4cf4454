/*
 * Drives a loopback TCP connection through bare POSIX sockets. RawConnection owns one descriptor
 * from construction to destruction; send loops over partial writes, read polls against a deadline
 * and appends chunks until a marker, a close or the time-out, and closed_by_server_now peeks
 * without waiting. raw_exchange chains connect, one send and a read to the close, and reports time
 * measured from before connecting.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

RawConnection::RawConnection(std::uint16_t port, int receive_buffer)
    : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  // Set before connect so it is in force from the handshake; 0 keeps the system default.
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The descriptor is closed here because no destructor runs when a constructor throws.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

RawConnection::~RawConnection() { ::close(fd_); }

bool RawConnection::send(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes writing to a closed peer return an error instead of raising SIGPIPE,
    // which would end the test process.
    auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

RawResult RawConnection::read(std::chrono::milliseconds timeout, std::string_view until) {
  RawResult result;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + timeout;
  char buffer[16384];
  while (until.empty() || result.received.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The poll wait is recomputed on each pass: with a 1000 ms timeout and 400 ms spent, poll
    // waits at most 600 ms.
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    // A time-out or a poll error stops the read without setting closed_by_server.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    // Zero means an orderly close; a receive error is reported the same way.
    if (n <= 0) {
      result.closed_by_server = true;
      break;
    }
    result.received.append(buffer, static_cast<std::size_t>(n));
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return result;
}

bool RawConnection::closed_by_server_now() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte = 0;
  // MSG_PEEK leaves any data queued; pending data reads as still open, and only end of stream
  // gives true.
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

RawResult raw_exchange(std::uint16_t port, std::string_view bytes,
                       std::chrono::milliseconds timeout) {
  const auto started = std::chrono::steady_clock::now();
  RawConnection connection(port);
  connection.send(bytes);
  RawResult result = connection.read(timeout);
  // Overwrites read's own figure so elapsed also covers connecting and sending.
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return result;
}

}  // namespace test_support
