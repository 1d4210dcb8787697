#include "nuv_compiler/gemm_append.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "nuv_compiler/compose.hpp"
#include "nuv_compiler/detail/append_support.hpp"
#include "nuv_compiler/detail/relocation.hpp"
#include "nuv_compiler/detail/schedule_index.hpp"
#include "nuv_compiler/kernels.hpp"
#include "nuv_compiler/memory_search.hpp"
#include "nuv_compiler/schedule_edit.hpp"
#include "platform/checked.hpp"

namespace nuv_compiler {

namespace {

using append_support::make_command;
using rowwise::RowShardPlacement;

std::uint64_t block_bytes(const BlockPlacement& block, std::uint32_t element_bytes) {
  return std::uint64_t{block.rows} * block.columns * element_bytes;
}

// The plan's tensors by role, from its stand-alone numbering: blocks, then the fixed scratch of
// the interleaved region (accumulators and expanded weights at their planned addresses, and the
// address-only evacuation sources inside the accumulator), then the rest (evacuation chunks
// inside the output blocks, which move with them).
// The planner numbers the blocks 0 up to the scratch base, so a block is a tensor below it: every
// allocation of the plan is asked, several times over.
struct PlanTensors {
  TensorId scratch_base = 0;
  TensorId evacuation_base = 0;

  explicit PlanTensors(const BlockedGemmPlan& plan)
      : scratch_base(plan.left.size() + plan.right.size() + plan.output.size()),
        evacuation_base(scratch_base + 2 * plan.output.size()) {}

  bool is_block(const Allocation& a) const { return a.tensor < scratch_base; }
  bool is_fixed_scratch(const Allocation& a) const {
    if (is_block(a) || !a.kind.is_home()) return false;
    return a.tensor < evacuation_base || a.live_from == a.live_until;
  }
};

// Refuses a multiply whose fixed scratch would overwrite parent data that is still live when it
// runs: the interleaved region is open to the parent's searches too.
std::expected<void, CompileError> check_scratch_against_parent(const Schedule& parent,
                                                               const BlockedGemmPlan& plan,
                                                               const PlanTensors& roles) {
  std::unordered_map<std::uint16_t, std::vector<const Allocation*>> scratch_by_tile;
  for (const Allocation& a : plan.schedule.allocations) {
    if (roles.is_fixed_scratch(a) && a.live_from < a.live_until && a.size > 0) {
      scratch_by_tile[a.tile].push_back(&a);
    }
  }
  // The first parent allocation in list order that meets some scratch, as a walk over the whole
  // list would find it; only the allocations of scratch tiles that may still be live are read.
  const PhaseIndex start = parent.phases.size();
  const ScheduleIndex& index = ScheduleIndex::current(parent);
  std::uint32_t first = ScheduleIndex::kNone;
  const Allocation* met = nullptr;
  const auto check = [&](std::uint32_t i, const std::vector<const Allocation*>& scratch) {
    const Allocation& p = parent.allocations[i];
    if (i >= first || p.size == 0 || !p.overlaps_lifetime(start, kOpenEnd)) return;
    for (const Allocation* s : scratch) {
      if (p.address < s->end_saturating() && s->address < p.end_saturating()) {
        first = i;
        met = s;
        return;
      }
    }
  };
  for (const auto& [tile, scratch] : scratch_by_tile) {
    index.for_each_maybe_live_on(tile, start, [&](std::uint32_t i) { check(i, scratch); });
  }
  if (met != nullptr) {
    return std::unexpected(CompileError::memory(
        fmt::format("GEMM scratch 0x{:x}..0x{:x} on tile {} overlaps live tensor {}", met->address,
                    met->end_saturating(), met->tile, parent.allocations[first].tensor)));
  }
  return {};
}

// The rotation r whose loads fixed[t] + child[(t - r) mod tiles] have the lowest peak, then the
// lowest sum of squares, then the lowest r; the sums in `Square` words, which must hold them.
template <class Square>
std::uint16_t best_rotation(std::span<const std::uint64_t> fixed,
                            std::span<const std::uint64_t> child) {
  const std::size_t tiles = fixed.size();
  std::uint16_t best = 0;
  std::uint64_t best_peak = 0;
  Square best_squares = 0;
  for (std::size_t r = 0; r < tiles; ++r) {
    std::uint64_t peak = 0;
    Square squares = 0;
    // Tiles r.. meet child tiles 0.., and tiles ..r - 1 the last r child tiles.
    const auto walk = [&](std::size_t first, std::size_t end, std::size_t child_first) {
      for (std::size_t t = first; t < end; ++t) {
        const std::uint64_t load = fixed[t] + child[child_first + t - first];
        peak = std::max(peak, load);
        squares += static_cast<Square>(load) * load;
      }
    };
    walk(r, tiles, 0);
    walk(0, r, tiles - r);
    if (r == 0 || peak < best_peak || (peak == best_peak && squares < best_squares)) {
      best = static_cast<std::uint16_t>(r);
      best_peak = peak;
      best_squares = squares;
    }
  }
  return best;
}

}  // namespace

std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                      std::span<const BlockPlacement> resident,
                                                      std::uint32_t element_bytes,
                                                      std::span<const MemoryArena> arenas,
                                                      std::span<const std::uint32_t> headroom) {
  const std::uint16_t tile_count = parent.tile_count;
  if (tile_count == 0) return 0;
  std::uint32_t arena_base = 0;
  std::uint32_t arena_limit = 0;
  if (!arenas.empty()) {
    arena_base = std::ranges::min(arenas, {}, &MemoryArena::base).base;
    arena_limit = std::ranges::max(arenas, {}, &MemoryArena::limit).limit;
  }
  std::vector<std::uint64_t> fixed_load(tile_count, 0);
  if (arena_base < arena_limit) {
    // Allocations on tiles beyond the parent's count cannot take part; the search refuses them.
    const ScheduleIndex& index = ScheduleIndex::current(parent);
    for (std::uint16_t t = 0; t < tile_count; ++t) {
      for (const Interval& interval : index.occupied_on(parent, t, 0, arena_base, arena_limit)) {
        for (const MemoryArena& arena : arenas) {
          const std::uint32_t start = std::max(interval.start, arena.base);
          const std::uint32_t end = std::min(interval.end, arena.limit);
          if (start < end) fixed_load[t] += end - start;
        }
      }
    }
  }
  for (std::uint16_t t = 0; t < tile_count && t < headroom.size(); ++t) {
    fixed_load[t] += headroom[t];
  }
  std::vector<std::uint64_t> child_load(tile_count, 0);
  for (const BlockPlacement& block : resident) {
    if (block.tile < tile_count) child_load[block.tile] += block_bytes(block, element_bytes);
  }

  // Every rotation's loads are walked, tiles x tiles of them: in 64-bit words wherever no sum of
  // squares can pass 64 bits (any real tile's loads), the 128-bit words being several times slower.
  // Two parts below 2^25 load a tile below 2^26: 2^11 tiles of squares below 2^52 stay below 2^63.
  constexpr std::uint64_t kNarrowPart = std::uint64_t{1} << 25;
  const bool narrow = tile_count <= 2048 && std::ranges::max(fixed_load) < kNarrowPart &&
                      std::ranges::max(child_load) < kNarrowPart;
  return narrow ? best_rotation<std::uint64_t>(fixed_load, child_load)
                : best_rotation<unsigned __int128>(fixed_load, child_load);
}

std::expected<void, CompileError> rotate_gemm_plan_tiles(BlockedGemmPlan& plan,
                                                         std::uint16_t rotation) {
  const std::uint32_t tile_count = plan.schedule.tile_count;
  if (rotation == 0 || tile_count == 0) return {};
  const auto rotate = [&](std::uint16_t& tile) {
    tile = static_cast<std::uint16_t>((std::uint32_t{tile} + rotation) % tile_count);
  };
  for (auto* list : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& block : *list) rotate(block.tile);
  }
  for_each_tile_id(plan.schedule, rotate);
  std::map<std::uint16_t, std::uint32_t> peak;
  for (const auto& [key, bytes] : plan.schedule.peak_sram) {
    std::uint16_t tile = key;
    rotate(tile);
    if (!peak.emplace(tile, bytes).second) {
      return std::unexpected(
          CompileError::graph("GEMM tile rotation produced duplicate peak SRAM entries"));
    }
  }
  plan.schedule.peak_sram = std::move(peak);
  return {};
}

std::expected<BlockedGemmPlan, CompileError> plan_appended_blocked_gemm_with_memory_policy(
    const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory) {
  // Every per-tile list below has one entry per parent tile: a count above the parent's would
  // index past them, one below it fails the append anyway.
  if (config.tile_count != parent.tile_count) {
    return std::unexpected(CompileError::graph("composed schedules have different tile counts"));
  }
  auto planned = plan_blocked_gemm(config);
  if (!planned) return planned;
  BlockedGemmPlan& plan = *planned;

  const std::uint32_t weight_bytes = config.data_type.weight_element_bytes();
  const std::uint16_t rotation = choose_resident_tile_rotation_in_arenas(
      parent, plan.right, weight_bytes, memory.resident, memory.resident_headroom);
  if (auto rotated = rotate_gemm_plan_tiles(plan, rotation); !rotated) {
    return std::unexpected(rotated.error());
  }

  std::vector<PlanBuffer> buffers;
  const auto add_buffers = [&](const std::vector<BlockPlacement>& blocks, std::uint32_t element,
                               bool resident) -> std::expected<void, CompileError> {
    for (const BlockPlacement& block : blocks) {
      const auto size = nuv_platform::narrow_opt<std::uint32_t>(block_bytes(block, element));
      if (!size) {
        return std::unexpected(CompileError::memory("appended GEMM allocation address overflow"));
      }
      buffers.push_back(PlanBuffer{.tensor = block.tensor,
                                   .tile = block.tile,
                                   .planned = block.address,
                                   .size = *size,
                                   .resident = resident});
    }
    return {};
  };
  for (auto added : {add_buffers(plan.left, 2, false), add_buffers(plan.output, 2, false),
                     add_buffers(plan.right, weight_bytes, true)}) {
    if (!added) return std::unexpected(added.error());
  }

  std::vector<MemoryArena> all_arenas = memory.resident;
  all_arenas.insert(all_arenas.end(), memory.transient.begin(), memory.transient.end());
  if (all_arenas.empty()) {
    return std::unexpected(CompileError::memory("appended GEMM requires at least one SRAM arena"));
  }
  const std::uint32_t arena_base = std::ranges::min(all_arenas, {}, &MemoryArena::base).base;
  const std::uint32_t arena_limit = std::ranges::max(all_arenas, {}, &MemoryArena::limit).limit;
  const PlanTensors roles(plan);
  if (auto checked = check_scratch_against_parent(parent, plan, roles); !checked) {
    return std::unexpected(checked.error());
  }

  const ScheduleIndex& index = ScheduleIndex::current(parent);
  auto current = index.occupied(parent, parent.phases.size(), arena_base, arena_limit);
  if (!current) return std::unexpected(current.error());
  auto all = index.occupied(parent, 0, arena_base, arena_limit);
  if (!all) return std::unexpected(all.error());
  ParentSpace space{.live = std::move(*current), .ever = std::move(*all)};

  // The plan's other memory is reserved where the plan put it, whatever its lifetime: the fixed
  // scratch with the address-only evacuation sources, and the evacuation chunks inside the
  // planned output blocks.
  for (const Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home() || roles.is_block(a)) continue;
    const std::uint32_t start = std::max(a.address, arena_base);
    const std::uint32_t end = std::min(a.end_saturating(), arena_limit);
    if (start >= end) continue;
    space.live[a.tile].push_back({start, end});
    space.ever[a.tile].push_back({start, end});
  }
  merge_occupied_intervals(space.live);
  merge_occupied_intervals(space.ever);

  const auto place = [&](OccupiedList& occupied,
                         const PlanBuffer& buffer) -> std::expected<std::uint32_t, CompileError> {
    const auto& arenas = buffer.resident ? memory.resident : memory.transient;
    const MemoryPlacement placement =
        buffer.resident ? MemoryPlacement::High : MemoryPlacement::Low;
    auto address = allocate_from_occupied_arenas(occupied, buffer.size, arenas, 32, placement);
    if (!address) {
      return std::unexpected(
          CompileError::memory(fmt::format("cannot place {}-byte {} GEMM tensor {} on tile {}: {}",
                                           buffer.size, buffer.resident ? "resident" : "transient",
                                           buffer.tensor, buffer.tile, address.error().message())));
    }
    if (!nuv_platform::checked_add(*address, buffer.size)) {
      return std::unexpected(CompileError::memory("appended GEMM allocation address overflow"));
    }
    return address;
  };
  if (auto placed = place_plan_buffers(buffers, PlacementOrder::LargestFirst, space, place);
      !placed) {
    return std::unexpected(placed.error());
  }
  const auto moved = placed_addresses(buffers);
  for (auto* list : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& block : *list) block.address = placed_address(moved, block.tensor);
  }

  // Homes inside a planned block (the evacuation chunks of the output blocks) move with it; the
  // fixed scratch stays where the kernels expect it.
  move_plan_homes(plan.schedule, buffers, moved, true, [&](const Allocation& a) {
    return a.address < config.data_base || roles.is_fixed_scratch(a);
  });
  return std::move(plan);
}

namespace {

// One left block's source: the tensor that travels or is copied, and its tile.
struct LeftSource {
  TensorId tensor = 0;
  std::uint16_t tile = 0;
};

struct InputForm {
  const char* type_error;
  const char* exhausted_format;
  const char* role;
  const char* label;
};

constexpr InputForm kShardForm{"A16 composition requires an FP16 GEMM",
                               "A16 GEMM input staging exhausts tile {} exchange window",
                               "A16 GEMM input placement", "place row-sharded GEMM input"};
constexpr InputForm kBlockForm{
    "A16 block composition requires an FP16 GEMM",
    "distributed A16 GEMM input staging exhausts tile {} exchange window",
    "distributed A16 GEMM input placement", "place distributed GEMM input"};

CompileError source_beyond_tiles(std::uint16_t tile, std::uint16_t tile_count) {
  return CompileError::graph(
      fmt::format("A16 input on tile {} is beyond the schedule's {} tiles", tile, tile_count));
}

// Plans, renumbers and appends one multiply whose left blocks are filled by one exchange and one
// copy phase. `source_of(block, next_tensor, exchange_phase, compute_phase, edit)` finds a left
// block's source, adding through the edit any alias allocation it needs (live from
// `exchange_phase`).
template <class SourceOf>
std::expected<AppendedBlockedGemm, CompileError> append_with_copied_left(
    Schedule& schedule, const BlockedGemmConfig& config, const MemoryPolicy& memory,
    const InputForm& form, SourceOf source_of) {
  if (config.data_type.kind == GemmDataType::Kind::F32) {
    return std::unexpected(CompileError::graph(form.type_error));
  }
  if (auto valid = memory.validate(); !valid) return std::unexpected(valid.error());
  auto planned = plan_appended_blocked_gemm_with_memory_policy(schedule, config, memory);
  if (!planned) return std::unexpected(planned.error());
  // Planning has already refused left blocks that one transfer cannot carry.
  BlockedGemmPlan& plan = *planned;

  auto tensor_base = schedule.next_tensor_id();
  if (!tensor_base) return std::unexpected(tensor_base.error());
  if (auto remapped = remap_gemm_tensors(plan, *tensor_base); !remapped) {
    return std::unexpected(remapped.error());
  }
  TensorId next_tensor =
      std::max(*tensor_base, largest_allocated_tensor(plan.schedule.allocations).value_or(0));
  const auto after_plan = nuv_platform::checked_add<TensorId>(next_tensor, 1);
  if (!after_plan || !nuv_platform::checked_add<TensorId>(*after_plan, plan.left.size())) {
    return std::unexpected(CompileError::graph("GEMM tensor ID overflow"));
  }
  next_tensor = *after_plan;

  const PhaseIndex exchange_phase = schedule.phases.size();
  const PhaseIndex compute_phase = exchange_phase + 1;
  ScheduleEdit edit(schedule);
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  append_support::StagingCursors cursors(config.tile_count);
  for (const BlockPlacement& block : plan.left) {
    auto source = source_of(block, next_tensor, exchange_phase, compute_phase, edit);
    if (!source) return std::unexpected(source.error());
    const auto bytes = static_cast<std::uint32_t>(block_bytes(block, 2));
    if (source->tile != block.tile) {
      auto staged =
          cursors.place(block.tile, bytes, "A16 staging address overflow", form.exhausted_format);
      if (!staged) return std::unexpected(staged.error());
      transfers.push_back({source->tile, block.tile, source->tensor, bytes});
      edit.add_allocation(append_support::staging_allocation(source->tensor, block.tile, *staged,
                                                             bytes, exchange_phase));
    }
    const std::uint32_t units = bytes / 8;
    commands.push_back(make_command({
        .tile = block.tile,
        .output = block.tensor,
        .inputs = {source->tensor, source->tensor},
        .arguments = append_support::spread_over_workers(units),
        .operation = kernels::kCopyU64,
        .shape = {units},
        .role = form.role,
        .alignment = 8,
        .metadata = {{"label", form.label},
                     {"row_start", std::to_string(block.row_start)},
                     {"column_start", std::to_string(block.column_start)}},
    }));
  }
  // The phase arithmetic of the append cannot overflow once these two phases exist.
  if (!nuv_platform::checked_add(compute_phase, plan.schedule.phases.size() + 1)) {
    return std::unexpected(CompileError::graph("allocation phase overflow"));
  }
  edit.add_exchange(std::move(transfers));
  edit.add_compute(std::move(commands));

  prepare_appended_gemm_lifetimes(plan);
  std::vector<TensorId> left;
  for (const BlockPlacement& block : plan.left) left.push_back(block.tensor);
  const std::size_t first_appended = schedule.allocations.size();
  if (auto appended = edit.append_child(plan.schedule); !appended) {
    return std::unexpected(appended.error());
  }
  set_appended_gemm_left_start(edit, left, compute_phase, first_appended);
  edit.commit();
  return AppendedBlockedGemm{std::move(plan.right), std::move(plan.output)};
}

MemoryPolicy single_window_policy(const BlockedGemmConfig& config,
                                  std::span<const MemoryArena> resident) {
  return MemoryPolicy{.resident = {resident.begin(), resident.end()},
                      .transient = {MemoryArena{config.data_base, config.data_limit}},
                      .resident_headroom = {}};
}

}  // namespace

std::expected<AppendedBlockedGemm, CompileError>
append_blocked_gemm_f16_with_a16_input_with_memory_policy(Schedule& schedule,
                                                          std::span<const RowShardPlacement> input,
                                                          const BlockedGemmConfig& config,
                                                          const MemoryPolicy& memory) {
  const std::uint16_t tile_count = schedule.tile_count;
  const auto source_of = [&](const BlockPlacement& block, TensorId& next_tensor,
                             PhaseIndex exchange_phase, PhaseIndex compute_phase,
                             ScheduleEdit& edit) -> std::expected<LeftSource, CompileError> {
    const auto shard = std::ranges::find_if(input, [&](const RowShardPlacement& s) {
      return s.row_start == block.row_start && s.rows == block.rows;
    });
    if (shard == input.end()) {
      return std::unexpected(CompileError::graph(
          fmt::format("GEMM row block {}..{} has no matching A16 input shard", block.row_start,
                      std::uint32_t{block.row_start} + block.rows)));
    }
    if (shard->columns != config.inner_dimension) {
      return std::unexpected(CompileError::graph(fmt::format(
          "A16 input has {} columns, expected {}", shard->columns, config.inner_dimension)));
    }
    if (shard->tile >= tile_count) {
      return std::unexpected(source_beyond_tiles(shard->tile, tile_count));
    }
    // The block's columns are contiguous A16 panels inside the shard; an alias names them. It
    // lives while the exchange reads it and the copy phase runs, inside the shard's own life.
    const TensorId alias = next_tensor++;
    const auto address = nuv_platform::checked_add<std::uint32_t>(
        shard->address, std::uint32_t{block.column_start} * block.rows * 2);
    if (!address) return std::unexpected(CompileError::memory("A16 staging address overflow"));
    edit.add_allocation(Allocation{.tensor = alias,
                                   .tile = shard->tile,
                                   .address = *address,
                                   .size = std::uint32_t{block.rows} * block.columns * 2,
                                   .live_from = exchange_phase,
                                   .live_until = compute_phase + 1});
    return LeftSource{alias, shard->tile};
  };
  return append_with_copied_left(schedule, config, memory, kShardForm, source_of);
}

std::expected<AppendedBlockedGemm, CompileError>
append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(Schedule& schedule,
                                                           std::span<const BlockPlacement> input,
                                                           const BlockedGemmConfig& config,
                                                           const MemoryPolicy& memory) {
  const std::uint16_t tile_count = schedule.tile_count;
  const auto source_of = [&](const BlockPlacement& block, TensorId&, PhaseIndex, PhaseIndex,
                             ScheduleEdit&) -> std::expected<LeftSource, CompileError> {
    const auto source = std::ranges::find_if(input, [&](const BlockPlacement& s) {
      return s.row_start == block.row_start && s.rows == block.rows &&
             s.column_start == block.column_start && s.columns == block.columns;
    });
    if (source == input.end()) {
      return std::unexpected(CompileError::graph(fmt::format("GEMM input block ({}, {}) is missing",
                                                             block.block_row, block.block_column)));
    }
    if (source->tile >= tile_count) {
      return std::unexpected(source_beyond_tiles(source->tile, tile_count));
    }
    return LeftSource{source->tensor, source->tile};
  };
  return append_with_copied_left(schedule, config, memory, kBlockForm, source_of);
}

std::expected<AppendedBlockedGemm, CompileError> append_blocked_gemm_f16_with_a16_input_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas) {
  return append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      schedule, input, config, single_window_policy(config, arenas));
}

std::expected<AppendedBlockedGemm, CompileError> append_blocked_gemm_f16_with_a16_input(
    Schedule& schedule, std::span<const RowShardPlacement> input, const BlockedGemmConfig& config) {
  const MemoryArena window{config.data_base, config.data_limit};
  return append_blocked_gemm_f16_with_a16_input_in_arenas(schedule, input, config,
                                                          std::span(&window, 1));
}

std::expected<AppendedBlockedGemm, CompileError> append_blocked_gemm_f16_with_a16_blocks_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas) {
  return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
      schedule, input, config, single_window_policy(config, arenas));
}

std::expected<AppendedBlockedGemm, CompileError> append_blocked_gemm_f16_with_a16_blocks(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config) {
  const MemoryArena window{config.data_base, config.data_limit};
  return append_blocked_gemm_f16_with_a16_blocks_in_arenas(schedule, input, config,
                                                           std::span(&window, 1));
}

}  // namespace nuv_compiler
