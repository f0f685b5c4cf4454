/*
 * Formats values as text. quote_string wraps a string in double quotes and escapes quotes,
 * backslashes and control characters. float_text writes a double with the shortest digits that
 * read back to it, in plain or exponent form depending on its magnitude.
 */
#include "base/quote.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace base {

std::string quote_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    char hex[16];
    if (c < 0x20 || c == 0x7f) {
      auto [end, ec] = std::to_chars(hex, hex + sizeof hex, c, 16);
      out += "\\u{" + std::string(hex, end) + "}";
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 controls (U+0080..U+009F).
      auto [end, ec] =
          std::to_chars(hex, hex + sizeof hex, static_cast<unsigned char>(text[i + 1]), 16);
      out += "\\u{" + std::string(hex, end) + "}";
      ++i;
    } else {
      // Every other byte, the rest of UTF-8 included, is copied unchanged.
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string float_text(double value) {
  if (value != value) return "NaN";
  if (value == std::numeric_limits<double>::infinity()) return "inf";
  if (value == -std::numeric_limits<double>::infinity()) return "-inf";
  std::string out;
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  // Negative zero keeps its sign and gives "-0.0".
  if (value == 0) return out + "0.0";
  char buffer[64];
  // Scientific form without a precision gives the shortest digits that round-trip.
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= value < 10^kk
  const int k = kk - length;    // value == digits * 10^k
  constexpr int kMaxPlain = 16;
  // The value is digits × 10^k, and kk counts its integer digits. 100 is "1e+02": digits "1", kk
  // 3, k 2, which gives "100.0". 1.5 has kk 1 and k -1, so the next branch gives "1.5".
  if (k >= 0 && kk <= kMaxPlain) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= kMaxPlain) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace base
