// libFuzzer target for the judging of OAuth token answers. The first byte picks the status
// (a success, a client error or another status), the rest is the body. Beyond not crashing:
// every failure carries one of the fixed texts; a grant that decodes, written back as JSON,
// decodes to the same grant; an error description written back gives the same message.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "http-client/http_client.hpp"
#include "tkl-client/client_info.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

int status_from(std::uint8_t b) {
  if (b < 128) return 200;
  if (b < 224) return 400 + b % 100;
  return 100 + b;  // 324..355: neither success nor client error
}

std::string grant_json(const tkl::TokenGrant& grant) {
  std::string out = "{\"access_token\":";
  base::json_text::append_string(out, grant.access_token);
  out += ",\"refresh_token\":";
  base::json_text::append_string(out, grant.refresh_token);
  out += ",\"token_type\":\"bearer\",\"expires_in\":" + std::to_string(grant.expires_in) + "}";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int status = status_from(data[0]);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto judged = tkl::judge_token_answer(status, body);

  if (status == 200) {
    if (!judged) {
      require(judged.error().message() == tkl::kDecodeBodyError);
      return 0;
    }
    auto again = tkl::judge_token_answer(200, grant_json(*judged));
    require(again.has_value());
    require(again->access_token == judged->access_token);
    require(again->refresh_token == judged->refresh_token);
    require(again->expires_in == judged->expires_in);
    return 0;
  }
  require(!judged.has_value());  // only a 200 grants tokens
  const std::string& message = judged.error().message();
  if (status >= 400 && status <= 499) {
    if (message == tkl::kDecodeBodyError) return 0;
    require(message.starts_with(tkl::kApiErrorPrefix));
    std::string written = "{\"error_description\":";
    base::json_text::append_string(written, message.substr(tkl::kApiErrorPrefix.size()));
    written += "}";
    auto again = tkl::judge_token_answer(status, written);
    require(!again && again.error().message() == message);
    return 0;
  }
  require(message == std::string(tkl::kUnexpectedStatusPrefix) + std::to_string(status) + " " +
                         std::string(http::reason_phrase(status)));
  return 0;
}
