// The host key: the text of a base URL from the start of its host to the end of its path, with
// one trailing '/' removed. It keys the logins in keys.json and the client-id tables.
#pragma once

#include <string_view>

#include "url/url.hpp"

namespace tkl {

// A slice of base.href(): user info, scheme, query and fragment are outside it; a non-default
// port and the whole path are inside.
std::string_view host_name(const url::Url& base);

}  // namespace tkl
