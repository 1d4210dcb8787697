/*
 * Describes the card's state as text for error messages and debug logs. Driver results are turned
 * into a Read, a value or a message, so a failed read shows up in the text while the rest of the
 * summary goes on. supervisor_state_summary first counts the tiles by state, then reads worker
 * details of those it found running; host_source_summary reads the words at the bound slices. Both
 * reach tile memory through tile_word. The reads happen one after another, so parts of a summary
 * can show different moments of a running card.
 */
#include "nuv_runtime/host_run/run_diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "nuv_driver/tile_debug.hpp"
#include "platform/checked.hpp"
#include "platform/debug.hpp"

namespace nuv_runtime {
namespace {

using nuv_driver::Device;
using nuv_driver::DriverResult;

constexpr std::uint32_t kSupervisor = 0;
constexpr std::uint32_t kFirstWorker = 1;
constexpr std::uint32_t kLastWorker = 6;
constexpr std::uint32_t kRunning = 1;
constexpr std::uint32_t kTrapped = 3;
constexpr std::size_t kSamples = 8;

// A read's outcome: its value, or the message of what went wrong.
using Read = std::expected<std::uint32_t, std::string>;

Read read(const DriverResult<std::uint32_t>& result) {
  if (!result) return std::unexpected(result.error().message());
  return *result;
}

std::string error_entry(const std::string& message) {
  return fmt::format("error({})", message);
}

std::string decimal(const Read& outcome) {
  return outcome ? fmt::format("{}", *outcome) : error_entry(outcome.error());
}

std::string hex(const Read& outcome) {
  return outcome ? fmt::format("0x{:x}", *outcome) : error_entry(outcome.error());
}

// A read of a tile as the debug access names it. A wider id is refused rather than cut down to
// another tile's.
template <class Operation>
Read on_tile(std::uint32_t physical_tile, const Operation& operation) {
  const auto tile = nuv_platform::narrow<std::uint16_t>(physical_tile);
  if (!tile) return std::unexpected(tile.error().message());
  return read(operation(*tile));
}

// A word of tile memory, read through the supervisor unless it is inactive, then through the
// first worker context, which needs no stop.
Read tile_word(Device& device, std::uint32_t physical_tile, std::uint32_t address) {
  return on_tile(physical_tile, [&](std::uint16_t tile) -> DriverResult<std::uint32_t> {
    const auto state = device.tile_context_state(tile, kSupervisor);
    if (!state) return state;
    // State 0 is the inactive supervisor; with any other value the read goes through it. Each word
    // therefore takes two driver reads, the state and the memory.
    if (*state != 0) return device.read_tile_word(tile, address);
    return device.read_tile_word_from_inactive_context(tile, kFirstWorker, address);
  });
}

std::string worker_entry(Device& device, std::uint16_t tile, std::uint32_t context) {
  const Read status = read(device.read_tile_worker_status(tile, context));
  const Read pc = read(device.read_tile_program_counter(tile, context));
  if (status && pc) {
    return fmt::format(
        "c{}:{}@0x{:x}", context,
        nuv_driver::architecture_name(nuv_driver::tile_exception_from_status(*status)), *pc);
  }
  // Reached when either read failed; one that succeeded is still shown, as in
  // "c3:status=5,pc=error(...)".
  return fmt::format("c{}:status={},pc={}", context, decimal(status), decimal(pc));
}

// "[s0, ..., s6]/[worker entries]" of a tile whose supervisor still runs.
std::string active_context_entry(Device& device, std::uint16_t tile) {
  std::vector<std::uint32_t> states;
  for (std::uint32_t context = kSupervisor; context <= kLastWorker; ++context) {
    const Read state = read(device.tile_context_state(tile, context));
    if (!state) return error_entry(state.error());
    states.push_back(*state);
  }
  std::vector<std::string> workers;
  for (std::uint32_t context = kFirstWorker; context <= kLastWorker; ++context) {
    // The loop above started at 0 and left no gaps, so a context's number is its index in states.
    if (states[context] == kTrapped) workers.push_back(worker_entry(device, tile, context));
  }
  return fmt::format("{}/{}", nuv_platform::debug_list(states), nuv_platform::debug_list(workers));
}

std::string not_read(std::size_t count) {
  return fmt::format("… and {} more not read", count);
}

}  // namespace

std::string supervisor_state_summary(Device& device, const nuv_package::Application& app) {
  std::array<std::uint64_t, 4> counts{};
  std::array<std::vector<std::uint32_t>, 4> samples;
  std::uint64_t read_errors = 0;
  std::vector<std::uint16_t> running;
  for (const nuv_package::TileImage& image : app.tiles) {
    const Read state = on_tile(image.physical_tile, [&](std::uint16_t tile) {
      return device.tile_context_state(tile, kSupervisor);
    });
    // A state of 4 or more would index past both arrays, so it is counted with the failed reads.
    if (!state || *state >= counts.size()) {
      ++read_errors;
      continue;
    }
    ++counts[*state];
    // With 20 tiles in one state the count reads 20 and the list holds the first 8 in application
    // order.
    if (samples[*state].size() < kSamples) samples[*state].push_back(image.physical_tile);
    // A state was read, so the id fits.
    if (*state == kRunning) running.push_back(static_cast<std::uint16_t>(image.physical_tile));
  }

  std::vector<std::string> program_counters;
  std::vector<std::string> milestones;
  // These are the application's first tiles, whatever state they were found in, not the samples
  // collected above.
  for (std::size_t i = 0; i < std::min(kSamples, app.tiles.size()); ++i) {
    const std::uint32_t physical_tile = app.tiles[i].physical_tile;
    const Read pc = on_tile(physical_tile, [&](std::uint16_t tile) {
      return device.read_tile_program_counter(tile, kSupervisor);
    });
    program_counters.push_back(fmt::format("{}:{}", physical_tile, hex(pc)));
  }
  for (std::size_t i = 0; i < std::min(kSamples, app.tiles.size()); ++i) {
    const nuv_package::TileImage& image = app.tiles[i];
    // The word after the completion word.
    const auto address = nuv_platform::checked_add<std::uint32_t>(image.diagnostic_address, 4);
    // An address such as 0xfffffffc would wrap to 0 and show an unrelated word, so the overflow
    // becomes this tile's entry.
    const Read milestone =
        address ? tile_word(device, image.physical_tile, *address)
                : Read(std::unexpected(fmt::format("diagnostic address 0x{:x} + 4 overflows",
                                                   image.diagnostic_address)));
    milestones.push_back(fmt::format("{}:{}", image.physical_tile, hex(milestone)));
  }

  std::vector<std::string> active;
  for (std::size_t i = 0; i < std::min(kSummaryReadLimit, running.size()); ++i) {
    active.push_back(fmt::format("{}:{}", running[i], active_context_entry(device, running[i])));
  }
  // 70 running tiles give 64 entries and a closing one for the other 6.
  if (running.size() > kSummaryReadLimit)
    active.push_back(not_read(running.size() - kSummaryReadLimit));

  return fmt::format(
      "0={} {}, 1={} {}, 2={} {}, 3={} {}, errors={}, active_contexts={}, pc={}, milestones={}",
      counts[0], nuv_platform::debug_list(samples[0]), counts[1],
      nuv_platform::debug_list(samples[1]), counts[2], nuv_platform::debug_list(samples[2]),
      counts[3], nuv_platform::debug_list(samples[3]), read_errors,
      nuv_platform::debug_list(active), nuv_platform::debug_list(program_counters),
      nuv_platform::debug_list(milestones));
}

std::string host_source_summary(Device& device, const nuv_package::Application& app) {
  std::vector<std::string> entries;
  std::size_t skipped = 0;
  // Inputs come first and share one limit with the outputs: 60 input slices and 10 output slices
  // leave room for 4 of the outputs, and 6 are counted as skipped.
  for (const auto* bindings : {&app.inputs, &app.outputs}) {
    for (const nuv_package::Binding& binding : *bindings) {
      if (binding.name == nuv_package::kCompletionBinding) continue;
      for (const nuv_package::RegionSlice& slice : binding.slices) {
        // Failed reads add an entry too, so the number of entries equals the number of slices
        // read. Past the limit the loop goes on only to count.
        if (entries.size() == kSummaryReadLimit) {
          ++skipped;
          continue;
        }
        const Read word = tile_word(device, slice.tile, slice.tile_address);
        entries.push_back(
            fmt::format("{}@{}:0x{:x}={}", binding.name, slice.tile, slice.tile_address,
                        word ? fmt::format("0x{:08x}", *word) : error_entry(word.error())));
      }
    }
  }
  if (skipped != 0) entries.push_back(not_read(skipped));
  return fmt::format("{}", fmt::join(entries, ", "));
}

}  // namespace nuv_runtime
