// nginx on loopback for the benchmarks: as the fake Forgejo (a static file per resource, so that
// the server under test dominates), and as the best-in-class server doing the same job as
// ravelin, measured beside it. Each instance lives in a scratch folder of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace bench_support {

// Where the system's nginx is; RAVELIN_NGINX overrides it.
std::string nginx_executable();

class Nginx {
 public:
  // Starts nginx in the foreground with `http_block` (the inside of `http { }`) and
  // `workers` worker processes (0: one per processor); waits until `port` accepts.
  // On failure `ok()` is false and `log()` says why.
  Nginx(const std::filesystem::path& scratch, const std::string& http_block, int workers,
        std::uint16_t port);
  ~Nginx();  // stops it (SIGQUIT, waits)
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  std::string log() const;
  // User + system CPU seconds of the master and all its workers so far.
  double cpu_seconds() const;

 private:
  std::filesystem::path scratch_;
  pid_t pid_ = -1;
  std::uint16_t port_;
  bool ok_ = false;
};

// A fake Forgejo on `port`: nginx (one worker) serving each `resources` entry (URL path -> body)
// as application/json, the query ignored.
std::unique_ptr<Nginx> start_static_forge(const std::filesystem::path& scratch,
                                          const std::map<std::string, std::string>& resources,
                                          std::uint16_t port);

// `text` as an nginx string literal in double quotes ("$" through the variable $dollar, which
// `kDollarVariable` defines at http level).
std::string nginx_quoted(const std::string& text);
inline constexpr const char* kDollarVariable = "geo $dollar { default \"$\"; }\n";

// True once something accepts connections on 127.0.0.1:`port`, false after `timeout_ms`.
bool wait_accepting(std::uint16_t port, int timeout_ms);

}  // namespace bench_support
