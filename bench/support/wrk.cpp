/*
 * Runs wrk through the shell and turns its printed report into a WrkRun, and builds the Lua
 * rotation scripts it runs. run_wrk quotes the script path and URL, reads wrk's merged stdout and
 * stderr until end of file, and parses the report only when pclose reports success. Otherwise the
 * run keeps just the report text, so per_second stays -1. rotation_script embeds every method,
 * path, header and body through lua_string.
 */
#include "support/wrk.hpp"

#include <cstdio>
#include <regex>
#include <sstream>

namespace bench_support {

namespace {

// "1.23ms", "850.00us", "1.02s" in milliseconds.
double to_ms(double value, const std::string& unit) {
  // Any other unit, such as "ms", passes through unchanged; "850.00us" becomes 0.85.
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  if (unit == "m") return value * 60000;
  return value;
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    // A quote closes the quoted span, adds an escaped quote and reopens it, so it's becomes
    // 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A report as wrk prints it.
WrkRun parse_wrk_report(const std::string& report) {
  WrkRun run;
  run.report = report;
  std::smatch m;
  static const std::regex total(R"((\d+) requests in ([\d.]+)(us|ms|s|m),)");
  static const std::regex rate(R"(Requests/sec:\s+([\d.]+))");
  static const std::regex non_2xx(R"(Non-2xx or 3xx responses:\s+(\d+))");
  static const std::regex sockets(
      R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))");
  // The leading newline ties the match to a line that begins with 50%.
  static const std::regex p50(R"(\n\s+50%\s+([\d.]+)(us|ms|s|m)\b)");
  static const std::regex p99(R"(\n\s+99%\s+([\d.]+)(us|ms|s|m)\b)");
  if (std::regex_search(report, m, total)) {
    run.requests = std::stod(m[1]);
    // The duration goes through milliseconds to seconds: "2.00m" gives 120000 ms, then 120 s.
    run.seconds = to_ms(std::stod(m[2]), m[3]) / 1000;
  }
  // The rate is kept only when at least one request completed; otherwise per_second stays -1.
  if (std::regex_search(report, m, rate) && run.requests > 0) run.per_second = std::stod(m[1]);
  if (std::regex_search(report, m, non_2xx)) run.errors += std::stol(m[1]);
  if (std::regex_search(report, m, sockets)) {
    // The connect, read, write and timeout counts are all added to the non-2xx count.
    for (int i = 1; i <= 4; ++i) run.errors += std::stol(m[i]);
  }
  if (std::regex_search(report, m, p50)) run.p50_ms = to_ms(std::stod(m[1]), m[2]);
  if (std::regex_search(report, m, p99)) run.p99_ms = to_ms(std::stod(m[1]), m[2]);
  return run;
}

}  // namespace

WrkRun run_wrk(const std::string& url, const std::string& script, int connections, int threads,
               int seconds) {
  std::ostringstream command;
  command << "wrk --latency -t" << threads << " -c" << connections << " -d" << seconds
          << "s";
  if (!script.empty()) command << " -s " << shell_quoted(script);
  command << " " << shell_quoted(url) << " 2>&1";
  FILE* pipe = ::popen(command.str().c_str(), "r");
  if (!pipe) return {};
  std::string report;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) report.append(chunk, n);
  // A nonzero exit status gives default figures that carry only the report.
  if (::pclose(pipe) != 0) {
    WrkRun failed;
    failed.report = report;
    return failed;
  }
  return parse_wrk_report(report);
}

std::string rotation_script(const std::vector<WrkRequest>& requests, int threads) {
  std::string script = "local all = {\n";
  for (const auto& r : requests) {
    script += "  {" + lua_string(r.method) + ", " + lua_string(r.path) + ", {";
    for (const auto& [name, value] : r.headers) {
      script += "[ " + lua_string(name) + " ] = " + lua_string(value) + ", ";
    }
    script += "}, " + (r.body.empty() ? std::string("nil") : lua_string(r.body)) + "},\n";
  }
  // setup numbers the threads 0, 1, …, and each thread keeps entry i when (i-1) % threads equals
  // its number. With 5 requests and 2 threads, thread 0 keeps 1, 3 and 5, and thread 1 keeps 2 and
  // 4. request then cycles through a thread's own list.
  script += "}\nlocal threads = 0\nfunction setup(thread)\n  thread:set(\"share\", threads)\n"
            "  threads = threads + 1\nend\n"
            "local requests, next = {}, 0\nfunction init(args)\n  for i, r in ipairs(all) do\n"
            "    if #all < " + std::to_string(threads) + " or (i - 1) % " +
            std::to_string(threads) + " == share then\n"
            "      requests[#requests + 1] = wrk.format(r[1], r[2], r[3], r[4])\n"
            "    end\n  end\nend\n"
            "function request()\n  next = next % #requests + 1\n  return requests[next]\nend\n";
  return script;
}

std::string lua_string(const std::string& text) {
  // A long bracket whose level no "]=...=]" inside the text closes.
  std::string level;
  while (text.find("]" + level + "]") != std::string::npos) level += "=";
  return "[" + level + "[" + text + "]" + level + "]";
}

}  // namespace bench_support
