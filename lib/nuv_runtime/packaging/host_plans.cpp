/*
 * Lays out and writes what one tile stores to take part in the host transfers: code blocks, packet
 * words, descriptor tables and a run state. A phase is a transfer's position in the list, and
 * index_host_phases sorts the phases by tile beforehand. plan_tile_host_plans then assigns
 * addresses from one growing cursor, relocate_tile_host_plans can move them, and
 * write_static_host_plans assembles the same programs again to fill the bytes. Indexing, planning
 * and writing must see the same transfers, because the plans keep addresses and sizes but no
 * words.
 */
#include "nuv_runtime/packaging/host_plans.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "nuv_exchange/host_packets.hpp"
#include "platform/checked.hpp"

namespace nuv_runtime {
namespace {

using nuv_platform::checked_add;
using nuv_platform::checked_align_up;

constexpr std::uint32_t kFollowerAlignment = 64;
// The fourth descriptor word packs three values: staged words to copy in bits 0 to 22, this flag
// in bit 23 and the packet word count in bits 24 to 31. The two limits below are exclusive bounds
// of the counts.
constexpr std::uint32_t kTargetPacketFlag = 0x800000;
constexpr std::uint32_t kCopyWordsLimit = 0x800000;
constexpr std::uint32_t kPacketWordsLimit = 256;

// A collision costs only time, since the map compares the lists themselves before it shares an
// address.
struct WordsHash {
  std::size_t operator()(const std::vector<std::uint32_t>& words) const {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const std::uint32_t word : words) hash = (hash ^ word) * 0x100000001b3ull;
    return static_cast<std::size_t>(hash);
  }
};

// Gives each distinct word list of one tile one address, taken from the tile's cursor.
using WordAddresses = std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, WordsHash>;

// The next object of `bytes` bytes at `cursor` aligned to `alignment`; advances the cursor.
std::optional<std::uint32_t> take(std::uint32_t& cursor, std::uint32_t alignment,
                                  std::uint32_t bytes) {
  // Padding before the object is skipped for good: with the cursor at 0x58014, 12 bytes aligned to
  // 8 start at 0x58018 and leave the cursor at 0x58024. On overflow the cursor stays as it was.
  const auto start = checked_align_up(cursor, alignment);
  if (!start) return std::nullopt;
  const auto end = checked_add(*start, bytes);
  if (!end) return std::nullopt;
  cursor = *end;
  return *start;
}

// Whether the tile is the target of a transfer whose request tile is another tile; its
// packet words then follow the request mask's slot.
bool is_separate_target(std::uint16_t physical_tile, const StaticHostTransfer& transfer) {
  const auto hierarchy = nuv_exchange::host_hierarchy(transfer.physical_tile);
  return physical_tile == transfer.physical_tile && hierarchy &&
         hierarchy->xreq_physical_tile != transfer.physical_tile;
}

}  // namespace

// The binary search relies on active_phases being in ascending phase order, which
// plan_tile_host_plans gets from the index. The pointer is into that vector and lasts only until
// the vector changes.
const ActiveHostPhase* TileHostPlans::active_phase(std::size_t phase) const {
  const auto found = std::ranges::lower_bound(active_phases, phase, {}, &ActiveHostPhase::phase);
  return found != active_phases.end() && found->phase == phase ? &*found : nullptr;
}

std::uint32_t TileHostPlans::address(std::size_t phase) const {
  const ActiveHostPhase* active = active_phase(phase);
  return active == nullptr ? follower : active->address;
}

std::optional<HostPacketCopy> TileHostPlans::packet_copy(std::size_t phase) const {
  const ActiveHostPhase* active = active_phase(phase);
  if (active == nullptr) return std::nullopt;
  return active->packet_copy;
}

// Only the first phase of a run finds a table. With runs that start at 2 and 7, phase 3 lands on
// the entry for 7 and the comparison turns that into no result.
std::optional<std::uint32_t> TileHostPlans::run_table(std::size_t phase) const {
  const auto found = std::ranges::lower_bound(run_tables, phase, {}, &HostRunTable::first_phase);
  if (found == run_tables.end() || found->first_phase != phase) return std::nullopt;
  return found->address;
}

// A tile without a second offset to end its range, or an index never filled, gets an empty span.
// The span points into the index and must not outlive it.
std::span<const std::uint32_t> HostPhaseIndex::active_phases(std::uint16_t physical_tile) const {
  if (std::size_t{physical_tile} + 1 >= offsets.size()) return {};
  return std::span<const std::uint32_t>(phases).subspan(
      offsets[physical_tile], offsets[physical_tile + 1] - offsets[physical_tile]);
}

// Suppose transfer 0 has request tile 4 and target 5, and transfer 1 has tile 5 as both. The
// counts are 1 and 2, so offsets 4, 5 and 6 become 0, 1 and 3, and phases holds 0, 0, 1: tile 4
// reads phase 0, tile 5 phases 0 and 1.
std::expected<HostPhaseIndex, RuntimeError> index_host_phases(
    std::span<const StaticHostTransfer> transfers) {
  const auto count = nuv_platform::narrow<std::uint32_t>(transfers.size());
  if (!count) return std::unexpected(RuntimeError(count.error()));
  // Counting sort by tile: the request tile, then the target when it is another tile. Phases
  // come out ascending within each tile.
  HostPhaseIndex index;
  index.offsets.assign(std::size_t{nuv_exchange::kMaxHostTile} + 2, 0);
  // Both passes go through this one walk, so the counts and the writes cannot disagree. A transfer
  // whose tile has no hierarchy enters no tile's list.
  const auto for_each_involved = [&](auto&& visit) {
    for (std::uint32_t phase = 0; phase < *count; ++phase) {
      const auto hierarchy = nuv_exchange::host_hierarchy(transfers[phase].physical_tile);
      if (!hierarchy) continue;
      visit(hierarchy->xreq_physical_tile, phase);
      if (hierarchy->target_physical_tile != hierarchy->xreq_physical_tile) {
        visit(hierarchy->target_physical_tile, phase);
      }
    }
  };
  for_each_involved([&](std::uint16_t tile, std::uint32_t) { ++index.offsets[tile + 1]; });
  for (std::size_t tile = 1; tile < index.offsets.size(); ++tile) {
    index.offsets[tile] += index.offsets[tile - 1];
  }
  index.phases.resize(index.offsets.back());
  // The write positions are a copy, because offsets has to keep the starts for the readers.
  std::vector<std::uint32_t> next(index.offsets.begin(), index.offsets.end() - 1);
  for_each_involved(
      [&](std::uint16_t tile, std::uint32_t phase) { index.phases[next[tile]++] = phase; });
  return index;
}

// Answers for a single transfer without needing an index. A transfer without a hierarchy is
// inactive even on its target.
bool host_phase_is_active(std::uint16_t physical_tile, const StaticHostTransfer& transfer) {
  const auto hierarchy = nuv_exchange::host_hierarchy(transfer.physical_tile);
  return hierarchy && (physical_tile == transfer.physical_tile ||
                       physical_tile == hierarchy->xreq_physical_tile);
}

// packet_address is where the program expects its headers, not the request mask. Only the
// tile-to-host form is given the close address as well.
std::expected<nuv_exchange::TileToHostProgram, nuv_exchange::ExchangeError> host_target_program(
    const StaticHostTransfer& transfer, std::uint32_t packet_address) {
  if (transfer.direction == HostDirection::ToHost) {
    return nuv_exchange::assemble_tile_to_host_target_program(
        transfer.physical_tile, transfer.tile_address, transfer.host_offset, transfer.bytes,
        packet_address, kHostCloseAddress);
  }
  return nuv_exchange::assemble_host_to_tile_target_program(
      transfer.physical_tile, transfer.tile_address, transfer.host_offset, transfer.bytes,
      packet_address);
}

// Gives the tile its part in one transfer: request and target combined, request alone, target
// alone, or follower. Packet words are absent only for the follower, which is how
// plan_tile_host_plans notices a tile wrongly listed as active.
std::expected<HostPhaseProgram, RuntimeError> host_phase_instructions(
    std::uint16_t physical_tile, const StaticHostTransfer& transfer, std::uint32_t packet_address) {
  const auto target_packet_address = checked_add<std::uint32_t>(packet_address, 8);
  if (!target_packet_address) {
    return std::unexpected(RuntimeError(nuv_exchange::ExchangeError::host_packet()));
  }
  // Assembled before the tile's role is looked at, so a transfer that cannot be assembled fails on
  // every tile, followers too.
  auto target = host_target_program(transfer, *target_packet_address);
  if (!target) return std::unexpected(RuntimeError(target.error()));
  const auto hierarchy = nuv_exchange::host_hierarchy(transfer.physical_tile);
  if (!hierarchy) return std::unexpected(RuntimeError(hierarchy.error()));
  const std::uint16_t request_tile = hierarchy->xreq_physical_tile;

  if (request_tile == transfer.physical_tile && physical_tile == transfer.physical_tile) {
    auto instructions = nuv_exchange::wrap_combined_host_operation(
        transfer.physical_tile, target->instructions, packet_address);
    if (!instructions) return std::unexpected(RuntimeError(instructions.error()));
    // The tile's own request mask (bit 0 of word 0), then its headers.
    std::vector<std::uint32_t> packet_words{1, 0};
    // The two mask words fill the 8 bytes before target_packet_address, so a single copy to
    // packet_address puts the headers where the target program expects them.
    packet_words.insert(packet_words.end(), target->packet_words.begin(),
                        target->packet_words.end());
    return HostPhaseProgram{std::move(*instructions), std::move(packet_words)};
  }
  if (physical_tile == request_tile) {
    auto request = nuv_exchange::assemble_host_xreq_program(transfer.physical_tile, packet_address);
    if (!request) return std::unexpected(RuntimeError(request.error()));
    auto instructions =
        nuv_exchange::wrap_host_xreq_operation(physical_tile, request->instructions);
    if (!instructions) return std::unexpected(RuntimeError(instructions.error()));
    return HostPhaseProgram{std::move(*instructions), std::move(request->packet_words)};
  }
  if (physical_tile != transfer.physical_tile) {
    return HostPhaseProgram{{kHostFollowerWords.begin(), kHostFollowerWords.end()}, std::nullopt};
  }
  // These headers have no mask words in front and so need their own destination;
  // plan_tile_host_plans picks it through is_separate_target.
  auto instructions = nuv_exchange::wrap_host_target_operation(physical_tile, target->instructions);
  if (!instructions) return std::unexpected(RuntimeError(instructions.error()));
  return HostPhaseProgram{std::move(*instructions), std::move(target->packet_words)};
}

// Places, from plan_end upward, the follower, then code blocks and packet words as the phases need
// them, then the run tables and the run state. ordinary_objects takes the code ranges and
// data_objects the rest, each as start and end.
std::expected<TileHostPlans, RuntimeError> plan_tile_host_plans(
    std::uint16_t logical_tile, std::uint32_t plan_end, const nuv_exchange::Topology& topology,
    std::span<const StaticHostTransfer> transfers, std::size_t input_count,
    const HostPhaseIndex& index) {
  const auto physical = topology.physical(logical_tile);
  if (!physical) return std::unexpected(RuntimeError(physical.error()));

  TileHostPlans plans;
  // The cursor starts after the follower even without transfers, so that no later object (the
  // run state, or the worker block packaging puts at the end) shares the follower's start.
  std::uint32_t cursor = plan_end;
  const auto follower = take(cursor, kFollowerAlignment, kHostFollowerBytes);
  if (!follower) return std::unexpected(RuntimeError::message("static host plan address overflow"));
  plans.start = plans.follower = *follower;
  plans.ordinary_objects.push_back({*follower, cursor});

  const std::span<const std::uint32_t> phases = index.active_phases(*physical);
  plans.active_phases.reserve(phases.size());
  // Sharing stays within this tile: phases with equal instructions use one block, and equal packet
  // words are stored once, independently of each other.
  WordAddresses blocks;
  WordAddresses packets;
  for (const std::uint32_t phase : phases) {
    const StaticHostTransfer& transfer = transfers[phase];
    auto program = host_phase_instructions(*physical, transfer, kHostPacketAddress);
    if (!program) return std::unexpected(std::move(program.error()));
    if (!program->packet_words)
      return std::unexpected(RuntimeError::message("active host phase has no packet"));

    ActiveHostPhase active{.phase = phase, .address = 0, .packet_copy = {}};
    if (const auto found = blocks.find(program->instructions); found != blocks.end()) {
      active.address = found->second;
    } else {
      const auto bytes =
          nuv_platform::narrow<std::uint32_t>(std::uint64_t{4} * program->instructions.size());
      if (!bytes) return std::unexpected(RuntimeError(bytes.error()));
      const auto address = take(cursor, 8, *bytes);
      if (!address)
        return std::unexpected(RuntimeError::message("static host plan address overflow"));
      active.address = *address;
      plans.ordinary_objects.push_back({*address, cursor});
      blocks.emplace(std::move(program->instructions), *address);
    }

    const std::vector<std::uint32_t>& packet_words = *program->packet_words;
    const auto word_count = nuv_platform::narrow<std::uint32_t>(packet_words.size());
    if (!word_count) return std::unexpected(RuntimeError(word_count.error()));
    // The destination must be one of these two addresses, as the descriptor has a single bit to
    // name it.
    const std::uint32_t destination =
        is_separate_target(*physical, transfer) ? kHostTargetPacketAddress : kHostPacketAddress;
    // The words are copied to the destination before the block runs; past the close address
    // they would overwrite it and the staging range after it.
    if (std::uint64_t{destination} + std::uint64_t{4} * *word_count > kHostCloseAddress) {
      return std::unexpected(RuntimeError::message(fmt::format(
          "host packet words on tile {} overrun 0x{:x}", *physical, kHostCloseAddress)));
    }
    active.packet_copy = {.source = 0, .destination = destination, .words = *word_count};
    if (const auto found = packets.find(packet_words); found != packets.end()) {
      active.packet_copy.source = found->second;
    } else {
      const auto bytes = nuv_platform::checked_mul<std::uint32_t>(*word_count, 4);
      if (!bytes) return std::unexpected(RuntimeError::message("host packet size overflow"));
      const auto source = take(cursor, 4, *bytes);
      if (!source)
        return std::unexpected(RuntimeError::message("static host packet address overflow"));
      active.packet_copy.source = *source;
      plans.data_objects.push_back({*source, cursor});
      // packet_words refers to the vector moved here and must not be read afterwards.
      packets.emplace(std::move(*program->packet_words), *source);
    }
    plans.active_phases.push_back(active);
  }

  // One descriptor table per run of consecutive active phases, input and output runs apart.
  const auto& active = plans.active_phases;
  // With input_count 4 and active phases 2, 3, 4 and 7, the runs are 2 to 3, then 4 alone because
  // it is an output, then 7 after the gap.
  for (std::size_t first = 0; first < active.size();) {
    const bool input = active[first].phase < input_count;
    std::size_t last = first + 1;
    while (last < active.size() && active[last].phase == active[last - 1].phase + 1 &&
           (active[last].phase < input_count) == input) {
      ++last;
    }
    // The room taken has to match the five words per phase that write_static_host_plans puts in a
    // table.
    const auto bytes = nuv_platform::checked_mul<std::uint32_t>(
        static_cast<std::uint32_t>(last - first), kHostDescriptorBytes);
    if (!bytes)
      return std::unexpected(RuntimeError::message("static host run descriptor size overflow"));
    const auto address = take(cursor, 4, *bytes);
    if (!address)
      return std::unexpected(RuntimeError::message("static host run descriptor address overflow"));
    plans.run_tables.push_back({active[first].phase, *address});
    plans.data_objects.push_back({*address, cursor});
    first = last;
  }

  // Taken last, and even for a tile with no active phase. write_static_host_plans puts nothing
  // there; the space is only reserved.
  const auto run_state = take(cursor, 4, kHostRunStateBytes);
  if (!run_state)
    return std::unexpected(RuntimeError::message("static host run state address overflow"));
  plans.run_state = *run_state;
  plans.end = cursor;
  plans.data_objects.push_back({*run_state, cursor});
  return plans;
}

// Only the exact start of an object is found; an address inside one is an error, not an offset
// from the moved start.
std::expected<std::uint32_t, RuntimeError> relocate(
    const std::map<std::uint32_t, std::uint32_t>& relocations, std::uint32_t address) {
  const auto found = relocations.find(address);
  if (found == relocations.end()) {
    return std::unexpected(
        RuntimeError::message(fmt::format("missing relocation for static object 0x{:x}", address)));
  }
  return found->second;
}

// Phases that share a block or packet words look up the same old address and so still share after
// the move. start, end and the object lists keep their old values. A failure leaves the fields
// handled before it already moved.
std::expected<void, RuntimeError> relocate_tile_host_plans(
    TileHostPlans& plans, const std::map<std::uint32_t, std::uint32_t>& relocations) {
  const auto move = [&](std::uint32_t& address) -> std::expected<void, RuntimeError> {
    auto relocated = relocate(relocations, address);
    if (!relocated) return std::unexpected(std::move(relocated.error()));
    address = *relocated;
    return {};
  };
  if (auto moved = move(plans.follower); !moved) return moved;
  for (ActiveHostPhase& active : plans.active_phases) {
    if (auto moved = move(active.address); !moved) return moved;
  }
  for (ActiveHostPhase& active : plans.active_phases) {
    if (auto moved = move(active.packet_copy.source); !moved) return moved;
  }
  for (HostRunTable& table : plans.run_tables) {
    if (auto moved = move(table.address); !moved) return moved;
  }
  return move(plans.run_state);
}

std::expected<void, RuntimeError> write_static_host_plans(std::uint16_t physical_tile,
                                                          const StaticHostPacketLayout& layout,
                                                          std::span<HostRegion> regions) {
  const std::span<const StaticHostTransfer> transfers = layout.transfers;
  const TileHostPlans& plans = layout.plans;
  const auto write_words = [&](std::uint32_t address, std::span<const std::uint32_t> words) {
    return write_sparse_region_bytes(regions, address, words_to_bytes(words));
  };

  // The follower, once, when some phase leaves the tile out: as host_phase_instructions gives
  // it for the first such phase.
  if (plans.active_phases.size() < transfers.size()) {
    // Active phases are ascending and distinct, so the first position that differs from its phase
    // is the first one left out: 0, 1, 3 gives 2. With fewer active phases than transfers, the
    // result is a valid index even when the loop runs to its end.
    std::size_t inactive = 0;
    while (inactive < plans.active_phases.size() &&
           plans.active_phases[inactive].phase == inactive) {
      ++inactive;
    }
    auto follower = host_phase_instructions(physical_tile, transfers[inactive], kHostPacketAddress);
    if (!follower) return std::unexpected(std::move(follower.error()));
    if (auto written = write_words(plans.follower, follower->instructions); !written)
      return written;
  }

  // A block or packet shared by several phases is written once for each of them, with the same
  // words.
  for (const ActiveHostPhase& active : plans.active_phases) {
    if (active.phase >= transfers.size()) {
      return std::unexpected(RuntimeError::message(fmt::format(
          "host plan names phase {} of {} host transfers", active.phase, transfers.size())));
    }
    auto program =
        host_phase_instructions(physical_tile, transfers[active.phase], kHostPacketAddress);
    if (!program) return std::unexpected(std::move(program.error()));
    if (auto written = write_words(active.address, program->instructions); !written) {
      return written;
    }
    if (!program->packet_words) continue;
    // A longer packet than planned would run into whatever is stored after it.
    if (active.packet_copy.words != program->packet_words->size()) {
      return std::unexpected(RuntimeError::message("host packet copy size changed after layout"));
    }
    if (auto written = write_words(active.packet_copy.source, *program->packet_words); !written) {
      return written;
    }
  }

  std::vector<std::uint32_t> descriptors;
  for (std::size_t table = 0; table < plans.run_tables.size(); ++table) {
    const std::uint32_t first_phase = plans.run_tables[table].first_phase;
    // An output run can follow an input run directly. With tables for phases 2 and 4 and phases 2,
    // 3 and 4 active, this bound stops the first table after 3; consecutive phases alone would
    // carry it on into 4, past the room planned for it.
    const std::size_t next_table_phase = table + 1 < plans.run_tables.size()
                                             ? plans.run_tables[table + 1].first_phase
                                             : transfers.size();
    descriptors.clear();
    auto active =
        std::ranges::lower_bound(plans.active_phases, first_phase, {}, &ActiveHostPhase::phase);
    for (std::size_t phase = first_phase;
         phase < next_table_phase && active != plans.active_phases.end() && active->phase == phase;
         ++phase, ++active) {
      const StaticHostTransfer& transfer = transfers[phase];
      const HostPacketCopy& copy = active->packet_copy;
      // A request tile never copies; only the target moves staged bytes home.
      const bool copies = physical_tile == transfer.physical_tile && transfer.copy_destination;
      const std::uint32_t copy_words = copies ? transfer.bytes / 4 : 0;
      // A count at its limit would spill into the neighbouring field or out of the word.
      if (copy_words >= kCopyWordsLimit || copy.words >= kPacketWordsLimit) {
        return std::unexpected(
            RuntimeError::message("host descriptor copy count exceeds packed field"));
      }
      std::uint32_t flag = 0;
      if (copy.destination == kHostTargetPacketAddress) {
        flag = kTargetPacketFlag;
      } else if (copy.destination != kHostPacketAddress) {
        return std::unexpected(RuntimeError::message("host packet destination is not encodable"));
      }
      // The words are the code address, the home and staging addresses (0 when nothing is copied),
      // the packed counts and the packet source. A staged transfer of 4096 bytes with 6 packet
      // words on a separate target packs to 0x400 | 0x800000 | 0x6000000 = 0x6800400.
      descriptors.insert(descriptors.end(),
                         {active->address, copies ? *transfer.copy_destination : 0,
                          copies ? transfer.tile_address : 0,
                          copy_words | flag | (copy.words << 24), copy.source});
    }
    if (auto written = write_words(plans.run_tables[table].address, descriptors); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace nuv_runtime
