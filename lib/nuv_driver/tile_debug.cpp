/*
 * Reads memory words, program counters and worker status of a tile by making one of its contexts
 * execute short debug instruction sequences. A read checks its arguments, brings the context to a
 * standstill if it is not there already, runs the sequence, fetches the result from the data
 * register and then undoes the stop. Registers are reached through configuration offsets computed
 * per tile. Both waits, for a context to stop and for an instruction to finish, poll against a
 * deadline and report a timeout. Errors are returned as values, and a failed step ends the
 * sequence it belongs to.
 */
#include "nuv_driver/tile_debug.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <span>
#include <utility>

#include "nuv_driver/device.hpp"
#include "nuv_exchange/tile_memory.hpp"

namespace nuv_driver {
namespace {

using namespace std::chrono_literals;

// Debug register r of tile t lies at 0x30000 + 0x40 t + 4 r.
constexpr std::uint32_t kDebugBase = 0x30000;
// Sixteen registers of four bytes fill the stride exactly, so register 16 of one tile would be
// register 0 of the next.
constexpr std::uint32_t kDebugStride = 0x40;
constexpr std::uint32_t kDebugRegisters = 16;
constexpr std::uint32_t kContexts = 16;

constexpr std::uint32_t kStatesRegister = 0;
constexpr std::uint32_t kRunBreakRegister = 1;
constexpr std::uint32_t kInstructionRegister = 3;
constexpr std::uint32_t kContextRegister = 4;
constexpr std::uint32_t kReleaseRegister = 6;
constexpr std::uint32_t kDataRegister = 7;
constexpr std::uint32_t kStatusRegister = 8;
constexpr std::uint32_t kPrepareRegister = 9;
constexpr std::uint32_t kPrepareValue = 6;
constexpr std::uint32_t kStatusBusy = 0x8;
// Meaningful only once the busy bit is clear; a status of 0x9 is still busy, not failed.
constexpr std::uint32_t kStatusError = 0x7;

// States are two bits wide. The remaining value, 1, has no constant and counts as not stopped.
constexpr std::uint32_t kStoppedState = 2;
constexpr std::uint32_t kTrappedState = 3;
constexpr std::uint32_t kInactiveState = 0;

// Debug instruction sequences; each leaves its result in the data register.
constexpr std::array<std::uint32_t, 3> kReadWord = {0x41010070, 0x01F01000, 0x43008070};
// Unlike the memory read above, this sequence and the next take no input from the data register.
constexpr std::array<std::uint32_t, 2> kReadProgramCounter = {0x41000000, 0x43008070};
constexpr std::array<std::uint32_t, 2> kReadWorkerStatus = {0x41000001, 0x43008070};

constexpr std::uint32_t kFirstTileWord = nuv_exchange::kTileMemoryBase;
// The limit is exclusive, so the last readable word starts four bytes below it.
constexpr std::uint32_t kLastTileWord = nuv_exchange::kTileMemoryLimit - 4;

// Debug steps normally finish within a few reads, so they spin instead of sleeping.
constexpr auto kDebugTimeout = 100ms;

// Indexed by the numeric value of the exception, so the order must follow the enumerators and all
// sixteen entries must be present.
constexpr std::string_view kExceptionNames[] = {
    "TEXCPT_NONE",          "TEXCPT_RBRK",       "TEXCPT_PBRK0",      "TEXCPT_PBRK1",
    "TEXCPT_BOS",           "TEXCPT_FP",         "TEXCPT_CONFLICT",   "TEXCPT_EXCONF",
    "TEXCPT_INVALID_ADDR",  "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
    "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",      "TEXCPT_MEMERR",     "TEXCPT_IBRK",
};

// The configuration offset of the tile's debug register; none past register 15.
DriverResult<std::uint32_t> debug_offset(std::uint16_t tile, std::uint32_t debug_register) {
  if (debug_register >= kDebugRegisters) {
    return std::unexpected(
        DriverError::invalid(fmt::format("invalid tile debug register {}", debug_register)));
  }
  // Tile 9, register 1 gives 0x30000 + 0x240 + 4 = 0x30244. The tile is not checked here, but even
  // the largest 16-bit tile number cannot overflow the 32-bit sum.
  return kDebugBase + kDebugStride * tile + 4 * debug_register;
}

// A shift by 32 or more, or a register of the next tile, must never happen.
DriverResult<void> check_context(std::uint32_t context) {
  if (context >= kContexts) {
    return std::unexpected(DriverError::invalid(fmt::format("invalid tile context {}", context)));
  }
  return {};
}

// An inactive context counts as stopped only if the caller asks for it.
bool stopped(std::uint32_t state, bool inactive_is_quiescent) {
  return state == kStoppedState || state == kTrappedState ||
         (inactive_is_quiescent && state == kInactiveState);
}

std::chrono::nanoseconds debug_deadline(const SystemCalls& system) {
  return system.now(system.context) + kDebugTimeout;
}

bool past(const SystemCalls& system, std::chrono::nanoseconds deadline) {
  return system.now(system.context) >= deadline;
}

// Executes a result-reading sequence and returns what it left in the data register.
DriverResult<std::uint32_t> run_sequence(Device& device, std::uint16_t tile, std::uint32_t context,
                                         std::span<const std::uint32_t> words) {
  // The context must already be quiescent, since nothing here stops it. The first failing
  // instruction ends the sequence and the data register is not read, as it would not hold the
  // result.
  for (const std::uint32_t word : words) {
    if (auto executed = device.execute_tile_instruction(tile, context, word); !executed) {
      return std::unexpected(executed.error());
    }
  }
  return device.read_tile_debug(tile, kDataRegister);
}

}  // namespace

// Masking to four bits makes every status map to a declared enumerator: 0x5A gives 5, and 0x100
// gives 0.
TileException tile_exception_from_status(std::uint32_t status) {
  return static_cast<TileException>(status >> 4 & 0xF);
}

// The mask keeps the index inside the table even for a value cast from outside the enumeration.
// The view refers to a string literal, so it stays valid for the whole program.
std::string_view architecture_name(TileException exception) {
  return kExceptionNames[static_cast<std::uint8_t>(exception) & 0xF];
}

DriverResult<std::uint32_t> Device::read_tile_debug(std::uint16_t tile,
                                                    std::uint32_t debug_register) {
  const auto offset = debug_offset(tile, debug_register);
  if (!offset) return offset;
  return read_config(*offset);
}

DriverResult<void> Device::write_tile_debug(std::uint16_t tile, std::uint32_t debug_register,
                                            std::uint32_t value) {
  const auto offset = debug_offset(tile, debug_register);
  if (!offset) return std::unexpected(offset.error());
  return write_config(*offset, value);
}

// One word holds the states of all sixteen contexts, two bits each. For context 2 a word of 0x20
// is shifted right by 4 and masked, giving state 2. Context 16 would need a shift by 32, hence the
// check first.
DriverResult<std::uint32_t> Device::tile_context_state(std::uint16_t tile, std::uint32_t context) {
  if (auto valid = check_context(context); !valid) return std::unexpected(valid.error());
  const auto states = read_tile_debug(tile, kStatesRegister);
  if (!states) return states;
  return *states >> (2 * context) & 0x3;
}

// Neither checks that the context is stopped nor stops it; callers go through the stopping
// functions below or must see to it themselves.
DriverResult<void> Device::execute_tile_instruction(std::uint16_t tile, std::uint32_t context,
                                                    std::uint32_t instruction) {
  if (auto valid = check_context(context); !valid) return valid;
  // The context is selected before the instruction is written, and the instruction goes last,
  // right before the status is polled.
  for (const auto& [debug_register, value] :
       {std::pair{kPrepareRegister, kPrepareValue}, std::pair{kContextRegister, context},
        std::pair{kInstructionRegister, instruction}}) {
    if (auto written = write_tile_debug(tile, debug_register, value); !written) return written;
  }
  const auto deadline = debug_deadline(system_);
  for (;;) {
    const auto status = read_tile_debug(tile, kStatusRegister);
    if (!status) return std::unexpected(status.error());
    // Error bits are judged only after the busy bit clears: 0x9 polls again, 0x1 fails, 0x0
    // succeeds.
    if ((*status & kStatusBusy) == 0) {
      if ((*status & kStatusError) != 0) {
        return std::unexpected(DriverError::invalid(
            fmt::format("TDI instruction failed with status 0x{:x}", *status)));
      }
      return {};
    }
    // Checked after the read, so the status is read at least once and a finish seen in the last
    // read still counts.
    if (past(system_, deadline)) return std::unexpected(DriverError::timeout("TDI instruction"));
  }
}

// Runs the operation while the context stands still and leaves an already quiescent context
// untouched. Otherwise it requests a break, waits, and restores the earlier mask afterwards. A
// timeout or a failed access while waiting returns at once, with the operation not run and the
// break request still set.
DriverResult<std::uint32_t> Device::with_tile_context(std::uint16_t tile, std::uint32_t context,
                                                      bool inactive_is_quiescent,
                                                      const TileOperation& operation) {
  if (auto valid = check_context(context); !valid) return std::unexpected(valid.error());
  const std::uint32_t bit = 1u << context;
  const auto old_mask = read_tile_debug(tile, kRunBreakRegister);
  if (!old_mask) return old_mask;
  const auto state = tile_context_state(tile, context);
  if (!state) return state;
  const bool already_stopped = stopped(*state, inactive_is_quiescent);
  if (!already_stopped) {
    // The register holds one bit per context, so the old bits are kept: stopping context 2 with a
    // mask of 0x1 writes 0x5.
    if (auto written = write_tile_debug(tile, kRunBreakRegister, *old_mask | bit); !written) {
      return std::unexpected(written.error());
    }
    const auto deadline = debug_deadline(system_);
    for (;;) {
      const auto now_state = tile_context_state(tile, context);
      if (!now_state) return now_state;
      // Inactive does not end the wait, even if the caller accepts it; that allowance covers only
      // the state found at the start.
      if (stopped(*now_state, false)) break;
      if (past(system_, deadline)) {
        return std::unexpected(DriverError::timeout("stopping tile context"));
      }
    }
  }
  // The result is held rather than returned, so the context is restored even if the operation
  // failed. An error while restoring replaces the result.
  auto result = operation();
  if (!already_stopped) {
    if (auto written = write_tile_debug(tile, kRunBreakRegister, *old_mask); !written) {
      return std::unexpected(written.error());
    }
    // If the bit was set before, the stop was requested earlier by someone else, so the context is
    // not released and remains stopped.
    if ((*old_mask & bit) == 0) {
      if (auto written = write_tile_debug(tile, kReleaseRegister, bit); !written) {
        return std::unexpected(written.error());
      }
    }
  }
  return result;
}

DriverResult<std::uint32_t> Device::with_stopped_tile_context(std::uint16_t tile,
                                                              std::uint32_t context,
                                                              const TileOperation& operation) {
  return with_tile_context(tile, context, false, operation);
}

// Checks the context but neither the address nor whether the context is stopped.
DriverResult<std::uint32_t> Device::read_tile_word_in_context(std::uint16_t tile,
                                                              std::uint32_t context,
                                                              std::uint32_t address) {
  if (auto valid = check_context(context); !valid) return std::unexpected(valid.error());
  // The address goes in through the data register, which the sequence then overwrites with the
  // word read.
  if (auto written = write_tile_debug(tile, kDataRegister, address); !written) {
    return std::unexpected(written.error());
  }
  return run_sequence(*this, tile, context, kReadWord);
}

DriverResult<std::uint32_t> Device::read_tile_word_from_context(std::uint16_t tile,
                                                                std::uint32_t context,
                                                                std::uint32_t address,
                                                                bool inactive_is_quiescent) {
  // Checked before the context is touched, so a bad address causes no stop. The upper bound is the
  // last word's own address, so it is still accepted.
  if (address % 4 != 0 || address < kFirstTileWord || address > kLastTileWord) {
    return std::unexpected(
        DriverError::invalid(fmt::format("invalid tile memory address 0x{:x}", address)));
  }
  // The operation runs before this call returns, so capturing the arguments by reference is
  // enough.
  return with_tile_context(tile, context, inactive_is_quiescent,
                           [&] { return read_tile_word_in_context(tile, context, address); });
}

// Goes through context 0, which must be stopped or stoppable; if it is inactive, that does not
// count as quiescent.
DriverResult<std::uint32_t> Device::read_tile_word(std::uint16_t tile, std::uint32_t address) {
  return read_tile_word_from_context(tile, 0, address, false);
}

DriverResult<std::uint32_t> Device::read_tile_word_from_inactive_context(std::uint16_t tile,
                                                                         std::uint32_t context,
                                                                         std::uint32_t address) {
  // Context 0 is refused before the address is looked at. For other contexts, an inactive one is
  // used as it is, without a break request or a release.
  if (context == 0) {
    return std::unexpected(
        DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  }
  return read_tile_word_from_context(tile, context, address, true);
}

// An inactive context is not accepted as stopped: a break is requested, and the call times out
// unless the context reaches state 2 or 3.
DriverResult<std::uint32_t> Device::read_tile_program_counter(std::uint16_t tile,
                                                              std::uint32_t context) {
  return with_stopped_tile_context(
      tile, context, [&] { return run_sequence(*this, tile, context, kReadProgramCounter); });
}

DriverResult<std::uint32_t> Device::read_tile_worker_status(std::uint16_t tile,
                                                            std::uint32_t context) {
  // Refused before any register access; contexts above 15 are caught later by the stopping
  // function.
  if (context == 0) {
    return std::unexpected(DriverError::invalid("worker status requires a worker context"));
  }
  return with_stopped_tile_context(
      tile, context, [&] { return run_sequence(*this, tile, context, kReadWorkerStatus); });
}

}  // namespace nuv_driver
