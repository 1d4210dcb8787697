/*
 * Turns checked operands into 32-bit tile instruction words. Each encoder first tests that its
 * operands fit their fields, returning a schedule error otherwise, and then combines a fixed
 * opcode pattern with the shifted fields. The tests matter because the fields are joined with a
 * plain OR, where an oversized operand would silently change a neighbouring field or the opcode.
 * The functions share no state and can be called in any order.
 */
#include "nuv_exchange/instructions.hpp"

namespace nuv_exchange {
namespace {

// Register fields are four bits wide. In the field at bit 20, register 16 would set bit 24, which
// belongs to the opcode.
constexpr bool fits_register(std::uint8_t reg) {
  return reg <= 15;
}

// Branch and call targets are byte addresses whose word address fills bits 0..18.
constexpr bool fits_branch_target(std::uint32_t target) {
  // The limit is 2^19 words times 4 bytes; the last valid target is 0x1FFFFC, stored as 0x7FFFF.
  return target % 4 == 0 && target < 0x200000u;
}

}  // namespace

std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg) {
  if (!fits_register(reg)) return std::unexpected(ExchangeError::schedule("branch register"));
  // Register 10 gives 0x43A00000, the same value as kReturnWord.
  return br_m(reg);
}

std::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(std::uint8_t return_register,
                                                                    std::uint32_t target_address) {
  if (!fits_register(return_register) || !fits_branch_target(target_address)) {
    return std::unexpected(ExchangeError::schedule("call operand"));
  }
  // Return register 10 and target 0x40000 give 0x18A10000: the target is stored as word address
  // 0x10000.
  return 0x18000000u | std::uint32_t{return_register} << 20 | target_address / 4;
}

std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg,
                                                           std::uint32_t immediate) {
  // The immediate has 20 bits, directly below the register field, so 0x100000 would alter the
  // register number.
  if (!fits_register(reg) || immediate > 0xFFFFFu) {
    return std::unexpected(ExchangeError::schedule("setzi operand"));
  }
  return setzi_m(reg, immediate);
}

std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special,
                                                                 std::uint8_t reg) {
  if (!fits_register(reg)) return std::unexpected(ExchangeError::schedule("put source register"));
  // The special register number needs no test, since its 8-bit type already fits bits 0..7. With
  // register 8 the result equals put_special_from_m8.
  return 0x43008000u | std::uint32_t{reg} << 20 | special;
}

std::expected<std::uint32_t, ExchangeError> encode_ld32_m_immediate(std::uint8_t destination,
                                                                    std::uint8_t base,
                                                                    std::uint8_t delta,
                                                                    std::uint16_t word_offset) {
  if (!fits_register(destination) || !fits_register(base) || !fits_register(delta) ||
      word_offset > 4095) {
    return std::unexpected(ExchangeError::schedule("ld32 operand"));
  }
  // The offset counts words, not bytes. Destination 3, base 11, delta 15 and offset 2 give
  // 0x01B3F002.
  return 0x01000000u | std::uint32_t{base} << 20 | std::uint32_t{destination} << 16 |
         std::uint32_t{delta} << 12 | word_offset;
}

std::expected<std::uint32_t, ExchangeError> encode_st32_m_immediate(std::uint8_t source,
                                                                    std::uint8_t base,
                                                                    std::uint8_t delta,
                                                                    std::uint16_t word_offset) {
  if (!fits_register(source) || !fits_register(base) || !fits_register(delta) ||
      word_offset > 4095) {
    return std::unexpected(ExchangeError::schedule("st32 operand"));
  }
  // The layout matches the load, with the source register in the place of the destination at bit
  // 16.
  return 0x4F000000u | std::uint32_t{base} << 20 | std::uint32_t{source} << 16 |
         std::uint32_t{delta} << 12 | word_offset;
}

std::expected<std::uint32_t, ExchangeError> encode_add_m_immediate(std::uint8_t destination,
                                                                   std::uint8_t source,
                                                                   std::int32_t immediate) {
  if (immediate < -32768 || immediate > 32767) {
    return std::unexpected(ExchangeError::schedule("add immediate operand"));
  }
  if (!fits_register(destination) || !fits_register(source)) {
    return std::unexpected(ExchangeError::schedule("add register operand"));
  }
  // Narrowing to 16 bits keeps the two's complement pattern but drops the sign extension, which
  // would otherwise overwrite the registers and opcode. An immediate of -8 becomes 0xFFF8.
  const auto field = static_cast<std::uint16_t>(static_cast<std::int16_t>(immediate));
  return 0x22000000u | std::uint32_t{source} << 20 | std::uint32_t{destination} << 16 | field;
}

std::expected<std::uint32_t, ExchangeError> encode_brz_m_immediate(std::uint8_t reg,
                                                                   std::uint32_t target_address) {
  if (!fits_register(reg) || !fits_branch_target(target_address)) {
    return std::unexpected(ExchangeError::schedule("brz operand"));
  }
  // The target is stored as an absolute word address, as in the call encoding, not as a distance
  // from the branch.
  return 0x13000000u | std::uint32_t{reg} << 20 | target_address / 4;
}

std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one,
                                                        std::uint32_t direction,
                                                        std::uint32_t base_word) {
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFFu) {
    return std::unexpected(ExchangeError::schedule("send instruction operand"));
  }
  // The count fills bits 21..26, the base word bits 3..20 and the direction bits 0..2. Sending two
  // words from byte address 0x1000 in direction 3 passes 1, 3 and 0x400 and gives 0x78202003.
  return 0x78000000u | count_minus_one << 21 | base_word << 3 | direction;
}

}  // namespace nuv_exchange
