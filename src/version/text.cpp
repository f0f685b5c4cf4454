#include "version/text.hpp"

#include "base/ascii.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace ravelin::version {
namespace {

constexpr char lower(char c) { return base::ascii::to_lower(c); }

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
