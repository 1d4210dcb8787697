#include "nuv_compiler/attention/gather.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "nuv_compiler/kernels.hpp"
#include "nuv_compiler/memory_search.hpp"

namespace nuv_compiler::attention {
namespace {

using rowwise::RowShardPlacement;

constexpr std::uint32_t kShardAlignment = 8;
constexpr std::uint32_t kCommandAlignment = 8;

std::unexpected<CompileError> graph(std::string text) {
  return std::unexpected(CompileError::graph(std::move(text)));
}

// The plan lets each output live over the attention's last phase only, yet this gather reads a
// travelling output in its exchange phase and an output on its destination tile in its compute
// phase. Each output's home is extended to cover that read, once it is sure that nothing has
// taken its bytes in between.
struct Extension {
  std::size_t allocation = 0;
  PhaseIndex live_until = 0;
};

std::expected<std::vector<Extension>, CompileError> output_extensions(
    const Schedule& schedule, const FlashAttentionPlan& plan, PhaseIndex exchange_phase,
    const std::vector<std::size_t>& destination_of_task) {
  struct Need {
    const AttentionTaskPlacement* task;
    std::size_t home = 0;
    bool found = false;
    PhaseIndex until = 0;
  };
  std::unordered_map<TensorId, Need> needs;
  for (std::size_t t = 0; t < plan.tasks.size(); ++t) {
    const AttentionTaskPlacement& task = plan.tasks[t];
    const bool in_place = destination_of_task[t] == task.tile;
    needs.emplace(task.output, Need{.task = &task, .until = exchange_phase + (in_place ? 2 : 1)});
  }
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    const Allocation& allocation = schedule.allocations[i];
    if (!allocation.kind.is_home()) continue;
    const auto found = needs.find(allocation.tensor);
    if (found == needs.end() || found->second.found ||
        allocation.tile != found->second.task->tile) {
      continue;
    }
    found->second.found = true;
    found->second.home = i;
  }
  // In task order, so that the same input always names the same output.
  std::vector<std::vector<const Need*>> by_tile(schedule.tile_count);
  for (const AttentionTaskPlacement& task : plan.tasks) {
    const Need& need = needs.at(task.output);
    if (!need.found) {
      return graph(
          fmt::format("attention output {} has no home on tile {}", task.output, task.tile));
    }
    const Allocation& home = schedule.allocations[need.home];
    if (need.task == &task && home.live_until < need.until) by_tile[home.tile].push_back(&need);
  }
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    const Allocation& other = schedule.allocations[i];
    if (other.tile >= by_tile.size() || other.size == 0) continue;
    for (const Need* need : by_tile[other.tile]) {
      const Allocation& home = schedule.allocations[need->home];
      if (i == need->home || !other.overlaps_lifetime(home.live_until, need->until)) continue;
      if (other.address < home.end_saturating() && home.address < other.end_saturating()) {
        return std::unexpected(CompileError::memory(
            fmt::format("attention output {} on tile {} is overwritten before the gather reads it",
                        home.tensor, home.tile)));
      }
    }
  }
  std::vector<Extension> extensions;
  for (const auto& tile : by_tile) {
    for (const Need* need : tile) extensions.push_back({need->home, need->until});
  }
  return extensions;
}

}  // namespace

std::expected<std::vector<RowShardPlacement>, CompileError>
append_flash_attention_to_a16_row_shards(Schedule& schedule, const FlashAttentionPlan& plan,
                                         std::uint32_t data_base, std::uint32_t data_limit) {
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
  const auto hidden_size = static_cast<std::uint16_t>(hidden);
  for (const AttentionTaskPlacement& task : plan.tasks) {
    if (task.tile >= schedule.tile_count) {
      return graph(fmt::format("attention task tile {} is beyond the schedule's {} tiles",
                               task.tile, schedule.tile_count));
    }
  }

  // Bands of query rows in ascending order; inside a band the tasks keep the plan's order.
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<const AttentionTaskPlacement*>>
      groups;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    groups[{task.query_row_start, task.query_rows}].push_back(&task);
  }

  auto next = schedule.next_tensor_id();
  if (!next) return std::unexpected(next.error());
  TensorId next_tensor = *next;
  const PhaseIndex exchange_phase = schedule.phases.size();
  const PhaseIndex compute_phase = exchange_phase + 1;

  // The destination tiles are 0 .. bands - 1: collect what lies on them once, so that each
  // band's search walks only its own tile. The search window starts at the compute phase, where
  // the outputs read in place and the received copies are no longer live by their lifetimes but
  // are still read: they are added as occupied below.
  const std::size_t destinations = std::min<std::size_t>(groups.size(), schedule.tile_count);
  std::vector<std::vector<Allocation>> on_tile(destinations);
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tile < destinations) on_tile[allocation.tile].push_back(allocation);
  }
  for (const AttentionTaskPlacement& task : plan.tasks) {
    if (task.tile < destinations) {
      on_tile[task.tile].push_back(home(task.output, task.tile, task.output_address,
                                        std::uint32_t{task.query_rows} * d * 2, compute_phase,
                                        compute_phase + 1));
    }
  }

  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  std::vector<RowShardPlacement> shards;
  shards.reserve(groups.size());
  commands.reserve(plan.tasks.size());
  // Band g goes to tile g; the outputs it reads must be kept until then.
  std::vector<std::size_t> destination_of_task(plan.tasks.size());
  std::size_t band_index = 0;
  for (const auto& [band, tasks] : groups) {
    for (const AttentionTaskPlacement* task : tasks) {
      destination_of_task[static_cast<std::size_t>(task - plan.tasks.data())] = band_index;
    }
    ++band_index;
  }
  const auto extensions = output_extensions(schedule, plan, exchange_phase, destination_of_task);
  if (!extensions) return std::unexpected(extensions.error());

  std::size_t g = 0;
  for (auto& [band, tasks] : groups) {
    const auto [row_start, rows] = band;
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const auto* a, const auto* b) { return a->head < b->head; });
    bool complete = tasks.size() == heads;
    for (std::size_t i = 0; complete && i < tasks.size(); ++i) complete = tasks[i]->head == i;
    if (!complete) return graph("attention output has incomplete head coverage");
    if (g > std::numeric_limits<std::uint16_t>::max()) {
      return graph("attention destination tile overflow");
    }
    const auto destination = static_cast<std::uint16_t>(g);
    if (destination >= schedule.tile_count) {
      return graph("attention output needs more row-shard destination tiles");
    }
    const std::uint32_t activation_bytes = std::uint32_t{hidden_size} * rows * 2;
    if (activation_bytes > kStagingLimit - kStagingBase) {
      return graph(fmt::format("attention row shard is {} bytes, larger than the exchange window",
                               activation_bytes));
    }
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
    schedule.allocations.push_back(
        home(shard, destination, *address, activation_bytes, compute_phase, kOpenEnd));
    shards.push_back(RowShardPlacement{.tile = destination,
                                       .row_start = row_start,
                                       .rows = rows,
                                       .columns = hidden_size,
                                       .tensor = shard,
                                       .address = *address});

    for (const AttentionTaskPlacement* task : tasks) {
      const std::uint32_t h = task->head;
      if (task->tile != destination) {
        transfers.push_back(Transfer{.source_tile = task->tile,
                                     .destination_tile = destination,
                                     .tensor = task->output,
                                     .bytes = head_bytes});
        schedule.allocations.push_back(Allocation{
            .tensor = task->output,
            .tile = destination,
            .address = kStagingBase + h * head_bytes,
            .size = head_bytes,
            .live_from = exchange_phase,
            .live_until = compute_phase,
            .kind = AllocationKind::exchange_staging(exchange_phase),
        });
      }
      auto alias_tensor = fresh_tensor(next_tensor);
      if (!alias_tensor) return std::unexpected(alias_tensor.error());
      const TensorId alias = *alias_tensor;
      schedule.allocations.push_back(
          home(alias, destination, *address, activation_bytes, compute_phase, compute_phase));
      commands.push_back(KernelCommand{
          .tile = destination,
          .output = alias,
          .inputs = {task->output, task->output},
          .arguments = {rows, h * d},
          .specialization =
              SpecializationKey{.operation = std::string(kernels::kAttentionUnpackHeadF16),
                                .shape = {rows, d},
                                .worker_count = kernels::kWorkerCount,
                                .role = fmt::format("head-{}-rows-{}", h, row_start),
                                .alignment = kCommandAlignment},
          .metadata = Metadata{{"label", "gather attention heads"},
                               {"head", std::to_string(h)},
                               {"row_start", std::to_string(row_start)},
                               {"rows", std::to_string(rows)}},
      });
    }
    ++g;
  }
  for (const Extension& extension : *extensions) {
    schedule.allocations[extension.allocation].live_until = extension.live_until;
  }
  schedule.push_exchange(std::move(transfers));
  schedule.push_compute(std::move(commands));
  return shards;
}

}  // namespace nuv_compiler::attention
