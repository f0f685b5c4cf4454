// Decoding keys.json. The order in which bytes are consumed decides the positions in messages,
// so the shape follows the companion client's reader: the top-level object and the `hosts`,
// `aliases` and `default_ssh` members are read directly; each login object is first buffered
// whole (its `type` may come last), then decoded from the buffer, so a problem inside a login's
// members is reported where the `hosts` object has been read up to.
//
// Not on Boost.JSON's basic_parser, as the records decoder is: the 1.81 release refuses valid
// JSON that members nobody decodes may hold (escapes of unpaired surrogates, exponents beyond
// 32 bits; it has no option to take them), and it recurses once per nesting level, where
// ignored members here nest without limit. Either would stop files the companion client reads.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/datetime.hpp"
#include "tkl-client/keys.hpp"
#include "tkl-client/strict_json.hpp"

namespace tkl {
namespace {

using json::Content;
using json::Reader;
using json::Result;
using json::unpositioned;

constexpr std::string_view kTypeTag = "type";
constexpr std::string_view kVariants = "expected `Application` or `OAuth`";
constexpr std::size_t kTimestampFields = 9;

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

// ---- Timestamp arrays ---------------------------------------------------------------------

struct Component {
  std::string_view missing;  // "expected year"
  std::string_view type;     // the integer type the component is read as
  std::int64_t type_min;
  std::int64_t type_max;
};

constexpr std::array<Component, kTimestampFields> kComponents{{
    {"expected year", "i32", std::numeric_limits<std::int32_t>::min(),
     std::numeric_limits<std::int32_t>::max()},
    {"expected day of year", "u16", 0, 65535},
    {"expected hour", "u8", 0, 255},
    {"expected minute", "u8", 0, 255},
    {"expected second", "u8", 0, 255},
    {"expected nanosecond", "u32", 0, 4294967295},
    {"expected offset hours", "i8", -128, 127},
    {"expected offset minutes", "i8", -128, 127},
    {"expected offset seconds", "i8", -128, 127},
}};

constexpr std::int64_t kMaxYear = 9999;
constexpr std::int64_t kMaxOffsetHours = 25;

Result<std::int64_t> component_value(const Content& item, const Component& component) {
  if (item.kind != Content::Kind::kNumber) {
    return unpositioned(json::invalid_type(json::unexpected_text(item), component.type));
  }
  const json::Number& n = item.number;
  if (n.kind == json::Number::Kind::kUnsigned) {
    if (n.u <= static_cast<std::uint64_t>(component.type_max))
      return static_cast<std::int64_t>(n.u);
  } else if (n.kind == json::Number::Kind::kSigned) {
    if (n.i >= component.type_min && n.i <= component.type_max) return n.i;
  } else {
    return unpositioned(json::invalid_type(json::unexpected_text(n), component.type));
  }
  return unpositioned(json::invalid_value(json::unexpected_text(n), component.type));
}

Result<void> in_range(std::int64_t value, std::int64_t low, std::int64_t high) {
  if (value >= low && value <= high) return {};
  return unpositioned(json::invalid_value(fmt::format("integer `{}`", value),
                                          fmt::format("a value in the range {}..={}", low, high)));
}

Result<Timestamp> decode_timestamp(const Content& value) {
  if (value.kind != Content::Kind::kArray) {
    return unpositioned(json::invalid_type(json::unexpected_text(value), "an `OffsetDateTime`"));
  }
  std::array<std::int64_t, kTimestampFields> v{};
  for (std::size_t k = 0; k < kTimestampFields; ++k) {
    if (k >= value.items.size()) return unpositioned(std::string(kComponents[k].missing));
    auto component = component_value(value.items[k], kComponents[k]);
    if (!component) return std::unexpected(std::move(component.error()));
    v[k] = *component;
  }
  const auto [year, ordinal, hour, minute, second, nanos, off_h, off_m, off_s] = v;
  const std::int64_t days_in_year = base::datetime::is_leap_year(year) ? 366 : 365;
  for (auto check :
       {in_range(year, -kMaxYear, kMaxYear), in_range(ordinal, 1, days_in_year),
        in_range(hour, 0, 23), in_range(minute, 0, 59), in_range(second, 0, 59),
        in_range(nanos, 0, 999'999'999), in_range(off_h, -kMaxOffsetHours, kMaxOffsetHours),
        in_range(off_m, -59, 59), in_range(off_s, -59, 59)}) {
    if (!check) return std::unexpected(std::move(check.error()));
  }
  if (value.items.size() > kTimestampFields) {
    return unpositioned(fmt::format("invalid length {}, expected {} elements in sequence",
                                    value.items.size(), kTimestampFields));
  }
  // Smaller offset components take the sign of the larger ones.
  std::int64_t minutes = off_m;
  std::int64_t seconds = off_s;
  if ((off_h > 0 && minutes < 0) || (off_h < 0 && minutes > 0)) minutes = -minutes;
  if ((off_h > 0 && seconds < 0) || (off_h < 0 && seconds > 0) || (minutes > 0 && seconds < 0) ||
      (minutes < 0 && seconds > 0)) {
    seconds = -seconds;
  }
  const auto date =
      base::datetime::civil_from_day_of_year(year, static_cast<unsigned>(ordinal)).value();
  const std::int64_t offset = off_h * 3600 + minutes * 60 + seconds;
  const std::int64_t local =
      base::datetime::days_from_civil(date.year, date.month, date.day) * 86400 + hour * 3600 +
      minute * 60 + second;
  Timestamp out;
  out.unix_seconds = local - offset;
  out.nanos = static_cast<std::uint32_t>(nanos);
  out.offset_seconds = static_cast<std::int32_t>(offset);
  return out;
}

// ---- Logins -------------------------------------------------------------------------------

enum class Kind { kApplication, kOAuth };

struct Buffered {
  Kind kind;
  std::vector<std::pair<std::string, Content>> members;
};

Result<std::string> decode_string(const Content& value) {
  if (value.kind == Content::Kind::kString) return value.text;
  return unpositioned(json::invalid_type(json::unexpected_text(value), "a string"));
}

Result<LoginInfo> decode_login(Buffered buffered) {
  const bool oauth = buffered.kind == Kind::kOAuth;
  constexpr std::array<std::string_view, 4> kFields{"name", "token", "refresh_token", "expires_at"};
  const std::size_t field_count = oauth ? 4 : 2;
  std::array<std::optional<std::string>, 3> strings;
  std::optional<Timestamp> expires_at;
  for (auto& [key, value] : buffered.members) {
    std::size_t field = field_count;
    for (std::size_t k = 0; k < field_count; ++k) {
      if (key == kFields[k]) field = k;
    }
    if (field == field_count) continue;  // members of other names are ignored
    const bool seen = field == 3 ? expires_at.has_value() : strings[field].has_value();
    if (seen) return unpositioned(duplicate_field(kFields[field]));
    if (field == 3) {
      auto decoded = decode_timestamp(value);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      expires_at = *decoded;
    } else {
      auto decoded = decode_string(value);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      strings[field] = std::move(*decoded);
    }
  }
  for (std::size_t k = 0; k < field_count; ++k) {
    const bool present = k == 3 ? expires_at.has_value() : strings[k].has_value();
    if (!present) return unpositioned(missing_field(kFields[k]));
  }
  LoginInfo login;
  if (oauth) {
    login.login = OAuthLogin{std::move(*strings[0]), std::move(*strings[1]), std::move(*strings[2]),
                             *expires_at};
  } else {
    login.login = ApplicationLogin{std::move(*strings[0]), std::move(*strings[1])};
  }
  return login;
}

Result<Kind> read_tag(Reader& reader) {
  std::optional<Kind> kind;
  auto tag = reader.string("variant identifier", [&](const std::string& text) -> Result<void> {
    if (text == "Application") {
      kind = Kind::kApplication;
    } else if (text == "OAuth") {
      kind = Kind::kOAuth;
    } else {
      return unpositioned(fmt::format("unknown variant `{}`, {}", text, kVariants));
    }
    return {};
  });
  if (!tag) return std::unexpected(std::move(tag.error()));
  return *kind;
}

// The login object is buffered first; anything else is a type error.
Result<Buffered> read_login(Reader& reader) {
  constexpr std::string_view kExpecting = "internally tagged enum LoginInfo";
  std::optional<Kind> kind;
  std::vector<std::pair<std::string, Content>> members;
  auto read = reader.object(kExpecting, [&](std::string key) -> Result<void> {
    if (key == kTypeTag) {
      if (kind) return unpositioned(duplicate_field(kTypeTag));
      if (auto ok = reader.colon(); !ok) return ok;
      auto tag = read_tag(reader);
      if (!tag) return std::unexpected(std::move(tag.error()));
      kind = *tag;
      return {};
    }
    if (auto ok = reader.colon(); !ok) return ok;
    auto value = reader.content();
    if (!value) return std::unexpected(std::move(value.error()));
    members.emplace_back(std::move(key), std::move(*value));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!kind) return std::unexpected(reader.here(missing_field(kTypeTag)));
  return Buffered{*kind, std::move(members)};
}

// ---- The store ----------------------------------------------------------------------------

Result<std::map<std::string, LoginInfo>> read_hosts(Reader& reader) {
  std::map<std::string, LoginInfo> hosts;
  auto read = reader.object("a map", [&](std::string key) -> Result<void> {
    if (auto ok = reader.colon(); !ok) return ok;
    auto buffered = read_login(reader);
    if (!buffered) return std::unexpected(std::move(buffered.error()));
    auto login = decode_login(std::move(*buffered));
    if (!login) return std::unexpected(std::move(login.error()));
    hosts.insert_or_assign(std::move(key), std::move(*login));  // a later duplicate wins
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return hosts;
}

Result<std::map<std::string, std::string>> read_aliases(Reader& reader) {
  std::map<std::string, std::string> aliases;
  auto read = reader.object("a map", [&](std::string key) -> Result<void> {
    if (auto ok = reader.colon(); !ok) return ok;
    auto value = reader.string("a string");
    if (!value) return std::unexpected(std::move(value.error()));
    aliases.insert_or_assign(std::move(key), std::move(*value));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return aliases;
}

Result<std::set<std::string>> read_default_ssh(Reader& reader) {
  std::set<std::string> entries;
  auto read = reader.array("a sequence", [&]() -> Result<void> {
    auto value = reader.string("a string");
    if (!value) return std::unexpected(std::move(value.error()));
    entries.insert(std::move(*value));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return entries;
}

Result<KeyInfo> read_store(Reader& reader) {
  std::optional<std::map<std::string, LoginInfo>> hosts;
  std::optional<std::map<std::string, std::string>> aliases;
  std::optional<std::set<std::string>> default_ssh;
  auto read = reader.object("struct KeyInfo", [&](std::string key) -> Result<void> {
    // A repeated member is refused before its value is read.
    auto take = [&](auto& slot, std::string_view name, auto read_value) -> Result<void> {
      if (slot) return unpositioned(duplicate_field(name));
      if (auto ok = reader.colon(); !ok) return ok;
      auto value = read_value(reader);
      if (!value) return std::unexpected(std::move(value.error()));
      slot = std::move(*value);
      return {};
    };
    if (key == "hosts") return take(hosts, "hosts", read_hosts);
    if (key == "aliases") return take(aliases, "aliases", read_aliases);
    if (key == "default_ssh") return take(default_ssh, "default_ssh", read_default_ssh);
    if (auto ok = reader.colon(); !ok) return ok;
    return reader.ignore();
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!hosts) return std::unexpected(reader.here(missing_field("hosts")));
  KeyInfo keys;
  keys.hosts = std::move(*hosts);
  if (aliases) keys.aliases = std::move(*aliases);
  if (default_ssh) keys.default_ssh = std::move(*default_ssh);
  return keys;
}

}  // namespace

base::Result<KeyInfo> KeyInfo::parse(std::string_view bytes) {
  Reader reader(bytes);
  auto keys = read_store(reader);
  if (keys) {
    if (auto end = reader.end(); !end) return base::fail(end.error().display());
    return std::move(*keys);
  }
  return base::fail(keys.error().display());
}

}  // namespace tkl
