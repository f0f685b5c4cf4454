// Writing the records as two-space indented JSON, walking the same tables the decoder reads.
// One output string, appended to in place; the layout is fixed byte for byte.
#include <charconv>
#include <cstring>
#include <string>

#include "base/json_text.hpp"
#include "rest-client/records.hpp"
#include "rest-client/records_table.hpp"

namespace forgejo {
namespace records {
namespace {

using base::json_text::append_indent;
using namespace std::string_view_literals;

// Most strings need no escape: find that out eight bytes at a time and copy them whole;
// anything else goes to the one escaper.
void append_string(std::string& out, std::string_view value) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  std::size_t i = 0;
  bool plain = true;
  for (; plain && i + 8 <= value.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, value.data() + i, sizeof word);
    // A byte below 0x20 (ASCII only: bytes >= 0x80 are never flagged), '"' or '\\'.
    const uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;
    plain = (control | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) == 0;
  }
  for (; plain && i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    plain = c >= 0x20 && c != '"' && c != '\\';
  }
  if (!plain) {
    base::json_text::append_string(out, value);
    return;
  }
  out += '"';
  out += value;
  out += '"';
}

// A rough size per record written, so that most outputs need one allocation (an issue with
// its author, assignees and labels writes about 4 KB).
constexpr std::size_t kReservePerRecord = 4096;
constexpr int64_t kSecondsPerDay = 86400;

void write_value(std::string& out, bool value, kind::Boolean, int) {
  out += value ? "true"sv : "false"sv;
}

void write_value(std::string& out, int64_t value, kind::Integer, int) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void write_value(std::string& out, const std::string& value, kind::String, int) {
  append_string(out, value);
}

// URLs need escaping too: an opaque path or a query may hold a quotation mark.
void write_value(std::string& out, const url::Url& value, kind::Url, int) {
  append_string(out, value.href());
}

void write_value(std::string& out, const url::Url& value, kind::SshUrl, int) {
  append_string(out, value.href());
}

// base::datetime::format_rfc3339's form, written in place: date-times are the most frequent
// formatted value of an issue list, and the general formatter allocates for each.
void write_value(std::string& out, const DateTime& value, kind::DateTime, int) {
  const int64_t local = value.unix_seconds + value.offset_seconds;
  const int64_t days =
      local >= 0 ? local / kSecondsPerDay : -((-local + kSecondsPerDay - 1) / kSecondsPerDay);
  const int64_t seconds = local - days * kSecondsPerDay;
  const base::datetime::CivilDate date = base::datetime::civil_from_days(days);
  if (date.year < 0 || date.year > 9999 || value.nanos > 999'999'999) {
    // Never from a decoded text (four-digit years only); keep the general form.
    out += '"';
    out += base::datetime::format_rfc3339(value);
    out += '"';
    return;
  }
  char text[48];
  char* p = text;
  auto two = [&p](int64_t v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  *p++ = '"';
  two(date.year / 100);
  two(date.year % 100);
  *p++ = '-';
  two(date.month);
  *p++ = '-';
  two(date.day);
  *p++ = 'T';
  two(seconds / 3600);
  *p++ = ':';
  two(seconds / 60 % 60);
  *p++ = ':';
  two(seconds % 60);
  if (value.nanos != 0) {
    *p++ = '.';
    uint32_t nanos = value.nanos;
    int digits = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --digits;
    }
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    p += digits;
  }
  if (value.offset_seconds == 0) {
    *p++ = 'Z';
  } else {
    const int32_t offset = value.offset_seconds < 0 ? -value.offset_seconds : value.offset_seconds;
    *p++ = value.offset_seconds < 0 ? '-' : '+';
    two(offset / 3600);
    *p++ = ':';
    two(offset / 60 % 60);
  }
  *p++ = '"';
  out.append(text, p);
}

template <class E>
void write_value(std::string& out, E value, kind::Enumeration<E>, int) {
  out += '"';
  out += EnumNames<E>::names[static_cast<std::size_t>(value)];
  out += '"';
}

void write_value(std::string& out, const StringMap& map, kind::StringMap, int depth) {
  if (map.empty()) {
    out += "{}"sv;
    return;
  }
  out += "{\n"sv;
  bool first = true;
  // std::map orders std::string keys by unsigned byte, which is the order we promise.
  for (const auto& [name, value] : map) {
    if (!first) out += ",\n"sv;
    first = false;
    append_indent(out, depth + 1);
    append_string(out, name);
    out += ": "sv;
    append_string(out, value);
  }
  out += '\n';
  append_indent(out, depth);
  out += '}';
}

template <class R>
void write_value(std::string& out, const R& record, kind::Record<R>, int depth);

template <class T, class K>
void write_value(std::string& out, const std::vector<T>& list, kind::List<K>, int depth) {
  if (list.empty()) {
    out += "[]"sv;
    return;
  }
  out += "[\n"sv;
  bool first = true;
  for (const T& element : list) {
    if (!first) out += ",\n"sv;
    first = false;
    append_indent(out, depth + 1);
    write_value(out, element, K{}, depth + 1);
  }
  out += '\n';
  append_indent(out, depth);
  out += ']';
}

template <class V, class K>
void write_member(std::string& out, const V& member, K kind, int depth) {
  if (member) {
    write_value(out, *member, kind, depth);
  } else {
    out += "null"sv;
  }
}

template <class R>
void write_value(std::string& out, const R& record, kind::Record<R>, int depth) {
  out += "{\n"sv;
  bool first = true;
  for_each_member<R>([&](const auto& member) {
    if (!first) out += ",\n"sv;
    first = false;
    append_indent(out, depth + 1);
    out += '"';
    out += member.name;  // table names need no escaping
    out += "\": "sv;
    write_member(out, record.*member.pointer, member.kind, depth + 1);
  });
  out += '\n';
  append_indent(out, depth);
  out += '}';
}

template <class R>
std::string write_record(const R& record) {
  std::string out;
  out.reserve(kReservePerRecord);
  write_value(out, record, kind::Record<R>{}, 0);
  return out;
}

}  // namespace
}  // namespace records

std::string to_json(const User& user) { return records::write_record(user); }
std::string to_json(const Repository& repository) { return records::write_record(repository); }
std::string to_json(const Issue& issue) { return records::write_record(issue); }

std::string to_json(const std::vector<Issue>& issues) {
  std::string out;
  out.reserve(records::kReservePerRecord * (issues.size() + 1));
  records::write_value(out, issues, records::kind::List<records::kind::Record<Issue>>{}, 0);
  return out;
}

}  // namespace forgejo
