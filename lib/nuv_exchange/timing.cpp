/*
 * Computes exchange timing from the bit fields of physical tile ids and instruction words. Two
 * tile ids are split into fields that give the displacement, and both the direction and the mux
 * time build on that displacement. The word functions share one encoding rule, a cycle field
 * holding one less than the advance, and no state is kept between calls.
 */
#include "nuv_exchange/timing.hpp"

#include <cstdlib>

#include "nuv_exchange/instructions.hpp"
#include "platform/checked.hpp"

namespace nuv_exchange {
namespace {

struct TileBits {
  std::int32_t column;  // 0..15
  std::int32_t half;    // top column bit: 1 for columns 8..15
  std::int32_t parity;  // block parity
  std::int32_t lane;
  std::int32_t row;  // 0..31
};

constexpr TileBits tile_bits(std::uint32_t id) {
  const auto column = static_cast<std::int32_t>((id >> 2) & 0xFu);
  return {column, column >> 3, static_cast<std::int32_t>(id & 1u),
          static_cast<std::int32_t>((id >> 1) & 1u), static_cast<std::int32_t>((id >> 6) & 0x1Fu)};
}

// Columns fold around the middle of the row: 0..7 stay, 8..15 count back from 7.
constexpr std::int32_t folded(std::int32_t column) {
  return column < 8 ? column : 15 - column;
}

}  // namespace

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const TileBits s = tile_bits(source);
  const TileBits d = tile_bits(destination);
  // A source whose half and parity differ counts one position further: column 8 with parity 0
  // gives 7 + 1 = 8.
  const std::int32_t mux_position = folded(s.column) + (s.half ^ s.parity);
  const std::int32_t base = (folded(d.column) - mux_position) * 6;
  const bool same_side = d.half == d.parity;
  // No side term is a multiple of 6, so the sum cannot be 0 and its sign settles the direction.
  const std::int32_t side = d.lane == 0 ? (same_side ? 1 : 5) : (same_side ? 2 : 4);
  return base + side;
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  return route_displacement(source, destination) >= 1 ? 1u : 2u;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const TileBits s = tile_bits(source);
  const TileBits d = tile_bits(destination);
  const std::int32_t crossing = 8 * s.half + 3 - d.column;
  const std::int32_t low_column = s.column % 8;
  const std::int32_t turn = s.half == d.half ? low_column + 1 : 16 - low_column;
  const std::int32_t row_difference = s.row - d.row;
  // From row 22, column 8, parity 0 to tile 0 this is 11 + 28 + 16 - 0 + 44 + 47 - 34 = 112.
  return crossing + 4 * folded(s.column) + turn - 4 * folded(d.column) + 2 * row_difference +
         std::abs(route_displacement(source, destination)) - 34;
}

std::uint32_t instruction_advance(std::uint32_t word) {
  if (is_delay_word(word)) return (word & 0x7FFFFu) + 1;
  if (is_pic_word(word)) return ((word >> 19) & 0x7Fu) + 1;
  if (is_xpic_word(word)) return ((word >> 14) & 0xFFFu) + 1;
  // The count is split, low six bits at bit 21 and high six at bit 14: 4095 reads as 63 * 64 + 63
  // + 1 = 4096.
  if (is_send_off_word(word)) return ((word >> 14) & 0x3Fu) * 64 + ((word >> 21) & 0x3Fu) + 1;
  if (is_send_word(word)) return ((word >> 21) & 0x3Fu) + 1;
  return 0;
}

std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& word,
                                                           std::uint32_t advance) {
  // Zero must go first, since the subtraction below would wrap.
  if (advance == 0) return std::unexpected(ExchangeError::schedule("zero event advance"));
  const std::uint32_t v = advance - 1;
  if (is_delay_word(word)) {
    if (v > 0x7FFFFu) return std::unexpected(ExchangeError::schedule("delay advance overflow"));
    word = (word & ~0x7FFFFu) | v;
    return {};
  }
  if (is_pic_word(word)) {
    // A larger value would spill past the seven-bit field: 128 << 19 sets bit 26.
    if (v > 127) return std::unexpected(ExchangeError::schedule("PIC delay advance overflow"));
    word = (word & ~(0x7Fu << 19)) | v << 19;
    return {};
  }
  if (is_xpic_word(word)) {
    if (v > 4095) return std::unexpected(ExchangeError::schedule("XPIC delay advance overflow"));
    word = (word & ~(0xFFFu << 14)) | v << 14;
    return {};
  }
  // A send's advance is its word count, so changing it would change the data sent.
  return std::unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
}

std::expected<std::uint32_t, ExchangeError> plan_event_cycles(
    std::span<const std::uint32_t> words) {
  std::uint32_t cycles = 0;
  for (const std::uint32_t word : words) {
    const auto sum = nuv_platform::checked_add(cycles, instruction_advance(word));
    if (!sum) return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
    cycles = *sum;
  }
  return cycles;
}

}  // namespace nuv_exchange
