// A request header as it arrived, read without a parser: what filters see (field values as
// sent, trailing blanks kept) and what the message framing forbids before anything is parsed;
// and an answer's bytes formed without building a message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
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

// An answer to an HTTP/`version` request (11 for 1.1) as the bytes of the start line, then
// Content-Type when there is a body, the answer's fields in order (a later one of a name
// replacing the earlier), Connection where `keep` differs from the version's default, and
// Content-Length, then the body. nullopt for what only a general message writer forms: a field
// that bears on the framing or the connection, or a body where the status allows none.
std::optional<std::string> plain_answer(unsigned version, const Response& answer, bool keep);

// The head of an answer whose body follows as it comes (`head.text` is not used): the start
// line, Content-Type, the answer's fields, then for HTTP/1.1 Connection when not `keep` and
// chunked coding; an HTTP/1.0 body is delimited by closing the connection. nullopt as for
// plain_answer.
std::optional<std::string> stream_head(unsigned version, const Response& head, bool keep);

}  // namespace mcp::streamable
