/*
 * Encodes resolved values into the bytes of an image, in little-endian order whatever the host.
 * apply_relocation checks that a value fits its type's field, then writes whole bytes through
 * write_le or part of a word through patch_word. Both end in write, which checks bounds before it
 * copies, so a failure at any stage leaves the image as it was.
 */
#include "nuv_elf/relocation.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace nuv_elf {

namespace {

// The value shown is the one that failed the check, which may be a quotient or a distance from the
// base rather than the original value.
std::unexpected<ElfError> unrepresentable(std::uint32_t type, std::uint64_t shown) {
  return std::unexpected(
      ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", type, shown)));
}

std::array<std::uint8_t, 8> little_endian(std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

// The size must be at most 8. Higher bytes of the value are dropped silently, so callers check the
// range first.
std::expected<void, ElfError> write_le(std::vector<std::uint8_t>& image, std::uint64_t place,
                                       std::uint64_t value, std::size_t size) {
  const auto bytes = little_endian(value);
  return write(image, place, std::span(bytes).first(size));
}

// Replaces the bits of `mask` in the word at `place` with `bits`.
std::expected<void, ElfError> patch_word(std::vector<std::uint8_t>& image, std::uint64_t place,
                                         std::uint32_t mask, std::uint32_t bits) {
  // Bits outside the mask belong to the instruction or data already there, so section contents
  // must be copied in before relocations are applied.
  auto old = read_u32(image, place);
  if (!old) return std::unexpected(old.error());
  return write_le(image, place, (*old & ~mask) | (bits & mask), 4);
}

// Types 14 to 16: a 16-bit field holding the value divided by `scale`.
std::expected<void, ElfError> scaled_u16(std::vector<std::uint8_t>& image, std::uint64_t place,
                                         std::uint32_t type, std::uint64_t v, std::uint64_t scale) {
  // With scale 8, 0x50000 is stored as 0xA000, while 0x80000 gives 0x10000 and no longer fits.
  if (v % scale != 0) return unrepresentable(type, v);
  const std::uint64_t q = v / scale;
  if (q > 0xFFFF) return unrepresentable(type, q);
  return write_le(image, place, q, 2);
}

}  // namespace

std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image,
                                                std::uint64_t place) {
  // Testing the place first keeps the subtraction from wrapping; adding 4 to a huge place could
  // overflow instead.
  if (place > image.size() || image.size() - place < 4) {
    return std::unexpected(ElfError::link("relocation outside section"));
  }
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i) word |= std::uint32_t{image[place + i]} << (8 * i);
  return word;
}

std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::uint64_t place,
                                    std::span<const std::uint8_t> bytes) {
  // The same overflow-free test as in read_u32. An empty write exactly at the end of the image
  // succeeds.
  if (place > image.size() || image.size() - place < bytes.size()) {
    return std::unexpected(ElfError::link("relocation outside section"));
  }
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(place));
  return {};
}

// Here v is the final value, symbol plus addend, and place is an offset into the image. The base
// matters only to types 6 and 9.
std::expected<void, ElfError> apply_relocation(std::vector<std::uint8_t>& image,
                                               std::uint64_t place, std::uint32_t type,
                                               std::uint64_t v, std::uint32_t image_base) {
  const std::uint64_t base = image_base;
  switch (type) {
    case 0:
      return {};
    case 1:
      // A place past the end is reported here as unrepresentable, before write could report it as
      // outside the section.
      if (v > 0xFF || place >= image.size()) return unrepresentable(type, v);
      return write_le(image, place, v, 1);
    case 2:
      if (v > 0xFFFF) return unrepresentable(type, v);
      return write_le(image, place, v, 2);
    case 3:
      if (v >= (1u << 20)) return unrepresentable(type, v);
      // Fills the low 20 bits and keeps the upper 12 of the word.
      return patch_word(image, place, 0x000FFFFF, static_cast<std::uint32_t>(v));
    case 4:
      if (v > 0xFFFFFFFF) return unrepresentable(type, v);
      return write_le(image, place, v, 4);
    case 5:
      return write_le(image, place, v, 8);
    // Distance from the base in 4-byte words: with base 0x40000, the value 0x40010 is stored as 4.
    case 6: {
      if (v < base) return unrepresentable(type, v);
      const std::uint64_t difference = v - base;
      if (difference % 4 != 0) return unrepresentable(type, difference);
      const std::uint64_t q = difference / 4;
      if (q > 0xFFFF) return unrepresentable(type, q);
      return write_le(image, place, q, 2);
    }
    case 7:
    case 8: {
      if (v % 4 != 0) return unrepresentable(type, v);
      const std::uint64_t q = v / 4;
      // The field counts 4-byte words, so 18 bits reach values below 2^20 and 19 bits values below
      // 2^21.
      const unsigned bits = type == 7 ? 18 : 19;
      if (q >= (std::uint64_t{1} << bits)) return unrepresentable(type, q);
      return patch_word(image, place, (1u << bits) - 1, static_cast<std::uint32_t>(q));
    }
    case 9: {
      if (v % 4 != 0) return unrepresentable(type, v);
      if (v < base) return unrepresentable(type, v);
      const std::uint64_t q = (v - base) / 4;
      if (q > 0xFFFF) return unrepresentable(type, q);
      const auto field = static_cast<std::uint32_t>(q);
      // The 16-bit word offset is split around bits 12 to 15, which keep their old contents:
      // 0x1234 puts 0x234 in the low 12 bits and 1 in bits 16 to 19.
      return patch_word(image, place, 0x000F0FFF, (field & 0xFFF) | ((field >> 12) & 0xF) << 16);
    }
    case 14:
      return scaled_u16(image, place, type, v, 8);
    case 15:
      return scaled_u16(image, place, type, v, 16);
    case 16:
      return scaled_u16(image, place, type, v, 32);
    case 17:
      // The value is stored unscaled in the low 21 bits; the upper 11 bits of the word are kept.
      if (v >= (1u << 21)) return unrepresentable(type, v);
      return patch_word(image, place, 0x001FFFFF, static_cast<std::uint32_t>(v));
    default:
      return std::unexpected(ElfError::link(fmt::format("unknown Vorlanth relocation {}", type)));
  }
}

}  // namespace nuv_elf
