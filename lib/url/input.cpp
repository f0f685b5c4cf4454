/*
 * Trims the input and, where needed, copies it into `storage` with tabs and newlines removed and
 * ill-formed UTF-8 replaced. `prepare_input` scans once first, so input needing no change is
 * returned as a view of itself. It calls `utf8_sequence` for each byte that is not plain ASCII.
 */
#include "url/input.hpp"

namespace url::detail {

namespace {

// Each maximal ill-formed UTF-8 subsequence becomes one U+FFFD, as UTF-8 decoding does before
// the parser sees code points. Returns the length of the well-formed sequence at `i`, or 0
// with `bad_length` set to the bytes one U+FFFD replaces.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_length) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lower = 0x80, upper = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    // The bounds apply to the second byte only: E0 needs A0..BF, which refuses overlong forms, and
    // ED stops at 9F, which refuses surrogates.
    if (b0 == 0xe0) lower = 0xa0;
    if (b0 == 0xed) upper = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    if (b0 == 0xf0) lower = 0x90;
    if (b0 == 0xf4) upper = 0x8f;
  } else {
    // C0, C1, F5..FF and stray continuation bytes never start a sequence.
    bad_length = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const std::size_t j = i + k;
    const auto b = j < s.size() ? static_cast<unsigned char>(s[j]) : 0;
    // Example: E2 82 41 fails at k = 2, so E2 82 become one U+FFFD and 41 is read next.
    if (j >= s.size() || b < lower || b > upper) {
      bad_length = k;
      return 0;
    }
    lower = 0x80;
    upper = 0xbf;
  }
  return need + 1;
}

}  // namespace

std::string_view prepare_input(std::string_view input, std::string& storage) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  bool clean = true;
  // The loop stops at the first byte needing a change, so the copy below is made only then.
  for (std::size_t i = 0; i < input.size() && clean;) {
    const char c = input[i];
    if (c == '\t' || c == '\n' || c == '\r') {
      clean = false;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t bad = 0;
      const std::size_t length = utf8_sequence(input, i, bad);
      if (length == 0) clean = false;
      i += length;
    } else {
      ++i;
    }
  }
  if (clean) return input;
  storage.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    const char c = input[i];
    if (c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence(input, i, bad);
    if (length == 0) {
      storage += "\xEF\xBF\xBD";
      i += bad;
    } else {
      storage.append(input.data() + i, length);
      i += length;
    }
  }
  return storage;
}

}  // namespace url::detail
