#include "nuv_compiler/tile_lowering.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "nuv_compiler/exchange_lowering.hpp"
#include "nuv_compiler/memory_search.hpp"
#include "nuv_exchange/rows.hpp"
#include "platform/debug.hpp"
#include "platform/hashed_slots.hpp"
#include "platform/large_lists.hpp"
#include "platform/log.hpp"

namespace nuv_compiler {
namespace {

namespace log = nuv_platform::log;
using nuv_platform::advise_large_pages;
using nuv_platform::HashedSlots;

// What the tile programs keep of one lowered exchange phase: per epoch, the programs of the
// tiles that take part, ascending by tile.
using TileRows = std::vector<std::pair<std::uint16_t, SharedRow>>;
struct KeptExchangePhase {
  PhaseIndex phase = 0;
  std::vector<TileRows> epochs;
};

// What one tile's steps refer to, built as lists.
struct TileLists {
  std::vector<LoweredTileSteps::Own> own;
  std::vector<LoweredComputeCommand> commands;
};

}  // namespace

LoweredTileSteps::LoweredTileSteps(std::shared_ptr<const LoweredStepSlots> slots, std::size_t size,
                                   std::vector<Own> own,
                                   std::vector<LoweredTileStep::Exchange> exchanges,
                                   std::vector<LoweredComputeCommand> commands)
    : slots_(std::move(slots)), size_(size), exchanges_(std::move(exchanges)) {
  auto held = std::make_shared<const TileLists>(std::move(own), std::move(commands));
  own_ = held->own;
  commands_ = held->commands;
  owner_ = std::move(held);
}

LoweredTileSteps::Iterator LoweredTileSteps::iterator_at(std::size_t i) const {
  const auto own = std::ranges::lower_bound(own_, i, {}, &Own::step);
  return Iterator(this, i, static_cast<std::size_t>(own - own_.begin()));
}

LoweredTileStep LoweredTileSteps::operator[](std::size_t i) const {
  return *iterator_at(i);
}

LoweredTileStep LoweredTileSteps::at(std::size_t i) const {
  if (i >= size_) nuv_platform::internal_fault("nuv_compiler", "LoweredTileSteps::at past the end");
  return (*this)[i];
}

namespace {

// Every tile's records of one kind in one block, each tile's in one range of it. A schedule of
// many layers lowers to gigabytes of commands and their steps; in one block they can ask for
// large pages, where small per-tile lists would pay a page fault for every few kilobytes written.
template <class T>
class TileBlock {
 public:
  explicit TileBlock(std::span<const std::uint32_t> counts)
      : begin_(counts.size(), 0), filled_(counts.size(), 0) {
    for (std::size_t tile = 0; tile < counts.size(); ++tile) {
      begin_[tile] = total_;
      total_ += counts[tile];
    }
    if (total_ > 0) {
      storage_ = std::allocator<T>().allocate(total_);
      advise_large_pages(storage_, total_ * sizeof(T));
    }
  }
  TileBlock(const TileBlock&) = delete;
  TileBlock& operator=(const TileBlock&) = delete;
  ~TileBlock() {
    for (std::size_t tile = 0; tile < begin_.size(); ++tile) {
      std::destroy_n(storage_ + begin_[tile], filled_[tile]);
    }
    if (storage_ != nullptr) std::allocator<T>().deallocate(storage_, total_);
  }

  // Adds the tile's next record, within the count it was given, and returns its index among
  // the tile's records.
  std::uint32_t add(std::uint16_t tile, T&& record) {
    std::construct_at(storage_ + begin_[tile] + filled_[tile], std::move(record));
    return filled_[tile]++;
  }
  std::span<const T> of(std::uint16_t tile) const {
    return {storage_ + begin_[tile], filled_[tile]};
  }

 private:
  std::vector<std::size_t> begin_;
  std::vector<std::uint32_t> filled_;
  std::size_t total_ = 0;
  T* storage_ = nullptr;
};

// What every tile's steps refer to: their own steps and their commands.
struct TileBlocks {
  TileBlocks(std::span<const std::uint32_t> own_counts,
             std::span<const std::uint32_t> command_counts)
      : own(own_counts), commands(command_counts) {}
  TileBlock<LoweredTileSteps::Own> own;
  TileBlock<LoweredComputeCommand> commands;
};

// A lowered program as the tile programs hold it, without room to spare.
SharedRow kept_row(std::vector<std::uint32_t>&& words) {
  words.shrink_to_fit();
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(words));
}

// The exchange programs kept so far, each once. The layers of a deep schedule repeat most of
// their programs word for word (nine so400m-shaped encoder layers have 2.7 million steps that take
// part in an exchange but 450 thousand distinct programs), so equal programs share one row.
class RowTable {
 public:
  // An epoch's programs, each the kept row of equal words or else kept as a new row.
  TileRows keep(std::map<std::uint16_t, std::vector<std::uint32_t>>& tile_rows) {
    // The table and the kept rows are far larger than the caches: the epoch's slots are asked
    // for first, then the kept words they may be compared with, so that the epoch waits for
    // memory about once rather than twice per row.
    hashes_.clear();
    for (const auto& [tile, words] : tile_rows) {
      hashes_.push_back(std::hash<std::string_view>{}(std::string_view(
          reinterpret_cast<const char*>(words.data()), words.size() * sizeof(std::uint32_t))));
      slots_.prefetch(hashes_.back());
    }
    for (const std::size_t hash : hashes_) {
      if (const Kept* candidate = slots_.first_candidate(hash)) __builtin_prefetch(candidate->data);
    }
    TileRows kept;
    kept.reserve(tile_rows.size());
    auto hash = hashes_.begin();
    for (auto& [tile, words] : tile_rows) {
      const std::size_t row_hash = *hash++;
      // A row beyond what a slot's 32-bit fields hold is kept unshared rather than cut.
      constexpr std::size_t kMost = std::numeric_limits<std::uint32_t>::max();
      if (words.size() > kMost || rows_.size() >= kMost) {
        kept.emplace_back(tile, kept_row(std::move(words)));
        continue;
      }
      const auto same = [&](const Kept& row) {
        return row.size == words.size() && std::equal(words.begin(), words.end(), row.data);
      };
      const auto make = [&] {
        const SharedRow& row = rows_.emplace_back(kept_row(std::move(words)));
        return Kept{row->data(), static_cast<std::uint32_t>(row->size()),
                    static_cast<std::uint32_t>(rows_.size() - 1)};
      };
      kept.emplace_back(tile, rows_[slots_.find_or_add(row_hash, same, make).row]);
    }
    return kept;
  }

 private:
  // A kept row's words beside it, so that a comparison reads them without going through the
  // row; 16 bytes, so that a slot is half a cache line.
  struct Kept {
    const std::uint32_t* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t row = 0;  // into rows_
  };
  HashedSlots<Kept> slots_;
  std::vector<SharedRow> rows_;
  std::vector<std::size_t> hashes_;  // of the epoch at hand
};

// Keeps the tiles' programs of one lowered exchange phase in `kept`, moving them out of `phase`
// (or, given `rows`, sharing an equal program it holds); a phase without transfers keeps nothing.
std::expected<void, CompileError> keep_programs(const Schedule& schedule,
                                                LoweredExchangePhase& phase,
                                                std::vector<KeptExchangePhase>& kept_phases,
                                                RowTable* rows) {
  if (phase.epochs.empty()) return {};
  KeptExchangePhase kept{phase.phase, {}};
  kept.epochs.reserve(phase.epochs.size());
  for (LoweredExchangeEpoch& epoch : phase.epochs) {
    for (const auto& [tile, words] : epoch.tile_rows) {
      // A tile past the schedule's own tiles would get no program, and its half of the
      // transfer would silently vanish.
      if (tile >= schedule.tile_count) {
        return std::unexpected(CompileError::graph(
            fmt::format("exchange phase {} transfer tile {} exceeds tile count {}", phase.phase,
                        tile, schedule.tile_count)));
      }
    }
    if (rows != nullptr) {
      kept.epochs.push_back(rows->keep(epoch.tile_rows));
      continue;
    }
    TileRows& tile_rows = kept.epochs.emplace_back();
    tile_rows.reserve(epoch.tile_rows.size());
    for (auto& [tile, words] : epoch.tile_rows) {
      tile_rows.emplace_back(tile, kept_row(std::move(words)));
    }
  }
  kept_phases.push_back(std::move(kept));
  return {};
}

std::expected<std::vector<LoweredTileProgram>, CompileError> assemble_programs(
    const Schedule& schedule, const AllocationIndex& index,
    std::vector<KeptExchangePhase> exchanges) {
  const std::uint16_t tile_count = schedule.tile_count;
  // Per tile, how many records it holds, so that every list is allocated once at its size.
  std::vector<std::uint32_t> own_rows(tile_count, 0);
  std::vector<std::uint32_t> own_commands(tile_count, 0);
  for (const KeptExchangePhase& exchange : exchanges) {
    for (const auto& rows : exchange.epochs) {
      for (const auto& [tile, row] : rows) ++own_rows[tile];
    }
  }
  for (const Phase& phase : schedule.phases) {
    const ComputePhase* compute = phase.as_compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      if (command.tile >= tile_count) {
        return std::unexpected(CompileError::graph(fmt::format(
            "compute command tile {} exceeds tile count {}", command.tile, tile_count)));
      }
      ++own_commands[command.tile];
    }
  }

  // An own step keeps its record's index in 31 bits.
  constexpr std::uint32_t kMostRecords = std::uint32_t{1} << 31;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    if (own_rows[tile] >= kMostRecords || own_commands[tile] >= kMostRecords) {
      return std::unexpected(CompileError::graph(
          fmt::format("tile {} has more exchange steps or commands than a program indexes", tile)));
    }
  }

  auto slots = std::make_shared<LoweredStepSlots>();
  const SharedRow inactive = std::make_shared<const std::vector<std::uint32_t>>(
      nuv_exchange::kInactiveRow.begin(), nuv_exchange::kInactiveRow.end());
  struct Building {
    std::vector<LoweredTileStep::Exchange> exchanges;
    std::uint32_t extra = 0;  // steps beyond one per slot: a second command of a phase, ...
    std::uint32_t last_slot = UINT32_MAX;
  };
  std::vector<Building> building(tile_count);
  std::vector<std::uint32_t> own_steps(tile_count, 0);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    building[tile].exchanges.reserve(own_rows[tile]);
    own_steps[tile] = own_rows[tile] + own_commands[tile];
  }
  const auto blocks = std::make_shared<TileBlocks>(own_steps, own_commands);
  const auto own_step = [&](std::uint16_t tile, std::uint32_t slot, std::uint32_t index,
                            bool exchange) {
    Building& b = building[tile];
    if (b.last_slot == slot) ++b.extra;
    b.last_slot = slot;
    blocks->own.add(tile,
                    {.step = slot + b.extra, .slot = slot, .index = index, .exchange = exchange});
  };

  auto next_exchange = exchanges.begin();
  for (PhaseIndex p = 0; p < schedule.phases.size(); ++p) {
    if (schedule.phases[p].is_exchange()) {
      if (next_exchange == exchanges.end() || next_exchange->phase != p) continue;
      for (std::uint32_t e = 0; e < next_exchange->epochs.size(); ++e) {
        const auto slot = static_cast<std::uint32_t>(slots->slots.size());
        slots->slots.push_back({.exchange = true, .index = slots->inactive.size()});
        slots->inactive.push_back({p, e, inactive});
        for (auto& [tile, row] : next_exchange->epochs[e]) {
          Building& b = building[tile];
          own_step(tile, slot, static_cast<std::uint32_t>(b.exchanges.size()), true);
          b.exchanges.push_back({p, e, std::move(row)});
        }
      }
      // The programs now hold these rows; nothing else is needed of the phase.
      next_exchange->epochs = {};
      ++next_exchange;
      continue;
    }

    const ComputePhase& compute = *schedule.phases[p].as_compute();
    const auto slot = static_cast<std::uint32_t>(slots->slots.size());
    slots->slots.push_back({.exchange = false, .index = slots->idle.size()});
    slots->idle.push_back({compute.op, p});
    for (const KernelCommand& command : compute.commands) {
      const auto output_address = index.home_address(command.output, command.tile);
      if (!output_address) return std::unexpected(output_address.error());
      InlineVector<std::uint32_t, 2> input_addresses;
      for (const TensorId input : command.inputs) {
        const auto address = index.compute_input_address(input, command.tile, p);
        if (!address) return std::unexpected(address.error());
        input_addresses.push_back(*address);
      }
      const std::uint32_t added = blocks->commands.add(
          command.tile, LoweredComputeCommand{.op = compute.op,
                                              .phase = p,
                                              .command = &command,
                                              .output_address = *output_address,
                                              .input_addresses = std::move(input_addresses)});
      own_step(command.tile, slot, added, false);
    }
  }

  const std::size_t slot_count = slots->slots.size();
  const std::shared_ptr<const LoweredStepSlots> shared = std::move(slots);
  std::vector<LoweredTileProgram> programs;
  programs.reserve(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    Building& b = building[tile];
    programs.push_back(LoweredTileProgram{
        tile, LoweredTileSteps(shared, slot_count + b.extra, blocks, blocks->own.of(tile),
                               std::move(b.exchanges), blocks->commands.of(tile))});
  }

  NUV_INFO("nuv_compiler", "lowered per-tile programs", log::field("tiles", programs.size()));
  return programs;
}

}  // namespace

std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
    const Schedule& schedule, const nuv_exchange::Topology& topology) {
  // Lower every exchange phase first, keeping only the tiles' programs; the groups are dropped
  // phase by phase.
  const AllocationIndex index(schedule.allocations);
  std::vector<KeptExchangePhase> exchanges;
  {
    RowTable rows;
    auto lowered =
        lower_exchanges_each(schedule, topology, index, [&](LoweredExchangePhase&& phase) {
          return keep_programs(schedule, phase, exchanges, &rows);
        });
    if (!lowered) return std::unexpected(lowered.error());
  }
  return assemble_programs(schedule, index, std::move(exchanges));
}

std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
    const Schedule& schedule, const nuv_exchange::Topology& topology,
    std::vector<LoweredExchangePhase>&& exchanges) {
  // The exchange lowering's first check, which the plain function would give before any other.
  if (topology.tile_count() < schedule.tile_count) {
    return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
  }
  std::vector<LoweredExchangePhase> taken = std::move(exchanges);
  std::vector<KeptExchangePhase> kept_phases;
  auto next = taken.begin();
  const auto not_followed = [](PhaseIndex phase) {
    return CompileError::graph(
        fmt::format("exchange lowering does not follow the schedule at phase {}", phase));
  };
  for (PhaseIndex p = 0; p < schedule.phases.size(); ++p) {
    if (!schedule.phases[p].is_exchange()) continue;
    if (next == taken.end() || next->phase != p) return std::unexpected(not_followed(p));
    // Each row is kept as the exchange lowering made it: finding equal rows would read every
    // word of a lowering made long before, a cost the caller chose not to pay twice.
    if (auto kept = keep_programs(schedule, *next, kept_phases, nullptr); !kept) {
      return std::unexpected(kept.error());
    }
    // Only the programs are needed: the groups go now, not when the whole lowering is done.
    *next = LoweredExchangePhase{};
    ++next;
  }
  if (next != taken.end()) return std::unexpected(not_followed(next->phase));
  taken = {};
  const AllocationIndex index(schedule.allocations);
  return assemble_programs(schedule, index, std::move(kept_phases));
}

void discard_profile_metadata(Schedule& schedule, PhaseIndex start, PhaseIndex end) {
  end = std::min(end, schedule.phases.size());
  for (PhaseIndex p = start; p < end; ++p) {
    ComputePhase* compute = schedule.phases[p].as_compute();
    if (compute == nullptr) continue;
    for (KernelCommand& command : compute->commands) {
      command.specialization.shape.clear();
      command.specialization.role.clear();
      command.metadata.clear();
    }
  }
}

}  // namespace nuv_compiler
