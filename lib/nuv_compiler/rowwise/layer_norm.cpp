/*
 * Appends an affine layer norm over row shards as one exchange and one compute phase. Two entry
 * points only build a memory policy from simpler arguments; the third does the work. It picks one
 * input tile as owner, places two parameter rows there as one contiguous piece, sends them to the
 * other shards' tiles, and gives each shard a new output on its own tile. The phase indices are
 * fixed before anything is added, so the lifetimes depend on the exchange being added directly
 * before the compute phase.
 */
#include "nuv_compiler/rowwise/layer_norm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nuv_compiler/detail/append_support.hpp"
#include "nuv_compiler/detail/schedule_index.hpp"
#include "nuv_compiler/kernels.hpp"
#include "nuv_compiler/memory_search.hpp"
#include "nuv_compiler/schedule_edit.hpp"
#include "platform/checked.hpp"

namespace nuv_compiler::rowwise {

namespace {

// The largest epsilon accepted, in units of 2^-30 and inclusive: 1048575 / 2^30, just under
// 0.000977.
constexpr std::uint32_t kMaxEpsilonQ30 = 0xFFFFF;

// Shared by all the argument checks that the norm makes in one condition, so the message does not
// tell which of them failed.
CompileError incompatible() {
  return CompileError::graph(
      "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon");
}

}  // namespace

// Converts the bits of a float to a count of 2^-30 steps, rounded to nearest. 1e-5 gives 10737;
// 1e-12 rounds to 0, which the norm refuses; 1e-3 gives 1073742, which is above its maximum.
std::uint32_t layer_norm_epsilon_q30(std::uint32_t epsilon_bits) {
  const float scaled = std::round(std::bit_cast<float>(epsilon_bits) * 1073741824.0f);
  // The negated comparison matters: a NaN fails every comparison, so `scaled <= 0.0f` would let it
  // through to the cast, where it is undefined behaviour.
  if (!(scaled > 0.0f)) return 0;  // negative, zero or not a number
  // Saturates from 2^32 up, infinity included, since casting a float beyond the target's range is
  // undefined too.
  if (scaled >= 4294967296.0f) return 0xFFFFFFFF;
  return static_cast<std::uint32_t>(scaled);
}

// Uses the config's one window both for the parameter rows and for the outputs.
std::expected<AppendedAffineLayerNorm, CompileError> append_affine_layer_norm_f16(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config) {
  // The span points at this local, which outlives the call; the callee copies the arena into its
  // policy.
  const MemoryArena window{config.data_base, config.data_limit};
  return append_affine_layer_norm_f16_in_arenas(schedule, input, config, std::span(&window, 1));
}

// Parameter rows go to the given arenas in their order of preference, while outputs stay in the
// config's window.
std::expected<AppendedAffineLayerNorm, CompileError> append_affine_layer_norm_f16_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, std::span<const MemoryArena> affine_arenas) {
  const MemoryPolicy memory{.resident = {affine_arenas.begin(), affine_arenas.end()},
                            .transient = {MemoryArena{config.data_base, config.data_limit}},
                            .resident_headroom = {}};
  return append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, memory);
}

// Works in a fixed order: check, choose the owner, place the parameter rows, then place each
// shard's output while collecting transfers and commands. Tensor ids follow the same order.
std::expected<AppendedAffineLayerNorm, CompileError>
append_affine_layer_norm_f16_with_memory_policy(Schedule& schedule,
                                                std::span<const RowShardPlacement> input,
                                                const AppendAffineLayerNormConfig& config,
                                                const MemoryPolicy& memory) {
  if (auto valid = memory.validate(); !valid) return std::unexpected(valid.error());
  const std::uint32_t epsilon_q30 = layer_norm_epsilon_q30(config.epsilon_bits);
  // Zero stands in for an empty input, so front() is not touched; the check below refuses both
  // cases.
  const std::uint16_t columns = input.empty() ? 0 : input.front().columns;
  const bool bad_shard = std::ranges::any_of(input, [&](const RowShardPlacement& shard) {
    return shard.columns != columns || shard.tile >= schedule.tile_count || shard.address % 8 != 0;
  });
  // The config's window is checked even when the policy brings its own arenas. Columns in
  // multiples of 16 make a parameter row a multiple of 32 bytes, so the second row is 8-aligned
  // whenever the first is.
  if (input.empty() || columns == 0 || columns % 16 != 0 || bad_shard ||
      config.data_base % 8 != 0 || config.data_base >= config.data_limit ||
      !std::isfinite(std::bit_cast<float>(config.epsilon_bits)) || epsilon_q30 == 0 ||
      epsilon_q30 > kMaxEpsilonQ30) {
    return std::unexpected(incompatible());
  }
  // For 768 columns a row is 1536 bytes and the pair 3072.
  const std::uint32_t affine_row_bytes = std::uint32_t{columns} * 2;
  const std::uint32_t affine_bytes = affine_row_bytes * 2;
  // Every tile but the owner's receives both rows at 0x50000; they must fit the window there.
  const bool staged = std::ranges::any_of(
      input, [&](const RowShardPlacement& s) { return s.tile != input.front().tile; });
  if (staged && affine_bytes > kStagingLimit - kStagingBase) {
    return std::unexpected(CompileError::graph(fmt::format(
        "layer-norm parameter rows of {} columns exceed the exchange window", columns)));
  }
  // Two ids for the parameter rows, then one per input shard.
  auto first_tensor = append_support::reserve_tensor_ids(schedule, 2 + input.size());
  if (!first_tensor) return std::unexpected(first_tensor.error());
  const PhaseIndex exchange_phase = schedule.phases.size();
  const PhaseIndex compute_phase = exchange_phase + 1;

  // The owner: the input shard whose tile holds the fewest resident-arena bytes live before the
  // norm runs, the lower tile and then the earlier shard winning ties.
  ScheduleIndex& index = ScheduleIndex::current(schedule);
  // Remembers each tile's byte count, so several shards on one tile cost a single query.
  std::unordered_map<std::uint16_t, std::uint64_t> pressure;
  // Pairs compare by bytes first and then by tile: (4096, 7), (2048, 3), (2048, 5) makes the shard
  // on tile 3 the owner.
  std::vector<std::pair<std::uint64_t, std::uint16_t>> shard_keys;
  shard_keys.reserve(input.size());
  for (const RowShardPlacement& shard : input) {
    const auto [entry, fresh] = pressure.emplace(shard.tile, 0);
    if (fresh) {
      entry->second = index.bytes_in_arenas(schedule, shard.tile, compute_phase, memory.resident);
    }
    shard_keys.emplace_back(entry->second, shard.tile);
  }
  // min_element keeps the first of equal keys: the earlier shard.
  const RowShardPlacement& owner = input[std::ranges::min_element(shard_keys) - shard_keys.begin()];

  // A single search for both rows keeps them adjacent. They take the high end while the outputs
  // take the low end, which keeps the two apart where the arenas overlap.
  auto affine_address = find_free_region_in_arenas(schedule, owner.tile, affine_bytes, 0,
                                                   memory.resident, 8, MemoryPlacement::High);
  if (!affine_address) return std::unexpected(affine_address.error());

  ScheduleEdit edit(schedule);
  AppendedAffineLayerNorm result;
  TensorId next_tensor = *first_tensor;
  for (std::uint16_t r = 0; r < 2; ++r) {
    // With 768 columns and a piece at 0x60000, row 0 lies at 0x60000 and row 1 at 0x60600.
    const RowShardPlacement row{.tile = owner.tile,
                                .row_start = r,
                                .rows = 1,
                                .columns = columns,
                                .tensor = next_tensor++,
                                .address = *affine_address + r * affine_row_bytes};
    // No lifetime is given, so the rows keep the defaults of Allocation, unlike the outputs, which
    // start at the compute phase.
    edit.add_allocation(Allocation{
        .tensor = row.tensor, .tile = row.tile, .address = row.address, .size = affine_row_bytes});
    result.affine.push_back(row);
  }
  // Commands name only this first row. The second lies directly behind it, at home and in the
  // staging window alike, and that layout has to be kept.
  const TensorId gamma = result.affine[0].tensor;

  // The lists must cover whichever arena is tried, so they span from the lowest base to the
  // highest limit: [0x60000, 0x68000) and [0x70000, 0x78000) give [0x60000, 0x78000). There must
  // be at least one transient arena, as the minimum of an empty range is undefined.
  const std::uint32_t transient_base =
      std::ranges::min(memory.transient, {}, &MemoryArena::base).base;
  const std::uint32_t transient_limit =
      std::ranges::max(memory.transient, {}, &MemoryArena::limit).limit;
  auto occupied = ScheduleIndex::current(schedule).occupied(schedule, compute_phase, transient_base,
                                                            transient_limit);
  if (!occupied) return std::unexpected(occupied.error());

  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  for (const RowShardPlacement& shard : input) {
    const auto activation_bytes =
        nuv_platform::narrow_opt<std::uint32_t>(std::uint64_t{columns} * shard.rows * 2);
    if (!activation_bytes) {
      return std::unexpected(CompileError::memory("layer-norm shard size overflow"));
    }
    const TensorId output = next_tensor++;
    // Each result is inserted into the tile's list, so shards that share a tile get disjoint
    // outputs.
    auto address = allocate_from_occupied_arenas((*occupied)[shard.tile], *activation_bytes,
                                                 memory.transient, 8, MemoryPlacement::Low);
    if (!address) return std::unexpected(address.error());
    // Shards on the owner's tile read the rows at their home and need no transfer.
    if (shard.tile != owner.tile) {
      for (std::uint32_t r = 0; r < 2; ++r) {
        const TensorId row = result.affine[r].tensor;
        transfers.push_back({owner.tile, shard.tile, row, affine_row_bytes});
        // Repeats the home layout at the staging base: for 768 columns the rows land 0x600 bytes
        // apart.
        edit.add_allocation(append_support::staging_allocation(row, shard.tile,
                                                               kStagingBase + r * affine_row_bytes,
                                                               affine_row_bytes, exchange_phase));
      }
    }
    result.output.push_back({.tile = shard.tile,
                             .row_start = shard.row_start,
                             .rows = shard.rows,
                             .columns = columns,
                             .tensor = output,
                             .address = *address});
    // The output occupies memory only from the compute phase on, not during the exchange before
    // it.
    edit.add_allocation(Allocation{.tensor = output,
                                   .tile = shard.tile,
                                   .address = *address,
                                   .size = *activation_bytes,
                                   .live_from = compute_phase,
                                   .live_until = kOpenEnd});
    commands.push_back(append_support::make_command({
        .tile = shard.tile,
        .output = output,
        .inputs = {shard.tensor, gamma},
        .arguments = {shard.rows, columns, epsilon_q30},
        .operation = kernels::kLayerNormAffineF16,
        .shape = {shard.rows, columns},
        .role = "normalize",
        .alignment = 8,
        .metadata = {{"row_start", std::to_string(shard.row_start)},
                     {"rows", std::to_string(shard.rows)},
                     {"columns", std::to_string(columns)}},
    }));
  }
  // This order gives the exchange the index exchange_phase and the commands compute_phase, as the
  // lifetimes above assume.
  edit.add_exchange(std::move(transfers));
  edit.add_compute(std::move(commands));
  edit.commit();
  return result;
}

}  // namespace nuv_compiler::rowwise
