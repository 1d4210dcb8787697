#pragma once
// Small pieces shared by the appenders that extend a schedule in place: fresh tensor ids, kernel
// commands with their worker split, and the per-tile bump cursors of the exchange window.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler::append_support {

// The first of `count` fresh tensor ids above every id of the schedule's allocations; Graph
// "tensor ID overflow" when they would not fit a machine word.
std::expected<TensorId, CompileError> reserve_tensor_ids(const Schedule& schedule,
                                                         std::size_t count);

// [n, n / 6, n mod 6]: a count spread over the kernel's workers.
InlineVector<std::uint32_t, 3> spread_over_workers(std::uint32_t count);

struct CommandSpec {
  std::uint16_t tile = 0;
  TensorId output = 0;
  InlineVector<TensorId, 2> inputs;
  InlineVector<std::uint32_t, 3> arguments;
  InternedText operation;
  InlineVector<std::uint32_t, 3> shape;
  InternedText role;
  std::uint32_t alignment = 0;
  std::initializer_list<std::pair<std::string_view, std::string>> metadata;
};

// A kernel command with the planners' worker count.
KernelCommand make_command(CommandSpec spec);

// The landing buffer on `tile` of a copy received in `exchange_phase`, live until the compute
// phase right after it, which reads it.
Allocation staging_allocation(TensorId tensor, std::uint16_t tile, std::uint32_t address,
                              std::uint32_t size, PhaseIndex exchange_phase);

// One bump cursor per tile in the exchange window: each copy lands at its tile's cursor, which
// then moves to the next multiple of 32 at or above the copy's end.
class StagingCursors {
 public:
  explicit StagingCursors(std::uint16_t tile_count) : cursors_(tile_count, kStagingBase) {}

  // The staging address of a `bytes`-long copy to `tile`. Memory `overflow_text` when the end
  // leaves 32 bits; Memory `exhausted_format` (with the tile) when the cursor passes the window;
  // Graph "tile {} is beyond the schedule's {} tiles" for a tile without a cursor.
  std::expected<std::uint32_t, CompileError> place(std::uint16_t tile, std::uint32_t bytes,
                                                   std::string_view overflow_text,
                                                   std::string_view exhausted_format);

 private:
  std::vector<std::uint32_t> cursors_;
};

}  // namespace nuv_compiler::append_support
