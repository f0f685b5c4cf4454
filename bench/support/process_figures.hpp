// Shared by the whole-process concurrency benchmarks: a slow fake server in a child process (so
// its threads and memory are not counted) and readings of this process's own figures.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "support/fake_http_server.hpp"

namespace bench_support {

// A field of /proc/self/status in its own unit (kB for memory), or -1.
long status_field(const char* name);
// Hands freed memory back and starts the next phase's VmHWM from the resident size.
void reset_peak_rss();
void raise_descriptor_limit();

struct ChildServer {
  pid_t pid = -1;
  int stop_fd = -1;
  std::uint16_t port = 0;
};

// Forks a FakeHttpServer answering every request with `response` (its delay included). Call
// before this process starts any thread.
ChildServer start_child_server(test_support::FakeResponse response);
// Closes the child's stop pipe and waits for it; false when it did not exit cleanly.
bool stop_server(ChildServer& server);

}  // namespace bench_support
