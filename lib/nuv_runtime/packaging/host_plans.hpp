#pragma once
// The tile side of the host phases.
//
// Every tile runs one host phase per host transfer: the input transfers' phases before its
// schedule, the output transfers' after it. In a transfer's phase a tile is the transfer's
// target, its exchange-request tile, both, or neither; an uninvolved tile runs the shared
// 3-word follower. For each tile this plans the instruction blocks and packet words of the
// phases it takes part in, one table of 5-word descriptors per run of consecutive active
// phases, and an 8-byte run state, all at virtual addresses that packaging packs and relocates
// before they are written.
//
// At full size there are some 10^5 transfers and 1472 tiles, while a transfer involves at most
// two tiles, so every per-tile record here is sparse: it holds only the phases the tile takes
// part in, and answers for any other phase with the follower.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "nuv_exchange/error.hpp"
#include "nuv_exchange/host_programs.hpp"
#include "nuv_exchange/instructions.hpp"
#include "nuv_exchange/tile_memory.hpp"
#include "nuv_exchange/topology.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/packaging/host_layout.hpp"
#include "nuv_runtime/packaging/region_bytes.hpp"
#include "nuv_runtime/packaging/tile_layout.hpp"

namespace nuv_runtime {

// Where a phase's packet words must lie when its block runs: a request mask at the first, a
// target's headers from the second (from the first on a tile that is its own request tile).
inline constexpr std::uint32_t kHostPacketAddress = nuv_exchange::kHostPacketAddress;
inline constexpr std::uint32_t kHostTargetPacketAddress = nuv_exchange::kHostTargetPacketAddress;
// Named by the closing read request of a tile-to-host transfer; packet words end before it.
inline constexpr std::uint32_t kHostCloseAddress = nuv_exchange::kHostCloseAddress;
// What a tile runs in a phase that does not involve it.
inline constexpr std::array<std::uint32_t, 3> kHostFollowerWords = {
    nuv_exchange::sans(1), nuv_exchange::kInactiveSyncWord, nuv_exchange::kReturnWord};
inline constexpr std::uint32_t kHostFollowerBytes = 4 * kHostFollowerWords.size();
inline constexpr std::uint32_t kHostDescriptorBytes = 20;
inline constexpr std::uint32_t kHostRunStateBytes = 8;

// Where a tile keeps the packet words of one active phase, and where they go before it runs.
struct HostPacketCopy {
  std::uint32_t source = 0;
  std::uint32_t destination = 0;  // kHostPacketAddress or kHostTargetPacketAddress
  std::uint32_t words = 0;
  friend bool operator==(const HostPacketCopy&, const HostPacketCopy&) = default;
};

// One host phase in which the tile takes part.
struct ActiveHostPhase {
  std::uint32_t phase = 0;    // index into the host transfers, inputs then outputs
  std::uint32_t address = 0;  // the phase's instruction block
  HostPacketCopy packet_copy;
  friend bool operator==(const ActiveHostPhase&, const ActiveHostPhase&) = default;
};

// The descriptor table of one run of consecutive active phases; the run goes on while the
// phases stay active and no other table starts. Input and output phases never share a run.
struct HostRunTable {
  std::uint32_t first_phase = 0;
  std::uint32_t address = 0;
  friend bool operator==(const HostRunTable&, const HostRunTable&) = default;
};

// One tile's host plan objects. Every address is virtual until packaging relocates it.
struct TileHostPlans {
  std::uint32_t start = 0;     // the follower's address; packaging sets the packed start
  std::uint32_t follower = 0;  // the follower routine, run in every inactive phase
  std::vector<AddressRange> ordinary_objects;  // code: the follower, then each distinct block
  std::vector<AddressRange> data_objects;  // each distinct packet-word list, run table, run state
  std::vector<ActiveHostPhase> active_phases;  // ascending phase
  std::vector<HostRunTable> run_tables;        // ascending first phase
  std::uint32_t run_state = 0;
  std::uint32_t end = 0;  // end of the run state; packaging sets the packed end

  // The tile's part in one phase: none when it is not involved.
  const ActiveHostPhase* active_phase(std::size_t phase) const;
  // The block the tile runs in `phase` (the follower when it is not involved).
  std::uint32_t address(std::size_t phase) const;
  std::optional<HostPacketCopy> packet_copy(std::size_t phase) const;
  // The descriptor table that starts at `phase`, if one does.
  std::optional<std::uint32_t> run_table(std::size_t phase) const;
};

// For every physical tile, the host phases it takes part in: a transfer involves its target and
// its exchange-request tile only, so the index holds at most two entries per transfer.
struct HostPhaseIndex {
  std::vector<std::uint32_t> offsets;  // tile p's phases are phases[offsets[p], offsets[p + 1])
  std::vector<std::uint32_t> phases;

  std::span<const std::uint32_t> active_phases(std::uint16_t physical_tile) const;
};

std::expected<HostPhaseIndex, RuntimeError> index_host_phases(
    std::span<const StaticHostTransfer> transfers);

// Whether the tile is the transfer's target or exchange-request tile; false for a transfer
// whose tile has no request tile.
bool host_phase_is_active(std::uint16_t physical_tile, const StaticHostTransfer& transfer);

// The target tile's program for a transfer whose packet words start at `packet_address`.
std::expected<nuv_exchange::TileToHostProgram, nuv_exchange::ExchangeError> host_target_program(
    const StaticHostTransfer& transfer, std::uint32_t packet_address);

// What one tile runs in one host phase. `packet_words` is absent for the follower.
struct HostPhaseProgram {
  std::vector<std::uint32_t> instructions;
  std::optional<std::vector<std::uint32_t>> packet_words;
  friend bool operator==(const HostPhaseProgram&, const HostPhaseProgram&) = default;
};

// The target program is built first on every tile, so an unencodable transfer fails even on
// a tile it does not involve.
std::expected<HostPhaseProgram, RuntimeError> host_phase_instructions(
    std::uint16_t physical_tile, const StaticHostTransfer& transfer, std::uint32_t packet_address);

// Plans one tile's host objects at virtual addresses from its exchange-plan end rounded up to
// 64: the follower first, then blocks, packet words, run tables and the run state, each with a
// start of its own (so one relocation map keyed by start serves them all). `transfers` are the
// inputs then the outputs, the first `input_count` of them inputs; `index` is theirs. Costs the
// tile's active phases, not the transfer count.
std::expected<TileHostPlans, RuntimeError> plan_tile_host_plans(
    std::uint16_t logical_tile, std::uint32_t plan_end, const nuv_exchange::Topology& topology,
    std::span<const StaticHostTransfer> transfers, std::size_t input_count,
    const HostPhaseIndex& index);

// The packed address of the object that starts at `address`.
std::expected<std::uint32_t, RuntimeError> relocate(
    const std::map<std::uint32_t, std::uint32_t>& relocations, std::uint32_t address);

// Moves every address of the plans (the follower, each block, each packet source, each run
// table and the run state) through `relocate`; `start` and `end` stay for packaging to set.
std::expected<void, RuntimeError> relocate_tile_host_plans(
    TileHostPlans& plans, const std::map<std::uint32_t, std::uint32_t>& relocations);

// What write_static_host_plans reads: all host transfers and the tile's relocated plans.
struct StaticHostPacketLayout {
  std::span<const StaticHostTransfer> transfers;
  const TileHostPlans& plans;
};

// Writes the tile's follower (once, when some phase leaves the tile out), each active phase's
// block and packet words, and each run's descriptors into the regions holding them.
std::expected<void, RuntimeError> write_static_host_plans(std::uint16_t physical_tile,
                                                          const StaticHostPacketLayout& layout,
                                                          std::span<HostRegion> regions);

}  // namespace nuv_runtime
