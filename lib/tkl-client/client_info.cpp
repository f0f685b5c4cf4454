// Client ids and the OAuth refresh. Layers: the client_ids line format, the source order
// (per-user file, system file, built-in table), the token answer's judging, and refresh, which
// changes the login only once a new pair has been decoded.
#include "tkl-client/client_info.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "base/blocking.hpp"
#include "base/files.hpp"
#include "base/unicode.hpp"
#include "rest-client/client.hpp"
#include "tkl-client/strict_json.hpp"
#include "tkl-client/url_resolve.hpp"

namespace tkl {
namespace {

// Host names of public instances paired with the companion client's OAuth client id there.
// Empty until real registrations are known; deployments name theirs in a client_ids file.
struct BuiltinRow {
  std::string_view host;
  std::string_view client_id;
};
// With zero rows, builtin_client_id finds no host, so lookups end at the files.
constexpr std::array<BuiltinRow, 0> kBuiltinClientIds{};

// The decoder's detail becomes the report message, wrapped in the fixed "error decoding response
// body" context that callers show.
base::Report decode_failure(std::string detail) {
  return base::Report(std::move(detail)).context(std::string(kDecodeBodyError));
}

// Reads one object whose members are named in `wanted` (each required, none repeated, others
// ignored) and hands each wanted member's reader position to `read_member`.
template <class ReadMember>
json::Result<void> read_required_members(json::Reader& reader, std::string_view expecting,
                                         std::span<const std::string_view> wanted,
                                         ReadMember&& read_member) {
  // seen[k] marks wanted[k] as read. Keys outside `wanted` are skipped with ignore() and never
  // touch this vector.
  std::vector<bool> seen(wanted.size(), false);
  auto read = reader.object(expecting, [&](std::string key) -> json::Result<void> {
    const auto at = std::ranges::find(wanted, key);
    if (at == wanted.end()) {
      if (auto ok = reader.colon(); !ok) return ok;
      return reader.ignore();
    }
    const auto index = static_cast<std::size_t>(at - wanted.begin());
    // A repeated wanted key fails at once, before its value is read.
    if (seen[index]) return json::unpositioned(fmt::format("duplicate field `{}`", key));
    seen[index] = true;
    if (auto ok = reader.colon(); !ok) return ok;
    // read_member gets the index into `wanted`, not the key, so callers switch on the index
    // positions of their own member arrays.
    return read_member(index);
  });
  if (!read) return read;
  // Presence is checked only after the whole object has been read. This lets members come in any
  // order, and the first absent one in `wanted` order is reported.
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    if (!seen[k]) return std::unexpected(reader.here(fmt::format("missing field `{}`", wanted[k])));
  }
  // reader.end() is asked only after every wanted member has been seen.
  return reader.end();
}

json::Result<TokenGrant> decode_grant(std::string_view body) {
  constexpr std::array<std::string_view, 4> kMembers{"access_token", "refresh_token", "token_type",
                                                     "expires_in"};
  json::Reader reader(body);
  TokenGrant grant;
  auto read = read_required_members(
      reader, "struct TokenResponse", kMembers, [&](std::size_t index) -> json::Result<void> {
        // Index 3 is expires_in. Every other index is read as a string, and token_type (index 2)
        // is checked to be a string and then dropped.
        if (index == 3) {
          auto number = reader.number("u32");
          if (!number) return std::unexpected(std::move(number.error()));
          using Kind = json::Number::Kind;
          // A float is the wrong type for a u32. A number classed as signed, or one above
          // 0xFFFFFFFF, is the right type with an out-of-range value, so the two cases produce
          // different messages.
          if (number->kind == Kind::kFloat) {
            return std::unexpected(
                reader.here(json::invalid_type(json::unexpected_text(*number), "u32")));
          }
          if (number->kind == Kind::kSigned || number->u > 0xFFFF'FFFFu) {
            return std::unexpected(
                reader.here(json::invalid_value(json::unexpected_text(*number), "u32")));
          }
          grant.expires_in = static_cast<std::uint32_t>(number->u);
          return {};
        }
        auto text = reader.string("a string");
        if (!text) return std::unexpected(std::move(text.error()));
        if (index == 0) grant.access_token = std::move(*text);
        if (index == 1) grant.refresh_token = std::move(*text);
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return grant;
}

json::Result<std::string> decode_error_description(std::string_view body) {
  constexpr std::array<std::string_view, 1> kMembers{"error_description"};
  json::Reader reader(body);
  std::string description;
  auto read = read_required_members(reader, "struct ErrorResponse", kMembers,
                                    [&](std::size_t) -> json::Result<void> {
                                      auto text = reader.string("a string");
                                      if (!text) return std::unexpected(std::move(text.error()));
                                      description = std::move(*text);
                                      return {};
                                    });
  if (!read) return std::unexpected(std::move(read.error()));
  return description;
}

}  // namespace

// user_file stays empty when config_dir finds no directory, and find_client_id then consults only
// the system file.
ClientInfoSources ClientInfoSources::for_environment(const Environment& env,
                                                     std::filesystem::path system_file) {
  ClientInfoSources sources;
  if (auto dir = config_dir(env)) {
    sources.user_file = *dir / std::filesystem::path(kClientIdsFileName);
  }
  sources.system_file = std::move(system_file);
  return sources;
}

namespace client_info {

base::Result<std::map<std::string, std::string>> parse_client_info_file(std::string_view text) {
  std::map<std::string, std::string> ids;
  std::size_t line_number = 0;
  std::size_t pos = 0;
  // Splits on '\n' by hand. Text ending in a newline produces no extra empty line, so "h id\n" is
  // one line. Empty text yields an empty map.
  while (pos < text.size()) {
    const auto newline = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, newline == std::string_view::npos ? text.npos : newline - pos);
    pos = newline == std::string_view::npos ? text.size() : newline + 1;
    ++line_number;
    // A '\r' is stripped only when a '\n' followed it, which accepts CRLF line endings.
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (const auto hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    const auto fields = base::unicode::split_white_space(line);
    if (fields.empty()) continue;
    // A line is numbered even when blank, so N is the physical line. "h" alone fails, while "h id
    // extra" takes id and ignores the rest.
    if (fields.size() < 2) {
      return base::fail(fmt::format("{}{}", kMissingClientIdError, line_number));
    }
    // insert_or_assign lets a later line for the same host replace an earlier one.
    ids.insert_or_assign(std::string(fields[0]), std::string(fields[1]));
  }
  return ids;
}

std::optional<std::string_view> builtin_client_id(std::string_view host_key) {
  for (const auto& row : kBuiltinClientIds) {
    if (row.host == host_key) return row.client_id;
  }
  return std::nullopt;
}

std::string_view lookup_key(const url::Url& base_url) {
  std::string_view key = host_name(base_url);
  // Only one trailing '/' is removed, so "forge.example/" and "forge.example" share an entry.
  if (key.ends_with('/')) key.remove_suffix(1);
  return key;
}

base::Result<std::optional<std::string>> find_client_id(std::string_view host_key,
                                                        const ClientInfoSources& sources) {
  std::vector<std::filesystem::path> candidates;
  if (sources.user_file) candidates.push_back(*sources.user_file);
  candidates.push_back(sources.system_file);
  // The user file comes first. The first file holding the key wins; otherwise the built-in table
  // is tried last.
  for (const auto& file : candidates) {
    auto text = base::files::read_file(file, kMaxClientIdsFileBytes);
    if (!text || !base::unicode::is_valid_utf8(*text)) continue;  // an unusable file is passed over silently
    auto ids = parse_client_info_file(*text);
    // A file that reads but fails to parse stops the lookup even if a later file holds the key.
    if (!ids) return std::unexpected(std::move(ids.error()));
    if (auto found = ids->find(std::string(host_key)); found != ids->end()) {
      return std::optional<std::string>(found->second);
    }
  }
  if (auto builtin = builtin_client_id(host_key)) return std::optional<std::string>(*builtin);
  return std::optional<std::string>();
}

boost::asio::awaitable<base::Result<std::optional<std::string>>> get_client_info_for(
    const url::Url& base_url, const ClientInfoSources& sources) {
  std::string key(lookup_key(base_url));
  // key and sources are captured by reference; key lives in this coroutine's frame until the
  // awaited call returns.
  co_return co_await base::run_blocking([&] { return find_client_id(key, sources); });
}

}  // namespace client_info

base::Result<TokenGrant> judge_token_answer(int status, std::string_view body) {
  if (status == 200) {
    auto grant = decode_grant(body);
    if (!grant) return std::unexpected(decode_failure(grant.error().display()));
    return std::move(*grant);
  }
  // Any 4xx must carry error_description. Its text follows "api error: ", and a body without it
  // becomes a decode failure.
  if (status >= 400 && status <= 499) {
    auto description = decode_error_description(body);
    if (!description) return std::unexpected(decode_failure(description.error().display()));
    return base::fail(std::string(kApiErrorPrefix) + *description);
  }
  return base::fail(
      fmt::format("{}{} {}", kUnexpectedStatusPrefix, status, http::reason_phrase(status)));
}

namespace client_info {

boost::asio::awaitable<base::Result<bool>> refresh(LoginInfo& login, const url::Url& base_url,
                                                   const ClientInfoSources& sources,
                                                   std::function<bool()> still_wanted) {
  auto* oauth = std::get_if<OAuthLogin>(&login.login);
  // An unexpired OAuth login returns false before any client or file work.
  if (oauth == nullptr || is_before(utc_now(), oauth->expires_at)) co_return false;

  auto client = forgejo::ForgejoClient::create(forgejo::Auth::none(), base_url);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto client_id = co_await get_client_info_for(base_url, sources);
  if (!client_id) co_return std::unexpected(std::move(client_id.error()));
  if (!*client_id) {
    co_return base::fail(
        fmt::format("{}{}.", kNoClientInfoError, http::redact_url(base_url.href())));
  }
  // Checked after the client-id lookup and just before sending, so a cancelled call does not spend
  // the refresh token.
  if (still_wanted && !still_wanted()) co_return base::fail(std::string(kRefreshAbandoned));
  auto sent = co_await forgejo::send_token_request(*client, oauth->refresh_token, **client_id);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The outer layer is a report failure and the inner one an http::Error. When the error has a
  // detail, the detail becomes the report message under the display text; otherwise only the
  // display text is used.
  if (!*sent) {
    const http::Error& error = sent->error();
    if (error.detail.empty()) co_return base::fail(error.display());
    co_return std::unexpected(base::Report(error.detail).context(error.display()));
  }
  auto grant = judge_token_answer((*sent)->status, (*sent)->body);
  if (!grant) co_return std::unexpected(std::move(grant.error()));

  // The new expiry is now plus expires_in minus the margin, floored at zero. For example, 3600
  // gives now+3540 and 30 gives now, so the next refresh call will refresh again.
  Timestamp expires_at = utc_now();
  expires_at.unix_seconds +=
      std::max<std::int64_t>(std::int64_t{grant->expires_in} - kExpiryMarginSeconds, 0);
  // `oauth` still points into this login: nothing above touched it.
  oauth->token = std::move(grant->access_token);
  oauth->refresh_token = std::move(grant->refresh_token);
  oauth->expires_at = expires_at;
  co_return true;
}

}  // namespace client_info
}  // namespace tkl
