// The start-up floor: a program that loads the same shared libraries as ravelin and does the
// least work that still answers one line for every line it reads.
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unicode/utypes.h>

#include <cstdio>
#include <string>

int main(int argc, char**) {
  // Never taken; a real use of each library keeps it among the loaded ones.
  constexpr int kNever = 1000;
  if (argc > kNever) {
    std::printf("%s %s %s %s\n", curl_version(), u_errorName(U_ZERO_ERROR),
                fmt::format("{}", argc).c_str(), OpenSSL_version(OPENSSL_VERSION));
  }
  static constexpr char kAnswer[] =
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"floor","version":"0"}}})"
      "\n";
  char* line = nullptr;
  std::size_t capacity = 0;
  while (getline(&line, &capacity, stdin) > 0) {
    std::fwrite(kAnswer, 1, sizeof kAnswer - 1, stdout);
    std::fflush(stdout);
  }
  std::free(line);
  return 0;
}
