#include "nuv_compiler/attention/gather.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <span>
#include <utility>

#include "nuv_compiler/detail/append_support.hpp"
#include "nuv_compiler/detail/schedule_index.hpp"
#include "nuv_compiler/kernels.hpp"
#include "nuv_compiler/memory_search.hpp"
#include "nuv_compiler/schedule_edit.hpp"

namespace nuv_compiler::attention {
namespace {

using rowwise::RowShardPlacement;

constexpr std::uint32_t kShardAlignment = 8;
constexpr std::uint32_t kCommandAlignment = 8;

std::unexpected<CompileError> graph(std::string text) {
  return std::unexpected(CompileError::graph(std::move(text)));
}

// Where each task's output lives: the index of its first home on the task's tile, the
// allocation that gives the lowering its address.
std::expected<std::vector<std::size_t>, CompileError> output_homes(const Schedule& schedule,
                                                                   const FlashAttentionPlan& plan) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  const ScheduleIndex& index = ScheduleIndex::current(schedule);
  std::vector<std::size_t> homes(plan.tasks.size(), kNone);
  for (std::size_t t = 0; t < plan.tasks.size(); ++t) {
    index.for_each_of_tensor(plan.tasks[t].output, [&](std::uint32_t i) {
      const Allocation& allocation = schedule.allocations[i];
      if (homes[t] == kNone && allocation.kind.is_home() && allocation.tile == plan.tasks[t].tile) {
        homes[t] = i;
      }
    });
  }
  // In task order, so that the same input always names the same output.
  for (std::size_t t = 0; t < plan.tasks.size(); ++t) {
    if (homes[t] == kNone) {
      return graph(fmt::format("attention output {} has no home on tile {}", plan.tasks[t].output,
                               plan.tasks[t].tile));
    }
  }
  return homes;
}

// The attention lets each output live over its own last phase only, yet this gather reads a
// travelling output in its exchange phase and an output on its destination tile in its compute
// phase. Rather than read bytes whose lifetime has ended, each output's home is extended to the
// last phase that reads it (no further), once it is sure that nothing has taken those bytes in
// between; the free-memory searches of later appends then see the bytes held exactly as long as
// they are needed.
struct Extension {
  std::size_t allocation = 0;
  PhaseIndex live_until = 0;
};

std::expected<std::vector<Extension>, CompileError> output_extensions(
    const Schedule& schedule, const FlashAttentionPlan& plan, const std::vector<std::size_t>& homes,
    PhaseIndex exchange_phase, const std::vector<std::size_t>& destination_of_task) {
  // How long each home must last; a home shared by two tasks as long as either needs it.
  std::map<std::size_t, PhaseIndex> until_of_home;
  for (std::size_t t = 0; t < plan.tasks.size(); ++t) {
    const bool in_place = destination_of_task[t] == plan.tasks[t].tile;
    PhaseIndex& until = until_of_home[homes[t]];
    until = std::max(until, exchange_phase + (in_place ? 2 : 1));
  }
  std::vector<std::vector<Extension>> by_tile(schedule.tile_count);
  for (const auto& [index, until] : until_of_home) {
    const Allocation& home = schedule.allocations[index];
    if (home.live_until < until) by_tile[home.tile].push_back({index, until});
  }
  // The first allocation in list order that takes an extended home's bytes in between.
  const ScheduleIndex& index = ScheduleIndex::current(schedule);
  std::size_t first = std::numeric_limits<std::size_t>::max();
  const Allocation* overwritten = nullptr;
  for (std::uint16_t tile = 0; tile < by_tile.size(); ++tile) {
    if (by_tile[tile].empty()) continue;
    // Only what is live after an extended home's end can take its bytes.
    PhaseIndex from = kOpenEnd;
    for (const Extension& extension : by_tile[tile]) {
      from = std::min<PhaseIndex>(from, schedule.allocations[extension.allocation].live_until);
    }
    const auto visit = [&](std::uint32_t i) {
      const Allocation& other = schedule.allocations[i];
      if (i >= first || other.size == 0) return;
      for (const Extension& extension : by_tile[tile]) {
        const Allocation& home = schedule.allocations[extension.allocation];
        if (i == extension.allocation ||
            !other.overlaps_lifetime(home.live_until, extension.live_until)) {
          continue;
        }
        if (other.address < home.end_saturating() && home.address < other.end_saturating()) {
          first = i;
          overwritten = &home;
          return;
        }
      }
    };
    index.for_each_maybe_live_on(tile, from, visit);
  }
  if (overwritten != nullptr) {
    return std::unexpected(CompileError::memory(
        fmt::format("attention output {} on tile {} is overwritten before the gather reads it",
                    overwritten->tensor, overwritten->tile)));
  }
  std::vector<Extension> extensions;
  for (const auto& tile : by_tile) extensions.insert(extensions.end(), tile.begin(), tile.end());
  return extensions;
}

// The shape of the gathered activation: one batch of `heads` heads of `head_dimension` columns.
struct GatherShape {
  std::uint32_t heads = 0;
  std::uint32_t head_dimension = 0;
  std::uint16_t hidden_size = 0;
};

std::expected<GatherShape, CompileError> check_gather(const Schedule& schedule,
                                                      const FlashAttentionPlan& plan,
                                                      std::uint32_t data_base,
                                                      std::uint32_t data_limit) {
  if (plan.tasks.empty() || data_base % 8 != 0 || data_base >= data_limit) {
    return graph("attention output gather requires tasks and an aligned SRAM arena");
  }
  std::uint32_t heads = 0;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    if (task.batch != 0) return graph("row-sharded attention output currently requires one batch");
    heads = std::max<std::uint32_t>(heads, std::uint32_t{task.head} + 1);
  }
  const std::uint32_t d = plan.head_dimension;
  const std::uint64_t hidden = std::uint64_t{heads} * d;
  if (hidden > std::numeric_limits<std::uint16_t>::max()) {
    return graph("attention hidden size overflow");
  }
  for (const AttentionTaskPlacement& task : plan.tasks) {
    if (task.tile >= schedule.tile_count) {
      return graph(fmt::format("attention task tile {} is beyond the schedule's {} tiles",
                               task.tile, schedule.tile_count));
    }
  }
  return GatherShape{heads, d, static_cast<std::uint16_t>(hidden)};
}

// Bands of query rows in ascending order; inside a band the tasks keep the plan's order. Band g
// is gathered on tile g.
using Bands =
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<const AttentionTaskPlacement*>>;

Bands query_bands(const FlashAttentionPlan& plan) {
  Bands bands;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    bands[{task.query_row_start, task.query_rows}].push_back(&task);
  }
  return bands;
}

std::vector<std::size_t> destinations_of_tasks(const FlashAttentionPlan& plan, const Bands& bands) {
  std::vector<std::size_t> destination_of_task(plan.tasks.size());
  std::size_t band_index = 0;
  for (const auto& [band, tasks] : bands) {
    for (const AttentionTaskPlacement* task : tasks) {
      destination_of_task[static_cast<std::size_t>(task - plan.tasks.data())] = band_index;
    }
    ++band_index;
  }
  return destination_of_task;
}

// What lies on the destination tiles 0 .. destinations - 1, collected once so that each band's
// search walks only its own tile. The search window starts at the compute phase, where the
// outputs read in place are no longer live by their lifetimes but are still read: they are added
// as occupied.
std::vector<std::vector<Allocation>> occupied_on_destinations(const Schedule& schedule,
                                                              std::span<const std::size_t> homes,
                                                              std::size_t destinations,
                                                              PhaseIndex compute_phase) {
  std::vector<std::vector<Allocation>> on_tile(destinations);
  const ScheduleIndex& index = ScheduleIndex::current(schedule);
  // Only what may be live from the compute phase on can meet a shard.
  for (std::uint16_t tile = 0; tile < destinations; ++tile) {
    std::vector<std::uint32_t> ordered;
    index.for_each_maybe_live_on(tile, compute_phase,
                                 [&](std::uint32_t i) { ordered.push_back(i); });
    std::ranges::sort(ordered);
    for (const std::uint32_t i : ordered) on_tile[tile].push_back(schedule.allocations[i]);
  }
  for (const std::size_t index : homes) {
    Allocation output = schedule.allocations[index];
    if (output.tile >= destinations) continue;
    output.live_from = compute_phase;
    output.live_until = compute_phase + 1;
    on_tile[output.tile].push_back(output);
  }
  return on_tile;
}

// The gather of one band after another into one edit: each band's shard placed on its tile, the
// heads computed elsewhere sent there, and one unpack command per head.
struct BandGather {
  const Schedule& schedule;
  const GatherShape shape;
  const PhaseIndex exchange_phase;
  const std::uint32_t data_base;
  const std::uint32_t data_limit;
  std::vector<std::vector<Allocation>>& on_tile;
  ScheduleEdit& edit;
  TensorId next_tensor;
  std::vector<Transfer> transfers = {};
  std::vector<KernelCommand> commands = {};
  std::vector<RowShardPlacement> shards = {};

  std::expected<void, CompileError> gather(std::size_t g, std::uint16_t row_start,
                                           std::uint16_t rows,
                                           std::vector<const AttentionTaskPlacement*>& tasks) {
    const PhaseIndex compute_phase = exchange_phase + 1;
    const std::uint32_t d = shape.head_dimension;
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const auto* a, const auto* b) { return a->head < b->head; });
    bool complete = tasks.size() == shape.heads;
    for (std::size_t i = 0; complete && i < tasks.size(); ++i) complete = tasks[i]->head == i;
    if (!complete) return graph("attention output has incomplete head coverage");
    if (g > std::numeric_limits<std::uint16_t>::max()) {
      return graph("attention destination tile overflow");
    }
    const auto destination = static_cast<std::uint16_t>(g);
    if (destination >= schedule.tile_count) {
      return graph("attention output needs more row-shard destination tiles");
    }
    const std::uint64_t shard_bytes = std::uint64_t{shape.hidden_size} * rows * 2;
    if (shard_bytes > kStagingLimit - kStagingBase) {
      return graph(fmt::format("attention row shard is {} bytes, larger than the exchange window",
                               shard_bytes));
    }
    // At most 0x8000 bytes, and so is every head's slot below it.
    const auto activation_bytes = static_cast<std::uint32_t>(shard_bytes);
    const std::uint32_t head_bytes = std::uint32_t{rows} * d * 2;

    // The slots of the travelling heads are read by the compute phase as well.
    std::vector<Allocation>& occupied = on_tile[destination];
    for (const AttentionTaskPlacement* task : tasks) {
      if (task->tile != destination) {
        occupied.push_back(home(task->output, destination, kStagingBase + task->head * head_bytes,
                                head_bytes, compute_phase, compute_phase + 1));
      }
    }
    auto address =
        find_free_region(occupied, destination, activation_bytes, compute_phase, kOpenEnd,
                         MemoryConstraint{.base = data_base,
                                          .limit = data_limit,
                                          .alignment = kShardAlignment,
                                          .placement = MemoryPlacement::Low});
    if (!address) return std::unexpected(address.error());

    auto shard_tensor = fresh_tensor(next_tensor);
    if (!shard_tensor) return std::unexpected(shard_tensor.error());
    const TensorId shard = *shard_tensor;
    edit.add_allocation(
        home(shard, destination, *address, activation_bytes, compute_phase, kOpenEnd));
    shards.push_back(RowShardPlacement{.tile = destination,
                                       .row_start = row_start,
                                       .rows = rows,
                                       .columns = shape.hidden_size,
                                       .tensor = shard,
                                       .address = *address});

    for (const AttentionTaskPlacement* task : tasks) {
      const std::uint32_t h = task->head;
      if (task->tile != destination) {
        transfers.push_back(Transfer{.source_tile = task->tile,
                                     .destination_tile = destination,
                                     .tensor = task->output,
                                     .bytes = head_bytes});
        edit.add_allocation(append_support::staging_allocation(
            task->output, destination, kStagingBase + h * head_bytes, head_bytes, exchange_phase));
      }
      auto alias_tensor = fresh_tensor(next_tensor);
      if (!alias_tensor) return std::unexpected(alias_tensor.error());
      const TensorId alias = *alias_tensor;
      edit.add_allocation(
          home(alias, destination, *address, activation_bytes, compute_phase, compute_phase));
      commands.push_back(append_support::make_command({
          .tile = destination,
          .output = alias,
          .inputs = {task->output, task->output},
          .arguments = {rows, h * d},
          .operation = kernels::kAttentionUnpackHeadF16,
          .shape = {rows, d},
          .role = fmt::format("head-{}-rows-{}", h, row_start),
          .alignment = kCommandAlignment,
          .metadata = {{"label", "gather attention heads"},
                       {"head", std::to_string(h)},
                       {"row_start", std::to_string(row_start)},
                       {"rows", std::to_string(rows)}},
      }));
    }
    return {};
  }
};

}  // namespace

std::expected<std::vector<RowShardPlacement>, CompileError>
append_flash_attention_to_a16_row_shards(Schedule& schedule, const FlashAttentionPlan& plan,
                                         std::uint32_t data_base, std::uint32_t data_limit) {
  const auto shape = check_gather(schedule, plan, data_base, data_limit);
  if (!shape) return std::unexpected(shape.error());
  Bands bands = query_bands(plan);

  auto next = schedule.next_tensor_id();
  if (!next) return std::unexpected(next.error());
  const PhaseIndex exchange_phase = schedule.phases.size();
  const PhaseIndex compute_phase = exchange_phase + 1;

  const auto homes = output_homes(schedule, plan);
  if (!homes) return std::unexpected(homes.error());
  std::vector<std::vector<Allocation>> on_tile = occupied_on_destinations(
      schedule, *homes, std::min<std::size_t>(bands.size(), schedule.tile_count), compute_phase);
  // The outputs a band reads must be kept until its tile reads them.
  const auto extensions =
      output_extensions(schedule, plan, *homes, exchange_phase, destinations_of_tasks(plan, bands));
  if (!extensions) return std::unexpected(extensions.error());

  ScheduleEdit edit(schedule);
  BandGather gather{.schedule = schedule,
                    .shape = *shape,
                    .exchange_phase = exchange_phase,
                    .data_base = data_base,
                    .data_limit = data_limit,
                    .on_tile = on_tile,
                    .edit = edit,
                    .next_tensor = *next};
  gather.shards.reserve(bands.size());
  gather.commands.reserve(plan.tasks.size());
  std::size_t g = 0;
  for (auto& [band, tasks] : bands) {
    if (auto gathered = gather.gather(g, band.first, band.second, tasks); !gathered) {
      return std::unexpected(gathered.error());
    }
    ++g;
  }
  for (const Extension& extension : *extensions) {
    edit.set_lifetime(extension.allocation, schedule.allocations[extension.allocation].live_from,
                      extension.live_until);
  }
  edit.add_exchange(std::move(gather.transfers));
  edit.add_compute(std::move(gather.commands));
  edit.commit();
  return std::move(gather.shards);
}

}  // namespace nuv_compiler::attention
