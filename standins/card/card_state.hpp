#pragma once
// The card's inner state shared by its engines; not for tests.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "card/emulator.hpp"
#include "card/simulated_card.hpp"

namespace nuv_card {

// Every tile's memory window.
inline constexpr std::uint32_t kTileMemoryStart = nuv_tile_machine::TileMemory::kStart;
inline constexpr std::uint32_t kTileMemoryEnd = nuv_tile_machine::TileMemory::kEnd;
// Where the bootloader puts frame 0's payload, and where a loaded tile starts running.
inline constexpr std::uint32_t kLoadAddress = 0x4C010;

// The host-sync registers.
inline constexpr std::uint32_t kHostMark = 0x302C;     // GS1
inline constexpr std::uint32_t kAcknowledge = 0x3030;  // GS2

inline std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

struct SimulatedCard::DebugTile {
  struct Context {
    std::uint32_t state = 0;
    // A requested stop that has not landed yet, and the state reads left until it does.
    bool stop_pending = false;
    std::optional<std::uint32_t> stop_reads_left;
    // Stopped by a break, and the state it goes back to when released.
    bool stopped_by_break = false;
    std::uint32_t resume_state = 0;
    std::uint32_t program_counter = 0;
    std::uint32_t worker_status = 0;
  };
  enum class Sequence : std::uint8_t { None, Word, ProgramCounter, WorkerStatus };

  std::array<Context, 16> contexts;
  std::uint32_t run_break = 0;
  std::uint32_t data = 0;
  // 9 <- 6 seen, then the context of 4 <- c: what the next instruction word needs.
  bool prepared = false;
  std::optional<std::uint32_t> context;
  // The instruction sequence under way, how many of its words ran, in which context.
  Sequence sequence = Sequence::None;
  std::uint32_t sequence_words = 0;
  std::uint32_t sequence_context = 0;
  std::uint32_t address = 0;
  // The status register after the last word.
  bool busy = false;
  std::optional<std::uint32_t> busy_reads_left;
  std::uint32_t busy_status = 0;
  std::uint32_t status = 0;
};

struct SimulatedCard::Model {
  ApplicationModel settings;
  // When set, the tiles' own programs play the application instead of the settings.
  std::unique_ptr<Emulator> emulator;
  nuv_package::HostExchange protocol;
  std::vector<nuv_package::Binding> inputs;
  std::vector<nuv_package::Binding> outputs;  // the host outputs
  std::optional<nuv_package::RegionSlice> completion;
  std::optional<std::uint32_t> final_mark;  // the mark loading must end with, when known
};

}  // namespace nuv_card
