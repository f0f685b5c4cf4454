// Writing the records as two-space indented JSON, walking the same tables the decoder reads.
// One output string, appended to in place; the layout is fixed byte for byte.
#include <charconv>
#include <string>

#include "base/json_text.hpp"
#include "rest-client/records.hpp"
#include "rest-client/records_table.hpp"

namespace forgejo {
namespace records {
namespace {

using base::json_text::append_indent;
using base::json_text::append_string;

// A rough size per record, so that most outputs need one allocation.
constexpr std::size_t kReservePerRecord = 4096;

void write_value(std::string& out, bool value, kind::Boolean, int) {
  out += value ? "true" : "false";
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

void write_value(std::string& out, const DateTime& value, kind::DateTime, int) {
  out += '"';
  out += base::datetime::format_rfc3339(value);
  out += '"';
}

template <class E>
void write_value(std::string& out, E value, kind::Enumeration<E>, int) {
  out += '"';
  out += EnumNames<E>::names[static_cast<std::size_t>(value)];
  out += '"';
}

void write_value(std::string& out, const StringMap& map, kind::StringMap, int depth) {
  if (map.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  bool first = true;
  // std::map orders std::string keys by unsigned byte, which is the order we promise.
  for (const auto& [name, value] : map) {
    if (!first) out += ",\n";
    first = false;
    append_indent(out, depth + 1);
    append_string(out, name);
    out += ": ";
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
    out += "[]";
    return;
  }
  out += "[\n";
  bool first = true;
  for (const T& element : list) {
    if (!first) out += ",\n";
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
    out += "null";
  }
}

template <class R>
void write_value(std::string& out, const R& record, kind::Record<R>, int depth) {
  out += "{\n";
  bool first = true;
  for_each_member<R>([&](const auto& member) {
    if (!first) out += ",\n";
    first = false;
    append_indent(out, depth + 1);
    out += '"';
    out += member.name;  // table names need no escaping
    out += "\": ";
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
