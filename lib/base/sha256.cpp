#include "base/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <new>

namespace base {
namespace {

EVP_MD_CTX* as_ctx(void* context) { return static_cast<EVP_MD_CTX*>(context); }

// Fetched once: EVP_sha256() looks the implementation up again on every use, which costs as
// much as hashing a short text.
const EVP_MD* sha256_method() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method != nullptr ? method : EVP_sha256();
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // Allocation or initialisation failing here means the library itself is unusable.
  if (context_ == nullptr || EVP_DigestInit_ex(as_ctx(context_), sha256_method(), nullptr) != 1) {
    EVP_MD_CTX_free(as_ctx(context_));
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(context_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(as_ctx(context_), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(as_ctx(context_), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(as_ctx(context_), digest.data(), &length);
  return digest;
}

namespace {

// One context per thread, begun afresh for each text: a context made and freed per digest (and
// the algorithm's state inside it) costs more allocation than hashing a token does.
class ThreadContext {
 public:
  ThreadContext() : context_(EVP_MD_CTX_new()) {}
  ~ThreadContext() { EVP_MD_CTX_free(context_); }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  EVP_MD_CTX* get() const { return context_; }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  thread_local const ThreadContext context;
  EVP_MD_CTX* ctx = context.get();
  if (ctx != nullptr && EVP_DigestInit_ex(ctx, sha256_method(), nullptr) == 1 &&
      EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1 &&
      EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1) {
    return digest;
  }
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_method(), nullptr);
  return digest;
}

std::string to_hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

bool equal_in_constant_time(const Sha256Digest& a, const Sha256Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base
