// What keeping connections gains against a forge over HTTPS: sequential GETs to a local TLS
// server (HTTP/1.1 keep-alive, a self-signed certificate made for this run and trusted by this
// benchmark only) through the HTTP client, three ways, in interleaved rounds:
//   - kept: one run time, so every request after the first rides on the kept connection;
//   - resumed: a fresh run time per request, so a new TCP connection and TLS handshake each
//     time, the handshake shortened by the process-wide TLS session cache;
//   - fresh: plain libcurl with a new connection, a full handshake and no caches per request,
//     as the client worked before it kept anything.
//
// Usage: http_client_tls_bench [REQUESTS]   (per side over all rounds, default 1500)
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http-client/http_client.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

// A keep-alive HTTPS server on 127.0.0.1: a thread per connection, each answering every
// request head with kAnswer until the client closes.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(context_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "cannot load the test certificate\n");
      std::exit(1);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TlsServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (auto& worker : workers_) worker.join();
    SSL_CTX_free(context_);
  }
  int port() const { return port_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string buffer;
      char chunk[4096];
      for (;;) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        bool failed = false;
        while ((end = buffer.find("\r\n\r\n")) != std::string::npos) {
          buffer.erase(0, end + 4);
          failed = SSL_write(ssl, kAnswer.data(), static_cast<int>(kAnswer.size())) <= 0;
          if (failed) break;
        }
        if (failed) break;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // only the acceptor adds; joined after it stops
};

bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

http::Request get(const std::string& url) {
  http::Request request;
  request.url = url;
  return request;
}

// Requests per second, or -1 when one failed.
double kept(const http::Client& client, const std::string& url, int requests) {
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < requests; ++i) {
          auto answer = co_await client.send(get(url));
          if (!answer || answer->status != 200) co_return false;
        }
        co_return true;
      },
      asio::use_future);
  const auto start = Clock::now();
  io.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return done.get() ? requests / seconds : -1;
}

double resumed(const http::Client& client, const std::string& url, int requests) {
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    asio::io_context io;  // a new engine: nothing of the last connection is left
    auto answer = asio::co_spawn(io, client.send(get(url)), asio::use_future);
    io.run();
    auto outcome = answer.get();
    if (!outcome || outcome->status != 200) return -1;
  }
  return requests / std::chrono::duration<double>(Clock::now() - start).count();
}

double fresh(const std::string& url, const std::string& ca_file, int requests) {
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION,
                     +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    if (code != CURLE_OK || status != 200) return -1;
  }
  return requests / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 1500;
  const int per_round = std::max(1, requests / kRounds);
  http::global_init();
  char scratch_template[] = "/tmp/ravelin-tls-bench-XXXXXX";
  if (::mkdtemp(scratch_template) == nullptr) return 1;
  const std::filesystem::path scratch(scratch_template);
  const std::string cert = (scratch / "cert.pem").string(), key = (scratch / "key.pem").string();
  if (!run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1"})) {
    std::fprintf(stderr, "openssl could not make the test certificate\n");
    return 1;
  }
  int status = 0;
  {
    TlsServer server(cert, key);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/user?";
    http::ClientOptions options;
    options.ca_file = cert;  // trusted here only
    const http::Client client(std::move(options));
    kept(client, url, 20);  // warm-up
    std::vector<double> rounds[3];
    for (int round = 0; round < kRounds; ++round) {
      rounds[0].push_back(kept(client, url, per_round));
      rounds[1].push_back(resumed(client, url, per_round));
      rounds[2].push_back(fresh(url, cert, per_round));
    }
    double medians[3];
    for (int side = 0; side < 3; ++side) {
      std::ranges::sort(rounds[side]);
      medians[side] = rounds[side][rounds[side].size() / 2];
      if (rounds[side].front() < 0) status = 1;
    }
    std::printf(
        "sequential HTTPS GETs to a local TLS server (HTTP/1.1), %d rounds of %d, median round, "
        "%ld processors shared with other developers' builds\n",
        kRounds, per_round, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-44s %10s %8s\n", "mode", "requests/s", "vs fresh");
    const char* names[3] = {"kept connection (as ravelin now)",
                            "new connection, TLS session resumed",
                            "new connection, full handshake (before)"};
    for (int side = 0; side < 3; ++side) {
      std::printf("%-44s %10.0f %7.2fx\n", names[side], medians[side], medians[side] / medians[2]);
    }
    std::printf("verdict: reuse gains over a new connection per request: %s\n",
                medians[0] > medians[2] ? "met" : "MISSED");
  }
  std::filesystem::remove_all(scratch);
  return status;
}
