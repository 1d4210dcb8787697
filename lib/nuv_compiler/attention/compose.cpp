#include "nuv_compiler/attention/compose.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nuv_compiler/compose.hpp"
#include "nuv_compiler/detail/append_support.hpp"
#include "nuv_compiler/detail/relocation.hpp"
#include "nuv_compiler/detail/schedule_index.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/kernels.hpp"
#include "nuv_compiler/memory_search.hpp"
#include "nuv_compiler/schedule_edit.hpp"
#include "platform/checked.hpp"

namespace nuv_compiler::attention {
namespace {

using rowwise::RowShardPlacement;

constexpr std::uint32_t kBufferAlignment = 8;
constexpr std::uint32_t kCommandAlignment = 8;
// Every pack phase is an exchange and a compute phase: query, key, value.
constexpr PhaseIndex kPackPhases = 6;
constexpr TensorId kLargestTensor = std::numeric_limits<TensorId>::max();

std::unexpected<CompileError> graph(std::string text) {
  return std::unexpected(CompileError::graph(std::move(text)));
}

std::expected<TensorId, CompileError> one_above(std::optional<TensorId> largest) {
  const auto above = tensor_id_above(largest);
  if (!above) return graph("attention tensor ID overflow");
  return *above;
}

// Summed without wrapping, so that no list of shards can add up to a length by overflow.
std::uint64_t sum_rows(std::span<const RowShardPlacement> shards) {
  std::uint64_t sum = 0;
  for (const RowShardPlacement& shard : shards) sum += shard.rows;
  return sum;
}

std::uint16_t largest_rows(std::span<const RowShardPlacement> shards) {
  std::uint16_t largest = 0;
  for (const RowShardPlacement& shard : shards) largest = std::max(largest, shard.rows);
  return largest;
}

const char* kind_name(AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query:
      return "query";
    case AttentionPackKind::Key:
      return "key";
    case AttentionPackKind::Value:
      return "value";
  }
  return "?";
}

std::string_view kind_operation(AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query:
      return kernels::kAttentionPackQueryF16;
    case AttentionPackKind::Key:
      return kernels::kAttentionPackKeyF16;
    case AttentionPackKind::Value:
      return kernels::kAttentionPackValueF16;
  }
  return {};
}

// One head to deliver: the panel run of `shard` that covers `head`, sent to `destination` and
// unpacked into `output` there.
struct PackItem {
  const RowShardPlacement* shard = nullptr;
  std::uint16_t head = 0;
  std::uint16_t destination = 0;
  TensorId output = 0;
  std::uint16_t source_offset = 0;
  std::uint16_t source_columns = 0;
  std::uint32_t bytes = 0;
  std::uint32_t source_address = 0;
};

// Every check of a pack phase, before anything is added: the matching shard of each placement,
// the size of its panel run, its address, and at most one staged panel per destination tile.
std::expected<std::vector<PackItem>, CompileError> resolve_pack(
    std::span<const RowShardPlacement> source, const FlashAttentionPlan& plan,
    AttentionPackKind kind, std::uint16_t tile_count) {
  // The first shard of each (row_start, rows).
  std::map<std::pair<std::uint16_t, std::uint16_t>, const RowShardPlacement*> shards;
  for (const RowShardPlacement& shard : source)
    shards.try_emplace({shard.row_start, shard.rows}, &shard);

  struct Wanted {
    std::uint16_t row_start, rows, head, destination;
    TensorId output;
  };
  std::vector<Wanted> wanted;
  if (kind == AttentionPackKind::Query) {
    for (const AttentionTaskPlacement& task : plan.tasks) {
      wanted.push_back({task.query_row_start, task.query_rows, task.head, task.tile, task.query});
    }
  } else {
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
      wanted.push_back({block.key_row_start, block.key_rows, block.head, block.tile,
                        kind == AttentionPackKind::Key ? block.key_tensor : block.value_tensor});
    }
  }

  const std::uint32_t d = plan.head_dimension;
  std::vector<PackItem> items;
  items.reserve(wanted.size());
  std::vector<bool> staged(tile_count, false);
  for (const Wanted& w : wanted) {
    const auto found = shards.find({w.row_start, w.rows});
    if (found == shards.end()) {
      return graph(kind == AttentionPackKind::Query ? "attention query shard is missing"
                                                    : "attention key/value shard is missing");
    }
    const RowShardPlacement& shard = *found->second;
    const std::uint32_t first_column = std::uint32_t{w.head} * d;
    const std::uint32_t source_panel = first_column / 16;
    PackItem item{
        .shard = &shard, .head = w.head, .destination = w.destination, .output = w.output};
    item.source_offset = static_cast<std::uint16_t>(first_column % 16);
    // Wider than 16 bits only for a head of more than 65520 columns, which no transfer carries.
    const std::uint32_t source_columns = (item.source_offset + d + 15) / 16 * 16;
    const std::uint64_t bytes = std::uint64_t{shard.rows} * source_columns * 2;
    if (bytes > kMaxTransferBytes || source_columns > std::numeric_limits<std::uint16_t>::max()) {
      return graph(fmt::format(
          "attention source shard is {} bytes, larger than one exchange transfer", bytes));
    }
    item.source_columns = static_cast<std::uint16_t>(source_columns);
    item.bytes = static_cast<std::uint32_t>(bytes);
    const std::uint64_t address =
        std::uint64_t{shard.address} + std::uint64_t{source_panel} * shard.rows * 32;
    if (address > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(CompileError::memory("attention source address overflow"));
    }
    item.source_address = static_cast<std::uint32_t>(address);
    if (w.destination >= tile_count) {
      return graph(
          fmt::format("attention pack destination tile {} is beyond the schedule's {} tiles",
                      w.destination, tile_count));
    }
    if (shard.tile >= tile_count) {
      return graph(fmt::format("row shard on tile {} is beyond the schedule's {} tiles", shard.tile,
                               tile_count));
    }
    if (shard.tile != w.destination) {
      // Every travelling panel lands at the start of the exchange window: a second one on the
      // same tile in the same phase would overwrite the first.
      if (staged[w.destination]) {
        return graph(fmt::format("attention {} pack stages two panels on tile {}", kind_name(kind),
                                 w.destination));
      }
      staged[w.destination] = true;
    }
    items.push_back(item);
  }
  return items;
}

void append_resolved_pack(ScheduleEdit& edit, TensorId& next_tensor,
                          const std::vector<PackItem>& items, const FlashAttentionPlan& plan,
                          AttentionPackKind kind) {
  const PhaseIndex exchange_phase = edit.schedule().phases.size();
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(items.size());
  for (const PackItem& item : items) {
    const RowShardPlacement& shard = *item.shard;
    const TensorId alias = next_tensor++;
    // The alias only names the head's panel run inside the shard, for the transfer or the
    // in-place read; it is address-only (an empty lifetime) rather than live until the shard
    // ends. Neighbouring heads share a panel whenever the head width is not a multiple of 16, so
    // the aliases of one shard overlap one another in part and cannot each hold their bytes; and
    // a lifetime from program start would claim bytes before the shard itself holds them. The
    // shard holds the bytes through every pack phase (the caller ends it only afterwards), so
    // nothing is lost, and ending the shard finds no open alias to end with it.
    edit.add_allocation(
        home(alias, shard.tile, item.source_address, item.bytes, exchange_phase, exchange_phase));
    if (shard.tile != item.destination) {
      transfers.push_back(Transfer{.source_tile = shard.tile,
                                   .destination_tile = item.destination,
                                   .tensor = alias,
                                   .bytes = item.bytes});
      edit.add_allocation(append_support::staging_allocation(alias, item.destination, kStagingBase,
                                                             item.bytes, exchange_phase));
    }
    commands.push_back(append_support::make_command({
        .tile = item.destination,
        .output = item.output,
        .inputs = {alias, alias},
        .arguments = {shard.rows, item.source_columns, item.source_offset},
        .operation = kind_operation(kind),
        .shape = {shard.rows, plan.head_dimension},
        .role = fmt::format("head-{}-rows-{}", item.head, shard.row_start),
        .alignment = kCommandAlignment,
        .metadata = {{"head", std::to_string(item.head)},
                     {"row_start", std::to_string(shard.row_start)},
                     {"rows", std::to_string(shard.rows)}},
    }));
  }
  edit.add_exchange(std::move(transfers));
  edit.add_compute(std::move(commands));
}

// A size or address of the plan worked out again: one past 32 bits is Memory "attention
// allocation overflow", as in the planner.
std::expected<std::uint32_t, CompileError> planned_bytes(std::uint64_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(CompileError::memory("attention allocation overflow"));
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::expected<void, CompileError> relocate_appended_attention(const Schedule& parent,
                                                              FlashAttentionPlan& plan,
                                                              std::uint32_t data_base,
                                                              std::uint32_t data_limit) {
  if (plan.schedule.tile_count != parent.tile_count) {
    return graph("composed schedules have different tile counts");
  }
  const PhaseIndex live_from = parent.phases.size();
  const std::uint32_t d = plan.head_dimension;
  const std::uint32_t padded = plan.padded_head_dimension;
  const std::uint32_t columns = plan.key_block_columns;

  // The score blocks stay where the plan put them, unsearched; they must not meet anything the
  // parent keeps live there while the attention's key blocks run (the plan's phases after the
  // six pack phases, its phase 0 aside).
  const PhaseIndex plan_phases = 5 * plan.key_blocks() + 1;
  const PhaseIndex scores_from = live_from + kPackPhases + 1;
  const PhaseIndex scores_until = live_from + kPackPhases + plan_phases;
  std::vector<std::uint32_t> score_end(parent.tile_count, 0);
  for (const AttentionTaskPlacement& task : plan.tasks) {
    if (task.tile >= parent.tile_count) {
      return graph(fmt::format("attention task tile {} is beyond the schedule's {} tiles",
                               task.tile, parent.tile_count));
    }
    auto end =
        planned_bytes(task.scores_address + score_block_bytes(task.query_rows, columns, padded));
    if (!end) return std::unexpected(end.error());
    score_end[task.tile] = *end;
  }
  // The first parent allocation in list order that meets a score block; only the allocations of
  // task tiles that may still be live are read.
  const ScheduleIndex& index = ScheduleIndex::current(parent);
  std::optional<std::uint32_t> first;
  for (std::uint16_t tile = 0; tile < parent.tile_count; ++tile) {
    if (score_end[tile] == 0) continue;
    const auto visit = [&](std::uint32_t i) {
      const Allocation& allocation = parent.allocations[i];
      if (first && i >= *first) return;
      if (!allocation.overlaps_lifetime(scores_from, scores_until)) return;
      if (allocation.address < score_end[tile] && kScoresAddress < allocation.end_saturating() &&
          allocation.size != 0) {
        first = i;
      }
    };
    index.for_each_maybe_live_on(tile, scores_from, visit);
  }
  if (first) {
    return std::unexpected(CompileError::memory(
        fmt::format("attention score block for tile {} overlaps live data in interleaved SRAM",
                    parent.allocations[*first].tile)));
  }

  auto occupied = index.occupied(parent, live_from, data_base, data_limit);
  if (!occupied) return std::unexpected(occupied.error());
  // A window that reaches into the exchange window or the score blocks must not hand out the
  // bytes where received copies land or scores are kept.
  if (data_base < kStagingLimit && kStagingBase < data_limit) {
    for (OccupiedList& list : *occupied) {
      occupy(list, {kStagingBase, kStagingLimit}, data_base, data_limit);
    }
  }
  if (data_base < kInterleavedLimit && kScoresAddress < data_limit) {
    for (const AttentionTaskPlacement& task : plan.tasks) {
      occupy((*occupied)[task.tile], {kScoresAddress, score_end[task.tile]}, data_base, data_limit);
    }
  }

  std::vector<PlanBuffer> buffers;
  buffers.reserve(plan.tasks.size() * 4 + plan.key_values.size() * 2);
  for (const AttentionTaskPlacement& task : plan.tasks) {
    const std::uint64_t rows = task.query_rows;
    const std::pair<TensorId, std::uint64_t> sized[] = {{task.query, rows * padded * 2},
                                                        {task.accumulator, (d * 4 + 8) * rows},
                                                        {task.weights, (columns * 2 + 8) * rows},
                                                        {task.output, rows * d * 2}};
    for (const auto& [tensor, bytes] : sized) {
      auto size = planned_bytes(bytes);
      if (!size) return std::unexpected(size.error());
      buffers.push_back({.tensor = tensor, .tile = task.tile, .size = *size});
    }
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    if (block.tile >= parent.tile_count) {
      return graph(fmt::format("attention block tile {} is beyond the schedule's {} tiles",
                               block.tile, parent.tile_count));
    }
    for (const TensorId tensor : {block.key_tensor, block.value_tensor}) {
      buffers.push_back({.tensor = tensor, .tile = block.tile, .size = block.matrix_size});
    }
  }
  const MemoryConstraint constraint{.base = data_base,
                                    .limit = data_limit,
                                    .alignment = kBufferAlignment,
                                    .placement = MemoryPlacement::Low};
  ParentSpace space{.live = std::move(*occupied), .ever = {}};
  const auto place = [&](OccupiedList& list, const PlanBuffer& buffer) {
    return allocate_from_occupied(list, buffer.size, constraint);
  };
  if (auto placed = place_plan_buffers(buffers, PlacementOrder::SmallestFirst, space, place);
      !placed) {
    return std::unexpected(placed.error());
  }
  const auto addresses = placed_addresses(buffers);
  for (AttentionTaskPlacement& task : plan.tasks) {
    task.query_address = placed_address(addresses, task.query);
    task.accumulator_address = placed_address(addresses, task.accumulator);
    task.weights_address = placed_address(addresses, task.weights);
    task.output_address = placed_address(addresses, task.output);
  }
  for (AttentionKeyValuePlacement& block : plan.key_values) {
    block.key_address = placed_address(addresses, block.key_tensor);
    block.value_address = placed_address(addresses, block.value_tensor);
  }
  move_plan_homes(plan.schedule, buffers, addresses, false);
  plan.schedule.peak_sram.clear();
  return {};
}

std::expected<void, CompileError> remap_attention_tensors(FlashAttentionPlan& plan, TensorId base) {
  const TensorShift shift{base};
  // Every placement is shifted that can be, as before; the schedule only when all could.
  bool shifted = true;
  for (AttentionTaskPlacement& task : plan.tasks) {
    for (TensorId* tensor :
         {&task.query, &task.accumulator, &task.scores, &task.weights, &task.output}) {
      shifted = shift(*tensor) && shifted;
    }
  }
  for (AttentionKeyValuePlacement& block : plan.key_values) {
    shifted = shift(block.key_tensor) && shifted;
    shifted = shift(block.value_tensor) && shifted;
  }
  if (!shifted || !shift_tensor_ids(plan.schedule, base)) {
    return graph("attention tensor ID overflow");
  }
  return {};
}

std::expected<void, CompileError> append_attention_pack_phase(
    Schedule& schedule, TensorId& next_tensor, std::span<const RowShardPlacement> source,
    const FlashAttentionPlan& plan, AttentionPackKind kind) {
  auto items = resolve_pack(source, plan, kind, schedule.tile_count);
  if (!items) return std::unexpected(items.error());
  if (next_tensor > kLargestTensor - items->size()) return graph("attention tensor ID overflow");
  ScheduleEdit edit(schedule);
  append_resolved_pack(edit, next_tensor, *items, plan, kind);
  edit.commit();
  return {};
}

std::expected<FlashAttentionPlan, CompileError> append_flash_attention_from_a16_qkv(
    Schedule& schedule, std::span<const RowShardPlacement> query,
    std::span<const RowShardPlacement> key, std::span<const RowShardPlacement> value,
    FlashAttentionConfig config) {
  // Every per-tile list below is sized by the schedule: a plan for other tiles is refused first.
  if (config.tile_count != schedule.tile_count) {
    return graph("composed schedules have different tile counts");
  }
  const std::uint16_t query_length =
      config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
  if (config.batch_size != 1 || query.empty() || key.empty() || key.size() != value.size()) {
    return graph(
        "row-sharded FlashAttention composition currently requires one batch and matching K/V "
        "shards");
  }
  const bool query_matches = sum_rows(query) == query_length &&
                             sum_rows(key) == config.sequence_length &&
                             std::ranges::all_of(query, [&](const RowShardPlacement& shard) {
                               return shard.columns == config.hidden_size;
                             });
  if (!query_matches) {
    return graph("row-sharded query layout does not match the attention configuration");
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i].row_start != value[i].row_start || key[i].rows != value[i].rows ||
        key[i].columns != config.hidden_size || value[i].columns != config.hidden_size) {
      return graph("row-sharded K/V layouts do not match the attention configuration");
    }
  }
  for (auto shards : {query, key, value}) {
    for (const RowShardPlacement& shard : shards) {
      if (shard.tile >= schedule.tile_count) {
        return graph(fmt::format("row shard on tile {} is beyond the schedule's {} tiles",
                                 shard.tile, schedule.tile_count));
      }
    }
  }

  FlashAttentionConfig planned = config;
  planned.query_block_rows = largest_rows(query);
  planned.key_block_rows = largest_rows(key);
  auto plan = plan_flash_attention(planned);
  if (!plan) return std::unexpected(plan.error());

  if (auto relocated =
          relocate_appended_attention(schedule, *plan, config.data_base, config.data_limit);
      !relocated) {
    return std::unexpected(relocated.error());
  }
  auto tensor_base = one_above(ScheduleIndex::current(schedule).largest_tensor());
  if (!tensor_base) return std::unexpected(tensor_base.error());
  if (auto remapped = remap_attention_tensors(*plan, *tensor_base); !remapped) {
    return std::unexpected(remapped.error());
  }
  auto next_tensor = one_above(std::max(ScheduleIndex::current(schedule).largest_tensor(),
                                        largest_allocated_tensor(plan->schedule.allocations)));
  if (!next_tensor) return std::unexpected(next_tensor.error());

  // Resolve all three packs before the first is appended, so that a refusal leaves the schedule
  // as it was.
  std::vector<PackItem> packs[3];
  const std::pair<AttentionPackKind, std::span<const RowShardPlacement>> kinds[3] = {
      {AttentionPackKind::Query, query},
      {AttentionPackKind::Key, key},
      {AttentionPackKind::Value, value}};
  std::size_t aliases = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    auto items = resolve_pack(kinds[i].second, *plan, kinds[i].first, schedule.tile_count);
    if (!items) return std::unexpected(items.error());
    aliases += items->size();
    packs[i] = std::move(*items);
  }
  if (*next_tensor > kLargestTensor - aliases) return graph("attention tensor ID overflow");
  ScheduleEdit edit(schedule);
  for (std::size_t i = 0; i < 3; ++i) {
    append_resolved_pack(edit, *next_tensor, packs[i], *plan, kinds[i].first);
  }

  // The child composition keeps a start of 0 as program start; the plan's buffers start at its
  // phase 1 instead, and move with it.
  for (Allocation& allocation : plan->schedule.allocations) {
    if (allocation.kind.is_home() && allocation.live_from == 0) allocation.live_from = 1;
  }
  const std::size_t first_moved = schedule.allocations.size();
  const PhaseIndex phase_base = schedule.phases.size();
  if (auto appended = edit.append_child(plan->schedule); !appended) {
    return std::unexpected(appended.error());
  }
  // Lifetimes that the shift cannot express, set on the appended records:
  // - The query, key and value buffers are written by their pack compute phase (P + 1, P + 3,
  //   P + 5), before the plan's own phases begin; they are live from that phase, so that every
  //   command writes into live memory. This costs nothing: their bytes were chosen clear of all
  //   that the schedule keeps live from P on, and nothing else is placed in between.
  // - A received copy lives from the exchange phase that fills it. The plan's first key block
  //   receives in its phase 0, which must never read as program start: it moves to its
  //   exchange phase like every other plan-local phase number.
  std::unordered_map<TensorId, PhaseIndex> filled_at;
  const PhaseIndex pack_base = phase_base - kPackPhases;
  for (const AttentionTaskPlacement& task : plan->tasks)
    filled_at.emplace(task.query, pack_base + 1);
  for (const AttentionKeyValuePlacement& block : plan->key_values) {
    filled_at.emplace(block.key_tensor, pack_base + 3);
    filled_at.emplace(block.value_tensor, pack_base + 5);
  }
  for (std::size_t i = first_moved; i < schedule.allocations.size(); ++i) {
    const Allocation& allocation = schedule.allocations[i];
    if (allocation.kind.is_staging()) {
      if (allocation.live_from < phase_base) {
        edit.set_lifetime(i, allocation.kind.phase, allocation.live_until);
      }
    } else if (const auto found = filled_at.find(allocation.tensor); found != filled_at.end()) {
      edit.set_lifetime(i, std::min<PhaseIndex>(allocation.live_from, found->second),
                        allocation.live_until);
    }
  }
  edit.commit();
  return std::move(*plan);
}

}  // namespace nuv_compiler::attention
