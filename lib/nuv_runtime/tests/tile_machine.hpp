#pragma once
// A small interpreter of generated tile code, for tests: it runs the words the code generator
// writes (setzi, call, branch, brz, ld32/st32 at base + 4 * offset, add, put_special and the
// exchange entry word) over a sparse word memory, and hands control to a stub whenever it
// reaches a stub's address (the static runtime routines, exchange plans, kernels). It decodes
// words by their bit layout alone, independently of the encoders under test.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace nuv_runtime::testing {

struct TileMachine {
  std::array<std::uint32_t, 16> m{};
  std::map<std::uint32_t, std::uint32_t> memory;  // by byte address, 4-aligned words
  std::uint32_t pc = 0;

  std::uint32_t load(std::uint32_t address) const {
    const auto found = memory.find(address);
    return found == memory.end() ? 0 : found->second;
  }
  void store(std::uint32_t address, std::uint32_t word) { memory[address] = word; }
  void store_words(std::uint32_t address, std::span<const std::uint32_t> words) {
    for (const std::uint32_t word : words) {
      store(address, word);
      address += 4;
    }
  }
  // The words from `address` up to and with the first return word (at most `limit`).
  std::vector<std::uint32_t> routine_at(std::uint32_t address, std::size_t limit = 32) const {
    std::vector<std::uint32_t> words;
    for (std::size_t i = 0; i < limit; ++i) {
      words.push_back(load(address + 4 * static_cast<std::uint32_t>(i)));
      if (words.back() == 0x43A00000) break;
    }
    return words;
  }
};

// Runs when the machine reaches its address; returns where to go on, or nothing to stop.
using TileStub = std::function<std::optional<std::uint32_t>(TileMachine&)>;

struct TileMachineHooks {
  std::map<std::uint32_t, TileStub> stubs;
  std::function<void(std::uint32_t special)> on_special = [](std::uint32_t) {};
  std::function<void()> on_entry_word = [] {};
};

// Runs `words` (placed at `base`) from machine.pc until a stub stops it. Returns the failure:
// a word it does not know, a jump outside the program, or more than `limit` words.
inline std::optional<std::string> run_tile_code(TileMachine& machine, std::uint32_t base,
                                                std::span<const std::uint32_t> words,
                                                const TileMachineHooks& hooks,
                                                std::size_t limit = 1'000'000) {
  auto& m = machine.m;
  for (std::size_t executed = 0; executed < limit; ++executed) {
    if (const auto stub = hooks.stubs.find(machine.pc); stub != hooks.stubs.end()) {
      const auto next = stub->second(machine);
      if (!next) return std::nullopt;
      machine.pc = *next;
      continue;
    }
    if (machine.pc < base || machine.pc % 4 != 0 || (machine.pc - base) / 4 >= words.size()) {
      return fmt::format("jump to 0x{:x} outside the program", machine.pc);
    }
    const std::uint32_t word = words[(machine.pc - base) / 4];
    const std::uint32_t a = word >> 20 & 15;
    const std::uint32_t b = word >> 16 & 15;
    std::uint32_t next = machine.pc + 4;
    switch (word >> 24) {
      case 0x19:
        m[a] = word & 0xFFFFF;
        break;
      case 0x01:
        m[b] = machine.load(m[a] + 4 * (word & 0xFFF));
        break;
      case 0x4F:
        machine.store(m[a] + 4 * (word & 0xFFF), m[b]);
        break;
      case 0x22:
        m[b] = m[a] + static_cast<std::uint32_t>(static_cast<std::int16_t>(word & 0xFFFF));
        break;
      case 0x18:
        m[a] = next;
        next = 4 * (word & 0xFFFFF);
        break;
      case 0x13:
        if (m[a] == 0) next = 4 * (word & 0xFFFFF);
        break;
      case 0x41:
        if (word != 0x41800003) return fmt::format("unknown word 0x{:08x}", word);
        hooks.on_entry_word();
        break;
      case 0x43:
        if ((word & 0x000FFF00) == 0x00008000) {
          hooks.on_special(word & 0xFF);
        } else if ((word & 0x000FFFFF) == 0) {
          next = m[a];
        } else {
          return fmt::format("unknown word 0x{:08x}", word);
        }
        break;
      default:
        return fmt::format("unknown word 0x{:08x} at 0x{:x}", word, machine.pc);
    }
    machine.pc = next;
  }
  return fmt::format("more than {} words", limit);
}

}  // namespace nuv_runtime::testing
