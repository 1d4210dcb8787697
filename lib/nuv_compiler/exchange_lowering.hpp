#pragma once
// Exchange lowering: every exchange phase of a schedule becomes encoded exchange programs.
//
// The transfers of a phase are gathered into groups (one source tile sending one tensor's bytes
// to one or more destinations). Groups that share a tile never run in the same time slot, so the
// groups are coloured (saturation, then degree) and each colour class becomes one slot. Slots
// are ordered so that data an earlier slot of the phase delivers is already in place when a later
// slot forwards it. Each group becomes one sender row and one receiver row per destination,
// delayed to its slot's start, patched with the source and landing addresses and appended to the
// exchange program of every tile involved; all programs of a phase are padded to the same
// horizon.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/memory_search.hpp"
#include "nuv_compiler/schedule.hpp"
#include "nuv_exchange/rows.hpp"
#include "nuv_exchange/topology.hpp"

namespace nuv_compiler {

struct ExchangeCost {
  std::uint32_t launches = 0;          // 1 when the phase has a transfer, else 0
  std::uint64_t estimated_cycles = 0;  // the phase's horizon
  std::uint64_t payload_words = 0;     // words sent, counted once per group

  friend bool operator==(const ExchangeCost&, const ExchangeCost&) = default;
};

// The rows always carry absolute tile addresses; `Relative` is never produced.
enum class ExchangeAddressing : std::uint8_t { Relative = 0, Absolute = 1 };

// One transfer group as lowered: its final (delayed and patched) sender row and one receiver row
// per destination, in `destination_tiles` order.
struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  std::vector<std::uint16_t> destination_tiles;  // ascending, no repeats
  TensorId tensor = 0;
  std::uint32_t bytes = 0;
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  nuv_exchange::Row sender{};
  std::vector<nuv_exchange::Row> receivers;

  friend bool operator==(const LoweredExchangeGroup&, const LoweredExchangeGroup&) = default;
};

// A tile and its finished program for one exchange phase.
using TileProgram = std::pair<std::uint16_t, std::vector<std::uint32_t>>;

struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;  // slot after slot, group order within a slot
  // Each sending or receiving tile's finished program for the phase, ascending by tile, each
  // tile once: the entry word, its rows' bodies slot by slot, padding up to the horizon, the
  // return word.
  std::vector<TileProgram> tile_rows;
  ExchangeCost cost;

  friend bool operator==(const LoweredExchangeEpoch&, const LoweredExchangeEpoch&) = default;
};

struct LoweredExchangePhase {
  PhaseIndex phase = 0;
  std::vector<LoweredExchangeEpoch> epochs;  // empty without transfers, else exactly one
  ExchangeCost cost;

  friend bool operator==(const LoweredExchangePhase&, const LoweredExchangePhase&) = default;
};

// The program of `tile` in `epoch`; null when the tile takes no part.
const std::vector<std::uint32_t>* tile_row(const LoweredExchangeEpoch& epoch, std::uint16_t tile);

// Graph "invalid exchange transfer" for a transfer to its own source or of 0 bytes; Graph
// "multiple sends target one tensor region in an epoch" when a tile receives a tensor twice.
std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers);

// Two groups conflict when they share any tile, whatever its role in either.
bool exchange_groups_conflict(std::uint16_t left_source,
                              std::span<const std::uint16_t> left_destinations,
                              std::uint16_t right_source,
                              std::span<const std::uint16_t> right_destinations);

// One entry per exchange phase of the schedule, in phase order.
//
// Errors, the first one found: Graph "exchange topology has too few tiles"; the transfer rules
// above; Graph "exchange phase {} staging dependencies contain a cycle or missing source: {}"
// when no remaining slot has all its sources in place (the colouring ignores dependencies inside
// a phase, so rare relay patterns that could be ordered are refused too, never mis-ordered);
// Graph "tensor {} exchange size is not whole words"; Memory "missing source allocation for
// tensor {} on tile {}" and "missing staging allocation for tensor {} on tile {}"; and any
// refusal of the row encoders and editors as CompileError::Exchange.
std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges(
    const Schedule& schedule, const nuv_exchange::Topology& topology);

// The same lowering, handing each phase to `visit` as soon as it is finished, so that a caller
// keeping only part of each (the tile programs keep only the programs) never holds every group
// of the schedule at once. `index` must index the schedule's own allocations; a caller that needs
// one anyway builds it once for both uses. An error from `visit` ends the lowering and is
// returned.
using LoweredExchangeVisitor =
    std::function<std::expected<void, CompileError>(LoweredExchangePhase&&)>;
std::expected<void, CompileError> lower_exchanges_each(const Schedule& schedule,
                                                       const nuv_exchange::Topology& topology,
                                                       const AllocationIndex& index,
                                                       const LoweredExchangeVisitor& visit);

}  // namespace nuv_compiler
