// Writing the records as two-space indented JSON, walking the same tables the decoder reads.
// One output string, written through a raw cursor: each member first makes room for its
// fixed-size part in one check, then copies bytes without further checks. The layout is fixed
// byte for byte. The same walk writes the text either as it is or already escaped as the
// contents of a JSON string (a tool result goes into the JSON-RPC answer that way, so the
// finished text is never escaped in a second pass).
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "base/json_text.hpp"
#include "rest-client/records.hpp"
#include "rest-client/records_table.hpp"

namespace forgejo {
namespace records {
namespace {

using namespace std::string_view_literals;

// A rough size per record written, so that most outputs need one allocation (an issue with
// its author, assignees and labels writes about 4 KB, a little more once escaped).
constexpr std::size_t kReservePerRecord = 4096;
constexpr std::size_t kReservePerEscapedRecord = 5120;
// Room for any value of fixed size: an integer, a boolean, null, a date-time in its normal
// form (quotes and a nine-digit fraction included), an enumeration's name.
constexpr std::size_t kFixedValueRoom = 48;
// Room for a member's separator, line break and quoted name with ": " beyond its indentation,
// escaped or not.
constexpr std::size_t kMemberHeadRoom = 12;

enum class Form {
  kPlain,    // the pretty text itself
  kEscaped,  // the pretty text as a JSON string's contents: \n for line breaks, \" for quotes
};

// The output string with a cursor into it. The string's size runs ahead of what is written
// (the part past the cursor holds nothing yet) and is cut back to the cursor by finish().
// Writing starts after whatever the string already holds.
template <Form F>
class Sink {
 public:
  static constexpr bool kEscaped = F == Form::kEscaped;

  Sink(std::string& out, std::size_t reserve) : out_(out) {
    const std::size_t used = out_.size();
    grow_to(used + reserve);
    p_ = out_.data() + used;
  }

  // A quotation mark and a line break of the pretty text; the room is the caller's.
  static char* quote(char* p) {
    if constexpr (kEscaped) *p++ = '\\';
    *p++ = '"';
    return p;
  }
  void quote() { p_ = quote(p_); }
  void newline() {
    if constexpr (kEscaped) {
      put("\\n"sv);
    } else {
      put('\n');
    }
  }

  void need(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
  }
  void put(char c) { *p_++ = c; }
  void put(std::string_view text) {
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  void indent(int depth) {
    const auto n = static_cast<std::size_t>(depth) * 2;
    std::memset(p_, ' ', n);
    p_ += n;
  }
  char* cursor() { return p_; }
  void advance_to(char* p) { p_ = p; }

  // Hands the string to `append` (which appends to it) and takes the cursor back after.
  template <class Fn>
  void append_with(Fn&& append) {
    out_.resize(static_cast<std::size_t>(p_ - out_.data()));
    append(out_);
    const std::size_t used = out_.size();
    grow_to(out_.capacity());
    p_ = out_.data() + used;
  }

  void finish() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }

 private:
  void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(p_ - out_.data());
    grow_to(std::max(out_.size() * 2, used + n));
    p_ = out_.data() + used;
  }
  // Sets the size to `size` without filling: every byte is written before finish() keeps it.
  // The string may move: callers set the cursor again.
  void grow_to(std::size_t size) {
    out_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

// Most strings need no escape and are copied whole; anything else goes to the one escaper
// (and, for the escaped form, its output once more: it holds no control characters, so only
// backslashes and quotation marks change).
template <Form F>
void write_string(Sink<F>& out, std::string_view value) {
  if (base::json_text::needs_escape(value)) {
    if constexpr (Sink<F>::kEscaped) {
      std::string once;
      base::json_text::append_string(once, value);
      out.append_with([&once](std::string& s) {
        for (char c : once) {
          if (c == '\\' || c == '"') s += '\\';
          s += c;
        }
      });
    } else {
      out.append_with([value](std::string& s) { base::json_text::append_string(s, value); });
    }
    return;
  }
  out.need(value.size() + 4);
  out.quote();
  out.put(value);
  out.quote();
}

// Values of fixed size: the caller has made kFixedValueRoom of room.
template <Form F>
void write_value(Sink<F>& out, bool value, kind::Boolean, int) {
  out.put(value ? "true"sv : "false"sv);
}

template <Form F>
void write_value(Sink<F>& out, int64_t value, kind::Integer, int) {
  out.advance_to(std::to_chars(out.cursor(), out.cursor() + kFixedValueRoom, value).ptr);
}

template <Form F, class E>
void write_value(Sink<F>& out, E value, kind::Enumeration<E>, int) {
  out.quote();
  out.put(EnumNames<E>::names[static_cast<std::size_t>(value)]);
  out.quote();
}

// base::datetime::format_rfc3339's form, written in place: date-times are the most frequent
// formatted value of an issue list, and the general formatter allocates for each.
template <Form F>
void write_value(Sink<F>& out, const DateTime& value, kind::DateTime, int) {
  const auto local = base::datetime::split_days(value.unix_seconds + value.offset_seconds);
  const int64_t seconds = local.second;
  const base::datetime::CivilDate date = base::datetime::civil_from_days(local.days);
  if (date.year < 0 || date.year > 9999 || value.nanos > 999'999'999) {
    // Never from a decoded text (four-digit years only); keep the general form.
    const std::string text = base::datetime::format_rfc3339(value);
    out.need(text.size() + 4);
    out.quote();
    out.put(text);
    out.quote();
    return;
  }
  char* p = out.cursor();
  auto two = [&p](int64_t v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  p = Sink<F>::quote(p);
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
  p = Sink<F>::quote(p);
  out.advance_to(p);
}

// Values of any size make their own room.
template <Form F>
void write_value(Sink<F>& out, const std::string& value, kind::String, int) {
  write_string(out, value);
}

// URLs need escaping too: an opaque path or a query may hold a quotation mark.
template <Form F>
void write_value(Sink<F>& out, const url::Url& value, kind::Url, int) {
  write_string(out, value.href());
}

template <Form F>
void write_value(Sink<F>& out, const url::Url& value, kind::SshUrl, int) {
  write_string(out, value.href());
}

template <Form F>
void write_value(Sink<F>& out, const StringMap& map, kind::StringMap, int depth) {
  if (map.empty()) {
    out.put("{}"sv);
    return;
  }
  out.put('{');
  bool first = true;
  // std::map orders std::string keys by unsigned byte, which is the order we promise.
  for (const auto& [name, value] : map) {
    out.need(kMemberHeadRoom + static_cast<std::size_t>(depth + 1) * 2);
    if (!first) out.put(',');
    first = false;
    out.newline();
    out.indent(depth + 1);
    write_string(out, name);
    out.need(2);
    out.put(": "sv);
    write_string(out, value);
  }
  out.need(2 + static_cast<std::size_t>(depth) * 2 + 1);
  out.newline();
  out.indent(depth);
  out.put('}');
}

template <Form F, class R>
void write_value(Sink<F>& out, const R& record, kind::Record<R>, int depth);

template <Form F, class T, class K>
void write_value(Sink<F>& out, const std::vector<T>& list, kind::List<K>, int depth) {
  if (list.empty()) {
    out.put("[]"sv);
    return;
  }
  out.put('[');
  bool first = true;
  for (const T& element : list) {
    out.need(kMemberHeadRoom + static_cast<std::size_t>(depth + 1) * 2 + kFixedValueRoom);
    if (!first) out.put(',');
    first = false;
    out.newline();
    out.indent(depth + 1);
    write_value(out, element, K{}, depth + 1);
  }
  out.need(2 + static_cast<std::size_t>(depth) * 2 + 1);
  out.newline();
  out.indent(depth);
  out.put(']');
}

// Every member's head ("\n", indentation, "\"name\": ") and a fixed-size value or "null", "{}",
// "[]" or the opening of a longer one fit in the room made for the member; longer values then
// make their own.
template <Form F, class R>
void write_value(Sink<F>& out, const R& record, kind::Record<R>, int depth) {
  const auto head_room = kMemberHeadRoom + static_cast<std::size_t>(depth + 1) * 2;
  out.put('{');
  bool first = true;
  for_each_member<R>([&](const auto& member) {
    out.need(head_room + member.name.size() + kFixedValueRoom);
    if (!first) out.put(',');
    first = false;
    out.newline();
    out.indent(depth + 1);
    out.quote();
    out.put(member.name);  // table names need no escaping
    out.quote();
    out.put(": "sv);
    const auto& value = record.*member.pointer;
    if (value) {
      write_value(out, *value, member.kind, depth + 1);
    } else {
      out.put("null"sv);
    }
  });
  out.need(2 + static_cast<std::size_t>(depth) * 2 + 1);
  out.newline();
  out.indent(depth);
  out.put('}');
}

template <class V, class K>
std::string write_top(const V& value, K kind, std::size_t records) {
  std::string text;
  Sink<Form::kPlain> out(text, kReservePerRecord * records);
  out.need(kFixedValueRoom);
  write_value(out, value, kind, 0);
  out.finish();
  return text;
}

// `slack` more bytes stay reserved past the end for what the caller appends next.
template <class V, class K>
void append_escaped_top(std::string& text, const V& value, K kind, std::size_t records,
                        std::size_t slack) {
  Sink<Form::kEscaped> out(text, kReservePerEscapedRecord * records + slack);
  out.need(kFixedValueRoom + slack);
  write_value(out, value, kind, 0);
  out.finish();
}

}  // namespace
}  // namespace records

std::string to_json(const User& user) {
  return records::write_top(user, records::kind::Record<User>{}, 1);
}
std::string to_json(const Repository& repository) {
  return records::write_top(repository, records::kind::Record<Repository>{}, 1);
}
std::string to_json(const Issue& issue) {
  return records::write_top(issue, records::kind::Record<Issue>{}, 1);
}

std::string to_json(const std::vector<Issue>& issues) {
  return records::write_top(issues, records::kind::List<records::kind::Record<Issue>>{},
                            issues.size() + 1);
}

void append_escaped_json(std::string& out, const User& user, std::size_t slack) {
  records::append_escaped_top(out, user, records::kind::Record<User>{}, 1, slack);
}
void append_escaped_json(std::string& out, const Repository& repository, std::size_t slack) {
  records::append_escaped_top(out, repository, records::kind::Record<Repository>{}, 1, slack);
}
void append_escaped_json(std::string& out, const Issue& issue, std::size_t slack) {
  records::append_escaped_top(out, issue, records::kind::Record<Issue>{}, 1, slack);
}
void append_escaped_json(std::string& out, const std::vector<Issue>& issues, std::size_t slack) {
  records::append_escaped_top(out, issues, records::kind::List<records::kind::Record<Issue>>{},
                              issues.size() + 1, slack);
}

}  // namespace forgejo
