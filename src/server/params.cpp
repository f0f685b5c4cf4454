// Parameter decoding follows the member list of each record: entries are visited in the order
// the object holds them, the first ill-typed declared member fails, then missing required members
// are reported in declaration order. The texts are the ones MCP clients already match on, so a
// client that reads them keeps working.
#include "server/params.hpp"

#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/quote.hpp"

namespace ravelin::server {
namespace {

namespace json = boost::json;

// Text after ", expected ". The out-of-range message in decode_member spells "i64" out separately.
constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectI64 = "i64";

// The "invalid type: {what was found}" part of a type error.
std::string describe_value(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64:
      return "integer `" + std::to_string(value.get_int64()) + "`";
    case json::kind::uint64:
      return "integer `" + std::to_string(value.get_uint64()) + "`";
    case json::kind::double_:
      return "floating point `" + base::float_text(value.get_double()) + "`";
    case json::kind::string:
      return "string " + base::quote_string(value.get_string());
    case json::kind::array:
      return "sequence";
    case json::kind::object:
      return "map";
  }
  return "unknown";
}

std::string invalid_type(const json::value& value, std::string_view expected) {
  return "invalid type: " + describe_value(value) + ", expected " + std::string(expected);
}

// A declared name and a pointer to the record field it fills. The pointer's alternative chooses
// the rule: string* is a required string, int64_t* is a required integer, and optional<string>*
// may be missing or null.
struct Member {
  std::string_view name;
  std::variant<std::string*, std::int64_t*, std::optional<std::string>*> slot;
};

// On a mismatch, returns the message and leaves `into` untouched; nullopt means success.
std::optional<std::string> decode_string(const json::value& value, std::string& into) {
  if (!value.is_string()) return invalid_type(value, kExpectString);
  into.assign(value.get_string().data(), value.get_string().size());
  return std::nullopt;
}

std::optional<std::string> decode_member(const json::value& value, const Member& member) {
  if (auto* text = std::get_if<std::string*>(&member.slot)) return decode_string(value, **text);
  if (auto* number = std::get_if<std::int64_t*>(&member.slot)) {
    // The int64 kind takes negatives as they are, e.g. -3.
    if (value.is_int64()) {
      **number = value.get_int64();
      return std::nullopt;
    }
    if (value.is_uint64()) {
      const std::uint64_t u = value.get_uint64();
      // uint64 values fit only up to INT64_MAX. 9223372036854775808 is therefore refused as an
      // invalid value rather than an invalid type.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return "invalid value: integer `" + std::to_string(u) + "`, expected i64";
      }
      **number = static_cast<std::int64_t>(u);
      return std::nullopt;
    }
    return invalid_type(value, kExpectI64);
  }
  // The only alternative left is the optional string.
  auto& optional = *std::get<std::optional<std::string>*>(member.slot);
  // JSON null clears the field, just as an absent member does.
  if (value.is_null()) {
    optional.reset();
    return std::nullopt;
  }
  std::string text;
  if (auto error = decode_string(value, text)) return error;
  optional = std::move(text);
  return std::nullopt;
}

// Returns the first error, or nullopt on success. The first pass walks the object's entries in
// their own order, fills the first member whose name matches, skips unknown keys, and stops at the
// first type error. So {"owner":5} reports the type even though repo is missing. The second pass
// reports missing required members in declaration order, so {"index":1} names owner.
std::optional<std::string> decode(const json::object& arguments, std::span<const Member> members) {
  std::vector<bool> seen(members.size(), false);
  for (const auto& entry : arguments) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (entry.key() != members[i].name) continue;
      if (auto error = decode_member(entry.value(), members[i])) return error;
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Optional-string members are never required.
    const bool optional = std::holds_alternative<std::optional<std::string>*>(members[i].slot);
    if (!seen[i] && !optional) return "missing field `" + std::string(members[i].name) + "`";
  }
  return std::nullopt;
}

template <class T>
std::expected<T, std::string> finish(T record, std::optional<std::string> error) {
  // On error the partly filled record is discarded.
  if (error) return std::unexpected(std::move(*error));
  return record;
}

}  // namespace

std::expected<RepoParams, std::string> decode_repo_params(const json::object& arguments) {
  RepoParams p;
  // The members point into p, so p is moved only after decode has finished. Their order here is
  // the order in which missing fields are reported.
  const Member members[] = {{"owner", &p.owner}, {"repo", &p.repo}};
  auto error = decode(arguments, members);
  return finish(std::move(p), std::move(error));
}

std::expected<IssueParams, std::string> decode_issue_params(const json::object& arguments) {
  IssueParams p;
  const Member members[] = {{"owner", &p.owner}, {"repo", &p.repo}, {"index", &p.index}};
  auto error = decode(arguments, members);
  return finish(std::move(p), std::move(error));
}

std::expected<ListIssuesParams, std::string> decode_list_issues_params(
    const json::object& arguments) {
  ListIssuesParams p;
  const Member members[] = {{"owner", &p.owner}, {"repo", &p.repo}, {"state", &p.state}};
  auto error = decode(arguments, members);
  return finish(std::move(p), std::move(error));
}

}  // namespace ravelin::server
