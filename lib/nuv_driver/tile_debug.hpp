#pragma once
// What tile debug access reads back: the cause of a worker context's exception. The access
// itself is part of `Device` (device.hpp).

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace nuv_driver {

// The cause field of a worker status word (bits 4 to 7).
enum class TileException : std::uint8_t {
  None = 0,
  RetirementBreak = 1,
  PatchedBreak0 = 2,
  PatchedBreak1 = 3,
  BreakOnSync = 4,
  FloatingPoint = 5,
  MemoryConflict = 6,
  InvalidExchangeConfiguration = 7,
  InvalidMemoryAddress = 8,
  InvalidOperand = 9,
  InvalidProgramCounter = 10,
  DataBreak = 11,
  InvalidInstruction = 12,
  ExchangeError = 13,
  MemoryError = 14,
  InstructionBreak = 15,
};

TileException tile_exception_from_status(std::uint32_t status);

// The architecture's name, "TEXCPT_NONE" to "TEXCPT_IBRK"; also what formatting shows.
std::string_view architecture_name(TileException exception);

}  // namespace nuv_driver

template <>
struct fmt::formatter<nuv_driver::TileException> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(nuv_driver::TileException exception, Context& context) const {
    return fmt::formatter<std::string_view>::format(nuv_driver::architecture_name(exception),
                                                    context);
  }
};
