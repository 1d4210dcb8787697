#include "nuv_compiler/exchange_lowering.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <queue>
#include <ranges>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "nuv_compiler/memory_search.hpp"
#include "nuv_exchange/instructions.hpp"
#include "nuv_exchange/program.hpp"
#include "nuv_exchange/rows.hpp"
#include "nuv_exchange/timing.hpp"
#include "platform/checked.hpp"
#include "platform/log.hpp"

namespace nuv_compiler {
namespace {

namespace ex = nuv_exchange;
namespace log = nuv_platform::log;

constexpr std::string_view kTarget = "nuv_compiler";

// A tensor on one logical tile.
struct Location {
  TensorId tensor = 0;
  std::uint16_t tile = 0;
  friend bool operator==(const Location&, const Location&) = default;
};

struct LocationHash {
  std::size_t operator()(const Location& location) const noexcept {
    std::uint64_t key = (static_cast<std::uint64_t>(location.tensor) << 16) ^ location.tile;
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<std::size_t>(key);
  }
};

using LocationSet = std::unordered_set<Location, LocationHash>;

// Keys seen in one phase, each with a number: open addressing in one block that the phases
// share, as a phase's lookups are many and short-lived. A new phase starts a new generation
// instead of clearing the block.
template <class Key, class Hash>
class PhaseKeys {
 public:
  // Forgets every key and makes room for `count` of them.
  void start(std::size_t count) {
    const std::size_t size = std::bit_ceil(std::max<std::size_t>(2 * count, 16));
    if (size > slots_.size() || ++generation_ == 0) {
      slots_.assign(std::max(size, slots_.size()), Slot{});
      generation_ = 1;
    }
  }

  // The number of `key`, given `number` when it is new; whether it was new.
  std::pair<std::uint32_t, bool> try_emplace(const Key& key, std::uint32_t number) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Hash{}(key)&mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.generation != generation_) {
        slot = {key, number, generation_};
        return {number, true};
      }
      if (slot.key == key) return {slot.number, false};
    }
  }

 private:
  struct Slot {
    Key key{};
    std::uint32_t number = 0;
    std::uint32_t generation = 0;
  };
  std::vector<Slot> slots_;
  std::uint32_t generation_ = 0;
};

// Transfers of one source, tensor and size, gathered: one sender row reaches all destinations.
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor = 0;
  std::uint32_t bytes = 0;
  std::vector<std::uint16_t> destinations;
};

// ---- Debug renderings (built only when the DEBUG events are recorded) ----

std::string hex_words(std::span<const std::uint32_t> words) {
  return fmt::format("[{:#010x}]", fmt::join(words, ", "));
}

std::string hex_rows(std::span<const ex::Row> rows) {
  return fmt::format(
      "[{}]",
      fmt::join(rows | std::views::transform([](const ex::Row& row) { return hex_words(row); }),
                ", "));
}

std::string tile_rows_debug(std::span<const TileProgram> rows) {
  return fmt::format("{{{}}}", fmt::join(rows | std::views::transform([](const auto& entry) {
                                           return fmt::format("{}: {}", entry.first,
                                                              hex_words(entry.second));
                                         }),
                                         ", "));
}

// Whether the tile holds the tensor when exchange phase `phase` begins: a home of any lifetime,
// or a staged copy available then, filled in an earlier phase and live until after `phase`.
bool held_before_phase(const AllocationIndex& index, const Location& location, PhaseIndex phase) {
  return std::ranges::any_of(index.at(location.tensor, location.tile), [&](const Allocation* a) {
    return a->kind.is_home() || (std::max<PhaseIndex>(a->live_from, a->kind.phase + 1) <= phase &&
                                 phase < a->live_until);
  });
}

// ---- Grouping, conflicts and colouring ----

struct GroupKey {
  std::uint16_t source = 0;
  TensorId tensor = 0;
  std::uint32_t bytes = 0;
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const noexcept {
    return LocationHash{}(Location{key.tensor, key.source}) ^
           (static_cast<std::size_t>(key.bytes) * 0x9E3779B97F4A7C15ULL);
  }
};

using GroupKeys = PhaseKeys<GroupKey, GroupKeyHash>;
using LocationKeys = PhaseKeys<Location, LocationHash>;

std::expected<void, CompileError> check_transfers(std::span<const Transfer> transfers,
                                                  LocationKeys& received) {
  received.start(transfers.size());
  for (const Transfer& transfer : transfers) {
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return std::unexpected(CompileError::graph("invalid exchange transfer"));
    }
    if (!received.try_emplace(Location{transfer.tensor, transfer.destination_tile}, 0).second) {
      return std::unexpected(
          CompileError::graph("multiple sends target one tensor region in an epoch"));
    }
  }
  return {};
}

// `group_of` is scratch that phases share.
std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers, GroupKeys& opened,
                                          std::vector<std::uint32_t>& group_of) {
  std::vector<PendingGroup> groups;
  opened.start(transfers.size());
  group_of.clear();
  // Each group's destinations are counted first, so that its list is allocated once.
  std::vector<std::uint32_t> destination_counts;
  for (const Transfer& transfer : transfers) {
    const GroupKey key{transfer.source_tile, transfer.tensor, transfer.bytes};
    const auto [group, inserted] =
        opened.try_emplace(key, static_cast<std::uint32_t>(groups.size()));
    if (inserted) {
      groups.push_back(PendingGroup{transfer.source_tile, transfer.tensor, transfer.bytes, {}});
      destination_counts.push_back(0);
    }
    group_of.push_back(group);
    ++destination_counts[group];
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    groups[g].destinations.reserve(destination_counts[g]);
  }
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    groups[group_of[t]].destinations.push_back(transfers[t].destination_tile);
  }
  for (PendingGroup& group : groups) {
    std::ranges::sort(group.destinations);
    const auto repeats = std::ranges::unique(group.destinations);
    group.destinations.erase(repeats.begin(), repeats.end());
  }
  return groups;
}

// Conflict graph in compressed rows: the neighbours of group g are
// neighbours[offsets[g] .. offsets[g + 1]), ascending. Two groups conflict exactly when they share
// a tile, so the graph is the union of one clique per tile over the groups touching it.
struct ConflictGraph {
  std::vector<std::size_t> offsets;  // the neighbour lists together can outgrow 32 bits
  std::vector<std::uint32_t> neighbours;

  std::span<const std::uint32_t> of(std::size_t group) const {
    return std::span<const std::uint32_t>(neighbours)
        .subspan(offsets[group], offsets[group + 1] - offsets[group]);
  }
};

ConflictGraph conflict_graph(std::span<const PendingGroup> groups) {
  // The groups touching each tile, ascending: tile t's run is incidence[first[t] .. first[t + 1]).
  // A group touches a tile once (destinations are unique and never the source).
  std::uint16_t top = 0;
  for (const PendingGroup& group : groups) {
    top = std::max(top, group.source);
    if (!group.destinations.empty()) top = std::max(top, group.destinations.back());
  }
  std::vector<std::uint32_t> first(std::size_t{top} + 2, 0);
  for (const PendingGroup& group : groups) {
    ++first[std::size_t{group.source} + 1];
    for (const std::uint16_t destination : group.destinations)
      ++first[std::size_t{destination} + 1];
  }
  for (std::size_t t = 1; t < first.size(); ++t) first[t] += first[t - 1];
  std::vector<std::uint32_t> incidence(first.back());
  {
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const auto group = static_cast<std::uint32_t>(g);
      incidence[fill[groups[g].source]++] = group;
      for (const std::uint16_t destination : groups[g].destinations) {
        incidence[fill[destination]++] = group;
      }
    }
  }

  ConflictGraph graph;
  graph.offsets.reserve(groups.size() + 1);
  graph.offsets.push_back(0);
  constexpr std::uint32_t kUnmarked = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> marked_by(groups.size(), kUnmarked);
  std::vector<std::uint32_t> found;
  const auto add_tile = [&](std::uint16_t tile, std::uint32_t self) {
    for (std::uint32_t i = first[tile]; i < first[std::size_t{tile} + 1]; ++i) {
      const std::uint32_t other = incidence[i];
      if (other == self || marked_by[other] == self) continue;
      marked_by[other] = self;
      found.push_back(other);
    }
  };
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto self = static_cast<std::uint32_t>(g);
    found.clear();
    add_tile(groups[g].source, self);
    for (const std::uint16_t destination : groups[g].destinations) add_tile(destination, self);
    std::ranges::sort(found);
    graph.neighbours.insert(graph.neighbours.end(), found.begin(), found.end());
    graph.offsets.push_back(graph.neighbours.size());
  }
  return graph;
}

// Colours by saturation and degree. The next group is the uncoloured one with the most distinct
// neighbour colours, then the most neighbours, then the smaller source tile, then the smaller
// tensor, then the higher index; it takes the smallest colour no neighbour has. Saturation only
// grows, so a max-heap with lazily dropped stale entries finds the next group.
//
// `neighbour_colours` is scratch that phases share, so that its lists keep their room.
std::vector<std::uint32_t> colour_groups(
    std::span<const PendingGroup> groups, const ConflictGraph& graph,
    std::vector<std::vector<std::uint32_t>>& neighbour_colours) {
  struct Candidate {
    std::uint32_t saturation;
    std::uint32_t degree;
    std::uint16_t source;
    TensorId tensor;
    std::uint32_t index;

    // Larger ranks first: more saturated, more neighbours, smaller source, smaller tensor,
    // higher index.
    bool operator<(const Candidate& other) const {
      return std::tuple(saturation, degree, other.source, other.tensor, index) <
             std::tuple(other.saturation, other.degree, source, tensor, other.index);
    }
  };

  constexpr std::uint32_t kUncoloured = std::numeric_limits<std::uint32_t>::max();
  const std::size_t count = groups.size();
  std::vector<std::uint32_t> colours(count, kUncoloured);
  // Per uncoloured group, the distinct colours of its coloured neighbours, ascending.
  if (neighbour_colours.size() < count) neighbour_colours.resize(count);
  for (std::size_t g = 0; g < count; ++g) neighbour_colours[g].clear();
  std::priority_queue<Candidate> queue;
  const auto candidate = [&](std::size_t g) {
    return Candidate{static_cast<std::uint32_t>(neighbour_colours[g].size()),
                     static_cast<std::uint32_t>(graph.of(g).size()), groups[g].source,
                     groups[g].tensor, static_cast<std::uint32_t>(g)};
  };
  for (std::size_t g = 0; g < count; ++g) queue.push(candidate(g));

  for (std::size_t step = 0; step < count; ++step) {
    Candidate next = queue.top();
    queue.pop();
    while (colours[next.index] != kUncoloured ||
           next.saturation != neighbour_colours[next.index].size()) {
      next = queue.top();
      queue.pop();
    }
    std::uint32_t colour = 0;
    for (const std::uint32_t used : neighbour_colours[next.index]) {
      if (used != colour) break;
      ++colour;
    }
    colours[next.index] = colour;
    for (const std::uint32_t neighbour : graph.of(next.index)) {
      if (colours[neighbour] != kUncoloured) continue;
      std::vector<std::uint32_t>& seen = neighbour_colours[neighbour];
      const auto at = std::ranges::lower_bound(seen, colour);
      if (at != seen.end() && *at == colour) continue;
      seen.insert(at, colour);
      queue.push(candidate(neighbour));
    }
  }
  return colours;
}

// ---- One exchange phase ----

// The lookups and lists every phase of one lowering reuses.
struct PhaseScratch {
  LocationKeys received;
  GroupKeys opened;
  std::vector<std::uint32_t> group_of;  // per transfer of a phase
  std::vector<std::vector<std::uint32_t>> neighbour_colours;
  // Tile -> position in a phase's builders, or kNoBuilder; reset after each phase.
  std::vector<std::uint32_t> builder_slot;
  // A phase's program builders, by first use; emptied after each phase.
  std::vector<std::pair<std::uint16_t, ex::PlanProgramBuilder>> builders;
  // Programs a visitor left behind (an equal program was already kept), emptied, for the next
  // phases' builders: millions of programs need then not each take and give back its memory.
  std::vector<std::vector<std::uint32_t>> spare_words;
};

class PhaseLowering {
 public:
  PhaseLowering(const ex::Topology& topology, const AllocationIndex& index, PhaseScratch& scratch)
      : topology_(topology),
        index_(index),
        keys_(scratch),
        builder_slot_(scratch.builder_slot),
        builders_(scratch.builders),
        spare_words_(scratch.spare_words) {}

  std::expected<LoweredExchangePhase, CompileError> lower(PhaseIndex phase,
                                                          std::span<const Transfer> transfers);

 private:
  std::expected<std::vector<std::vector<std::uint32_t>>, CompileError> order_slots(
      PhaseIndex phase, std::span<const PendingGroup> groups,
      std::span<const std::uint8_t> source_held, std::vector<std::vector<std::uint32_t>> classes);
  std::expected<std::uint32_t, CompileError> source_address(PhaseIndex phase,
                                                            const PendingGroup& group,
                                                            bool held_before) const;
  std::expected<std::uint32_t, CompileError> lower_group(PhaseIndex phase, PendingGroup& group,
                                                         bool source_held,
                                                         std::uint32_t schedule_offset,
                                                         LoweredExchangeGroup& lowered);
  ex::PlanProgramBuilder& builder(std::uint16_t tile);

  const ex::Topology& topology_;
  const AllocationIndex& index_;
  PhaseScratch& keys_;
  std::vector<std::uint32_t>& builder_slot_;
  std::vector<std::pair<std::uint16_t, ex::PlanProgramBuilder>>& builders_;
  std::vector<std::vector<std::uint32_t>>& spare_words_;
  LocationSet delivered_;                             // landed in an earlier slot of this phase
  std::vector<std::uint32_t> destination_addresses_;  // of the group being lowered
};

constexpr std::uint32_t kNoBuilder = std::numeric_limits<std::uint32_t>::max();

ex::PlanProgramBuilder& PhaseLowering::builder(std::uint16_t tile) {
  std::uint32_t& slot = builder_slot_[tile];
  if (slot == kNoBuilder) {
    slot = static_cast<std::uint32_t>(builders_.size());
    // Room for the entry word, one row and the closing words: most tiles take one row a phase.
    std::vector<std::uint32_t> words;
    if (spare_words_.empty()) {
      words.reserve(1 + ex::kRowWords + 2);
    } else {
      words = std::move(spare_words_.back());
      spare_words_.pop_back();
    }
    words.push_back(ex::kEntryWord);
    builders_.emplace_back(tile, ex::PlanProgramBuilder{.words = std::move(words)});
  }
  return builders_[slot].second;
}

std::expected<std::vector<std::vector<std::uint32_t>>, CompileError> PhaseLowering::order_slots(
    PhaseIndex phase, std::span<const PendingGroup> groups,
    std::span<const std::uint8_t> source_held, std::vector<std::vector<std::uint32_t>> classes) {
  // With every source held before the phase, every class is ready in colour order.
  if (std::ranges::all_of(source_held, [](std::uint8_t held) { return held != 0; })) {
    return classes;
  }
  std::vector<std::vector<std::uint32_t>> slots;
  slots.reserve(classes.size());
  const auto source_ready = [&](std::uint32_t g) {
    return source_held[g] != 0 || delivered_.contains(Location{groups[g].tensor, groups[g].source});
  };
  while (!classes.empty()) {
    const auto ready =
        std::ranges::find_if(classes, [&](const std::vector<std::uint32_t>& members) {
          return std::ranges::all_of(members, source_ready);
        });
    if (ready == classes.end()) {
      std::string waiting;
      for (const auto& members : classes) {
        for (const std::uint32_t g : members) {
          if (source_ready(g)) continue;
          if (!waiting.empty()) waiting += ", ";
          fmt::format_to(std::back_inserter(waiting), "tensor {} on tile {}", groups[g].tensor,
                         groups[g].source);
        }
      }
      return std::unexpected(CompileError::graph(fmt::format(
          "exchange phase {} staging dependencies contain a cycle or missing source: {}", phase,
          waiting)));
    }
    for (const std::uint32_t g : *ready) {
      for (const std::uint16_t destination : groups[g].destinations) {
        delivered_.insert(Location{groups[g].tensor, destination});
      }
    }
    slots.push_back(std::move(*ready));
    classes.erase(ready);
  }
  return slots;
}

std::expected<std::uint32_t, CompileError> PhaseLowering::source_address(PhaseIndex phase,
                                                                         const PendingGroup& group,
                                                                         bool held_before) const {
  const auto candidates = index_.at(group.tensor, group.source);
  const auto first = [&](auto matches) -> const Allocation* {
    const auto found = std::ranges::find_if(candidates, matches);
    return found == candidates.end() ? nullptr : *found;
  };
  const auto earlier_staging = [&] {
    return first([&](const Allocation* a) {
      return a->kind.is_staging() && a->kind.phase < phase && a->live_at(phase);
    });
  };
  const auto home = [&] { return first([](const Allocation* a) { return a->kind.is_home(); }); };

  const Allocation* source = nullptr;
  if (held_before) {
    source = earlier_staging();
    if (source == nullptr) source = home();
  } else {
    // The data reached the tile in an earlier slot of this very phase.
    source = first(
        [&](const Allocation* a) { return a->kind == AllocationKind::exchange_staging(phase); });
    if (source == nullptr) source = earlier_staging();
    if (source == nullptr) source = home();
  }
  if (source == nullptr) {
    return std::unexpected(CompileError::memory(fmt::format(
        "missing source allocation for tensor {} on tile {}", group.tensor, group.source)));
  }
  return source->address;
}

// Lowers one group into `lowered`, taking over its destination list, and returns the largest
// event-cycle total of its rows.
std::expected<std::uint32_t, CompileError> PhaseLowering::lower_group(
    PhaseIndex phase, PendingGroup& group, bool source_held, std::uint32_t schedule_offset,
    LoweredExchangeGroup& lowered) {
  if (group.bytes == 0 || group.bytes % 4 != 0) {
    return std::unexpected(CompileError::graph(
        fmt::format("tensor {} exchange size is not whole words", group.tensor)));
  }
  const std::uint32_t words = group.bytes / 4;

  const auto source = source_address(phase, group, source_held);
  if (!source) return std::unexpected(source.error());

  destination_addresses_.clear();
  const AllocationKind landing = AllocationKind::exchange_staging(phase);
  for (const std::uint16_t destination : group.destinations) {
    const auto candidates = index_.at(group.tensor, destination);
    const auto found =
        std::ranges::find_if(candidates, [&](const Allocation* a) { return a->kind == landing; });
    if (found == candidates.end()) {
      return std::unexpected(CompileError::memory(fmt::format(
          "missing staging allocation for tensor {} on tile {}", group.tensor, destination)));
    }
    destination_addresses_.push_back((*found)->address);
  }

  lowered.source_tile = group.source;
  lowered.destination_tiles = std::move(group.destinations);
  lowered.tensor = group.tensor;
  lowered.bytes = group.bytes;
  lowered.addressing = ExchangeAddressing::Absolute;
  const std::vector<std::uint16_t>& destinations = lowered.destination_tiles;

  if (destinations.size() == 1 && schedule_offset == 0) {
    auto plan = topology_.point_to_point(group.source, destinations.front(), words);
    if (!plan) return std::unexpected(plan.error());
    const auto source_physical = topology_.physical(group.source);
    if (!source_physical) return std::unexpected(source_physical.error());
    auto receiver = ex::finalize_point_receiver(plan->receiver, *source_physical);
    if (!receiver) return std::unexpected(receiver.error());
    lowered.sender = plan->sender;
    lowered.receivers.push_back(*receiver);
  } else {
    // A later slot always uses multicast rows, even for one destination: only they take a start
    // offset, and the rows are then delayed to the slot as a whole.
    auto plan = topology_.multicast(group.source, destinations, words, 0);
    if (!plan) return std::unexpected(plan.error());
    lowered.sender = plan->sender;
    lowered.receivers = std::move(plan->receivers);
    if (auto offset = ex::offset_plan(lowered.sender, schedule_offset); !offset) {
      return std::unexpected(offset.error());
    }
    for (ex::Row& receiver : lowered.receivers) {
      if (auto offset = ex::offset_plan(receiver, schedule_offset); !offset) {
        return std::unexpected(offset.error());
      }
    }
  }

  if (auto patched = ex::patch_sender_address(lowered.sender, *source); !patched) {
    return std::unexpected(patched.error());
  }
  for (std::size_t i = 0; i < lowered.receivers.size(); ++i) {
    if (auto patched = ex::patch_receiver_address(lowered.receivers[i], destination_addresses_[i]);
        !patched) {
      return std::unexpected(patched.error());
    }
  }

  NUV_DEBUG(kTarget, "lowered multicast rows", log::field("source", group.source),
            log::debug_field("destinations", fmt::format("[{}]", fmt::join(destinations, ", "))),
            log::debug_field("destination_addresses",
                             fmt::format("[{:#x}]", fmt::join(destination_addresses_, ", "))),
            log::debug_field("sender", hex_words(lowered.sender)),
            log::debug_field("receivers", hex_rows(lowered.receivers)));

  if (auto appended = builder(group.source).append_scheduled_row(lowered.sender); !appended) {
    return std::unexpected(appended.error());
  }
  for (std::size_t i = 0; i < lowered.receivers.size(); ++i) {
    if (auto appended = builder(destinations[i]).append_scheduled_row(lowered.receivers[i]);
        !appended) {
      return std::unexpected(appended.error());
    }
  }

  auto group_cycles = ex::plan_event_cycles(lowered.sender);
  if (!group_cycles) return std::unexpected(group_cycles.error());
  for (const ex::Row& receiver : lowered.receivers) {
    const auto cycles = ex::plan_event_cycles(receiver);
    if (!cycles) return std::unexpected(cycles.error());
    *group_cycles = std::max(*group_cycles, *cycles);
  }
  return *group_cycles;
}

std::expected<LoweredExchangePhase, CompileError> PhaseLowering::lower(
    PhaseIndex phase, std::span<const Transfer> transfers) {
  if (auto valid = check_transfers(transfers, keys_.received); !valid) {
    return std::unexpected(valid.error());
  }

  std::vector<PendingGroup> groups = group_transfers(transfers, keys_.opened, keys_.group_of);
  builders_.reserve(groups.size() + transfers.size());
  const ConflictGraph graph = conflict_graph(groups);
  const std::vector<std::uint32_t> colours = colour_groups(groups, graph, keys_.neighbour_colours);

  std::uint32_t colour_count = 0;
  for (const std::uint32_t colour : colours) colour_count = std::max(colour_count, colour + 1);
  std::vector<std::vector<std::uint32_t>> classes(colour_count);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    classes[colours[g]].push_back(static_cast<std::uint32_t>(g));
  }

  std::vector<std::uint8_t> source_held(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    source_held[g] =
        held_before_phase(index_, Location{groups[g].tensor, groups[g].source}, phase) ? 1 : 0;
  }
  auto slots = order_slots(phase, groups, source_held, std::move(classes));
  if (!slots) return std::unexpected(slots.error());

  ExchangeCost cost;
  cost.launches = slots->empty() ? 0 : 1;
  std::vector<LoweredExchangeGroup> lowered_groups;
  lowered_groups.reserve(groups.size());
  std::uint32_t horizon = 0;

  // Every tile with a builder must leave `builder_slot_` clean and the builders gone, on success
  // and on failure.
  struct ResetSlots {
    PhaseLowering& self;
    ~ResetSlots() {
      for (const auto& [tile, builder] : self.builders_) self.builder_slot_[tile] = kNoBuilder;
      self.builders_.clear();
    }
  } reset{*this};

  for (const std::vector<std::uint32_t>& slot : *slots) {
    std::uint32_t schedule_offset = 0;
    if (horizon != 0) {
      // One past the horizon, never equal: a tile's next row must start strictly after the
      // cycles it already uses.
      const auto after = nuv_platform::checked_add(horizon, std::uint32_t{1});
      if (!after) return std::unexpected(ex::ExchangeError::schedule("plan offset range"));
      schedule_offset = *after;
    }
    std::uint32_t slot_horizon = horizon;
    for (const std::uint32_t g : slot) {
      LoweredExchangeGroup lowered;
      const auto group_cycles =
          lower_group(phase, groups[g], source_held[g] != 0, schedule_offset, lowered);
      if (!group_cycles) return std::unexpected(group_cycles.error());
      slot_horizon = std::max(slot_horizon, *group_cycles);
      cost.payload_words += groups[g].bytes / 4;
      lowered_groups.push_back(std::move(lowered));
    }
    horizon = slot_horizon;
  }
  cost.estimated_cycles = horizon;

  std::vector<std::pair<std::uint16_t, std::uint32_t>> by_tile;
  by_tile.reserve(builders_.size());
  for (std::size_t i = 0; i < builders_.size(); ++i) {
    by_tile.emplace_back(builders_[i].first, static_cast<std::uint32_t>(i));
  }
  std::ranges::sort(by_tile);
  std::vector<TileProgram> tile_rows;
  tile_rows.reserve(by_tile.size());
  for (const auto& [tile, i] : by_tile) {
    auto words = std::move(builders_[i].second).finish(horizon);
    if (!words) return std::unexpected(words.error());
    tile_rows.emplace_back(tile, std::move(*words));
  }

  NUV_DEBUG(kTarget, "composed exchange programs", log::field("horizon", horizon),
            log::debug_field("tile_rows", tile_rows_debug(tile_rows)));

  LoweredExchangePhase result{phase, {}, cost};
  if (!lowered_groups.empty()) {
    result.epochs.push_back(
        LoweredExchangeEpoch{std::move(lowered_groups), std::move(tile_rows), cost});
  }
  return result;
}

}  // namespace

const std::vector<std::uint32_t>* tile_row(const LoweredExchangeEpoch& epoch, std::uint16_t tile) {
  const auto found = std::ranges::lower_bound(epoch.tile_rows, tile, {}, &TileProgram::first);
  return found != epoch.tile_rows.end() && found->first == tile ? &found->second : nullptr;
}

std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers) {
  LocationKeys received;
  return check_transfers(transfers, received);
}

bool exchange_groups_conflict(std::uint16_t left_source,
                              std::span<const std::uint16_t> left_destinations,
                              std::uint16_t right_source,
                              std::span<const std::uint16_t> right_destinations) {
  if (left_source == right_source) return true;
  if (std::ranges::find(left_destinations, right_source) != left_destinations.end()) return true;
  if (std::ranges::find(right_destinations, left_source) != right_destinations.end()) return true;
  return std::ranges::any_of(left_destinations, [&](std::uint16_t tile) {
    return std::ranges::find(right_destinations, tile) != right_destinations.end();
  });
}

std::expected<void, CompileError> lower_exchanges_each(const Schedule& schedule,
                                                       const ex::Topology& topology,
                                                       const AllocationIndex& index,
                                                       const LoweredExchangeVisitor& visit) {
  if (topology.tile_count() < schedule.tile_count) {
    return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
  }
  PhaseScratch scratch;
  scratch.builder_slot.assign(std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1,
                              kNoBuilder);

  std::size_t lowered_phases = 0;
  std::uint64_t launches = 0;
  for (PhaseIndex p = 0; p < schedule.phases.size(); ++p) {
    const ExchangePhase* exchange = schedule.phases[p].as_exchange();
    if (exchange == nullptr) continue;
    PhaseLowering lowering(topology, index, scratch);
    auto lowered = lowering.lower(p, exchange->transfers);
    if (!lowered) return std::unexpected(lowered.error());
    ++lowered_phases;
    launches += lowered->cost.launches;
    if (auto kept = visit(std::move(*lowered)); !kept) return std::unexpected(kept.error());
    // What the visitor did not take is left for the next phases' programs.
    for (LoweredExchangeEpoch& epoch : lowered->epochs) {
      for (auto& [tile, words] : epoch.tile_rows) {
        if (words.capacity() == 0) continue;
        words.clear();
        scratch.spare_words.push_back(std::move(words));
      }
    }
  }

  NUV_INFO(kTarget, "lowered exchange schedule", log::field("phases", lowered_phases),
           log::field("launches", launches));
  return {};
}

std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges(
    const Schedule& schedule, const ex::Topology& topology) {
  const AllocationIndex index(schedule.allocations);
  std::vector<LoweredExchangePhase> phases;
  auto lowered =
      lower_exchanges_each(schedule, topology, index,
                           [&](LoweredExchangePhase&& phase) -> std::expected<void, CompileError> {
                             phases.push_back(std::move(phase));
                             return {};
                           });
  if (!lowered) return std::unexpected(lowered.error());
  return phases;
}

}  // namespace nuv_compiler
