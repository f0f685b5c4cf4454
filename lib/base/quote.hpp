// Values quoted in error texts the way the companion client's messages show them: these are the
// texts MCP clients already match on, so a client that reads them keeps working.
#pragma once

#include <string>
#include <string_view>

namespace base {

// In double quotes, with \" \\ \t \r \n and \0 escaped and the other control characters
// (U+0001-U+001F, U+007F, U+0080-U+009F) as \u{hex}; everything else as it is.
std::string quote_string(std::string_view text);

// The shortest digits that read back to the same double: plain with at least one fractional
// digit below 1e16 and down to 1e-5 ("1.0", "1234.5", "0.00012"), scientific without '+'
// otherwise ("1e20", "1.5e-7"); "NaN", "inf", "-inf".
std::string float_text(double value);

}  // namespace base
