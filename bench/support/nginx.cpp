/*
 * Runs nginx as a child process on a loopback port, with a configuration written into a scratch
 * folder of its own, plus helpers around it. The constructor writes nginx.conf and spawns nginx in
 * the foreground, so the spawned pid is the master. It then polls the port with wait_accepting to
 * decide ok(). The destructor sends the master SIGQUIT and reaps it. start_static_forge lays out
 * resource files under a root folder and starts a one-worker instance serving them.
 */
#include "support/nginx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/process_figures.hpp"

namespace bench_support {

namespace {

// nginx accepts within milliseconds of its start; past this it is taken as failed to start.
constexpr int kStartMs = 10000;
constexpr auto kPoll = std::chrono::milliseconds(10);

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string nginx_executable() {
  const char* chosen = std::getenv("RAVELIN_NGINX");
  return chosen && *chosen ? chosen : "/usr/sbin/nginx";
}

// Each attempt opens, connects and closes a fresh socket. A failed connect means nothing listens
// yet, and attempts repeat every kPoll until the deadline passes.
bool wait_accepting(std::uint16_t port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

Nginx::Nginx(const std::filesystem::path& scratch, const std::string& http_block, int workers,
             std::uint16_t port)
    : scratch_(scratch), port_(port) {
  std::filesystem::create_directories(scratch_);
  const std::string dir = scratch_.string();
  {
    std::ofstream conf(scratch_ / "nginx.conf");
    // As root the workers would become `nobody` and lose the scratch folder.
    if (::geteuid() == 0) conf << "user root;\n";
    // daemon off keeps pid_ the master's pid, which the destructor signals. The pid file, error
    // log and every temp path point into the scratch folder, so instances share no files. A
    // workers value of 0 or less writes "auto".
    conf << "daemon off;\nmaster_process on;\n"
         << "worker_processes " << (workers > 0 ? std::to_string(workers) : "auto") << ";\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log warn;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << dir << "/client_body;\n"
         << "  proxy_temp_path " << dir << "/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
         << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/scgi;\n"
         << http_block << "}\n";
  }
  pid_ = spawn({nginx_executable(), "-p", dir, "-c", (scratch_ / "nginx.conf").string(), "-e",
                (scratch_ / "error.log").string()});
  // ok_ needs both a spawned process and the port accepting within kStartMs. If nginx is running
  // but not accepting, it is still stopped by the destructor.
  ok_ = pid_ > 0 && wait_accepting(port_, kStartMs);
}

Nginx::~Nginx() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGQUIT);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string Nginx::log() const { return read_all(scratch_ / "error.log"); }

// Adds the master's own CPU to that of each child pid listed in /proc for its main thread.
double Nginx::cpu_seconds() const {
  double total = bench_support::cpu_seconds(pid_);
  std::istringstream children(
      read_all("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children"));
  int child = 0;
  while (children >> child) total += bench_support::cpu_seconds(child);
  return total;
}

std::unique_ptr<Nginx> start_static_forge(const std::filesystem::path& scratch,
                                          const std::map<std::string, std::string>& resources,
                                          std::uint16_t port) {
  const std::filesystem::path root = scratch / "root";
  for (const auto& [path, body] : resources) {
    // The leading slash is dropped because joining an absolute path onto root would replace root.
    // For example, "/api/v1/x" becomes root/api/v1/x.
    const std::filesystem::path file = root / path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << body;
  }
  // keepalive_requests is set very high so keep-alive connections from a benchmark are not closed
  // after a fixed number of requests.
  const std::string block = "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                            ";\n    root " + root.string() +
                            ";\n    default_type application/json;\n"
                            "    keepalive_requests 1000000;\n  }\n";
  return std::make_unique<Nginx>(scratch, block, 1, port);
}

// Backslash and double quote get a backslash, and each $ becomes ${dollar}. So a"b$c becomes
// "a\"b${dollar}c", which only works when kDollarVariable is in the http block.
std::string nginx_quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '$') {
      out += "${dollar}";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace bench_support
