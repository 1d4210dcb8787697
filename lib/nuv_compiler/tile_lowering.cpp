#include "nuv_compiler/tile_lowering.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "nuv_compiler/exchange_lowering.hpp"
#include "nuv_compiler/memory_search.hpp"
#include "nuv_exchange/rows.hpp"
#include "platform/debug.hpp"
#include "platform/large_lists.hpp"
#include "platform/log.hpp"

namespace nuv_compiler {
namespace {

namespace log = nuv_platform::log;
using nuv_platform::advise_large_pages;

// What the step lists keep of one lowered exchange phase, whose programs are already in the
// tiles' exchange records: per epoch, the tiles that take part, ascending.
struct KeptExchangePhase {
  PhaseIndex phase = 0;
  std::vector<std::vector<std::uint16_t>> epochs;
};

// What one tile's steps refer to, built as lists.
struct TileLists {
  std::vector<LoweredTileSteps::Own> own;
  std::vector<LoweredTileStep::Exchange> exchanges;
  std::vector<LoweredComputeCommand> commands;
  std::vector<LoweredCallWords> call_words;
};

LoweredCallWords call_words_of(const KernelCommand& command) {
  return {command.specialization.operation, command.arguments};
}

}  // namespace

LoweredTileSteps::LoweredTileSteps(std::shared_ptr<const LoweredStepSlots> slots, std::size_t size,
                                   std::vector<Own> own,
                                   std::vector<LoweredTileStep::Exchange> exchanges,
                                   std::vector<LoweredComputeCommand> commands)
    : slots_(std::move(slots)), size_(size) {
  auto held = std::make_shared<TileLists>(std::move(own), std::move(exchanges), std::move(commands),
                                          std::vector<LoweredCallWords>{});
  held->call_words.reserve(held->commands.size());
  for (const LoweredComputeCommand& command : held->commands) {
    held->call_words.push_back(call_words_of(*command.command));
  }
  own_ = held->own;
  exchanges_ = held->exchanges;
  commands_ = held->commands;
  call_words_ = held->call_words;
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
      : begin_(counts.size() + 1, 0), filled_(counts.size(), 0) {
    for (std::size_t tile = 0; tile < counts.size(); ++tile) {
      begin_[tile] = total_;
      total_ += counts[tile];
    }
    begin_.back() = total_;
    if (total_ > 0) {
      storage_ = std::allocator<T>().allocate(total_);
      advise_large_pages(storage_, total_ * sizeof(T));
    }
  }
  TileBlock(const TileBlock&) = delete;
  TileBlock& operator=(const TileBlock&) = delete;
  ~TileBlock() {
    for (std::size_t tile = 0; tile < filled_.size(); ++tile) {
      std::destroy_n(storage_ + begin_[tile], filled_[tile]);
    }
    if (storage_ != nullptr) std::allocator<T>().deallocate(storage_, total_);
  }

  // Adds the tile's next record, within the count it was given, and returns its index among
  // the tile's records.
  std::uint32_t add(std::uint16_t tile, T&& record) {
    if (begin_[tile] + filled_[tile] == begin_[std::size_t{tile} + 1]) {
      nuv_platform::internal_fault("nuv_compiler", "a tile's records outgrow their count");
    }
    std::construct_at(storage_ + begin_[tile] + filled_[tile], std::move(record));
    return filled_[tile]++;
  }
  std::span<const T> of(std::uint16_t tile) const {
    return {storage_ + begin_[tile], filled_[tile]};
  }
  std::span<T> of(std::uint16_t tile) { return {storage_ + begin_[tile], filled_[tile]}; }
  // The records of all tiles together, as counted.
  std::size_t total() const { return total_; }

 private:
  std::vector<std::size_t> begin_;  // and the end of the last tile's range
  std::vector<std::uint32_t> filled_;
  std::size_t total_ = 0;
  T* storage_ = nullptr;
};

using ExchangeBlock = TileBlock<LoweredTileStep::Exchange>;

// What every tile's steps refer to: their own steps, their exchange records (filled while the
// exchanges are lowered), their commands and the commands' call words.
struct TileBlocks {
  TileBlocks(std::shared_ptr<ExchangeBlock> exchange_records,
             std::span<const std::uint32_t> own_counts,
             std::span<const std::uint32_t> command_counts)
      : exchanges(std::move(exchange_records)),
        own(own_counts),
        commands(command_counts),
        call_words(command_counts) {}
  std::shared_ptr<ExchangeBlock> exchanges;
  TileBlock<LoweredTileSteps::Own> own;
  TileBlock<LoweredComputeCommand> commands;
  TileBlock<LoweredCallWords> call_words;  // one per command, at the same index
};

// A lowered program as the tile programs hold it, without room to spare.
SharedRow kept_row(std::vector<std::uint32_t>&& words) {
  words.shrink_to_fit();
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(words));
}

// The exchange programs kept so far, each once. The layers of a deep schedule repeat most of
// their programs word for word (nine so400m-shaped encoder layers have 2.7 million steps that take
// part in an exchange but 450 thousand distinct programs), so equal programs share one row.
//
// Millions of rows are looked up at random, so the table is kept small: a slot is a row number
// and the high half of the row's hash (8 bytes), and the words, their count and the whole hash
// lie beside the rows, where growing reads them in order to place the rows again.
//
// The kept rows lie side by side in one list that every step's row shares as its one owner: a
// step then takes its row without reading anything of it, where a row of its own count would cost
// a cache miss per step (and again per step when the programs go), and a row costs one heap block
// (its words) rather than two.
class RowTable {
 public:
  // Room for `most_rows` rows, so that the rows are never moved as they grow in number: address
  // space only, as the rows beyond those kept are never written. Written by the million, the
  // lists fault once per large page rather than once per page.
  explicit RowTable(std::size_t most_rows) : rows_(std::make_shared<KeptRows>()) {
    most_rows = std::min<std::size_t>(most_rows, kMostRows);
    rows_->reserve(most_rows);
    advise_large_pages(rows_->data(), rows_->capacity() * sizeof(std::vector<std::uint32_t>));
    kept_.reserve(most_rows);
    advise_large_pages(kept_.data(), kept_.capacity() * sizeof(Kept));
  }

  // An epoch's programs, each the kept row of equal words or else kept as a new row, handed to
  // `take(tile, row)` in tile order.
  template <class Take>
  void keep(std::vector<TileProgram>& tile_rows, Take&& take) {
    // The table and the kept rows are far larger than the caches: the epoch's slots are asked
    // for first, then the rows they name, then those rows' words, so that the epoch waits for
    // memory about once rather than three times per row.
    if (2 * (rows_->size() + tile_rows.size()) > slots_.size()) {
      grow(rows_->size() + tile_rows.size());
    }
    hashes_.clear();
    for (const auto& [tile, words] : tile_rows) {
      hashes_.push_back(std::hash<std::string_view>{}(std::string_view(
          reinterpret_cast<const char*>(words.data()), words.size() * sizeof(std::uint32_t))));
      __builtin_prefetch(&slots_[home(hashes_.back())]);
    }
    for (const std::size_t hash : hashes_) {
      const Slot& slot = slots_[home(hash)];
      if (slot.row != kNone && slot.high == high(hash)) __builtin_prefetch(&kept_[slot.row]);
    }
    for (const std::size_t hash : hashes_) {
      const Slot& slot = slots_[home(hash)];
      if (slot.row != kNone && slot.high == high(hash)) __builtin_prefetch(kept_[slot.row].data);
    }
    auto hash = hashes_.begin();
    for (auto& [tile, words] : tile_rows) {
      const std::size_t row_hash = *hash++;
      // A row beyond what the 32-bit fields hold, or past the room the rows were given, is kept
      // unshared rather than cut or moved.
      if (words.size() > kMostWords || rows_->size() >= rows_->capacity()) {
        take(tile, kept_row(std::move(words)));
        continue;
      }
      take(tile, SharedRow(rows_, &(*rows_)[find_or_add(row_hash, words)]));
    }
  }

 private:
  using KeptRows = std::vector<std::vector<std::uint32_t>>;
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t kMostWords = std::numeric_limits<std::uint32_t>::max();
  // Row numbers below the empty slot's.
  static constexpr std::size_t kMostRows = kNone;

  struct Slot {
    std::uint32_t row = kNone;  // into rows_ and kept_
    std::uint32_t high = 0;     // of the row's hash
  };
  // A kept row's words beside it, so that a comparison reads them without going through the row.
  struct Kept {
    const std::uint32_t* data = nullptr;
    std::size_t hash = 0;
    std::uint32_t size = 0;
  };

  static std::uint32_t high(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
  std::size_t home(std::size_t hash) const { return hash & (slots_.size() - 1); }

  // The row of `words`, kept as a new row when no kept row holds them.
  std::uint32_t find_or_add(std::size_t hash, const std::vector<std::uint32_t>& words) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    for (; slots_[i].row != kNone; i = (i + 1) & mask) {
      if (slots_[i].high != high(hash)) continue;
      const Kept& kept = kept_[slots_[i].row];
      if (kept.size == words.size() && std::equal(words.begin(), words.end(), kept.data)) {
        return slots_[i].row;
      }
    }
    // A copy without room to spare, leaving the words for the lowering to fill again.
    const std::vector<std::uint32_t>& row = rows_->emplace_back(words.begin(), words.end());
    kept_.push_back({row.data(), hash, static_cast<std::uint32_t>(row.size())});
    slots_[i] = {static_cast<std::uint32_t>(rows_->size() - 1), high(hash)};
    return slots_[i].row;
  }

  // Makes room for `rows` rows with the table at most half full, placing the kept rows again.
  void grow(std::size_t rows) {
    std::size_t size = std::max<std::size_t>(64, slots_.size());
    while (2 * rows > size) size *= 2;
    // Probed at random: on large pages a probe rarely misses the address cache, and filling the
    // table faults once per large page instead of once per page.
    std::vector<Slot> grown;
    grown.reserve(size);
    advise_large_pages(grown.data(), size * sizeof(Slot));
    grown.resize(size);
    slots_ = std::move(grown);
    const std::size_t mask = size - 1;
    for (std::uint32_t row = 0; row < kept_.size(); ++row) {
      std::size_t i = kept_[row].hash & mask;
      while (slots_[i].row != kNone) i = (i + 1) & mask;
      slots_[i] = {row, high(kept_[row].hash)};
    }
  }

  std::vector<Slot> slots_;  // a power of two of them
  // Never grown past its first room, as the steps point into it.
  std::shared_ptr<KeptRows> rows_;
  std::vector<Kept> kept_;           // beside rows_
  std::vector<std::size_t> hashes_;  // of the epoch at hand
};

// Keeps the tiles' programs of one lowered exchange phase as their exchange records in `records`,
// moving them out of `phase` (or, given `rows`, sharing an equal program it holds), and the tiles
// taking part in `kept_phases`; a phase without transfers keeps nothing.
std::expected<void, CompileError> keep_programs(const Schedule& schedule,
                                                LoweredExchangePhase& phase,
                                                std::vector<KeptExchangePhase>& kept_phases,
                                                ExchangeBlock& records, RowTable* rows) {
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
    const auto e = static_cast<std::uint32_t>(kept.epochs.size());
    std::vector<std::uint16_t>& tiles = kept.epochs.emplace_back();
    tiles.reserve(epoch.tile_rows.size());
    const auto take = [&](std::uint16_t tile, SharedRow row) {
      tiles.push_back(tile);
      records.add(tile, {phase.phase, e, std::move(row)});
    };
    if (rows != nullptr) {
      rows->keep(epoch.tile_rows, take);
      continue;
    }
    for (auto& [tile, words] : epoch.tile_rows) take(tile, kept_row(std::move(words)));
  }
  kept_phases.push_back(std::move(kept));
  return {};
}

// Where the compute phase at hand reads its commands' inputs, remembered for the phase: a
// tile's commands of one phase read the same tensors again (the blocks of a multiply's row or
// column), and each search of the index reads allocations scattered over a gigabyte.
class PhaseInputAddresses {
 public:
  explicit PhaseInputAddresses(const AllocationIndex& index) : index_(index), entries_(kEntries) {}

  // Forgets the addresses of the phase before.
  void start(PhaseIndex phase) {
    phase_ = phase;
    if (++generation_ == 0) {
      std::ranges::fill(entries_, Entry{});
      generation_ = 1;
    }
  }

  // Asks the memory for where the tensor lies on the tile, unless the phase found it already:
  // a search of the index is as costly as the lookup it stands before.
  void prefetch(TensorId tensor, std::uint16_t tile) const {
    if (!holds(entries_[entry_of(tensor, tile)], tensor, tile)) index_.prefetch(tensor, tile);
  }

  // As AllocationIndex::compute_input_address in the phase at hand.
  std::expected<std::uint32_t, CompileError> address(TensorId tensor, std::uint16_t tile) {
    Entry& entry = entries_[entry_of(tensor, tile)];
    if (holds(entry, tensor, tile)) return entry.address;
    auto address = index_.compute_input_address(tensor, tile, phase_);
    if (address) entry = Entry{tensor, generation_, tile, *address};
    return address;
  }

 private:
  static constexpr int kEntryBits = 12;
  static constexpr std::size_t kEntries = std::size_t{1} << kEntryBits;
  struct Entry {
    TensorId tensor = 0;
    std::uint32_t generation = 0;  // of the phase it was found in; 0 for none
    std::uint16_t tile = 0;
    std::uint32_t address = 0;
  };

  static std::size_t entry_of(TensorId tensor, std::uint16_t tile) {
    const std::uint64_t key = (std::uint64_t{tensor} << 16 | tile) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(key >> (64 - kEntryBits));
  }
  bool holds(const Entry& entry, TensorId tensor, std::uint16_t tile) const {
    return entry.generation == generation_ && entry.tensor == tensor && entry.tile == tile;
  }

  const AllocationIndex& index_;
  std::vector<Entry> entries_;
  PhaseIndex phase_ = 0;
  std::uint32_t generation_ = 0;
};

// Per tile, how many exchange records and compute commands its program holds, so that every
// list is allocated once at its size.
struct OwnCounts {
  std::vector<std::uint32_t> steps;  // exchange records and commands
  std::vector<std::uint32_t> commands;
};

// Fails when a command lies past the schedule's tiles or a tile has more records of a kind than
// an own step indexes (31 bits).
std::expected<OwnCounts, CompileError> count_own_steps(const Schedule& schedule,
                                                       const ExchangeBlock& records) {
  const std::uint16_t tile_count = schedule.tile_count;
  OwnCounts counts{std::vector<std::uint32_t>(tile_count, 0),
                   std::vector<std::uint32_t>(tile_count, 0)};
  for (const Phase& phase : schedule.phases) {
    const ComputePhase* compute = phase.as_compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      if (command.tile >= tile_count) {
        return std::unexpected(CompileError::graph(fmt::format(
            "compute command tile {} exceeds tile count {}", command.tile, tile_count)));
      }
      ++counts.commands[command.tile];
    }
  }
  constexpr std::uint32_t kMostRecords = std::uint32_t{1} << 31;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    const auto rows = static_cast<std::uint32_t>(records.of(tile).size());
    if (rows >= kMostRecords || counts.commands[tile] >= kMostRecords) {
      return std::unexpected(CompileError::graph(
          fmt::format("tile {} has more exchange steps or commands than a program indexes", tile)));
    }
    counts.steps[tile] = rows + counts.commands[tile];
  }
  return counts;
}

// Every tile's own steps as they are laid into the shared slots: a step takes its slot's place
// in the tile's program, after the tile's extra steps so far (a second command of a phase, ...).
class OwnStepPlacer {
 public:
  explicit OwnStepPlacer(std::uint16_t tile_count) : building_(tile_count) {}

  void place(TileBlocks& blocks, std::uint16_t tile, std::uint32_t slot, std::uint32_t index,
             bool exchange) {
    Building& b = building_[tile];
    if (b.last_slot == slot) ++b.extra;
    b.last_slot = slot;
    blocks.own.add(tile,
                   {.step = slot + b.extra, .slot = slot, .index = index, .exchange = exchange});
  }
  // The index of the tile's next exchange record, taken into a step.
  std::uint32_t take_exchange(std::uint16_t tile) { return building_[tile].exchanges++; }
  std::uint32_t extra_steps(std::uint16_t tile) const { return building_[tile].extra; }

 private:
  struct Building {
    std::uint32_t exchanges = 0;  // exchange records taken into steps so far
    std::uint32_t extra = 0;      // steps beyond one per slot
    std::uint32_t last_slot = UINT32_MAX;
  };
  std::vector<Building> building_;
};

// Lays one exchange phase into the slots, a slot per epoch whose idle form is the inactive row,
// and each tile taking part its next exchange record there. The phase's epochs are let go.
void lay_exchange_phase(PhaseIndex p, KeptExchangePhase& phase, const SharedRow& inactive,
                        LoweredStepSlots& slots, TileBlocks& blocks, OwnStepPlacer& placer) {
  for (std::uint32_t e = 0; e < phase.epochs.size(); ++e) {
    const auto slot = static_cast<std::uint32_t>(slots.slots.size());
    slots.slots.push_back({.exchange = true, .index = slots.inactive.size()});
    slots.inactive.push_back({p, e, inactive});
    for (const std::uint16_t tile : phase.epochs[e]) {
      placer.place(blocks, tile, slot, placer.take_exchange(tile), true);
    }
  }
  phase.epochs = {};
}

// Lays one compute phase into the slots, a slot whose idle form is the phase's idle step, and
// each command into its tile's commands with the addresses of its output and inputs.
std::expected<void, CompileError> lay_compute_phase(PhaseIndex p, const ComputePhase& compute,
                                                    const AllocationIndex& index,
                                                    PhaseInputAddresses& input_addresses_of,
                                                    LoweredStepSlots& slots, TileBlocks& blocks,
                                                    OwnStepPlacer& placer) {
  const auto slot = static_cast<std::uint32_t>(slots.slots.size());
  slots.slots.push_back({.exchange = false, .index = slots.idle.size()});
  slots.idle.push_back({compute.op, p});
  input_addresses_of.start(p);
  // Each command's allocations are asked for ahead of their lookups, step by step (see
  // AllocationIndex::prefetch_group), kAhead commands apart.
  constexpr std::size_t kAhead = 6;
  const auto& commands = compute.commands;
  for (std::size_t c = 0; c < commands.size(); ++c) {
    if (c + 3 * kAhead < commands.size()) {
      const KernelCommand& later = commands[c + 3 * kAhead];
      index.prefetch_group(later.output);
      for (const TensorId input : later.inputs) index.prefetch_group(input);
    }
    if (c + 2 * kAhead < commands.size()) {
      const KernelCommand& later = commands[c + 2 * kAhead];
      index.prefetch_tiles(later.output);
      for (const TensorId input : later.inputs) index.prefetch_tiles(input);
    }
    if (c + kAhead < commands.size()) {
      const KernelCommand& later = commands[c + kAhead];
      index.prefetch(later.output, later.tile);
      for (const TensorId input : later.inputs) input_addresses_of.prefetch(input, later.tile);
    }
    const KernelCommand& command = commands[c];
    const auto output_address = index.home_address(command.output, command.tile);
    if (!output_address) return std::unexpected(output_address.error());
    InlineVector<std::uint32_t, 2> input_addresses;
    for (const TensorId input : command.inputs) {
      const auto address = input_addresses_of.address(input, command.tile);
      if (!address) return std::unexpected(address.error());
      input_addresses.push_back(*address);
    }
    blocks.call_words.add(command.tile, call_words_of(command));
    const std::uint32_t added = blocks.commands.add(
        command.tile, LoweredComputeCommand{.op = compute.op,
                                            .phase = p,
                                            .command = &command,
                                            .output_address = *output_address,
                                            .input_addresses = std::move(input_addresses)});
    placer.place(blocks, command.tile, slot, added, false);
  }
  return {};
}

// The tiles' programs: the schedule's phases laid into shared slots, one per exchange epoch and
// per compute phase, and each tile's own steps (its exchange records in `records`, in the order
// of `exchanges`, and its commands) placed among them.
std::expected<std::vector<LoweredTileProgram>, CompileError> assemble_programs(
    const Schedule& schedule, const AllocationIndex& index,
    std::vector<KeptExchangePhase> exchanges, std::shared_ptr<ExchangeBlock> records) {
  const std::uint16_t tile_count = schedule.tile_count;
  auto counts = count_own_steps(schedule, *records);
  if (!counts) return std::unexpected(counts.error());
  auto slots = std::make_shared<LoweredStepSlots>();
  const SharedRow inactive = std::make_shared<const std::vector<std::uint32_t>>(
      nuv_exchange::kInactiveRow.begin(), nuv_exchange::kInactiveRow.end());
  const auto blocks =
      std::make_shared<TileBlocks>(std::move(records), counts->steps, counts->commands);
  OwnStepPlacer placer(tile_count);
  PhaseInputAddresses input_addresses_of(index);
  auto next_exchange = exchanges.begin();
  for (PhaseIndex p = 0; p < schedule.phases.size(); ++p) {
    if (const ComputePhase* compute = schedule.phases[p].as_compute()) {
      auto laid =
          lay_compute_phase(p, *compute, index, input_addresses_of, *slots, *blocks, placer);
      if (!laid) return std::unexpected(laid.error());
    } else if (next_exchange != exchanges.end() && next_exchange->phase == p) {
      lay_exchange_phase(p, *next_exchange, inactive, *slots, *blocks, placer);
      ++next_exchange;
    }
  }

  const std::size_t slot_count = slots->slots.size();
  const std::shared_ptr<const LoweredStepSlots> shared = std::move(slots);
  std::vector<LoweredTileProgram> programs;
  programs.reserve(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    programs.push_back(LoweredTileProgram{
        tile, LoweredTileSteps(shared, slot_count + placer.extra_steps(tile), blocks,
                               blocks->own.of(tile), blocks->exchanges->of(tile),
                               blocks->commands.of(tile), blocks->call_words.of(tile))});
  }

  NUV_INFO("nuv_compiler", "lowered per-tile programs", log::field("tiles", programs.size()));
  return programs;
}

// Room for every tile's exchange records, one per exchange phase with transfers that the tile
// sends or receives in: the records go straight to their tile's range as each phase is lowered.
// A tile past the schedule's gets none, as keeping its program is refused first.
std::shared_ptr<ExchangeBlock> exchange_records(const Schedule& schedule) {
  const std::uint16_t tile_count = schedule.tile_count;
  std::vector<std::uint32_t> counts(tile_count, 0);
  constexpr PhaseIndex kNotYet = std::numeric_limits<PhaseIndex>::max();
  std::vector<PhaseIndex> counted_in(tile_count, kNotYet);
  const auto count = [&](std::uint16_t tile, PhaseIndex p) {
    if (tile >= tile_count || counted_in[tile] == p) return;
    counted_in[tile] = p;
    ++counts[tile];
  };
  for (PhaseIndex p = 0; p < schedule.phases.size(); ++p) {
    const ExchangePhase* exchange = schedule.phases[p].as_exchange();
    if (exchange == nullptr) continue;
    for (const Transfer& transfer : exchange->transfers) {
      count(transfer.source_tile, p);
      count(transfer.destination_tile, p);
    }
  }
  return std::make_shared<ExchangeBlock>(counts);
}

// The same for exchanges already lowered: one record per epoch a tile has a program in.
std::shared_ptr<ExchangeBlock> exchange_records(const Schedule& schedule,
                                                std::span<const LoweredExchangePhase> exchanges) {
  std::vector<std::uint32_t> counts(schedule.tile_count, 0);
  for (const LoweredExchangePhase& phase : exchanges) {
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      for (const auto& [tile, words] : epoch.tile_rows) {
        if (tile < counts.size()) ++counts[tile];
      }
    }
  }
  return std::make_shared<ExchangeBlock>(counts);
}

}  // namespace

std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
    const Schedule& schedule, const nuv_exchange::Topology& topology) {
  // Lower every exchange phase first, keeping only the tiles' programs; the groups are dropped
  // phase by phase.
  const AllocationIndex index(schedule.allocations);
  std::vector<KeptExchangePhase> exchanges;
  auto records = exchange_records(schedule);
  {
    // At most one distinct row per exchange record.
    RowTable rows(records->total());
    auto lowered =
        lower_exchanges_each(schedule, topology, index, [&](LoweredExchangePhase&& phase) {
          return keep_programs(schedule, phase, exchanges, *records, &rows);
        });
    if (!lowered) return std::unexpected(lowered.error());
  }
  return assemble_programs(schedule, index, std::move(exchanges), std::move(records));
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
  auto records = exchange_records(schedule, taken);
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
    if (auto kept = keep_programs(schedule, *next, kept_phases, *records, nullptr); !kept) {
      return std::unexpected(kept.error());
    }
    // Only the programs are needed: the groups go now, not when the whole lowering is done.
    *next = LoweredExchangePhase{};
    ++next;
  }
  if (next != taken.end()) return std::unexpected(not_followed(next->phase));
  taken = {};
  const AllocationIndex index(schedule.allocations);
  return assemble_programs(schedule, index, std::move(kept_phases), std::move(records));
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
