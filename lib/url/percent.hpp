// Percent-encode sets and the byte-level encoder/decoder the parser and the encoders share.
// Internal to the url library.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.hpp"

namespace url::detail {

// One bit per encode set; a byte is encoded under a set when its bit is on in kEncodeTable.
// Every set contains all bytes >= 0x80 (non-ASCII code points are encoded as their UTF-8 bytes).
enum EncodeSet : uint8_t {
  kC0ControlSet = 1 << 0,
  kFragmentSet = 1 << 1,
  kQuerySet = 1 << 2,
  kSpecialQuerySet = 1 << 3,
  kPathSet = 1 << 4,
  kUserinfoSet = 1 << 5,
  kComponentSet = 1 << 6,
  kFormSet = 1 << 7,
};

consteval std::array<uint8_t, 256> make_encode_table() {
  std::array<uint8_t, 256> table{};
  auto add = [&table](uint8_t set_bits, std::string_view chars) {
    for (char c : chars) table[static_cast<unsigned char>(c)] |= set_bits;
  };
  // Each set is a superset of the one before it, except fragment/query which branch from C0.
  const uint8_t from_c0 = kC0ControlSet | kFragmentSet | kQuerySet | kSpecialQuerySet | kPathSet |
                          kUserinfoSet | kComponentSet | kFormSet;
  const uint8_t from_query =
      kQuerySet | kSpecialQuerySet | kPathSet | kUserinfoSet | kComponentSet | kFormSet;
  const uint8_t from_path = kPathSet | kUserinfoSet | kComponentSet | kFormSet;
  const uint8_t from_userinfo = kUserinfoSet | kComponentSet | kFormSet;
  const uint8_t from_component = kComponentSet | kFormSet;
  for (int b = 0; b < 0x20; ++b) table[b] |= from_c0;
  for (int b = 0x7f; b < 0x100; ++b) table[b] |= from_c0;
  add(kFragmentSet, " \"<>`");
  add(from_query, " \"#<>");
  add(kSpecialQuerySet, "'");
  add(from_path, "?^`{}");
  add(from_userinfo, "/:;=@[\\]^|");
  add(from_component, "$%&+,");
  add(kFormSet, "!'()~");
  return table;
}

inline constexpr std::array<uint8_t, 256> kEncodeTable = make_encode_table();

inline bool in_set(unsigned char byte, EncodeSet set) { return (kEncodeTable[byte] & set) != 0; }

inline constexpr char kUpperHex[] = "0123456789ABCDEF";

inline void append_percent_encoded_byte(std::string& out, unsigned char byte) {
  const char triplet[3] = {'%', kUpperHex[byte >> 4], kUpperHex[byte & 0xf]};
  out.append(triplet, 3);
}

// Appends `input` with every byte of `set` percent-encoded. Runs of bytes that need no encoding
// are copied in one append, which keeps the common all-plain component to a single copy.
inline void append_encoded(std::string& out, std::string_view input, EncodeSet set) {
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto byte = static_cast<unsigned char>(input[i]);
    if (in_set(byte, set)) {
      out.append(input.data() + run_start, i - run_start);
      append_percent_encoded_byte(out, byte);
      run_start = i + 1;
    }
  }
  out.append(input.data() + run_start, input.size() - run_start);
}

// Percent-decoding: "%XX" with two hex digits becomes the byte; any other '%' stays as it is.
inline std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size()) {
      const int high = base::ascii::hex_value(input[i + 1]);
      const int low = base::ascii::hex_value(input[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(input[i]);
  }
  return out;
}

}  // namespace url::detail
