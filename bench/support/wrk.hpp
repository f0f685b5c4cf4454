// wrk as the load generator of the HTTP benchmarks: one run against one URL, its figures read
// from wrk's own report.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bench_support {

struct WrkRun {
  double requests = 0;     // completed in the run
  double seconds = 0;      // wrk's own duration
  double per_second = -1;  // -1: wrk failed or made no request
  long errors = 0;         // answers other than 2xx/3xx, and socket errors
  double p50_ms = 0;
  double p99_ms = 0;
  std::string report;      // wrk's output as printed
};

// wrk with `threads` threads and `connections` kept-alive connections for `seconds` against
// `url`, the requests made by the Lua `script` (none: GET `url`). wrk counts whole seconds.
WrkRun run_wrk(const std::string& url, const std::string& script, int connections, int threads,
               int seconds);

// One request of a rotation; wrk adds Host and Content-Length.
struct WrkRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A wrk script sending `requests` in turn on each connection, each of `threads` threads taking
// its own share of them (every one when there are fewer than threads). Every side of a
// comparison gets a script of this form, so wrk spends the same on each side's requests.
std::string rotation_script(const std::vector<WrkRequest>& requests, int threads);

// `text` as a Lua long string literal.
std::string lua_string(const std::string& text);

}  // namespace bench_support
