#pragma once
// SHA-256 digests: blob identities and the application's build digest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace nuv_package {

using Digest = std::array<std::uint8_t, 32>;

// A running SHA-256 (FIPS 180-4) over everything fed to it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed so far; the hash takes no more input afterwards.
  Digest finish();

  static Digest of(std::span<const std::uint8_t> bytes);

 private:
  evp_md_ctx_st* context_;
};

// 64 lower-case hexadecimal characters, first byte first, high nibble first.
std::string hex_digest(const Digest& digest);

// A length as 8 bytes, unsigned 64-bit little-endian.
void hash_len(Sha256& hash, std::size_t length);
// The text's byte length (as `hash_len`), then its bytes without a terminator.
void hash_string(Sha256& hash, std::string_view value);

}  // namespace nuv_package
