// The basic URL parser, written as the URL Standard's state machine with one function per
// state (or group of states that only hand over to each other).
//
// The serialisation is written as the parse goes: the states produce the components in the
// order href lists them (scheme, "//", user info, host, port, path, query, fragment), so the
// output string is the URL record itself and the offsets in Url mark its components. The two
// steps that do not append are "shorten the path" (the path is the last thing written, so it
// is a truncation) and the "/." guard of a host-less path starting with "//", inserted at the
// end. Where a state consumes a run of code points (a path segment, the authority, a query),
// it scans the run once instead of feeding a buffer code point by code point.
//
// Layout of Url::href_ and its offsets:
//   scheme ':' [ "//" [username [':' password] '@'] host [':' port] ] ["/."] path
//   ['?' query] ['#' fragment]
// scheme_end_ is the ':'; without a host, the user info and host ranges are empty and sit at
// scheme_end_ + 1; path_start_ follows any "/." guard.

#include <charconv>

#include "base/ascii.hpp"
#include "url/host.hpp"
#include "url/input.hpp"
#include "url/normal_form.hpp"
#include "url/percent.hpp"
#include "url/url.hpp"

namespace url {
namespace {

constexpr uint32_t kMaxPort = 65535;
// Head room reserved beyond the input length: "//", a default path "/", percent-encodings.
constexpr std::size_t kHrefSlack = 16;

using base::ascii::is_alpha;
using base::ascii::is_digit;
using base::ascii::to_lower;

bool is_scheme_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_percent_2e(std::string_view s) {
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E');
}

bool is_single_dot(std::string_view s) { return s == "." || is_percent_2e(s); }

bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return (s[0] == '.' && is_percent_2e(s.substr(1))) ||
             (s[3] == '.' && is_percent_2e(s.substr(0, 3)));
    case 6:
      return is_percent_2e(s.substr(0, 3)) && is_percent_2e(s.substr(3));
    default:
      return false;
  }
}

struct SchemeInfo {
  bool special;
  bool file;
  std::optional<uint16_t> default_port;
};

SchemeInfo classify_scheme(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return {true, false, 80};
  if (scheme == "https" || scheme == "wss") return {true, false, 443};
  if (scheme == "ftp") return {true, false, 21};
  if (scheme == "file") return {true, true, std::nullopt};
  return {false, false, std::nullopt};
}

}  // namespace

class Parser {
 public:
  Parser(std::string_view input, const Url* base) : in_(input), base_(base) {
    url_.href_.reserve(input.size() + kHrefSlack);
  }

  // See detail::parse_normal_http. Each check stands for a step of the general parser: input
  // that step would change or refuse goes there instead.
  static std::optional<Url> normal_http(std::string_view in) {
    std::size_t p;
    if (in.starts_with("https://")) {
      p = 8;
    } else if (in.starts_with("http://")) {
      p = 7;
    } else {
      return std::nullopt;  // other schemes, upper case, missing "//", leading spaces
    }
    const std::size_t host_start = p;
    // Host: ASCII lower-case letters, digits, '-', '.', '_' are kept as they are by "domain to
    // ASCII"; anything else (upper case, '%', '@', ':' of a port, non-ASCII) takes the long way.
    while (p < in.size() && is_normal_host_char(in[p])) ++p;
    const std::size_t host_end = p;
    if (host_end == host_start) return std::nullopt;
    if (p < in.size() && in[p] != '/') return std::nullopt;
    if (detail::ends_in_number(in.substr(host_start, host_end - host_start))) {
      return std::nullopt;  // an IPv4 address in one of its forms
    }
    // Path: segments free of anything the path percent-encode set holds, of '\\' (a slash in
    // special URLs) and of dot segments.
    while (p < in.size() && in[p] == '/') {
      const std::size_t start = ++p;
      while (p < in.size() && in[p] != '/' && in[p] != '?' && in[p] != '#') {
        const auto byte = static_cast<unsigned char>(in[p]);
        if (byte == '\\' || detail::in_set(byte, detail::kPathSet)) return std::nullopt;
        ++p;
      }
      const std::string_view segment = in.substr(start, p - start);
      if (is_single_dot(segment) || is_double_dot(segment)) return std::nullopt;
    }
    const std::size_t path_end = p;
    std::size_t query_start = std::string::npos;
    if (p < in.size() && in[p] == '?') {
      query_start = ++p;
      while (p < in.size() && in[p] != '#') {
        if (detail::in_set(static_cast<unsigned char>(in[p]), detail::kSpecialQuerySet)) {
          return std::nullopt;
        }
        ++p;
      }
    }
    std::size_t fragment_start = std::string::npos;
    if (p < in.size() && in[p] == '#') {
      fragment_start = ++p;
      for (; p < in.size(); ++p) {
        if (detail::in_set(static_cast<unsigned char>(in[p]), detail::kFragmentSet)) {
          return std::nullopt;
        }
      }
    }

    Url url;
    const bool empty_path = path_end == host_end;  // "https://host" serialises as ".../"
    url.href_.reserve(in.size() + (empty_path ? 1 : 0));
    url.href_.assign(in);
    if (empty_path) url.href_.push_back('/');
    url.scheme_end_ = host_start - 3;
    url.username_start_ = url.username_end_ = host_start;
    url.password_start_ = url.password_end_ = host_start;
    url.host_start_ = host_start;
    url.host_end_ = host_end;
    url.path_start_ = host_end;
    url.path_end_ = empty_path ? host_end + 1 : path_end;
    url.query_start_ = query_start;
    url.fragment_start_ = fragment_start;
    url.host_kind_ = HostKind::kDomain;
    url.special_ = true;
    return url;
  }

  std::expected<Url, ParseError> run() {
    State state = State::kSchemeStart;
    while (state != State::kDone) {
      std::expected<State, ParseError> next = step(state);
      if (!next) return std::unexpected(next.error());
      state = *next;
    }
    finish();
    return std::move(url_);
  }

 private:
  enum class State {
    kSchemeStart,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
    kDone,
  };
  using Next = std::expected<State, ParseError>;
  static constexpr int kEof = -1;

  Next step(State state) {
    switch (state) {
      case State::kSchemeStart:
        return scheme_start_state();
      case State::kNoScheme:
        return no_scheme_state();
      case State::kSpecialRelativeOrAuthority:
        return special_relative_or_authority_state();
      case State::kPathOrAuthority:
        return path_or_authority_state();
      case State::kRelative:
        return relative_state();
      case State::kRelativeSlash:
        return relative_slash_state();
      case State::kSpecialAuthoritySlashes:
        return special_authority_slashes_state();
      case State::kSpecialAuthorityIgnoreSlashes:
        return special_authority_ignore_slashes_state();
      case State::kAuthority:
        return authority_state();
      case State::kFile:
        return file_state();
      case State::kFileSlash:
        return file_slash_state();
      case State::kFileHost:
        return file_host_state();
      case State::kPathStart:
        return path_start_state();
      case State::kPath:
        return path_state();
      case State::kOpaquePath:
        return opaque_path_state();
      case State::kQuery:
        return query_state();
      case State::kFragment:
        return fragment_state();
      case State::kDone:
        break;
    }
    return State::kDone;
  }

  int c() const { return p_ < in_.size() ? static_cast<unsigned char>(in_[p_]) : kEof; }
  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }
  static bool is_normal_host_char(char ch) {
    return (ch >= 'a' && ch <= 'z') || is_digit(ch) || ch == '-' || ch == '.' || ch == '_';
  }
  bool is_slash(int ch) const { return ch == '/' || (special_ && ch == '\\'); }
  std::string& out() { return url_.href_; }

  // --- writing the record ----------------------------------------------------------------

  void set_scheme(std::string_view lower_scheme) {
    out().assign(lower_scheme);
    end_scheme();
  }

  // The output holds exactly the lower-case scheme; adds the ':' and the scheme's properties.
  void end_scheme() {
    url_.scheme_end_ = out().size();
    const SchemeInfo info = classify_scheme(out());
    out().push_back(':');
    special_ = info.special;
    file_ = info.file;
    default_port_ = info.default_port;
    url_.special_ = special_;
    reset_authority_offsets();
  }

  void reset_authority_offsets() {
    const std::size_t after_colon = url_.scheme_end_ + 1;
    url_.username_start_ = url_.username_end_ = after_colon;
    url_.password_start_ = url_.password_end_ = after_colon;
    url_.host_start_ = url_.host_end_ = after_colon;
    url_.host_kind_ = HostKind::kNone;
    url_.port_.reset();
  }

  // Writes "//" and marks an empty user info; the host follows.
  void begin_authority() {
    out() += "//";
    const std::size_t start = out().size();
    url_.username_start_ = url_.username_end_ = start;
    url_.password_start_ = url_.password_end_ = start;
    url_.host_start_ = url_.host_end_ = start;
  }

  void write_userinfo(std::string_view username, std::string_view password) {
    if (username.empty() && password.empty()) return;
    detail::append_encoded(out(), username, detail::kUserinfoSet);
    url_.username_end_ = url_.password_start_ = url_.password_end_ = out().size();
    if (!password.empty()) {
      out().push_back(':');
      url_.password_start_ = out().size();
      detail::append_encoded(out(), password, detail::kUserinfoSet);
      url_.password_end_ = out().size();
    }
    out().push_back('@');
    url_.host_start_ = url_.host_end_ = out().size();
  }

  std::expected<void, ParseError> write_host(std::string_view buffer) {
    url_.host_start_ = out().size();
    std::expected<HostKind, ParseError> kind = detail::parse_host(buffer, !special_, out());
    if (!kind) return std::unexpected(kind.error());
    url_.host_kind_ = *kind;
    url_.host_end_ = out().size();
    return {};
  }

  void write_empty_host() {
    begin_authority();
    url_.host_kind_ = HostKind::kEmpty;
  }

  void begin_path() { url_.path_start_ = out().size(); }
  bool path_is_empty() const { return url_.href_.size() == url_.path_start_; }

  void shorten_path() {
    std::string& href = out();
    const std::string_view path(href.data() + url_.path_start_, href.size() - url_.path_start_);
    if (file_ && path.size() == 3 && path[0] == '/' && is_alpha(path[1]) && path[2] == ':') {
      return;  // a lone normalised drive letter stays
    }
    const std::size_t last_slash = path.rfind('/');
    if (last_slash != std::string_view::npos) href.resize(url_.path_start_ + last_slash);
  }

  void end_path() { url_.path_end_ = out().size(); }

  void begin_query() {
    end_path();
    out().push_back('?');
    url_.query_start_ = out().size();
  }

  void begin_fragment() {
    if (url_.query_start_ == std::string::npos) end_path();
    out().push_back('#');
    url_.fragment_start_ = out().size();
  }

  // --- copying from the base ---------------------------------------------------------------

  void copy_base_scheme() { set_scheme(base_->scheme()); }

  // Copies user info, host and port (all of "//…" up to the path). The scheme is already the
  // base's, so the copied offsets are the base's offsets.
  void copy_base_authority() {
    if (base_->host_kind_ == HostKind::kNone) return;
    const std::size_t from = base_->scheme_end_ + 1;
    const std::size_t to = base_->path_start_;
    out().append(base_->href_, from, to - from);
    url_.username_start_ = base_->username_start_;
    url_.username_end_ = base_->username_end_;
    url_.password_start_ = base_->password_start_;
    url_.password_end_ = base_->password_end_;
    url_.host_start_ = base_->host_start_;
    url_.host_end_ = base_->host_end_;
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
  }

  void copy_base_path() {
    begin_path();
    out() += base_->path();
  }

  void copy_base_query() {
    std::optional<std::string_view> query = base_->query();
    if (!query) return;
    begin_query();
    out() += *query;
  }

  // --- states ------------------------------------------------------------------------------

  // Scheme start state and scheme state.
  Next scheme_start_state() {
    if (c() != kEof && is_alpha(static_cast<char>(c()))) {
      std::size_t end = 1;
      while (end < in_.size() && is_scheme_char(in_[end])) ++end;
      if (end < in_.size() && in_[end] == ':') {
        std::string& href = out();
        href.resize(end);
        for (std::size_t i = 0; i < end; ++i) href[i] = to_lower(in_[i]);
        end_scheme();
        p_ = end + 1;
        if (file_) return State::kFile;
        if (special_) {
          if (base_ != nullptr && base_->scheme() == url_.scheme()) {
            return State::kSpecialRelativeOrAuthority;
          }
          return State::kSpecialAuthoritySlashes;
        }
        if (c() == '/') {
          ++p_;
          return State::kPathOrAuthority;
        }
        url_.opaque_path_ = true;
        begin_path();
        return State::kOpaquePath;
      }
    }
    p_ = 0;
    return State::kNoScheme;
  }

  Next no_scheme_state() {
    if (base_ == nullptr) return std::unexpected(ParseError::kRelativeUrlWithoutBase);
    if (base_->opaque_path_) {
      if (c() != '#') return std::unexpected(ParseError::kRelativeUrlWithCannotBeABaseBase);
      // Scheme, path and query of the base, then our fragment.
      url_ = *base_;
      if (url_.fragment_start_ != std::string::npos) {
        url_.href_.resize(url_.fragment_start_ - 1);
        url_.fragment_start_ = std::string::npos;
      }
      special_ = base_->special_;
      ++p_;
      begin_fragment();
      return State::kFragment;
    }
    return base_->scheme() == "file" ? State::kFile : State::kRelative;
  }

  Next special_relative_or_authority_state() {
    if (c() == '/' && at(p_ + 1) == '/') {
      p_ += 2;
      return State::kSpecialAuthorityIgnoreSlashes;
    }
    return State::kRelative;
  }

  Next path_or_authority_state() {
    if (c() == '/') {
      ++p_;
      return State::kAuthority;
    }
    begin_path();
    return State::kPath;
  }

  Next relative_state() {
    copy_base_scheme();
    if (is_slash(c())) {
      ++p_;
      return State::kRelativeSlash;
    }
    copy_base_authority();
    copy_base_path();
    switch (c()) {
      case kEof:
        copy_base_query();
        return State::kDone;
      case '?':
        ++p_;
        begin_query();
        return State::kQuery;
      case '#':
        copy_base_query();
        ++p_;
        begin_fragment();
        return State::kFragment;
      default:
        shorten_path();
        return State::kPath;
    }
  }

  Next relative_slash_state() {
    if (special_ && (c() == '/' || c() == '\\')) {
      ++p_;
      return State::kSpecialAuthorityIgnoreSlashes;
    }
    if (c() == '/') {
      ++p_;
      return State::kAuthority;
    }
    copy_base_authority();
    begin_path();
    return State::kPath;
  }

  Next special_authority_slashes_state() {
    if (c() == '/' && at(p_ + 1) == '/') p_ += 2;
    return State::kSpecialAuthorityIgnoreSlashes;
  }

  Next special_authority_ignore_slashes_state() {
    while (c() == '/' || c() == '\\') ++p_;
    return State::kAuthority;
  }

  // Authority state, host state and port state. The authority runs to the first '/', '?',
  // '#' (or '\' for special URLs); user info is everything before its last '@'.
  Next authority_state() {
    std::size_t end = p_;
    while (end < in_.size()) {
      const char ch = in_[end];
      if (ch == '/' || ch == '?' || ch == '#' || (special_ && ch == '\\')) break;
      ++end;
    }
    begin_authority();
    const std::string_view authority = in_.substr(p_, end - p_);
    const std::size_t at_sign = authority.rfind('@');
    std::string_view host_and_port = authority;
    if (at_sign != std::string_view::npos) {
      if (at_sign + 1 == authority.size()) return std::unexpected(ParseError::kEmptyHost);
      const std::string_view userinfo = authority.substr(0, at_sign);
      const std::size_t colon = userinfo.find(':');
      if (colon == std::string_view::npos) {
        write_userinfo(userinfo, {});
      } else {
        write_userinfo(userinfo.substr(0, colon), userinfo.substr(colon + 1));
      }
      host_and_port = authority.substr(at_sign + 1);
    }

    // Host state: a ':' inside brackets belongs to an IPv6 address.
    std::size_t colon = std::string_view::npos;
    bool inside_brackets = false;
    for (std::size_t i = 0; i < host_and_port.size(); ++i) {
      const char ch = host_and_port[i];
      if (ch == '[') inside_brackets = true;
      if (ch == ']') inside_brackets = false;
      if (ch == ':' && !inside_brackets) {
        colon = i;
        break;
      }
    }
    const std::string_view host = host_and_port.substr(0, colon);
    if (host.empty() && (special_ || colon != std::string_view::npos)) {
      return std::unexpected(ParseError::kEmptyHost);
    }
    if (std::expected<void, ParseError> written = write_host(host); !written) {
      return std::unexpected(written.error());
    }

    if (colon != std::string_view::npos) {
      // Port state.
      const std::string_view digits = host_and_port.substr(colon + 1);
      uint32_t port = 0;
      for (char ch : digits) {
        if (!is_digit(ch)) return std::unexpected(ParseError::kInvalidPort);
        port = port * 10 + static_cast<uint32_t>(ch - '0');
        if (port > kMaxPort) return std::unexpected(ParseError::kInvalidPort);
      }
      if (!digits.empty() && port != default_port_) {
        url_.port_ = static_cast<uint16_t>(port);
        out().push_back(':');
        char text[8];
        const auto result = std::to_chars(text, text + sizeof text, port);
        out().append(text, result.ptr);
      }
    }
    p_ = end;
    return State::kPathStart;
  }

  Next file_state() {
    set_scheme("file");
    if (c() == '/' || c() == '\\') {
      ++p_;
      return State::kFileSlash;
    }
    if (base_ != nullptr && base_->scheme() == "file") {
      copy_base_authority();
      switch (c()) {
        case kEof:
          copy_base_path();
          copy_base_query();
          return State::kDone;
        case '?':
          copy_base_path();
          ++p_;
          begin_query();
          return State::kQuery;
        case '#':
          copy_base_path();
          copy_base_query();
          ++p_;
          begin_fragment();
          return State::kFragment;
        default:
          if (starts_with_windows_drive_letter(in_.substr(p_))) {
            begin_path();
          } else {
            copy_base_path();
            shorten_path();
          }
          return State::kPath;
      }
    }
    write_empty_host();
    begin_path();
    return State::kPath;
  }

  Next file_slash_state() {
    if (c() == '/' || c() == '\\') {
      ++p_;
      return State::kFileHost;
    }
    if (base_ != nullptr && base_->scheme() == "file") {
      copy_base_authority();
      begin_path();
      const std::string_view base_path = base_->path();
      const bool base_drive = base_path.size() >= 3 && base_path[0] == '/' &&
                              is_alpha(base_path[1]) && base_path[2] == ':' &&
                              (base_path.size() == 3 || base_path[3] == '/');
      if (!starts_with_windows_drive_letter(in_.substr(p_)) && base_drive) {
        out() += base_path.substr(0, 3);
      }
    } else {
      write_empty_host();
      begin_path();
    }
    return State::kPath;
  }

  Next file_host_state() {
    std::size_t end = p_;
    while (end < in_.size()) {
      const char ch = in_[end];
      if (ch == '/' || ch == '\\' || ch == '?' || ch == '#') break;
      ++end;
    }
    const std::string_view buffer = in_.substr(p_, end - p_);
    if (is_windows_drive_letter(buffer)) {
      // The drive letter quirk: "file://C|/x" is a path, not a host.
      write_empty_host();
      begin_path();
      return State::kPath;
    }
    write_empty_host();
    if (!buffer.empty()) {
      if (std::expected<void, ParseError> written = write_host(buffer); !written) {
        return std::unexpected(written.error());
      }
      if (std::string_view(out()).substr(url_.host_start_) == "localhost") {
        out().resize(url_.host_start_);
        url_.host_end_ = url_.host_start_;
        url_.host_kind_ = HostKind::kEmpty;
      }
    }
    p_ = end;
    return State::kPathStart;
  }

  Next path_start_state() {
    begin_path();
    if (special_) {
      if (c() == '/' || c() == '\\') ++p_;
      return State::kPath;
    }
    switch (c()) {
      case '?':
        ++p_;
        begin_query();
        return State::kQuery;
      case '#':
        ++p_;
        begin_fragment();
        return State::kFragment;
      case kEof:
        return State::kDone;
      case '/':
        ++p_;
        return State::kPath;
      default:
        return State::kPath;
    }
  }

  // Path state, one segment per round: `p_` is at the first code point of a segment.
  Next path_state() {
    while (true) {
      std::size_t end = p_;
      while (end < in_.size()) {
        const char ch = in_[end];
        if (ch == '/' || ch == '?' || ch == '#' || (special_ && ch == '\\')) break;
        ++end;
      }
      const std::string_view segment = in_.substr(p_, end - p_);
      const int delimiter = at(end);
      const bool slash_follows = is_slash(delimiter);
      if (is_double_dot(segment)) {
        shorten_path();
        if (!slash_follows) out().push_back('/');
      } else if (is_single_dot(segment)) {
        if (!slash_follows) out().push_back('/');
      } else if (file_ && path_is_empty() && is_windows_drive_letter(segment)) {
        out().push_back('/');
        out().push_back(segment[0]);
        out().push_back(':');
      } else {
        out().push_back('/');
        detail::append_encoded(out(), segment, detail::kPathSet);
      }
      p_ = end + 1;
      if (slash_follows) continue;
      if (delimiter == '?') {
        begin_query();
        return State::kQuery;
      }
      if (delimiter == '#') {
        begin_fragment();
        return State::kFragment;
      }
      p_ = end;
      return State::kDone;
    }
  }

  Next opaque_path_state() {
    std::size_t end = p_;
    while (end < in_.size() && in_[end] != '?' && in_[end] != '#') ++end;
    std::string_view path = in_.substr(p_, end - p_);
    // A space just before '?' or '#' is encoded so that it survives a later removal of the
    // query or fragment (which would otherwise leave a trailing space to be trimmed away).
    const bool encode_last_space = end < in_.size() && !path.empty() && path.back() == ' ';
    if (encode_last_space) path.remove_suffix(1);
    detail::append_encoded(out(), path, detail::kC0ControlSet);
    if (encode_last_space) out() += "%20";
    p_ = end + 1;
    if (end == in_.size()) return State::kDone;
    if (in_[end] == '?') {
      begin_query();
      return State::kQuery;
    }
    begin_fragment();
    return State::kFragment;
  }

  Next query_state() {
    std::size_t end = in_.find('#', p_);
    if (end == std::string_view::npos) end = in_.size();
    detail::append_encoded(out(), in_.substr(p_, end - p_),
                           special_ ? detail::kSpecialQuerySet : detail::kQuerySet);
    if (end == in_.size()) return State::kDone;
    p_ = end + 1;
    begin_fragment();
    return State::kFragment;
  }

  Next fragment_state() {
    if (p_ < in_.size()) detail::append_encoded(out(), in_.substr(p_), detail::kFragmentSet);
    return State::kDone;
  }

  void finish() {
    if (url_.query_start_ == std::string::npos && url_.fragment_start_ == std::string::npos) {
      end_path();
    }
    // Without a host, a path starting with an empty segment would read back as "//host";
    // "/." keeps it a path.
    std::string& href = out();
    if (url_.host_kind_ == HostKind::kNone && !url_.opaque_path_ &&
        url_.path_end_ - url_.path_start_ >= 2 && href[url_.path_start_] == '/' &&
        href[url_.path_start_ + 1] == '/') {
      href.insert(url_.path_start_, "/.");
      url_.path_start_ += 2;
      url_.path_end_ += 2;
      if (url_.query_start_ != std::string::npos) url_.query_start_ += 2;
      if (url_.fragment_start_ != std::string::npos) url_.fragment_start_ += 2;
    }
  }

  std::string_view in_;
  std::size_t p_ = 0;
  const Url* base_;
  Url url_;
  bool special_ = false;
  bool file_ = false;
  std::optional<uint16_t> default_port_;
};

namespace detail {

std::optional<Url> parse_normal_http(std::string_view input) { return Parser::normal_http(input); }

std::expected<Url, ParseError> parse_general(std::string_view input, const Url* base) {
  std::string storage;
  const std::string_view prepared = detail::prepare_input(input, storage);
  return Parser(prepared, base).run();
}

}  // namespace detail

// Forge answers are full of URLs that are already in normal form; those skip the state machine.
// An absolute "scheme://" URL does not depend on the base, so the base does not matter here.
std::expected<Url, ParseError> Url::parse(std::string_view input, const Url* base) {
  if (std::optional<Url> normal = detail::parse_normal_http(input)) return std::move(*normal);
  return detail::parse_general(input, base);
}

}  // namespace url
