#pragma once
// Tile instruction words, bit for bit.
//
// Validating encoders (`encode_*`) test every operand and refuse with a Schedule error naming the
// instruction; plain builders place or mask their operands and are used where the operands are
// known to fit.

#include <cstdint>
#include <expected>

#include "nuv_exchange/error.hpp"

namespace nuv_exchange {

// Branch to register 10: ends every exchange row, tile exchange program and host program.
inline constexpr std::uint32_t kReturnWord = 0x43A00000;
// Word 0 of every exchange row and tile exchange program.
inline constexpr std::uint32_t kEntryWord = 0x41800003;
// Second word of the inactive row.
inline constexpr std::uint32_t kInactiveSyncWord = 0x41800001;
// Closes the target-tile programs of host transfers.
inline constexpr std::uint32_t kHostTargetCloseWord = 0x41800000;
// Follows the body of every wrapped host operation and opens the target-tile wraps.
inline constexpr std::uint32_t kHostTargetSyncWord = 0x41800007;
// Opens the exchange-request-tile and combined wraps.
inline constexpr std::uint32_t kHostXreqSyncWord = 0x4180000F;

// Special registers the generated code writes; what they control is the tile's business.
// The host mux, written through register 8 around every wrapped host operation.
inline constexpr std::uint8_t kHostMuxSpecial = 160;
// The words a transfer expects: set by the host programs' target tiles and, to 1, by the
// exchange prologue of a tile program.
inline constexpr std::uint8_t kHostWordCountSpecial = 166;
// Loaded from register 15, in this order, by the exchange prologue of a tile program.
inline constexpr std::uint8_t kExchangeSetupSpecials[] = {167, 164};

// Word-class tests shared by the timing model and the row editors.
constexpr bool is_delay_word(std::uint32_t word) {
  return (word & 0xFFF80000u) == 0x40A00000u;
}
constexpr bool is_pic_word(std::uint32_t word) {
  return (word & 0xFC000000u) == 0x60000000u;
}
constexpr bool is_xpic_word(std::uint32_t word) {
  return (word & 0xFC000000u) == 0x64000000u;
}
constexpr bool is_send_off_word(std::uint32_t word) {
  return (word & 0xF8000000u) == 0x70000000u;
}
constexpr bool is_send_word(std::uint32_t word) {
  return (word & 0xF8000000u) == 0x78000000u;
}

// ---- Validating encoders ----

std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg);
std::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(std::uint8_t return_register,
                                                                    std::uint32_t target_address);
std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg,
                                                           std::uint32_t immediate);
std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special,
                                                                 std::uint8_t reg);
std::expected<std::uint32_t, ExchangeError> encode_ld32_m_immediate(std::uint8_t destination,
                                                                    std::uint8_t base,
                                                                    std::uint8_t delta,
                                                                    std::uint16_t word_offset);
std::expected<std::uint32_t, ExchangeError> encode_st32_m_immediate(std::uint8_t source,
                                                                    std::uint8_t base,
                                                                    std::uint8_t delta,
                                                                    std::uint16_t word_offset);
// Tests the immediate before the registers.
std::expected<std::uint32_t, ExchangeError> encode_add_m_immediate(std::uint8_t destination,
                                                                   std::uint8_t source,
                                                                   std::int32_t immediate);
std::expected<std::uint32_t, ExchangeError> encode_brz_m_immediate(std::uint8_t reg,
                                                                   std::uint32_t target_address);
std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one,
                                                        std::uint32_t direction,
                                                        std::uint32_t base_word);

// ---- Plain builders ----

// `reg` must be 0..15.
constexpr std::uint32_t br_m(std::uint8_t reg) {
  return 0x43000000u | std::uint32_t{reg} << 20;
}
// `reg` must be 0..15 and `immediate` below 0x100000.
constexpr std::uint32_t setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  return 0x19000000u | std::uint32_t{reg} << 20 | immediate;
}
// The immediate field of a setzi_m word, and the test for one (any register).
inline constexpr std::uint32_t kSetziImmediateMask = 0xFFFFF;
constexpr bool is_setzi_word(std::uint32_t word) {
  return (word & 0xFF000000u) == setzi_m(0, 0);
}
// Put special register `special` from register 8.
constexpr std::uint32_t put_special_from_m8(std::uint8_t special) {
  return 0x43808000u | special;
}
constexpr std::uint32_t sans(std::uint8_t selector) {
  return 0x40C00000u | selector;
}
// Largest value of a delay word's field: one word waits at most this plus one cycles.
inline constexpr std::uint32_t kMaxDelayField = 0x7FFFF;
// Field values, not cycle counts: a timed word takes its field value plus one cycles.
constexpr std::uint32_t delay(std::uint32_t cycles) {
  return 0x40A00000u | (cycles & kMaxDelayField);
}
constexpr std::uint32_t delay_pic(std::uint32_t delay, std::uint32_t flag, std::uint32_t payload) {
  return 0x60000000u | (delay & 0x7Fu) << 19 | (flag & 1u) << 18 | (payload & 0x3FFFFu);
}
constexpr std::uint32_t delay_xpic(std::uint32_t delay, std::uint32_t flag, std::uint32_t mux) {
  return 0x64000000u | (delay & 0xFFFu) << 14 | (flag & 1u) << 13 | (mux & 0x1FFFu);
}
// Continuation send: the word count minus one is split into a low and a high six-bit field.
constexpr std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                                 std::uint32_t base_word) {
  return 0x70000000u | (count_minus_one & 0x3Fu) << 21 | ((count_minus_one >> 6) & 0x3Fu) << 14 |
         (base_word & 0x7FFu) << 3 | (direction & 7u);
}

}  // namespace nuv_exchange
