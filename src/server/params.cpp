// Parameter decoding follows the member list of each record: entries are visited in the order
// the object holds them, the first ill-typed declared member fails, then missing required members
// are reported in declaration order. The texts are the ones MCP clients already know from
// serde_json-based servers, so a client library matching on them keeps working.
#include "server/params.hpp"

#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace ravelin::server {
namespace {

namespace json = boost::json;

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectI64 = "i64";

// A double in the shortest form that reads back to the same value, laid out as Rust's ryu
// crate does: "1.5", "100.0", "1e20", "1.2345e-7".
std::string format_float(double value) {
  if (value != value) return "NaN";
  if (value == std::numeric_limits<double>::infinity()) return "inf";
  if (value == -std::numeric_limits<double>::infinity()) return "-inf";
  std::string out;
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) return out + "0.0";
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= value < 10^kk
  const int k = kk - length;    // value == digits * 10^k
  constexpr int kMaxPlain = 16;
  if (k >= 0 && kk <= kMaxPlain) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= kMaxPlain) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// A string as Rust's Debug shows it: quoted, with quotes, backslashes and controls escaped.
std::string debug_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    char hex[16];
    if (c < 0x20 || c == 0x7f) {
      auto [end, ec] = std::to_chars(hex, hex + sizeof hex, c, 16);
      out += "\\u{" + std::string(hex, end) + "}";
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 controls (U+0080..U+009F).
      auto [end, ec] =
          std::to_chars(hex, hex + sizeof hex, static_cast<unsigned char>(text[i + 1]), 16);
      out += "\\u{" + std::string(hex, end) + "}";
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// What serde calls the "unexpected" part of a type error.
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
      return "floating point `" + format_float(value.get_double()) + "`";
    case json::kind::string:
      return "string " + debug_string(value.get_string());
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

struct Member {
  std::string_view name;
  std::variant<std::string*, std::int64_t*, std::optional<std::string>*> slot;
};

std::optional<std::string> decode_string(const json::value& value, std::string& into) {
  if (!value.is_string()) return invalid_type(value, kExpectString);
  into.assign(value.get_string().data(), value.get_string().size());
  return std::nullopt;
}

std::optional<std::string> decode_member(const json::value& value, const Member& member) {
  if (auto* text = std::get_if<std::string*>(&member.slot)) return decode_string(value, **text);
  if (auto* number = std::get_if<std::int64_t*>(&member.slot)) {
    if (value.is_int64()) {
      **number = value.get_int64();
      return std::nullopt;
    }
    if (value.is_uint64()) {
      const std::uint64_t u = value.get_uint64();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return "invalid value: integer `" + std::to_string(u) + "`, expected i64";
      }
      **number = static_cast<std::int64_t>(u);
      return std::nullopt;
    }
    return invalid_type(value, kExpectI64);
  }
  auto& optional = *std::get<std::optional<std::string>*>(member.slot);
  if (value.is_null()) {
    optional.reset();
    return std::nullopt;
  }
  std::string text;
  if (auto error = decode_string(value, text)) return error;
  optional = std::move(text);
  return std::nullopt;
}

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
    const bool optional = std::holds_alternative<std::optional<std::string>*>(members[i].slot);
    if (!seen[i] && !optional) return "missing field `" + std::string(members[i].name) + "`";
  }
  return std::nullopt;
}

template <class T>
std::expected<T, std::string> finish(T record, std::optional<std::string> error) {
  if (error) return std::unexpected(std::move(*error));
  return record;
}

}  // namespace

std::expected<RepoParams, std::string> decode_repo_params(const json::object& arguments) {
  RepoParams p;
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
