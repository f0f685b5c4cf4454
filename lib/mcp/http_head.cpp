#include "mcp/http_head.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.hpp"

namespace mcp::streamable {

namespace {

constexpr std::string_view kDuplicateHost = "Bad Request: more than one Host header";
constexpr std::string_view kUnknownCoding = "Not Implemented: the only transfer coding is chunked";

// The header fields of a raw header (past its request line) in order, names as sent; `visit`
// returns true to stop.
template <class Visit>
void each_field(std::string_view raw, Visit visit) {
  std::size_t start = raw.find("\r\n");  // past the request line
  while (start != std::string_view::npos && start + 2 < raw.size()) {
    start += 2;
    std::size_t end = raw.find("\r\n", start);
    if (end == std::string_view::npos) break;
    std::string_view line = raw.substr(start, end - start);
    start = end;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && base::ascii::is_blank(value.front())) value.remove_prefix(1);
    if (visit(line.substr(0, colon), value)) return;
  }
}

}  // namespace

std::optional<std::string_view> raw_field(std::string_view raw, std::string_view name) {
  std::optional<std::string_view> found;
  each_field(raw, [&](std::string_view field, std::string_view value) {
    if (!base::ascii::iequals(field, name)) return false;
    found = value;
    return true;
  });
  return found;
}

// Judged before anything else, the bearer check included: like a request the parser cannot read,
// such a request has no one meaning to check.
std::optional<Response> refuse_framing(std::string_view raw) {
  int hosts = 0;
  std::string codings;
  each_field(raw, [&](std::string_view name, std::string_view value) {
    if (base::ascii::iequals(name, "Host")) ++hosts;
    if (base::ascii::iequals(name, "Transfer-Encoding")) {
      if (!codings.empty()) codings += ',';
      codings += value;
    }
    return false;
  });
  if (hosts > 1) return Response{400, std::string(kDuplicateHost)};
  if (codings.empty()) return std::nullopt;
  std::size_t listed = 0;
  bool only_chunked = true;
  std::string_view rest = codings;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = base::ascii::trim_blanks(rest.substr(0, comma));
    if (!item.empty()) {
      ++listed;
      only_chunked = only_chunked && base::ascii::iequals(item, "chunked");
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (listed == 1 && only_chunked) return std::nullopt;
  return Response{501, std::string(kUnknownCoding)};
}

// Byte for byte what the server's message writer sends for the same answer (field values
// trimmed of blanks as it trims them), so that either may answer.
std::optional<std::string> plain_answer(unsigned version, const Response& answer, bool keep) {
  const int code = answer.status;
  if (code < 100 || code > 999 || version > 99) return std::nullopt;
  const bool bodiless_status = code / 100 == 1 || code == 204 || code == 304;
  if (bodiless_status && !answer.text.empty()) return std::nullopt;
  // Each field is set: a later one of the same name replaces the earlier.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  fields.reserve(answer.headers.size() + 1);
  auto set = [&](std::string_view name, std::string_view value) {
    std::erase_if(fields,
                  [&](const auto& field) { return base::ascii::iequals(field.first, name); });
    fields.emplace_back(name, base::ascii::trim_blanks(value));
  };
  if (!answer.text.empty()) set("Content-Type", answer.content_type);
  for (const auto& [name, value] : answer.headers) {
    for (std::string_view framing : {"Content-Length", "Transfer-Encoding", "Connection"}) {
      if (base::ascii::iequals(name, framing)) return std::nullopt;
    }
    set(name, value);
  }
  if (version < 11 && keep) set("Connection", "keep-alive");
  if (version >= 11 && !keep) set("Connection", "close");
  char length[24];
  const std::string_view length_text(
      length, std::to_chars(length, length + sizeof length, answer.text.size()).ptr);
  set("Content-Length", length_text);

  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  std::size_t size = 13 + reason.size() + 2 + 2 + answer.text.size();
  for (const auto& [name, value] : fields) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + (code / 10) % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : fields) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  out += answer.text;
  return out;
}

std::optional<std::size_t> header_end(std::string_view bytes) {
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  return end + 4;
}

}  // namespace mcp::streamable
