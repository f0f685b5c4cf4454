/*
 * UTF-8 helpers built on ICU's U8_NEXT, which steps past one character and gives a negative value
 * for an ill-formed sequence. Validation and repair walk the bytes directly. The white-space
 * functions share each_character, which reports each character's byte range and whether it has
 * ICU's White_Space property, and which stops as soon as the visitor returns false.
 */
#include "base/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace base::unicode {
namespace {

// Walks `text` one character at a time: `visit(start, end, space)` for each, where a
// malformed sequence is one unit that is not space.
template <class Visit>
void each_character(std::string_view text, Visit&& visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < length) {
    const auto start = static_cast<std::size_t>(i);
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // A negative c (ill-formed bytes) is never taken for space.
    if (!visit(start, static_cast<std::size_t>(i), c >= 0 && u_isUWhiteSpace(c) != 0)) return;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  // Valid input is copied as it is, without rebuilding it.
  if (is_valid_utf8(text)) return std::string(text);
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::string out;
  std::int64_t i = 0;
  while (i < length) {
    const std::int64_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // Each ill-formed unit that U8_NEXT steps over becomes one U+FFFD; well-formed characters
      // are copied byte for byte.
      out += kReplacement;
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::size_t white_space_at(std::string_view text) {
  std::size_t length = 0;
  each_character(text, [&](std::size_t, std::size_t end, bool space) {
    // Returning false stops after the first character, so length is that character's end if it is
    // space, and 0 otherwise.
    if (space) length = end;
    return false;
  });
  return length;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t first = text.size();
  std::size_t last = 0;
  each_character(text, [&](std::size_t start, std::size_t end, bool space) {
    if (!space) {
      // For "  a b  ", first becomes 2 and last ends at 5, which gives "a b".
      if (first == text.size()) first = start;
      last = end;
    }
    return true;
  });
  // Empty or all-space text leaves first at size and last at 0, which gives an empty view.
  return first < last ? text.substr(first, last - first) : std::string_view();
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t field = std::string_view::npos;
  each_character(text, [&](std::size_t start, std::size_t, bool space) {
    // field holds the start of the current field, or npos between fields; a space closes a field,
    // and a non-space after a space opens one.
    if (space && field != std::string_view::npos) {
      fields.push_back(text.substr(field, start - field));
      field = std::string_view::npos;
    } else if (!space && field == std::string_view::npos) {
      field = start;
    }
    return true;
  });
  // A field that runs to the end has no space after it to close it, so it is closed here.
  if (field != std::string_view::npos) fields.push_back(text.substr(field));
  return fields;
}

}  // namespace base::unicode
