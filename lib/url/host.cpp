/*
 * Parses URL hosts and writes them in serialized form. parse_host sends a bracketed host to
 * parse_ipv6 and serialize_ipv6, and checks an opaque host for forbidden characters before
 * percent-encoding it. Any other host is percent-decoded if needed, then lower-cased as ASCII or
 * converted by ICU's UTS #46 object. If its last label looks numeric, it is parsed again as IPv4
 * and rewritten as a dotted quad. Results are appended to the caller's string, and on every error
 * path that string keeps its prior contents.
 */
#include "url/host.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/ascii.hpp"
#include "url/percent.hpp"

namespace url::detail {
namespace {

using base::ascii::hex_value;
using base::ascii::is_digit;
using base::ascii::to_lower;

// Numbers past this cannot be a valid IPv4 part; parsing stops growing there instead of
// overflowing, which keeps the range checks below exact.
constexpr uint64_t kIpv4NumberCap = uint64_t{1} << 40;
constexpr std::size_t kIpv4MaxParts = 4;
constexpr int kIpv6Pieces = 8;
// ICU's output for a domain of n bytes is rarely longer than this; a longer one is retried.
constexpr std::size_t kIdnaOutputSlack = 64;
// ICU takes int32_t lengths; no real domain comes near this.
constexpr std::size_t kMaxIdnaInput = 1 << 24;

// The length 17 is given explicitly because the literal begins with a NUL byte, which would
// otherwise end the string_view at length zero.
consteval std::array<bool, 256> make_forbidden_host_table() {
  std::array<bool, 256> table{};
  for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}
constexpr std::array<bool, 256> kForbiddenHost = make_forbidden_host_table();

// The domain table is the host table plus every byte below 0x20, '%' and byte 0x7f.
consteval std::array<bool, 256> make_forbidden_domain_table() {
  std::array<bool, 256> table = make_forbidden_host_table();
  for (int b = 0; b < 0x20; ++b) table[b] = true;
  table['%'] = true;
  table[0x7f] = true;
  return table;
}
constexpr std::array<bool, 256> kForbiddenDomain = make_forbidden_domain_table();

// The cast keeps bytes of 0x80 and above from indexing negatively; their entries are all false, so
// non-ASCII bytes are never forbidden.
bool is_forbidden_host(char c) { return kForbiddenHost[static_cast<unsigned char>(c)]; }
bool is_forbidden_domain(char c) { return kForbiddenDomain[static_cast<unsigned char>(c)]; }

// The IPv4 number parser (decimal, "0x" hexadecimal, leading-zero octal).
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part is refused, so "1..2" cannot be an IPv4 address.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // "0x" alone leaves an empty input, the loop does not run, and the value is 0. "010" is octal 8,
  // "08" fails because 8 is not below the radix, and a lone "0" stays decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : input) {
    int digit = -1;
    if (radix == 16) {
      digit = hex_value(c);
    } else if (c >= '0' && c < '0' + radix) {
      digit = c - '0';
    }
    if (digit < 0) return std::nullopt;
    // Because the value is capped at 2^40, value*16+15 cannot overflow, and any capped value is
    // larger than every limit checked later.
    value = std::min<uint64_t>(value * radix + digit, kIpv4NumberCap);
  }
  return value;
}

// Opened once on first use; a static local is initialized only once even with several threads. If
// opening fails the pointer is null, and icu_to_ascii treats that as a failed conversion.
const UIDNA* uts46() {
  // The URL Standard's "domain to ASCII" flags: CheckBidi, CheckJoiners, nontransitional
  // processing; UseSTD3ASCIIRules, CheckHyphens and VerifyDnsLength stay off (beStrict false).
  // ICU's UTS #46 object is immutable once opened and safe to share between threads.
  static const std::unique_ptr<UIDNA, decltype(&uidna_close)> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    if (U_FAILURE(status)) idna = nullptr;
    return std::unique_ptr<UIDNA, decltype(&uidna_close)>(idna, &uidna_close);
  }();
  return instance.get();
}

// ICU reports these for rules that beStrict false leaves off (CheckHyphens, VerifyDnsLength).
constexpr uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Starts with a buffer of twice the input plus the slack, for example 84 bytes for a 10-byte
// domain. If ICU overflows it, ICU reports the length it needs and a second attempt uses exactly
// that size. A second overflow falls to the U_FAILURE check and yields nullopt.
std::optional<std::string> icu_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > kMaxIdnaInput) return std::nullopt;
  std::string out(domain.size() * 2 + kIdnaOutputSlack, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    // Any error bit outside the ignored set, such as a bidi or joiner error, rejects the whole
    // domain.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Forbidden characters are checked before anything is appended, so out is unchanged on refusal. An
// empty input is accepted as an empty host.
std::expected<HostKind, ParseError> parse_opaque_host(std::string_view input, std::string& out) {
  if (std::any_of(input.begin(), input.end(), is_forbidden_host)) {
    return std::unexpected(ParseError::kInvalidDomainCharacter);
  }
  // Bytes in kC0ControlSet are percent-encoded and all other bytes are copied as they are.
  append_encoded(out, input, kC0ControlSet);
  return input.empty() ? HostKind::kEmpty : HostKind::kOpaque;
}

}  // namespace

// out is appended to only on success; both branches check the whole result before leaving anything
// behind.
std::expected<void, ParseError> append_domain_to_ascii(std::string_view domain, std::string& out) {
  if (domain.empty()) return std::unexpected(ParseError::kInvalidInternationalDomainName);
  // An ASCII domain is lower-cased whatever UTS #46 would say of it (web compatibility:
  // invalid "xn--" labels are accepted as they are); only non-ASCII domains go through ICU.
  if (is_ascii(domain)) {
    // The ASCII branch writes in place as it checks, and on a forbidden byte it shrinks out back
    // to its old size. For example, "Example.COM" appends "example.com".
    const std::size_t start = out.size();
    out.resize(start + domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) {
      if (is_forbidden_domain(domain[i])) {
        out.resize(start);
        return std::unexpected(ParseError::kInvalidDomainCharacter);
      }
      out[start + i] = to_lower(domain[i]);
    }
    return {};
  }
  std::optional<std::string> ascii = icu_to_ascii(domain);
  // An empty ICU result is refused just like a failed conversion.
  if (!ascii || ascii->empty()) return std::unexpected(ParseError::kInvalidInternationalDomainName);
  // ICU output is checked again, because the conversion can produce characters that the domain
  // table forbids.
  if (std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain)) {
    return std::unexpected(ParseError::kInvalidDomainCharacter);
  }
  out += *ascii;
  return {};
}

// Decides whether a host should be treated as IPv4. One trailing dot is ignored, and then the last
// label counts as numeric if it is all digits or parses as an IPv4 number. "a.1" and "a.0x1f"
// qualify, "example.com." does not, and "." alone does not.
bool ends_in_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') {
    if (domain.size() == 1) return false;
    domain.remove_suffix(1);
  }
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) {
    // "a.." style: the last part is empty after dropping the one trailing dot.
    return false;
  }
  if (std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view input) {
  std::array<uint64_t, kIpv4MaxParts> numbers{};
  std::size_t count = 0;
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  // An empty input here came from "." alone, which splits into two empty parts.
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    const std::string_view part =
        input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fifth part fails before it is parsed.
    if (count == kIpv4MaxParts) return std::nullopt;
    std::optional<uint64_t> number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With count parts the last may span 5-count bytes: below 2^32 for one part, and below 256 for
  // four.
  const uint64_t last_limit = uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= last_limit) return std::nullopt;
  uint64_t address = numbers[count - 1];
  // Earlier parts take the high bytes in order, part i going to byte 3-i.
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

void serialize_ipv4(uint32_t address, std::string& out) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xff);
    if (shift != 0) out.push_back('.');
  }
}

// compress holds the piece index just after "::", or -1 if there is none. at() returns -1 past the
// end, so every lookahead is bounds-safe.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  const std::size_t size = input.size();
  auto at = [&](std::size_t i) -> int {
    return i < size ? static_cast<unsigned char>(input[i]) : -1;
  };

  // A leading ':' is accepted only as the start of "::".
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    compress = ++piece_index;
  }
  while (at(pointer) != -1) {
    // Input left over after eight pieces fails.
    if (piece_index == kIpv6Pieces) return std::nullopt;
    if (at(pointer) == ':') {
      // A second "::" fails.
      if (compress != -1) return std::nullopt;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    int value = 0;
    int length = 0;
    // At most four hex digits are read; a fifth leaves the pointer on a hex digit, which then
    // fails at the separator check below.
    while (length < 4 && at(pointer) != -1 && hex_value(static_cast<char>(at(pointer))) >= 0) {
      value = value * 16 + hex_value(static_cast<char>(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits just read as hex are rewound and read again as decimal IPv4 numbers.
      pointer -= length;
      // The embedded address needs two free pieces.
      if (piece_index > kIpv6Pieces - 2) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(static_cast<char>(at(pointer)))) return std::nullopt;
        while (is_digit(static_cast<char>(at(pointer)))) {
          const int number = at(pointer) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        // Each octet is shifted into the current piece, two octets per piece, and the piece index
        // advances after the second and fourth.
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single trailing ':' fails.
      if (at(pointer) == -1) return std::nullopt;
    } else if (at(pointer) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces parsed after "::" to the end. For "::1", compress is 1 and the 1 lands in
  // piece 1; the single swap moves it to piece 7.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = kIpv6Pieces - 1;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != kIpv6Pieces) {
    return std::nullopt;
  }
  return address;
}

// Example: 2001:db8:0:0:1:0:0:1 has two runs of two zeros, and the first one wins, giving
// "2001:db8::1:0:0:1".
void serialize_ipv6(const Ipv6Address& address, std::string& out) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  // Starting at 1 with a strict comparison means a single zero piece is never compressed and a
  // later run of equal length never wins.
  int best_length = 1;
  for (int i = 0; i < kIpv6Pieces;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < kIpv6Pieces && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kLowerHex[] = "0123456789abcdef";
  bool ignore0 = false;
  for (int i = 0; i < kIpv6Pieces; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // A run at the start needs both colons; elsewhere the previous piece has already written
      // one.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const uint16_t piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (piece >> shift) & 0xf;
      // Leading zero digits are dropped, but the last digit always prints, so a zero piece gives
      // "0".
      if (digit == 0 && !started && shift != 0) continue;
      started = true;
      out.push_back(kLowerHex[digit]);
    }
    if (i != kIpv6Pieces - 1) out.push_back(':');
  }
}

std::expected<HostKind, ParseError> parse_host(std::string_view input, bool is_opaque,
                                               std::string& out) {
  if (!input.empty() && input.front() == '[') {
    // "[" alone, or a missing closing ']', is an invalid IPv6 address.
    if (input.size() < 2 || input.back() != ']') {
      return std::unexpected(ParseError::kInvalidIpv6Address);
    }
    std::optional<Ipv6Address> address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(ParseError::kInvalidIpv6Address);
    out.push_back('[');
    serialize_ipv6(*address, out);
    out.push_back(']');
    return HostKind::kIpv6;
  }
  if (is_opaque) return parse_opaque_host(input, out);

  const std::size_t start = out.size();
  std::expected<void, ParseError> appended;
  // The input is percent-decoded only when it contains '%'. A decoded '%' then fails as a
  // forbidden domain character.
  if (input.find('%') == std::string_view::npos) {
    appended = append_domain_to_ascii(input, out);
  } else {
    appended = append_domain_to_ascii(percent_decode(input), out);
  }
  if (!appended) return std::unexpected(appended.error());

  // A view of just the text appended for this host.
  const std::string_view ascii(out.data() + start, out.size() - start);
  if (ends_in_number(ascii)) {
    std::optional<uint32_t> address = parse_ipv4(ascii);
    out.resize(start);
    if (!address) return std::unexpected(ParseError::kInvalidIpv4Address);
    serialize_ipv4(*address, out);
    return HostKind::kIpv4;
  }
  return HostKind::kDomain;
}

}  // namespace url::detail
