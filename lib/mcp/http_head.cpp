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

namespace {

// A head's fields, each set as the server's message writer sets them: blanks trimmed, and a
// later field of a name replacing the earlier.
class HeadFields {
 public:
  explicit HeadFields(std::size_t room) { fields_.reserve(room); }
  void set(std::string_view name, std::string_view value) {
    std::erase_if(fields_,
                  [&](const auto& field) { return base::ascii::iequals(field.first, name); });
    fields_.emplace_back(name, base::ascii::trim_blanks(value));
  }
  // The answer's own fields; false when one bears on the framing or the connection, which only
  // the message writer forms.
  bool set_all(const decltype(Response::headers)& headers) {
    for (const auto& [name, value] : headers) {
      for (std::string_view framing : {"Content-Length", "Transfer-Encoding", "Connection"}) {
        if (base::ascii::iequals(name, framing)) return false;
      }
      set(name, value);
    }
    return true;
  }
  // The start line, the fields and the blank line, then `body`.
  std::string form(unsigned version, int code, std::string_view body) const {
    const auto reason =
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
    std::size_t size = 13 + reason.size() + 2 + 2 + body.size();
    for (const auto& [name, value] : fields_) size += name.size() + value.size() + 4;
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
    for (const auto& [name, value] : fields_) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    out += "\r\n";
    out += body;
    return out;
  }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> fields_;
};

bool formable(int code, unsigned version) { return code >= 100 && code <= 999 && version <= 99; }

}  // namespace

// Byte for byte what the server's message writer sends for the same answer, so that either may
// answer.
std::optional<std::string> plain_answer(unsigned version, const Response& answer, bool keep) {
  const int code = answer.status;
  if (!formable(code, version)) return std::nullopt;
  const bool bodiless_status = code / 100 == 1 || code == 204 || code == 304;
  if (bodiless_status && !answer.text.empty()) return std::nullopt;
  HeadFields fields(answer.headers.size() + 2);
  if (!answer.text.empty()) fields.set("Content-Type", answer.content_type);
  if (!fields.set_all(answer.headers)) return std::nullopt;
  if (version < 11 && keep) fields.set("Connection", "keep-alive");
  if (version >= 11 && !keep) fields.set("Connection", "close");
  char length[24];
  const std::string_view length_text(
      length, std::to_chars(length, length + sizeof length, answer.text.size()).ptr);
  fields.set("Content-Length", length_text);
  return fields.form(version, code, answer.text);
}

std::optional<std::string> stream_head(unsigned version, const Response& head, bool keep) {
  const int code = head.status;
  if (!formable(code, version)) return std::nullopt;
  HeadFields fields(head.headers.size() + 3);
  fields.set("Content-Type", head.content_type);
  if (!fields.set_all(head.headers)) return std::nullopt;
  if (version >= 11) {
    if (!keep) fields.set("Connection", "close");
    fields.set("Transfer-Encoding", "chunked");
  }
  return fields.form(version, code, {});
}

std::optional<std::size_t> header_end(std::string_view bytes) {
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  return end + 4;
}

}  // namespace mcp::streamable
