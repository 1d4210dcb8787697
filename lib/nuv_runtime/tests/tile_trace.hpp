#pragma once
// Generated tile code run on the card's tile machine, with the world around it stubbed: a test
// names the addresses of the static runtime's routines, of exchange plans and of kernels, and
// each stub performs the call (recording it) and says where the code goes on. Every other word
// runs on the machine, which reads words by their bit layout, independently of the encoders
// under test: register and control words by the machine itself, special registers and the
// exchange entry word through the hooks; any other word is a fault.
//
// The oracle the runs are judged by is here too: the calls a tile's code must make, read off
// its lowered program alone, and how a recorded call matches an expected one.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "card/tile_machine/machine.hpp"
#include "nuv_compiler/tile_lowering.hpp"

namespace nuv_runtime::testing {

inline constexpr std::uint32_t kTraceReturnWord = 0x43A00000;

struct TracedTile {
  nuv_tile_machine::Registers r;
  std::map<std::uint32_t, std::uint32_t> words;  // stored words, over the image
  std::span<const std::uint8_t> image;           // read only, from `image_base` on
  std::uint32_t image_base = 0;

  std::optional<std::uint32_t> word(std::uint32_t address) const {
    if (const auto found = words.find(address); found != words.end()) return found->second;
    if (address % 4 != 0 || address < image_base || address - image_base + 4 > image.size()) {
      return std::nullopt;
    }
    const auto at = image.subspan(address - image_base, 4);
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
           std::uint32_t{at[3]} << 24;
  }
  void store_words(std::uint32_t address, std::span<const std::uint32_t> values) {
    for (const std::uint32_t value : values) {
      words[address] = value;
      address += 4;
    }
  }
  // The words from `address` up to and with the first return word (at most `limit`).
  std::vector<std::uint32_t> routine_at(std::uint32_t address, std::size_t limit = 32) const {
    std::vector<std::uint32_t> routine;
    for (std::size_t i = 0; i < limit; ++i) {
      routine.push_back(word(address + 4 * static_cast<std::uint32_t>(i)).value_or(0));
      if (routine.back() == kTraceReturnWord) break;
    }
    return routine;
  }
};

// Performs the call the code made on reaching the stub's address; returns where the code goes
// on, or nothing to end the run.
using TileStub = std::function<std::optional<std::uint32_t>(TracedTile&)>;
using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // [start, end)

struct TraceHooks {
  std::map<std::uint32_t, TileStub> stubs;
  // For a code address in one of these ranges that has no stub of its own.
  std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, TileStub>> range_stubs;
  std::function<void(std::uint32_t special, std::uint8_t source)> on_special = [](std::uint32_t,
                                                                                  std::uint8_t) {};
  std::function<void()> on_entry_word = [] {};
  Ranges code;      // where the code may run; anywhere when empty
  Ranges writable;  // where it may store; anywhere when empty
};

namespace detail {

inline bool within(const Ranges& ranges, std::uint32_t address) {
  return ranges.empty() || std::ranges::any_of(ranges, [&](const auto& range) {
           return range.first <= address && address + 4 <= range.second;
         });
}

struct TraceEnvironment {
  TracedTile& tile;
  const TraceHooks& hooks;
  std::optional<std::string> fault;
  bool ended = false;

  bool stop(std::string reason) {
    fault = fmt::format("at 0x{:x}: {}", tile.r.pc, std::move(reason));
    return false;
  }
  const TileStub* stub_at(std::uint32_t address) const {
    if (const auto stub = hooks.stubs.find(address); stub != hooks.stubs.end()) {
      return &stub->second;
    }
    for (const auto& [range, stub] : hooks.range_stubs) {
      if (range.first <= address && address < range.second) return &stub;
    }
    return nullptr;
  }
  bool fetch(nuv_tile_machine::Registers& r, std::uint32_t& word) {
    for (const TileStub* stub = stub_at(r.pc); stub != nullptr; stub = stub_at(r.pc)) {
      const auto next = (*stub)(tile);
      if (!next) {
        ended = true;
        return false;
      }
      r.pc = *next;
    }
    const auto found = tile.word(r.pc);
    if (!found || !within(hooks.code, r.pc)) return stop("jump outside the program");
    word = *found;
    return true;
  }
  bool load(nuv_tile_machine::Registers&, std::uint32_t address, std::uint32_t& value) {
    const auto found = tile.word(address);
    if (!found) return stop(fmt::format("load from 0x{:x}", address));
    value = *found;
    return true;
  }
  bool store(nuv_tile_machine::Registers&, std::uint32_t address, std::uint32_t value) {
    if (address % 4 != 0 || !within(hooks.writable, address)) {
      return stop(fmt::format("store to 0x{:x}", address));
    }
    tile.words[address] = value;
    return true;
  }
  bool system(nuv_tile_machine::Registers& r, const nuv_tile_machine::Instruction& in,
              std::uint32_t word) {
    if (in.op == nuv_tile_machine::Op::PutSpecial) {
      hooks.on_special(in.value, in.a);
    } else if (word == 0x41800003) {
      hooks.on_entry_word();
    } else {
      return stop(fmt::format("word 0x{:08x}", word));
    }
    r.pc += 4;
    return true;
  }
  void refuse(nuv_tile_machine::Registers&, std::string reason) { stop(std::move(reason)); }
};

}  // namespace detail

// Runs from tile.r.pc until a stub ends the run; returns the fault that stopped it otherwise
// ("at 0x...: word 0x...", a jump outside the program, a load or store out of bounds, or more
// than `limit` words).
inline std::optional<std::string> run_traced(TracedTile& tile, const TraceHooks& hooks,
                                             std::uint64_t limit = 10'000'000) {
  detail::TraceEnvironment environment{tile, hooks, std::nullopt, false};
  const std::uint64_t ran = nuv_tile_machine::run(tile.r, environment, limit);
  if (environment.ended) return std::nullopt;
  if (environment.fault) return environment.fault;
  return fmt::format("more than {} words", ran);
}

// ---- The oracle ----

// One call the tile's code makes, as the trace records it.
struct TraceEvent {
  // "host active", "host inactive", "special {n} from m{r}", "sync", "barrier", "plan",
  // "kernel {name}" (recorded: every name at the called address, joined by "|"), "complete"
  std::string what;
  std::vector<std::uint32_t> values;  // kernel: m2..m9 as found; expected: the used prefix

  friend bool operator==(const TraceEvent&, const TraceEvent&) = default;
};

inline std::string describe(const TraceEvent& event) {
  return fmt::format("{} [{:x}]", event.what, fmt::join(event.values, " "));
}

inline std::string show(std::span<const TraceEvent> events) {
  std::string text;
  for (const TraceEvent& event : events) text += describe(event) + "\n";
  return text;
}

// A kernel call matches when one of the names at the called address is the expected one and
// the registers the call uses hold what the expectation says; any other event matches its
// equal.
inline bool matches(const TraceEvent& actual, const TraceEvent& expected) {
  if (!actual.what.starts_with("kernel ") || !expected.what.starts_with("kernel ")) {
    return actual == expected;
  }
  std::istringstream names(actual.what.substr(7));
  bool named = false;
  for (std::string name; std::getline(names, name, '|');)
    named |= "kernel " + name == expected.what;
  return named && expected.values.size() <= actual.values.size() &&
         std::equal(expected.values.begin(), expected.values.end(), actual.values.begin());
}

inline bool same_trace(std::span<const TraceEvent> actual, std::span<const TraceEvent> expected) {
  return actual.size() == expected.size() &&
         std::equal(actual.begin(), actual.end(), expected.begin(), matches);
}

// What the tile's code must call, from the lowered program alone: the host input phases (active
// or not, one event each), the exchange prologue when some exchange row is active, every step,
// the host output phases and the completion. Rows are plans up to their first return word.
inline std::vector<TraceEvent> lowered_trace(const nuv_compiler::LoweredTileProgram& program,
                                             const std::vector<bool>& host_inputs = {},
                                             const std::vector<bool>& host_outputs = {}) {
  constexpr std::uint32_t kInactive = 0x40C00000;
  std::vector<TraceEvent> trace;
  const auto host = [&](const std::vector<bool>& phases) {
    for (const bool active : phases)
      trace.push_back({active ? "host active" : "host inactive", {}});
  };
  host(host_inputs);
  bool any_active = false;
  for (const nuv_compiler::LoweredTileStep step : program.steps) {
    if (const auto* exchange = step.as_exchange())
      any_active |= exchange->row->front() != kInactive;
  }
  if (any_active) {
    trace.push_back({"special 167 from m15", {0}});
    trace.push_back({"special 164 from m15", {0}});
    trace.push_back({"special 166 from m8", {1}});
  }
  for (const nuv_compiler::LoweredTileStep step : program.steps) {
    if (const auto* exchange = step.as_exchange()) {
      const auto& row = *exchange->row;
      trace.push_back({"sync", {}});
      if (row.front() != kInactive) trace.push_back({"barrier", {}});
      const auto ret = std::ranges::find(row, kTraceReturnWord);
      trace.push_back({"plan", {row.begin(), ret == row.end() ? row.end() : ret + 1}});
    } else if (const auto* command = step.as_compute()) {
      std::vector<std::uint32_t> values = {command->output_address};
      values.insert(values.end(), command->input_addresses.begin(), command->input_addresses.end());
      values.insert(values.end(), command->arguments().begin(), command->arguments().end());
      trace.push_back({"kernel nuv_stack_" + command->specialization().operation, values});
    }
  }
  host(host_outputs);
  trace.push_back({"complete", {}});
  return trace;
}

// Records the special registers the code writes, with the value of their source register, and
// the exchange entry words, as the oracle names them.
inline void record_specials_and_syncs(TraceHooks& hooks, const TracedTile& tile,
                                      std::vector<TraceEvent>& trace) {
  hooks.on_special = [&](std::uint32_t special, std::uint8_t source) {
    trace.push_back({fmt::format("special {} from m{}", special, source), {tile.r.m[source]}});
  };
  hooks.on_entry_word = [&] { trace.push_back({"sync", {}}); };
}

}  // namespace nuv_runtime::testing
