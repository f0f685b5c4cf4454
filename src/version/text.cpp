#include "version/text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace ravelin::version {
namespace {

// UTF-8 encodings of the White_Space characters beyond ASCII.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter open_converter(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(std::string(name).c_str(), &status));
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

std::string to_utf8(UConverter* converter, std::string_view bytes) {
  if (bytes.empty()) return {};
  // No charset yields more UTF-16 units than it has bytes, bar a surrogate pair per byte.
  std::vector<UChar> units(2 * bytes.size() + 1);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t count = ucnv_toUChars(converter, units.data(), static_cast<int32_t>(units.size()),
                                      bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return {};
  std::string out(static_cast<std::size_t>(count) * 3, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), count,
                     0xfffd, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

std::size_t white_space_at(std::string_view text) {
  if (text.empty()) return 0;
  const char c = text.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (static_cast<unsigned char>(c) < 0x80) return 0;
  for (std::string_view space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_at(text)) text.remove_prefix(n);
  // From the back: find the last character that is not white space.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = white_space_at(text.substr(i))) {
      i += n;
    } else {
      ++i;
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
      end = i;
    }
  }
  return text.substr(0, end);
}

std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    std::string_view rest = content_type.substr(semicolon + 1);
    const std::size_t next = rest.find(';');
    std::string_view parameter = rest.substr(0, next);
    semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;

    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name(trim_white_space(parameter.substr(0, equals)));
    std::ranges::transform(name, name.begin(), lower);
    if (name != "charset") continue;
    std::string_view value = trim_white_space(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
  Converter converter = open_converter("UTF-8");
  if (!converter) return std::string(bytes);
  return to_utf8(converter.get(), bytes);
}

std::string decode_body(std::string_view body, std::optional<std::string_view> charset) {
  std::string_view name = "UTF-8";
  if (body.starts_with("\xef\xbb\xbf")) {
    body.remove_prefix(3);
  } else if (body.starts_with("\xff\xfe")) {
    body.remove_prefix(2);
    name = "UTF-16LE";
  } else if (body.starts_with("\xfe\xff")) {
    body.remove_prefix(2);
    name = "UTF-16BE";
  } else if (charset) {
    name = *charset;
  }
  Converter converter = open_converter(name);
  if (!converter) converter = open_converter("UTF-8");
  if (!converter) return std::string(body);
  return to_utf8(converter.get(), body);
}

}  // namespace ravelin::version
