#include "version/sidecar.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ravelin::version {
namespace {

// SHA-256 of "abc" (FIPS 180-4, appendix B.1).
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(SidecarTest, ParseSidecarForms) {
  struct Case {
    std::string text;
    std::optional<std::string> digest;
  };
  const std::string other = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {kAbc, kAbc},
      {kAbc + "\n", kAbc},
      {upper(kAbc) + "\r\n", kAbc},
      {"  \t" + kAbc + "  \n\n", kAbc},
      {kAbc + "  ravelin-linux-x86_64\n", kAbc},
      {kAbc + " *ravelin-linux-x86_64\n", kAbc},
      {"SHA256 (ravelin-linux-x86_64) = " + upper(kAbc) + "\n", kAbc},
      {"SHA256 (ravelin-linux-x86_64)=" + kAbc, kAbc},
      // A coreutils line after an unrelated first line.
      {"checksums of release 0.2.0\n" + kAbc + "  ravelin-linux-x86_64\n", kAbc},
      // Nothing usable after the last "=": the lines are searched instead.
      {"note: a=b\n" + kAbc + "  ravelin\n", kAbc},
      {"x = " + other + "\n" + kAbc + "\n", other},
      // The first digest line wins.
      {other + "  a\n" + kAbc + "  b\n", other},
      // Unicode white space separates and trims.
      {"\u00a0" + kAbc + "\u3000ravelin", kAbc},
      {"\u2028" + kAbc + "\u2029", kAbc},
      // Refused: wrong length, non-hex, digest not first on its line, nothing at all.
      {kAbc.substr(0, 63), std::nullopt},
      {kAbc + "0", std::nullopt},
      {"SHA256 (ravelin) = " + kAbc.substr(0, 63) + "\n", std::nullopt},
      {kAbc.substr(0, 63) + "g", std::nullopt},
      {"ravelin-linux-x86_64  " + kAbc, std::nullopt},
      {kAbc + "ravelin", std::nullopt},
      {"", std::nullopt},
      {"\n\r\n  \n", std::nullopt},
      {"<html>Not Found</html>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_sha256_sidecar(c.text), c.digest);
  }
}

TEST(SidecarTest, FirstHex64LooksAtTheFirstTokenOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> digest;
  };
  const std::vector<Case> cases = {
      {kAbc, kAbc},
      {"\t\n " + upper(kAbc) + " trailing words", kAbc},
      {"word " + kAbc, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {kAbc.substr(0, 63), std::nullopt},
      {kAbc + "a", std::nullopt},
      {"0x" + kAbc.substr(2), std::nullopt},
      // A white-space-looking byte inside a multi-byte letter does not split the token.
      {kAbc.substr(0, 62) + "\u00e9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(first_hex_64(c.text), c.digest);
  }
}

TEST(SidecarTest, Sha256HexIsLowerCaseFips) {
  EXPECT_EQ(sha256_hex("abc"), kAbc);
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace ravelin::version
