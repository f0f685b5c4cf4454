/*
 * Takes the host key from base.href(), from host_start() to path_end(), and drops one trailing
 * '/', so ".../sub/" and ".../sub" give the same key.
 */
#include "tkl-client/url_resolve.hpp"

namespace tkl {

std::string_view host_name(const url::Url& base) {
  std::string_view key =
      std::string_view(base.href()).substr(base.host_start(), base.path_end() - base.host_start());
  if (key.ends_with('/')) key.remove_suffix(1);
  return key;
}

}  // namespace tkl
