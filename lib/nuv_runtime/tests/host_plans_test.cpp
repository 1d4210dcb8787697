/*
 * Checks the host plans of single tiles from layout to bytes: index_host_phases indexes the
 * transfers, plan_tile_host_plans lays out the objects, relocate_tile_host_plans moves their
 * addresses and write_static_host_plans fills in the bytes. The local plan and written helpers run
 * the planning and writing steps, and words_at and descriptor read the result back as 32-bit
 * words. A tile joins a transfer as its target, as the request tile that sends a mask for it, or
 * as both; for other transfers it answers with the follower. Inputs come before outputs in the
 * transfer list, with input_count marking the border.
 */
#include "nuv_runtime/packaging/host_plans.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "host_test_support.hpp"
#include "nuv_exchange/topology.hpp"
#include "nuv_runtime/packaging/region_bytes.hpp"

namespace nuv_runtime {
namespace {

using testing::binding;
using testing::fails_with;
using testing::host_graph;
using testing::input;
using testing::output;
using testing::slice;

// Built once on first use and then shared; returning a reference also keeps iterators into its map
// valid between calls.
const nuv_exchange::Topology& topology() {
  static const nuv_exchange::Topology k350 = nuv_exchange::Topology::k350();
  return k350;
}

// Inverts logical_to_physical by linear search, so tests can name physical tiles while the planner
// takes logical ones. An id that is not in the map would come back as the map's size, not as an
// error.
std::uint16_t logical_tile_of(std::uint16_t physical) {
  const auto& map = topology().logical_to_physical;
  return static_cast<std::uint16_t>(std::ranges::find(map, physical) - map.begin());
}

std::expected<TileHostPlans, RuntimeError> plan(std::uint16_t physical,
                                                const std::vector<StaticHostTransfer>& transfers,
                                                std::size_t input_count,
                                                std::uint32_t plan_end = 0x58000) {
  // The index describes this very transfer list, so the two are built and passed together. A
  // failure here is returned as if planning itself had failed.
  const auto index = index_host_phases(transfers);
  if (!index) return std::unexpected(index.error());
  return plan_tile_host_plans(logical_tile_of(physical), plan_end, topology(), transfers,
                              input_count, *index);
}

// The tile's plans written at their virtual addresses into one region spanning them.
HostRegion written(std::uint16_t physical, const std::vector<StaticHostTransfer>& transfers,
                   const TileHostPlans& plans) {
  // The region's base is plans.start, so an address in the plans turns into a byte offset by
  // subtracting the base. Bytes that the writer leaves alone stay zero.
  std::vector<HostRegion> regions{
      {plans.start, std::vector<std::uint8_t>(plans.end - plans.start)}};
  const auto result = write_static_host_plans(physical, {transfers, plans}, regions);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return std::move(regions[0]);
}

std::vector<std::uint32_t> words_at(const HostRegion& region, std::uint32_t address,
                                    std::size_t count) {
  std::vector<std::uint32_t> words(count);
  for (std::size_t i = 0; i < count; ++i) {
    // An address below the base wraps to a huge unsigned offset, so at() throws instead of reading
    // out of bounds.
    const std::size_t at = address - region.base + 4 * i;
    // Words are little-endian: bytes 01 00 C0 40 give 0x40C00001. Widening the top byte first
    // keeps the result unsigned.
    words[i] = region.bytes.at(at) | region.bytes.at(at + 1) << 8 | region.bytes.at(at + 2) << 16 |
               std::uint32_t{region.bytes.at(at + 3)} << 24;
  }
  return words;
}

// A descriptor is five words, 20 bytes, and a run table holds one per phase of its run. Word 0 is
// the phase's block, words 1 and 2 are the copy's destination and source, and word 4 is where the
// packet words lie. Word 3 packs the copy length in words (bits 0 to 22), a flag that the packet
// words go to 0x50008 and not 0x50000 (bit 23), and their count (from bit 24).
std::vector<std::uint32_t> descriptor(const HostRegion& region, const TileHostPlans& plans,
                                      std::size_t run, std::size_t entry = 0) {
  return words_at(region, plans.run_tables.at(run).address + 20 * static_cast<std::uint32_t>(entry),
                  5);
}

// The two mask words go to 0x50000, so the headers start eight bytes later, at 0x50008. If no
// program can be built, value() throws and the test fails.
std::vector<std::uint32_t> header_words(const StaticHostTransfer& transfer) {
  return host_target_program(transfer, 0x50008).value().packet_words;
}

const std::vector<std::uint32_t> kFollower(kHostFollowerWords.begin(), kHostFollowerWords.end());

TEST(HostPlans, StagedInputOnItsTargetItsRequestTileAndElsewhere) {
  // Physical 66 (logical 3) asks through tile 0, bit 3 of its mask.
  auto layout = build_static_host_layout(host_graph({binding("x", {slice(66, 0x60000, 0, 64)})}));
  ASSERT_TRUE(layout.has_value());
  const std::vector<StaticHostTransfer>& transfers = layout->inputs;
  // The slice's home is 0x60000, but its bytes arrive at 0x50180 and are copied from there, hence
  // the last argument.
  ASSERT_EQ(transfers, (std::vector{input(66, 0x50180, 0x40, 64, 0x60000)}));
  ASSERT_EQ(logical_tile_of(66), 3);

  auto target = plan(66, transfers, 1);
  ASSERT_TRUE(target.has_value()) << target.error().message();
  ASSERT_EQ(target->active_phases.size(), 1u);
  const ActiveHostPhase& phase = target->active_phases[0];
  EXPECT_EQ(phase.packet_copy.destination, 0x50008u);
  EXPECT_EQ(phase.packet_copy.words, 2u);
  const HostRegion target_region = written(66, transfers, *target);
  // 0x02800010 reads as 2 packet words, the 0x50008 flag set, and 16 words (64 bytes) to copy.
  EXPECT_EQ(descriptor(target_region, *target, 0),
            (std::vector<std::uint32_t>{phase.address, 0x60000, 0x50180, 0x02800010,
                                        phase.packet_copy.source}));
  EXPECT_EQ(words_at(target_region, phase.packet_copy.source, 2), header_words(transfers[0]));

  auto request = plan(0, transfers, 1);
  ASSERT_TRUE(request.has_value());
  ASSERT_EQ(request->active_phases.size(), 1u);
  const HostPacketCopy& mask = request->active_phases[0].packet_copy;
  EXPECT_EQ(mask.destination, 0x50000u);
  const HostRegion request_region = written(0, transfers, *request);
  // Logical tile 3 is bit 3, so the first mask word is 1 << 3 = 8.
  EXPECT_EQ(words_at(request_region, mask.source, 2), (std::vector<std::uint32_t>{8, 0}));
  // The request tile copies no data, so the copy fields are zero. Word 3 holds just the packet
  // count of 2, with bit 23 clear because the mask goes to 0x50000.
  EXPECT_EQ(descriptor(request_region, *request, 0),
            (std::vector<std::uint32_t>{request->active_phases[0].address, 0, 0, 0x02000000,
                                        mask.source}));

  // Anywhere else: the follower, an 8-byte run state, and only the follower's bytes written.
  auto other = plan(2, transfers, 1);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->active_phases.empty());
  EXPECT_TRUE(other->run_tables.empty());
  EXPECT_EQ(other->address(0), other->follower);
  EXPECT_FALSE(other->packet_copy(0).has_value());
  EXPECT_EQ(other->ordinary_objects, (std::vector<AddressRange>{{0x58000, 0x5800C}}));
  EXPECT_EQ(other->data_objects, (std::vector<AddressRange>{{0x5800C, 0x58014}}));
  const HostRegion other_region = written(2, transfers, *other);
  // Five words cover the 12-byte follower and the 8-byte run state behind it; the last two stay
  // zero because the writer does not touch the run state.
  EXPECT_EQ(words_at(other_region, 0x58000, 5),
            (std::vector<std::uint32_t>{0x40C00001, 0x41800001, 0x43A00000, 0, 0}));
}

TEST(HostPlans, TileThatIsItsOwnRequestTileSendsMaskAndHeadersTogether) {
  const std::vector transfers{input(0, 0x50180, 0x40, 64, 0x60000)};
  auto plans = plan(0, transfers, 1);
  ASSERT_TRUE(plans.has_value());
  // The mask's two words end at 0x50008, exactly where the headers begin, so a single copy of four
  // words carries both.
  const ActiveHostPhase& phase = plans->active_phases.at(0);
  EXPECT_EQ(phase.packet_copy.destination, 0x50000u);
  EXPECT_EQ(phase.packet_copy.words, 4u);
  const HostRegion region = written(0, transfers, *plans);
  const std::vector<std::uint32_t> headers = header_words(transfers[0]);
  EXPECT_EQ(words_at(region, phase.packet_copy.source, 4),
            (std::vector<std::uint32_t>{1, 0, headers[0], headers[1]}));
  // 4 packet words, bit 23 clear for 0x50000, and 16 words of data.
  EXPECT_EQ(descriptor(region, *plans, 0)[3], 0x04000010u);
}

TEST(HostPlans, SharedObjectsAndRunsThatNeverSpanInputsAndOutputs) {
  // The two inputs agree in tile, size and arrival address but differ in host offset (0x40 and
  // 0x80) and copy destination, which decides what their phases can share.
  const std::vector transfers{input(66, 0x50180, 0x40, 64, 0x60000),
                              input(66, 0x50180, 0x80, 64, 0x60040), output(66, 0x61000, 0xC0, 64)};
  // The request tile: one block for the two inputs, one mask for all three.
  auto request = plan(0, transfers, 2);
  ASSERT_TRUE(request.has_value());
  const auto& active = request->active_phases;
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(active[0].address, active[1].address);
  EXPECT_EQ(active[0].packet_copy.source, active[1].packet_copy.source);
  EXPECT_EQ(active[0].packet_copy.source, active[2].packet_copy.source);
  EXPECT_EQ(request->ordinary_objects.size(), 2u);
  EXPECT_EQ(request->data_objects.size(), 4u);  // mask, two run tables, run state
  ASSERT_EQ(request->run_tables.size(), 2u);
  EXPECT_EQ(request->run_tables[0].first_phase, 0u);
  // All three phases are active and consecutive, so only the input count of 2 cuts them into a run
  // of phases 0 and 1 and a run of phase 2.
  EXPECT_EQ(request->run_tables[1].first_phase, 2u);
  EXPECT_EQ(request->run_table(0), request->run_tables[0].address);
  // Phase 1 is the second entry of the first run, and run_table answers only for the phase that
  // opens a run.
  EXPECT_FALSE(request->run_table(1).has_value());

  // The target: equal blocks for the equal inputs, their own headers; the output copies nothing.
  auto target = plan(66, transfers, 2);
  ASSERT_TRUE(target.has_value());
  const auto& phases = target->active_phases;
  ASSERT_EQ(phases.size(), 3u);
  // The copy destination reaches the block through the descriptor and the host offset through the
  // header words, so two inputs of equal size can use one block but need separate headers.
  EXPECT_EQ(phases[0].address, phases[1].address);
  EXPECT_NE(phases[0].packet_copy.source, phases[1].packet_copy.source);
  const HostRegion region = written(66, transfers, *target);
  EXPECT_EQ(descriptor(region, *target, 0, 1),
            (std::vector<std::uint32_t>{phases[1].address, 0x60040, 0x50180, 0x02800010,
                                        phases[1].packet_copy.source}));
  // 0x04800000 means 4 packet words bound for 0x50008 and no words to copy.
  EXPECT_EQ(descriptor(region, *target, 1),
            (std::vector<std::uint32_t>{phases[2].address, 0, 0, 0x04800000,
                                        phases[2].packet_copy.source}));
}

TEST(HostPlans, EveryHostObjectHasItsOwnVirtualStart) {
  // Packaging puts the worker block at the plans' end aligned up to 8 and relocates by start:
  // the follower, the run state and the worker block must never share one.
  for (const std::uint32_t plan_end : {0x58000u, 0x58034u, 0x58038u}) {
    for (const bool with_transfers : {false, true}) {
      const std::vector<StaticHostTransfer> transfers =
          with_transfers ? std::vector{input(66, 0x50180, 0x40, 64, 0x60000)}
                         : std::vector<StaticHostTransfer>{};
      auto plans = plan(2, transfers, transfers.size(), plan_end);
      ASSERT_TRUE(plans.has_value());
      // 0x58034 and 0x58038 both round up to 0x58040, while 0x58000 is already a multiple of 64
      // and stays. The run state follows directly after the follower's three words, at follower +
      // 12.
      const std::uint32_t follower = (plan_end + 63) / 64 * 64;
      const std::uint32_t worker = (plans->end + 7) / 8 * 8;
      EXPECT_EQ(plans->follower, follower);
      EXPECT_EQ(plans->run_state, follower + 12);
      EXPECT_NE(plans->follower, plans->run_state);
      EXPECT_NE(plans->follower, worker);
      EXPECT_NE(plans->run_state, worker);

      // Packed as packaging packs them, every object relocates.
      std::vector<AddressRange> ordinary = plans->ordinary_objects;
      // For a worker block at 0x58018, adding 2016 gives 0x587F8, which rounds up to 0x58800, so
      // the range ends at 0x58804.
      ordinary.push_back({worker, (worker + 2016 + 63) / 64 * 64 + 4});
      const auto none = AllocationRanges::of({});
      auto code = pack_data_objects_for_tile(none, 3, plan_end, ordinary, false, {});
      ASSERT_TRUE(code.has_value()) << code.error().message();
      // Data objects are packed second because this call needs code->merged, the ranges resulting
      // from the first.
      auto data =
          pack_data_objects_for_tile(none, 3, plan_end, plans->data_objects, true, code->merged);
      ASSERT_TRUE(data.has_value()) << data.error().message();
      std::map<std::uint32_t, std::uint32_t> relocations = code->relocations;
      relocations.insert(data->relocations.begin(), data->relocations.end());
      // The map is keyed by virtual start, so two objects with the same start would collapse into
      // one entry and make the count fall short.
      EXPECT_EQ(relocations.size(), ordinary.size() + plans->data_objects.size());
      EXPECT_TRUE(relocate_tile_host_plans(*plans, relocations).has_value());
    }
  }
}

TEST(HostPlans, PacketWordsMustEndBeforeTheCloseAddress) {
  // An offset 4 past a 64-byte boundary cuts 4032 bytes into many short packets: 252 header
  // words from 0x50008 would pass 0x50160. The layout never makes such an offset.
  const std::vector target_elsewhere{input(66, 0x50180, 0x1004, 4032)};
  EXPECT_TRUE(
      fails_with(plan(66, target_elsewhere, 1), "host packet words on tile 66 overrun 0x50160"));
  EXPECT_TRUE(plan(0, target_elsewhere, 1).has_value());  // the request tile sends 2 words
  // As its own request tile, tile 0 sends two mask words more but starts eight bytes earlier, so
  // it would also end at 0x503F8.
  EXPECT_TRUE(fails_with(plan(0, {input(0, 0x50180, 0x1004, 4032)}, 1),
                         "host packet words on tile 0 overrun 0x50160"));
}

TEST(HostPlans, RelocationMovesEveryAddressThroughTheMap) {
  const std::vector transfers{input(66, 0x50180, 0x40, 64, 0x60000), output(66, 0x61000, 0x80, 64)};
  auto plans = plan(66, transfers, 1);
  ASSERT_TRUE(plans.has_value());
  std::map<std::uint32_t, std::uint32_t> moved;
  // Shifting each start by the same 0x10000 makes an address that relocation missed stand out in
  // the comparisons below.
  for (const auto& objects : {plans->ordinary_objects, plans->data_objects}) {
    for (const AddressRange& object : objects) moved[object.start] = object.start + 0x10000;
  }
  // Relocation edits the plans in place, so a copy is moved and the original keeps the old
  // addresses to compare with.
  TileHostPlans relocated = *plans;
  ASSERT_TRUE(relocate_tile_host_plans(relocated, moved).has_value());
  EXPECT_EQ(relocated.follower, plans->follower + 0x10000);
  EXPECT_EQ(relocated.run_state, plans->run_state + 0x10000);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(relocated.active_phases[i].address, plans->active_phases[i].address + 0x10000);
    EXPECT_EQ(relocated.active_phases[i].packet_copy.source,
              plans->active_phases[i].packet_copy.source + 0x10000);
    // The destination is a fixed address in the tile's packet area, not a planned object, so
    // relocation must leave it as it is.
    EXPECT_EQ(relocated.active_phases[i].packet_copy.destination, 0x50008u);
    EXPECT_EQ(relocated.run_tables[i].address, plans->run_tables[i].address + 0x10000);
  }
  EXPECT_EQ(relocate(moved, plans->follower), plans->follower + 0x10000);
  moved.erase(plans->run_state);
  // Lookup goes by exact object start, and 0x5A123 is not a key in the map.
  EXPECT_TRUE(fails_with(relocate(moved, 0x5A123), "missing relocation for static object 0x5a123"));
  TileHostPlans unmoved = *plans;
  EXPECT_TRUE(
      fails_with(relocate_tile_host_plans(unmoved, moved),
                 fmt::format("missing relocation for static object 0x{:x}", plans->run_state)));
}

TEST(HostPlans, WritingRefusesPlansThatNoLongerMatchTheirTransfers) {
  const std::vector transfers{input(66, 0x50180, 0x40, 64, 0x60000)};
  auto plans = plan(66, transfers, 1);
  ASSERT_TRUE(plans.has_value());
  // The changed copies keep their start and end, so the region has its proper size and the refusal
  // comes from the one altered field.
  const auto write = [&](const TileHostPlans& changed) {
    std::vector<HostRegion> regions{
        {changed.start, std::vector<std::uint8_t>(changed.end - changed.start)}};
    return write_static_host_plans(66, {transfers, changed}, regions);
  };
  TileHostPlans resized = *plans;
  // The transfer yields two header words. The writer compares that with the planned count, because
  // the layout reserved space for the planned count only.
  resized.active_phases[0].packet_copy.words = 3;
  EXPECT_TRUE(fails_with(write(resized), "host packet copy size changed after layout"));
  TileHostPlans misplaced = *plans;
  // The descriptor has a single bit for the destination, which can tell 0x50000 from 0x50008 but
  // cannot express 0x50010.
  misplaced.active_phases[0].packet_copy.destination = 0x50010;
  EXPECT_TRUE(fails_with(write(misplaced), "host packet destination is not encodable"));
  TileHostPlans outside = *plans;
  // A 20-byte descriptor that starts 8 bytes before the end would run 12 bytes past the region.
  outside.run_tables[0].address = outside.end - 8;
  EXPECT_TRUE(fails_with(write(outside), "static data object is outside its packed regions"));
}

// Every tile of the card planned, written at its virtual addresses and read back.
TEST(HostPlans, RoundTripOverTheWholeCard) {
  std::vector<nuv_package::Binding> inputs;
  std::vector<nuv_package::RegionSlice> outputs;
  // Steps of 97 pick 16 target tiles, 0 to 1455, each with two input bindings at different
  // addresses.
  for (std::uint32_t physical = 0; physical < 1472; physical += 97) {
    inputs.push_back(
        binding(fmt::format("staged{}", physical), {slice(physical, 0x60000, 0, 6000)}));
    inputs.push_back(
        binding(fmt::format("direct{}", physical), {slice(physical, 0x52000, 0, 256)}));
  }
  for (const std::uint32_t physical : {0u, 66u, 1300u})
    outputs.push_back(slice(physical, 0x70000, 0, 128));
  auto layout = build_static_host_layout(host_graph(inputs, {binding("out", outputs)}));
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  std::vector<StaticHostTransfer> transfers = layout->inputs;
  transfers.insert(transfers.end(), layout->outputs.begin(), layout->outputs.end());
  const std::size_t input_count = layout->inputs.size();
  // Indexed once here, as the plan helper would rebuild the index for each of the 1472 tiles.
  const auto index = index_host_phases(transfers);
  ASSERT_TRUE(index.has_value());

  std::size_t active_total = 0;
  for (std::uint16_t logical = 0; logical < 1472; ++logical) {
    const std::uint16_t physical = topology().logical_to_physical[logical];
    // Moving the plan end by 4 bytes per tile tries each word position within a 64-byte block, so
    // the rounding of the follower is tested at all of them.
    auto plans = plan_tile_host_plans(logical, 0x58000 + 4u * logical, topology(), transfers,
                                      input_count, *index);
    ASSERT_TRUE(plans.has_value()) << plans.error().message();
    active_total += plans->active_phases.size();

    // Ordinary and data objects are disjoint, inside [start, end), each with its own start.
    std::vector<AddressRange> objects = plans->ordinary_objects;
    objects.insert(objects.end(), plans->data_objects.begin(), plans->data_objects.end());
    // Once sorted by start, overlap needs checking only between neighbours; an object may begin
    // exactly where the previous one ends.
    std::ranges::sort(objects, {}, &AddressRange::start);
    std::map<std::uint32_t, std::uint32_t> identity;
    for (std::size_t i = 0; i < objects.size(); ++i) {
      ASSERT_LT(objects[i].start, objects[i].end);
      ASSERT_GE(objects[i].start, plans->start);
      ASSERT_LE(objects[i].end, plans->end);
      if (i > 0) {
        ASSERT_LE(objects[i - 1].end, objects[i].start) << "tile " << physical;
      }
      identity[objects[i].start] = objects[i].start;
    }
    // With an identity map the plans keep their addresses, and success shows that the addresses
    // relocation looks up are starts of listed objects.
    ASSERT_TRUE(relocate_tile_host_plans(*plans, identity).has_value());
    const HostRegion region = written(physical, transfers, *plans);

    // Nothing written outside an object.
    for (std::size_t at = 0; at < region.bytes.size(); ++at) {
      // The buffer began as zeros, so a nonzero byte must have been written.
      if (region.bytes[at] == 0) continue;
      const std::uint32_t address = region.base + static_cast<std::uint32_t>(at);
      ASSERT_TRUE(std::ranges::any_of(
          objects, [&](const AddressRange& o) { return o.start <= address && address < o.end; }))
          << "tile " << physical << " byte at 0x" << std::hex << address;
    }
    // A tile that is active in every phase never answers with the follower, so its words are
    // compared only when some phase leaves the tile out.
    if (plans->active_phases.size() < transfers.size()) {
      EXPECT_EQ(words_at(region, plans->follower, 3), kFollower);
    }

    // Each active phase's block, packet words and descriptor give back its transfer.
    std::size_t table = 0;
    std::size_t entry = 0;
    for (std::size_t i = 0; i < plans->active_phases.size(); ++i) {
      const ActiveHostPhase& phase = plans->active_phases[i];
      const StaticHostTransfer& transfer = transfers[phase.phase];
      ASSERT_TRUE(host_phase_is_active(physical, transfer));
      // The expected block and packet words are generated again from the transfer, so the bytes
      // are judged against the transfer and not against the plan that produced them.
      const auto program = host_phase_instructions(physical, transfer, 0x50000);
      ASSERT_TRUE(program.has_value() && program->packet_words.has_value());
      EXPECT_EQ(words_at(region, phase.address, program->instructions.size()),
                program->instructions);
      EXPECT_EQ(words_at(region, phase.packet_copy.source, phase.packet_copy.words),
                *program->packet_words);

      // Walks the run tables along with the phases. With tables starting at phases 0 and 2, phase
      // 1 is entry 1 of table 0 and phase 2 resets to entry 0 of table 1.
      if (table + 1 < plans->run_tables.size() &&
          plans->run_tables[table + 1].first_phase == phase.phase) {
        ++table;
        entry = 0;
      }
      ASSERT_EQ(plans->run_tables.at(table).first_phase + entry, phase.phase);
      const auto words = descriptor(region, *plans, table, entry++);
      // Only the target tile copies, and only if the transfer has a copy destination; the optional
      // is dereferenced below just when this holds.
      const bool copies = physical == transfer.physical_tile && transfer.copy_destination;
      EXPECT_EQ(words[0], phase.address);
      EXPECT_EQ(words[1], copies ? *transfer.copy_destination : 0);
      EXPECT_EQ(words[2], copies ? transfer.tile_address : 0);
      EXPECT_EQ(words[3] & 0x7FFFFF, copies ? transfer.bytes / 4 : 0);
      EXPECT_EQ((words[3] >> 23 & 1) != 0, phase.packet_copy.destination == 0x50008);
      EXPECT_EQ(words[3] >> 24, program->packet_words->size());
      EXPECT_EQ(words[4], phase.packet_copy.source);
    }
    // Phases the tile is not in answer with the follower.
    for (std::size_t t = 0; t < transfers.size(); ++t) {
      EXPECT_EQ(plans->active_phase(t) != nullptr, host_phase_is_active(physical, transfers[t]));
    }
  }
  // A transfer is active on at most two tiles, its target and its request tile, and on one when
  // they are the same. The total must exceed one per transfer because some targets here ask
  // through another tile.
  EXPECT_LE(active_total, 2 * transfers.size());
  EXPECT_GT(active_total, transfers.size());
}

}  // namespace
}  // namespace nuv_runtime
