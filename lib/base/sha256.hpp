// SHA-256 (FIPS 180-4) through OpenSSL's EVP interface: the bearer-token check and the update's
// checksum verification both need it, and neither may carry a digest of its own.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental form, for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Ends the computation; the object must not be updated afterwards.
  Sha256Digest finish();

 private:
  void* context_;  // EVP_MD_CTX, kept out of this header
};

Sha256Digest sha256(std::string_view bytes);

// Lower-case hexadecimal, 64 digits.
std::string to_hex(const Sha256Digest& digest);

// Compares every byte whatever the first difference, so the time taken tells nothing of where
// two digests differ.
bool equal_in_constant_time(const Sha256Digest& a, const Sha256Digest& b);

}  // namespace base
