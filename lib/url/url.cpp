/*
 * Serves a Url's components by slicing its one serialised string at stored offsets. It also
 * serialises origins, gives parse errors their texts, and provides the path-segment, form and
 * domain encoders built on percent.hpp's byte helpers. Every getter returns a view into href_, so
 * the view dangles once its Url is destroyed.
 */
#include "url/url.hpp"

#include <charconv>

#include "base/ascii.hpp"
#include "url/host.hpp"
#include "url/percent.hpp"

namespace url {

std::string_view describe(ParseError error) {
  switch (error) {
    case ParseError::kRelativeUrlWithoutBase:
      return "relative URL without a base";
    case ParseError::kRelativeUrlWithCannotBeABaseBase:
      return "relative URL with a cannot-be-a-base base";
    case ParseError::kEmptyHost:
      return "empty host";
    case ParseError::kInvalidPort:
      return "invalid port number";
    case ParseError::kInvalidDomainCharacter:
      return "invalid domain character";
    case ParseError::kInvalidIpv4Address:
      return "invalid IPv4 address";
    case ParseError::kInvalidIpv6Address:
      return "invalid IPv6 address";
    case ParseError::kInvalidInternationalDomainName:
      return "invalid international domain name";
  }
  // Reached only for a value that none of the enumerators hold.
  return "invalid URL";
}

namespace {
// end - begin is unsigned, so begin must not exceed end.
std::string_view slice(const std::string& s, std::size_t begin, std::size_t end) {
  return std::string_view(s).substr(begin, end - begin);
}
}  // namespace

std::string_view Url::scheme() const { return slice(href_, 0, scheme_end_); }
std::string_view Url::username() const { return slice(href_, username_start_, username_end_); }
std::string_view Url::password() const { return slice(href_, password_start_, password_end_); }
std::string_view Url::host() const { return slice(href_, host_start_, host_end_); }
std::string_view Url::path() const { return slice(href_, path_start_, path_end_); }

std::optional<std::string_view> Url::query() const {
  if (query_start_ == std::string::npos) return std::nullopt;
  const std::size_t end = fragment_start_ == std::string::npos ? href_.size() : fragment_start_ - 1;
  return slice(href_, query_start_, end);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_start_ == std::string::npos) return std::nullopt;
  return slice(href_, fragment_start_, href_.size());
}

bool Url::is_special() const { return special_; }

std::string Url::origin() const {
  const std::string_view s = scheme();
  if (s == "blob") {
    // A blob URL's origin is that of the http(s) URL in its path.
    std::expected<Url, ParseError> inner = parse(path());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (!special_ || s == "file") return "null";
  std::string origin;
  origin.reserve(path_start_);
  origin.append(s);
  origin += "://";
  origin += host();
  if (port_) {
    origin.push_back(':');
    origin += std::to_string(*port_);
  }
  return origin;
}

// '/' and '%' are escaped too, so a segment can never add a path level, while ".." passes through
// unchanged.
std::string encode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    const bool unreserved =
        base::ascii::is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      detail::append_percent_encoded_byte(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

namespace {
void append_form_encoded(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Tested before the set lookup, since space is in the form set and would otherwise become
    // "%20". A literal '+' is in the set, so it becomes "%2B" and cannot be read back as a space.
    if (c == ' ') {
      out.push_back('+');
    } else if (detail::in_set(byte, detail::kFormSet)) {
      detail::append_percent_encoded_byte(out, byte);
    } else {
      out.push_back(c);
    }
  }
}
}  // namespace

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least '=', so a non-empty out means a pair came before.
    if (!out.empty()) out.push_back('&');
    append_form_encoded(out, name);
    out.push_back('=');
    append_form_encoded(out, value);
  }
  return out;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  if (!detail::append_domain_to_ascii(domain, out)) return std::nullopt;
  return out;
}

}  // namespace url
