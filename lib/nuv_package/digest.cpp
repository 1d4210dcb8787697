/*
 * Wraps OpenSSL's EVP interface as a SHA-256 that takes its input in pieces, and adds the length
 * and string encodings used for hashing structured data. The constructor starts the context,
 * update may be called repeatedly, and finish ends it; Sha256::of runs the whole sequence for one
 * buffer. Library failures go to internal_fault instead of being returned.
 */
#include "nuv_package/digest.hpp"

#include <openssl/evp.h>

#include "nuv_package/internal.hpp"
#include "platform/debug.hpp"

namespace nuv_package {

// SHA-256 through EVP fails only when the library cannot allocate or is broken; neither is a
// condition a caller could act on.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    nuv_platform::internal_fault(detail::kLogTarget, "SHA-256 initialisation failed");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(context_);
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) {
    nuv_platform::internal_fault(detail::kLogTarget, "SHA-256 update failed");
  }
}

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  // The length OpenSSL reports must be 32, so that the whole array is known to be filled.
  if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) {
    nuv_platform::internal_fault(detail::kLogTarget, "SHA-256 finalisation failed");
  }
  return digest;
}

Digest Sha256::of(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string hex_digest(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    // The byte 0xA7 gives index 10, then index 7: "a7".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

void hash_len(Sha256& hash, std::size_t length) {
  // The explicit type widens the length to 8 bytes even where size_t is smaller.
  detail::hash_le<std::uint64_t>(hash, length);
}

void hash_string(Sha256& hash, std::string_view value) {
  hash_len(hash, value.size());
  hash.update(value);
}

}  // namespace nuv_package
