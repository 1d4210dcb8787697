#pragma once
// Row editing and tile exchange programs.
//
// Rows come out of the row builders timed from cycle 0 with zero addresses. The exchange lowering
// delays each row to its slot, writes the sender's data address and each receiver's landing
// address, and concatenates all rows one tile runs in one phase into that tile's program.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "nuv_exchange/error.hpp"
#include "nuv_exchange/instructions.hpp"
#include "nuv_exchange/rows.hpp"
#include "nuv_exchange/tile_memory.hpp"

namespace nuv_exchange {

// Delays every event of `row` by `cycles` by inserting one delay word after the entry word.
// Zero cycles change nothing and test nothing.
std::expected<void, ExchangeError> offset_plan(Row& row, std::uint32_t cycles);

// Writes the sender's data address into the row's first send (continuation sends follow it).
std::expected<void, ExchangeError> patch_sender_address(Row& row, std::uint32_t byte_address);

// Writes a receiver's landing address (in the staging window) into the row's first PIC event.
std::expected<void, ExchangeError> patch_receiver_address(Row& row, std::uint32_t byte_address);

// Turns a point-to-point receiver record into a row that listens to `source_physical`.
std::expected<Row, ExchangeError> finalize_point_receiver(const Row& record,
                                                          std::uint16_t source_physical);

// Clears the base address of the first send; gives its index and its former value.
std::optional<std::pair<std::size_t, std::uint32_t>> normalize_sender_instruction(
    std::span<std::uint32_t> row);

// The exchange program of one tile in one phase, under construction. Every appended row is timed
// from cycle 0 of the phase and keeps the cycles it would have alone; `event_cycles` is the cycle
// up to which `words` is already busy.
struct PlanProgramBuilder {
  std::vector<std::uint32_t> words{kEntryWord};
  std::uint32_t event_cycles = 0;

  // After a failure the builder is of no further use.
  std::expected<void, ExchangeError> append_scheduled_row(std::span<const std::uint32_t> row);

  // Pads the program to exactly `horizon` cycles and closes it. One delay word carries the
  // padding, so a horizon more than 0x80000 cycles past the tile's events is refused.
  std::expected<std::vector<std::uint32_t>, ExchangeError> finish(std::uint32_t horizon) &&;
};

}  // namespace nuv_exchange
