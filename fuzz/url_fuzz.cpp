// libFuzzer target for url::Url::parse. The input is "input" or "base\0input". Beyond not
// crashing, every URL that parses must come back unchanged when its serialisation is parsed
// again, component by component, and its offsets must stay inside href(). Every input the
// short route for normal-form URLs accepts must give the very record the general parser gives,
// with or without a base.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "url/normal_form.hpp"
#include "url/url.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_offsets(const url::Url& u) {
  const std::string_view href = u.href();
  require(u.host_start() <= u.path_end() && u.path_end() <= href.size());
  // Every component is a view into href().
  for (std::string_view part : {u.scheme(), u.username(), u.password(), u.host(), u.path()}) {
    require(part.data() >= href.data() && part.data() + part.size() <= href.data() + href.size());
  }
  require(href.substr(0, u.scheme().size()) == u.scheme() && href[u.scheme().size()] == ':');
  if (u.query()) require(u.query()->data()[-1] == '?');
  if (u.fragment()) require(u.fragment()->data()[-1] == '#');
}

void require_same(const url::Url& u, const url::Url& v) {
  require(v.href() == u.href());
  require(v.scheme() == u.scheme() && v.username() == u.username() &&
          v.password() == u.password() && v.host() == u.host() && v.port() == u.port() &&
          v.path() == u.path() && v.query() == u.query() && v.fragment() == u.fragment());
  require(v.host_kind() == u.host_kind() && v.has_opaque_path() == u.has_opaque_path() &&
          v.is_special() == u.is_special());
  require(v.host_start() == u.host_start() && v.path_end() == u.path_end());
  require(v.origin() == u.origin());
}

void check_reparse(const url::Url& u) {
  check_offsets(u);
  std::expected<url::Url, url::ParseError> again = url::Url::parse(u.href());
  require(again.has_value());
  require_same(u, *again);
}

void check_short_route(std::string_view input, const url::Url* base) {
  const std::optional<url::Url> fast = url::detail::parse_normal_http(input);
  if (!fast) return;
  check_offsets(*fast);
  const std::expected<url::Url, url::ParseError> general = url::detail::parse_general(input, base);
  require(general.has_value());
  require_same(*fast, *general);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = text.find('\0');
  if (split == std::string_view::npos) {
    check_short_route(text, nullptr);
    if (auto u = url::Url::parse(text)) check_reparse(*u);
    return 0;
  }
  std::expected<url::Url, url::ParseError> base = url::Url::parse(text.substr(0, split));
  if (!base) return 0;
  check_reparse(*base);
  check_short_route(text.substr(split + 1), &*base);
  if (auto u = base->join(text.substr(split + 1))) check_reparse(*u);
  return 0;
}
