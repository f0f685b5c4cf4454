// Decoding keys.json. The order in which bytes are consumed decides the positions in messages,
// so the shape follows the companion client's reader: the top-level object and the `hosts`,
// `aliases` and `default_ssh` members are read directly; each login object is first read whole
// and checked (its `type` may come last), keeping only where each member starts, then its
// members are decoded from there, so a problem inside a login's members is reported where the
// `hosts` object has been read up to. A call reads for one login: the others are checked the
// same way but not decoded into records.
//
// Not on Boost.JSON's basic_parser, as the records decoder is: the 1.81 release refuses valid
// JSON that members nobody decodes may hold (escapes of unpaired surrogates, exponents beyond
// 32 bits; it has no option to take them), and it recurses once per nesting level, where
// ignored members here nest without limit. Either would stop files the companion client reads.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/ascii.hpp"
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

// One element of a timestamp array as decoding needs it: the number, or what else it is in the
// words of a type error.
struct Element {
  std::optional<json::Number> number;
  std::string other;
};

Result<std::int64_t> component_value(const Element& item, const Component& component) {
  if (!item.number) return unpositioned(json::invalid_type(item.other, component.type));
  const json::Number& n = *item.number;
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

// Reading a member's value again: it was checked when its login was read, so this cannot fail
// but for the decoding problems it reports (unpositioned).
Result<json::Content> reread(const Reader& reader, std::size_t start) {
  auto value = reader.at(start).content();
  if (!value) return unpositioned(value.error().message);
  return value;
}

Result<Timestamp> decode_timestamp(const Reader& reader, std::string_view bytes,
                                   std::size_t start) {
  if (bytes[start] != '[') {
    auto value = reread(reader, start);
    if (!value) return std::unexpected(std::move(value.error()));
    return unpositioned(json::invalid_type(json::unexpected_text(*value), "an `OffsetDateTime`"));
  }
  std::array<Element, kTimestampFields> elements;
  std::size_t count = 0;
  Reader again = reader.at(start);
  auto read = again.array("any value", [&]() -> Result<void> {
    const std::size_t at = again.value_start();
    const char first = at < bytes.size() ? bytes[at] : '\0';
    if (count < kTimestampFields && (first == '-' || base::ascii::is_digit(first))) {
      auto number = again.number("any value");
      if (!number) return std::unexpected(std::move(number.error()));
      elements[count++].number = *number;
      return {};
    }
    auto item = again.content();
    if (!item) return std::unexpected(std::move(item.error()));
    if (count < kTimestampFields) elements[count].other = json::unexpected_text(*item);
    ++count;
    return {};
  });
  if (!read) return unpositioned(read.error().message);
  std::array<std::int64_t, kTimestampFields> v{};
  for (std::size_t k = 0; k < kTimestampFields; ++k) {
    if (k >= count) return unpositioned(std::string(kComponents[k].missing));
    auto component = component_value(elements[k], kComponents[k]);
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
  if (count > kTimestampFields) {
    return unpositioned(fmt::format("invalid length {}, expected {} elements in sequence", count,
                                    kTimestampFields));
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

// A login's members as first read: checked as values, kept only as the place each starts.
struct Member {
  std::string key;
  std::size_t start;
};

struct Buffered {
  Kind kind;
  std::vector<Member> members;
};

// Which logins a read decodes: every one (the whole store), or only the one under `only` (what
// one call needs). The others, and the aliases and default_ssh a call never uses, are checked
// just as strictly, so a file fails alike whichever is read, but not kept.
struct Wanted {
  std::optional<std::string_view> only;
  // Where the host key of every login read goes, when given.
  std::vector<std::string>* stored = nullptr;
  bool keeps(std::string_view host_key) const { return !only || *only == host_key; }
  bool keeps_all() const { return !only; }
};

// nullopt when `keep` is false and the login is sound.
Result<std::optional<LoginInfo>> decode_login(const Reader& reader, std::string_view bytes,
                                              const Buffered& buffered, bool keep) {
  const bool oauth = buffered.kind == Kind::kOAuth;
  constexpr std::array<std::string_view, 4> kFields{"name", "token", "refresh_token", "expires_at"};
  constexpr std::size_t kExpiresAt = 3;
  const std::size_t field_count = oauth ? 4 : 2;
  std::array<bool, 4> seen{};
  std::array<std::string, 3> strings;
  Timestamp expires_at;
  for (const auto& [key, start] : buffered.members) {
    std::size_t field = field_count;
    for (std::size_t k = 0; k < field_count; ++k) {
      if (key == kFields[k]) field = k;
    }
    if (field == field_count) continue;  // members of other names are ignored
    if (seen[field]) return unpositioned(duplicate_field(kFields[field]));
    seen[field] = true;
    if (field == kExpiresAt) {
      auto decoded = decode_timestamp(reader, bytes, start);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      expires_at = *decoded;
    } else if (bytes[start] != '"') {
      auto value = reread(reader, start);
      if (!value) return std::unexpected(std::move(value.error()));
      return unpositioned(json::invalid_type(json::unexpected_text(*value), "a string"));
    } else if (keep) {
      auto text = reader.at(start).string("a string");
      if (!text) return unpositioned(text.error().message);
      strings[field] = std::move(*text);
    }
  }
  for (std::size_t k = 0; k < field_count; ++k) {
    if (!seen[k]) return unpositioned(missing_field(kFields[k]));
  }
  if (!keep) return std::nullopt;
  LoginInfo login;
  if (oauth) {
    login.login = OAuthLogin{std::move(strings[0]), std::move(strings[1]), std::move(strings[2]),
                             expires_at};
  } else {
    login.login = ApplicationLogin{std::move(strings[0]), std::move(strings[1])};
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

// The login object is buffered first; anything else is a type error. `buffered` is reused
// from login to login.
Result<void> read_login(Reader& reader, Buffered& buffered) {
  constexpr std::string_view kExpecting = "internally tagged enum LoginInfo";
  std::optional<Kind> kind;
  buffered.members.clear();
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
    auto start = reader.check_content();
    if (!start) return std::unexpected(std::move(start.error()));
    buffered.members.push_back(Member{std::move(key), *start});
    return {};
  });
  if (!read) return read;
  if (!kind) return std::unexpected(reader.here(missing_field(kTypeTag)));
  buffered.kind = *kind;
  return {};
}

// ---- The store ----------------------------------------------------------------------------

Result<std::map<std::string, LoginInfo>> read_hosts(Reader& reader, std::string_view bytes,
                                                    const Wanted& wanted) {
  std::map<std::string, LoginInfo> hosts;
  Buffered buffered;
  auto read = reader.object("a map", [&](std::string key) -> Result<void> {
    if (auto ok = reader.colon(); !ok) return ok;
    if (auto ok = read_login(reader, buffered); !ok) return ok;
    auto login = decode_login(reader, bytes, buffered, wanted.keeps(key));
    if (!login) return std::unexpected(std::move(login.error()));
    if (wanted.stored) wanted.stored->push_back(key);
    // A later duplicate wins.
    if (*login) hosts.insert_or_assign(std::move(key), std::move(**login));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return hosts;
}

Result<std::map<std::string, std::string>> read_aliases(Reader& reader, bool keep) {
  std::map<std::string, std::string> aliases;
  auto read = reader.object("a map", [&](std::string key) -> Result<void> {
    if (auto ok = reader.colon(); !ok) return ok;
    if (!keep) return reader.check_string("a string");
    auto value = reader.string("a string");
    if (!value) return std::unexpected(std::move(value.error()));
    aliases.insert_or_assign(std::move(key), std::move(*value));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return aliases;
}

Result<std::set<std::string>> read_default_ssh(Reader& reader, bool keep) {
  std::set<std::string> entries;
  auto read = reader.array("a sequence", [&]() -> Result<void> {
    if (!keep) return reader.check_string("a string");
    auto value = reader.string("a string");
    if (!value) return std::unexpected(std::move(value.error()));
    entries.insert(std::move(*value));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return entries;
}

Result<KeyInfo> read_store(Reader& reader, std::string_view bytes, const Wanted& wanted) {
  std::optional<std::map<std::string, LoginInfo>> hosts;
  std::optional<std::map<std::string, std::string>> aliases;
  std::optional<std::set<std::string>> default_ssh;
  auto read = reader.object("struct KeyInfo", [&](std::string key) -> Result<void> {
    // A repeated member is refused before its value is read.
    auto take = [&](auto& slot, std::string_view name, auto read_value) -> Result<void> {
      if (slot) return unpositioned(duplicate_field(name));
      if (auto ok = reader.colon(); !ok) return ok;
      auto value = read_value();
      if (!value) return std::unexpected(std::move(value.error()));
      slot = std::move(*value);
      return {};
    };
    const bool keep = wanted.keeps_all();
    if (key == "hosts") {
      return take(hosts, "hosts", [&] { return read_hosts(reader, bytes, wanted); });
    }
    if (key == "aliases") {
      return take(aliases, "aliases", [&] { return read_aliases(reader, keep); });
    }
    if (key == "default_ssh") {
      return take(default_ssh, "default_ssh", [&] { return read_default_ssh(reader, keep); });
    }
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

base::Result<KeyInfo> parse_store(std::string_view bytes, const Wanted& wanted) {
  Reader reader(bytes);
  auto keys = read_store(reader, bytes, wanted);
  if (keys) {
    if (auto end = reader.end(); !end) return base::fail(end.error().display());
    return std::move(*keys);
  }
  return base::fail(keys.error().display());
}

}  // namespace

base::Result<KeyInfo> KeyInfo::parse(std::string_view bytes) { return parse_store(bytes, {}); }

base::Result<std::optional<LoginInfo>> KeyInfo::parse_login(std::string_view bytes,
                                                            std::string_view host_key,
                                                            std::vector<std::string>* stored) {
  if (stored) stored->clear();
  auto keys = parse_store(bytes, Wanted{host_key, stored});
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (stored) {
    // A later duplicate replaces the earlier login under its key: one key, once.
    std::ranges::sort(*stored);
    stored->erase(std::unique(stored->begin(), stored->end()), stored->end());
  }
  if (keys->hosts.empty()) return std::nullopt;
  return std::move(keys->hosts.begin()->second);
}

}  // namespace tkl
