#include "nuv_compiler/tile_lowering.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "nuv_compiler/exchange_lowering.hpp"
#include "nuv_compiler/memory_search.hpp"
#include "nuv_exchange/rows.hpp"
#include "platform/log.hpp"

namespace nuv_compiler {
namespace {

namespace log = nuv_platform::log;

// What the tile programs keep of one lowered exchange phase: per epoch, the programs of the
// tiles that take part, ascending by tile.
struct KeptExchangePhase {
  PhaseIndex phase = 0;
  std::vector<std::vector<std::pair<std::uint16_t, SharedRow>>> epochs;
};

}  // namespace

PhaseIndex LoweredTileStep::phase() const {
  return std::visit(
      [](const auto& step) -> PhaseIndex {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, Compute>) {
          return step.command->phase;
        } else {
          return step.phase;
        }
      },
      value);
}

std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
    const Schedule& schedule, const nuv_exchange::Topology& topology) {
  // Lower every exchange phase first, keeping only the tiles' programs; the groups are dropped
  // phase by phase.
  const AllocationIndex index(schedule.allocations);
  std::vector<KeptExchangePhase> exchanges;
  auto lowered = lower_exchanges_each(
      schedule, topology, index,
      [&](LoweredExchangePhase&& phase) -> std::expected<void, CompileError> {
        KeptExchangePhase kept{phase.phase, {}};
        kept.epochs.reserve(phase.epochs.size());
        for (LoweredExchangeEpoch& epoch : phase.epochs) {
          std::vector<std::pair<std::uint16_t, SharedRow>> rows;
          rows.reserve(epoch.tile_rows.size());
          for (auto& [tile, words] : epoch.tile_rows) {
            // A tile past the schedule's own tiles would get no program, and its half of the
            // transfer would silently vanish.
            if (tile >= schedule.tile_count) {
              return std::unexpected(CompileError::graph(
                  fmt::format("exchange phase {} transfer tile {} exceeds tile count {}",
                              phase.phase, tile, schedule.tile_count)));
            }
            words.shrink_to_fit();
            rows.emplace_back(tile,
                              std::make_shared<const std::vector<std::uint32_t>>(std::move(words)));
          }
          kept.epochs.push_back(std::move(rows));
        }
        if (!kept.epochs.empty()) exchanges.push_back(std::move(kept));
        return {};
      });
  if (!lowered) return std::unexpected(lowered.error());

  const SharedRow inactive = std::make_shared<const std::vector<std::uint32_t>>(
      nuv_exchange::kInactiveRow.begin(), nuv_exchange::kInactiveRow.end());

  const std::uint16_t tile_count = schedule.tile_count;
  std::size_t steps_per_tile = 0;
  for (const KeptExchangePhase& exchange : exchanges) steps_per_tile += exchange.epochs.size();
  for (const Phase& phase : schedule.phases) steps_per_tile += phase.is_compute() ? 1 : 0;

  std::vector<LoweredTileProgram> programs(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    programs[tile].tile = tile;
    programs[tile].steps.reserve(steps_per_tile);
  }

  std::vector<bool> active(tile_count, false);
  auto next_exchange = exchanges.begin();
  for (PhaseIndex p = 0; p < schedule.phases.size(); ++p) {
    if (schedule.phases[p].is_exchange()) {
      if (next_exchange == exchanges.end() || next_exchange->phase != p) continue;
      for (std::size_t e = 0; e < next_exchange->epochs.size(); ++e) {
        auto& rows = next_exchange->epochs[e];
        auto own = rows.begin();
        for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
          while (own != rows.end() && own->first < tile) ++own;
          SharedRow row =
              own != rows.end() && own->first == tile ? std::move(own->second) : inactive;
          programs[tile].steps.push_back(
              LoweredTileStep{LoweredTileStep::Exchange{p, e, std::move(row)}});
        }
      }
      // The programs now hold these rows; nothing else is needed of the phase.
      next_exchange->epochs = {};
      ++next_exchange;
      continue;
    }

    const ComputePhase& compute = *schedule.phases[p].as_compute();
    std::fill(active.begin(), active.end(), false);
    for (const KernelCommand& command : compute.commands) {
      if (command.tile >= tile_count) {
        return std::unexpected(CompileError::graph(fmt::format(
            "compute command tile {} exceeds tile count {}", command.tile, tile_count)));
      }
      active[command.tile] = true;
      auto lowered_command = std::make_unique<LoweredComputeCommand>();
      lowered_command->op = compute.op;
      lowered_command->phase = p;
      lowered_command->output = command.output;
      lowered_command->inputs = command.inputs;
      const auto output_address = index.home_address(command.output, command.tile);
      if (!output_address) return std::unexpected(output_address.error());
      lowered_command->output_address = *output_address;
      lowered_command->input_addresses.reserve(command.inputs.size());
      for (const TensorId input : command.inputs) {
        const auto address = index.compute_input_address(input, command.tile, p);
        if (!address) return std::unexpected(address.error());
        lowered_command->input_addresses.push_back(*address);
      }
      lowered_command->arguments = command.arguments;
      lowered_command->specialization = command.specialization;
      lowered_command->metadata = command.metadata;
      programs[command.tile].steps.push_back(
          LoweredTileStep{LoweredTileStep::Compute{std::move(lowered_command)}});
    }
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
      if (!active[tile]) {
        programs[tile].steps.push_back(
            LoweredTileStep{LoweredTileStep::IdleCompute{compute.op, p}});
      }
    }
  }

  NUV_INFO("nuv_compiler", "lowered per-tile programs", log::field("tiles", programs.size()));
  return programs;
}

void discard_profile_metadata(Schedule& schedule, PhaseIndex start, PhaseIndex end) {
  end = std::min(end, schedule.phases.size());
  for (PhaseIndex p = start; p < end; ++p) {
    ComputePhase* compute = schedule.phases[p].as_compute();
    if (compute == nullptr) continue;
    for (KernelCommand& command : compute->commands) {
      command.specialization.shape.clear();
      command.specialization.shape.shrink_to_fit();
      command.specialization.role.clear();
      command.specialization.role.shrink_to_fit();
      command.metadata.clear();
    }
  }
}

}  // namespace nuv_compiler
