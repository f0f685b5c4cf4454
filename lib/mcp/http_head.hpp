// A request header as it arrived, read without a parser: what filters see (field values as
// sent, trailing blanks kept) and what the message framing forbids before anything is parsed.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "mcp/http_server.hpp"

namespace mcp::streamable {

// Where the header ends in `bytes` (past its empty line), if it has arrived whole.
std::optional<std::size_t> header_end(std::string_view bytes);

// The value of the first field named `name` (case-insensitive) in a whole raw header, leading
// blanks dropped and trailing ones kept.
std::optional<std::string_view> raw_field(std::string_view raw, std::string_view name);

// 400 for a second Host field (RFC 9112 section 3.2), 501 for a transfer coding other than
// chunked alone, which this server cannot decode (section 6.1); nullopt otherwise.
std::optional<Response> refuse_framing(std::string_view raw);

}  // namespace mcp::streamable
