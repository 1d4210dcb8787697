#pragma once
// The growing instruction buffer of one tile's generated program. Every emitter encodes its
// word(s) through the exchange encoding's validating encoders: a word that cannot be encoded
// appends nothing and returns the encoder's error.
//
// Registers are m0..m15 by their 4-bit number. Word i of the buffer lies at the program base +
// 4 * i on the tile.

#include <cstdint>
#include <expected>
#include <vector>

#include "nuv_runtime/error.hpp"

namespace nuv_runtime::static_codegen {

struct TileCode {
  std::vector<std::uint32_t> words;

  // The register takes the zero-extended 20-bit immediate.
  std::expected<void, RuntimeError> setzi(std::uint8_t reg, std::uint32_t immediate);
  // Appended unchecked.
  void instruction(std::uint32_t word) { words.push_back(word); }
  // 32-bit load from the address in `base` plus `offset` words (0..4095).
  std::expected<void, RuntimeError> ld32(std::uint8_t destination, std::uint8_t base,
                                         std::uint8_t delta, std::uint16_t offset);
  std::expected<void, RuntimeError> st32(std::uint8_t source, std::uint8_t base, std::uint8_t delta,
                                         std::uint16_t offset);
  // The immediate (-32768..=32767) is tested before the registers.
  std::expected<void, RuntimeError> add_immediate(std::uint8_t destination, std::uint8_t source,
                                                  std::int32_t immediate);
  // Special register `special` takes the register's value.
  std::expected<void, RuntimeError> put_special(std::uint8_t special, std::uint8_t reg);
  // Call with the link address in `return_register`; the target is a word address up to
  // 0x1FFFFC.
  std::expected<void, RuntimeError> call(std::uint32_t target, std::uint8_t return_register);
  // Branch to the address in the register; branch(10) is the return word 0x43A00000.
  std::expected<void, RuntimeError> branch(std::uint8_t reg);
  // Branch to `target` when the register is zero.
  std::expected<void, RuntimeError> brz(std::uint8_t reg, std::uint32_t target);
  // Two words through m0: setzi m0 <- target (at most 0xFFFFF), branch m0.
  std::expected<void, RuntimeError> jump(std::uint32_t target);

  // The program as the tile loads it: each word little-endian.
  std::vector<std::uint8_t> bytes() const;
};

}  // namespace nuv_runtime::static_codegen
