/*
 * Pulls a SHA-256 digest out of checksum-file text and hashes downloads into the same lower-case
 * hex form, so the two compare as plain strings.
 */
#include "version/sidecar.hpp"

#include "base/ascii.hpp"
#include "base/sha256.hpp"
#include "version/text.hpp"

namespace ravelin::version {
namespace {

constexpr std::size_t kDigestLength = 64;

}  // namespace

std::optional<std::string> first_hex_64(std::string_view text) {
  while (std::size_t n = white_space_at(text)) text.remove_prefix(n);
  std::size_t end = 0;
  while (end < text.size() && white_space_at(text.substr(end)) == 0) ++end;
  const std::string_view token = text.substr(0, end);
  if (token.size() != kDigestLength) return std::nullopt;
  std::string digest;
  digest.reserve(kDigestLength);
  for (char c : token) {
    if (!base::ascii::is_hex(c)) return std::nullopt;
    digest.push_back(base::ascii::to_lower(c));
  }
  return digest;
}

std::optional<std::string> parse_sha256_sidecar(std::string_view text) {
  // The last = is tried first, for the BSD tagged form. If no digest follows it, the lines are
  // searched in order and the first one starting with a digest wins.
  if (const std::size_t equals = text.rfind('='); equals != std::string_view::npos) {
    if (auto digest = first_hex_64(trim_white_space(text.substr(equals + 1)))) return digest;
  }
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (auto digest = first_hex_64(trim_white_space(line))) return digest;
  }
  return std::nullopt;
}

std::string sha256_hex(std::string_view bytes) { return base::to_hex(base::sha256(bytes)); }

}  // namespace ravelin::version
