// Tile debug access on the card: per tile a file of 16 debug registers, 16 execution contexts
// with their run states, program counters and worker status words, run-break stops, and the
// debug instruction sequences that read tile memory, program counters and status words.

#include <fmt/format.h>

#include "card/card_state.hpp"
#include "card/simulated_card.hpp"

namespace nuv_card {
namespace {

constexpr std::uint32_t kContexts = 16;

// The registers: what each one is for.
constexpr std::uint32_t kStates = 0;       // read: 2 bits per context
constexpr std::uint32_t kRunBreak = 1;     // read/write: bit c stops context c
constexpr std::uint32_t kInstruction = 3;  // write: executes the word
constexpr std::uint32_t kContext = 4;      // write: the context that executes it
constexpr std::uint32_t kRelease = 6;      // write: bit c releases context c after a break
constexpr std::uint32_t kData = 7;         // read/write: address in, result out
constexpr std::uint32_t kStatus = 8;       // read: 0x8 busy, 0x7 error
constexpr std::uint32_t kPrepare = 9;      // write: 6 before each word
constexpr std::uint32_t kPrepareValue = 6;

constexpr std::uint32_t kRunning = 1;
constexpr std::uint32_t kStoppedAtBreak = 2;
constexpr std::uint32_t kStoppedAtTrap = 3;
// The status a refused word ends with. It has the same value as the mask kErrorBits, so a refusal
// always counts as an error.
constexpr std::uint32_t kRefusedStatus = 0x7;
constexpr std::uint32_t kErrorBits = 0x7;

// The words of the three sequences.
constexpr std::uint32_t kBeginWordRead = 0x41010070;
constexpr std::uint32_t kLoadWord = 0x01F01000;
constexpr std::uint32_t kBeginProgramCounter = 0x41000000;
constexpr std::uint32_t kBeginWorkerStatus = 0x41000001;
constexpr std::uint32_t kResult = 0x43008070;

bool stopped(std::uint32_t state) {
  return state == kStoppedAtBreak || state == kStoppedAtTrap;
}

}  // namespace

// State is created at first use, by a read as much as by a write. It lives on the heap, so a
// reference to it stays good while other tiles gain theirs.
SimulatedCard::DebugTile& SimulatedCard::debug_tile(std::uint32_t tile) {
  auto& debug = debug_tiles_[tile];
  if (!debug) debug = std::make_unique<DebugTile>();
  return *debug;
}

// Overrides whatever the break logic was doing: a pending stop is dropped, and a context set to
// stopped here does not count as stopped by a break, so releasing it through register 6 is a
// violation.
void SimulatedCard::set_context_state(std::uint32_t tile, std::uint32_t context,
                                      std::uint32_t state) {
  auto& c = debug_tile(tile).contexts.at(context);
  // Register 0 packs the states at two bits each; a wider value would spill into the next context.
  c.state = state & 0x3;
  c.stop_pending = false;
  c.stopped_by_break = false;
}

std::uint32_t SimulatedCard::context_state(std::uint32_t tile, std::uint32_t context) {
  return debug_tile(tile).contexts.at(context).state;
}

void SimulatedCard::set_program_counter(std::uint32_t tile, std::uint32_t context,
                                        std::uint32_t value) {
  debug_tile(tile).contexts.at(context).program_counter = value;
}

void SimulatedCard::set_worker_status(std::uint32_t tile, std::uint32_t context,
                                      std::uint32_t value) {
  debug_tile(tile).contexts.at(context).worker_status = value;
}

// Takes effect when register 1 next arms this context, not on a stop already pending. With
// `after_reads` n, n reads of register 0 still show the old state and the next one shows the stop;
// with nullopt the context never stops.
void SimulatedCard::script_stop(std::uint32_t tile, std::uint32_t context,
                                std::optional<std::uint32_t> after_reads) {
  stop_scripts_[{tile, context}] = after_reads;
}

void SimulatedCard::debug_write(std::uint32_t tile, std::uint32_t reg, std::uint32_t value) {
  DebugTile& debug = debug_tile(tile);
  switch (reg) {
    case kRunBreak:
      for (std::uint32_t c = 0; c < kContexts; ++c) {
        const std::uint32_t bit = 1u << c;
        DebugTile::Context& context = debug.contexts[c];
        // Only a bit that goes from 0 to 1 arms a stop, so writing the same mask again does not
        // restart the countdown. A context that is already stopped is left alone, which keeps a
        // trap from being taken for a break.
        if ((value & bit) != 0 && (debug.run_break & bit) == 0 && !stopped(context.state)) {
          const auto script = stop_scripts_.find({tile, c});
          context.stop_pending = true;
          // A script that holds nullopt still wins over the card-wide stop_reads_; the default is
          // only for contexts without a script.
          context.stop_reads_left = script != stop_scripts_.end() ? script->second : stop_reads_;
        } else if ((value & bit) == 0) {
          // Withdrawing the bit cancels a stop that has not happened yet. A context that did stop
          // stays stopped until register 6 releases it.
          context.stop_pending = false;
        }
      }
      debug.run_break = value;
      return;
    case kRelease:
      for (std::uint32_t c = 0; c < kContexts; ++c) {
        const std::uint32_t bit = 1u << c;
        if ((value & bit) == 0) continue;
        DebugTile::Context& context = debug.contexts[c];
        // The order for a release is: clear bit c in register 1, then write bit c to register 6. A
        // context that trapped, still runs or was already released is refused, but the other bits
        // of the same write are still handled.
        if (!context.stopped_by_break || (debug.run_break & bit) != 0) {
          add_violation(
              fmt::format("register 6 of tile {} releases context {}, which no "
                          "withdrawn break stopped",
                          tile, c));
          continue;
        }
        context.state = context.resume_state;
        context.stopped_by_break = false;
      }
      return;
    case kPrepare:
      if (value != kPrepareValue) {
        add_violation(fmt::format("register 9 of tile {} written with {}", tile, value));
      }
      // Preparing also forgets the chosen context, so register 4 has to be written after register
      // 9 for every word. A wrong value leaves the tile unprepared.
      debug.prepared = value == kPrepareValue;
      debug.context.reset();
      return;
    case kContext:
      if (value >= kContexts) {
        add_violation(fmt::format("register 4 of tile {} names context {}", tile, value));
        debug.context.reset();
      } else if (debug.prepared) {
        // Without preparation the choice is dropped silently here; the violation comes from
        // execute, which then finds no context.
        debug.context = value;
      }
      return;
    case kInstruction:
      return execute(tile, debug, value);
    case kData:
      debug.data = value;
      return;
    default:
      add_violation(
          fmt::format("write of debug register {} of tile {}, which takes none", reg, tile));
  }
}

// Reads change state: each read of register 0 moves pending stops forward, and each read of
// register 8 moves a busy word towards its end. Simulated time is thus counted in polls, not in
// clock time.
std::uint32_t SimulatedCard::debug_read(std::uint32_t tile, std::uint32_t reg) {
  DebugTile& debug = debug_tile(tile);
  switch (reg) {
    case kStates: {
      std::uint32_t states = 0;
      for (std::uint32_t c = 0; c < kContexts; ++c) {
        DebugTile::Context& context = debug.contexts[c];
        if (context.stop_pending && context.stop_reads_left) {
          // With 2 left, two reads return the old state and count down to 0; the third makes the
          // stop happen and already reports it. The old state is kept for the release.
          if (*context.stop_reads_left == 0) {
            context.stop_pending = false;
            context.stopped_by_break = true;
            context.resume_state = context.state;
            context.state = kStoppedAtBreak;
          } else {
            --*context.stop_reads_left;
          }
        }
        // Context 0 running (1) and context 1 stopped at a break (2), with the rest at 0, read as
        // 1 | 2 << 2 = 0x9.
        states |= context.state << (2 * c);
      }
      return states;
    }
    case kRunBreak:
      return debug.run_break;
    case kData:
      return debug.data;
    case kStatus:
      // While busy, busy_reads_left counts the polls that still return busy_status. Without a
      // count the word never finishes and each poll returns busy_status.
      if (!debug.busy) return debug.status;
      if (debug.busy_reads_left && *debug.busy_reads_left == 0) {
        debug.busy = false;
        return debug.status;
      }
      if (debug.busy_reads_left) --*debug.busy_reads_left;
      return debug.busy_status;
    default:
      add_violation(
          fmt::format("read of debug register {} of tile {}, which shows nothing", reg, tile));
      return 0;
  }
}

// Runs one instruction word as a step of a sequence. The sequence, its context and its address
// persist in `debug` between calls, while preparation and context choice are used up by each word.
// The outcome goes to debug.status, which the host sees through debug_read once the busy polls are
// over.
void SimulatedCard::execute(std::uint32_t tile, DebugTile& debug, std::uint32_t word) {
  using Sequence = DebugTile::Sequence;
  const auto refuse = [&](std::string text) {
    add_violation(std::move(text));
    debug.sequence = Sequence::None;
    return false;
  };
  // Whether the word did its part.
  const bool done = [&] {
    if (!debug.prepared || !debug.context) {
      return refuse(
          fmt::format("TDI word 0x{:x} on tile {} without 9 <- 6 and 4 <- context", word, tile));
    }
    const std::uint32_t c = *debug.context;
    // Words execute only in a context that does not run, so the host has to stop it first.
    if (debug.contexts[c].state == kRunning) {
      return refuse(
          fmt::format("TDI word 0x{:x} on tile {} context {} while it runs", word, tile, c));
    }
    if (debug.sequence == Sequence::None) {
      const Sequence begun = word == kBeginWordRead         ? Sequence::Word
                             : word == kBeginProgramCounter ? Sequence::ProgramCounter
                             : word == kBeginWorkerStatus   ? Sequence::WorkerStatus
                                                            : Sequence::None;
      if (begun == Sequence::None) {
        return refuse(fmt::format("unknown TDI word 0x{:x} on tile {}", word, tile));
      }
      debug.sequence = begun;
      debug.sequence_words = 1;
      debug.sequence_context = c;
      // The address is taken from register 7 when the sequence begins, because the result later
      // overwrites the same register. The host therefore writes the address before the first word.
      debug.address = debug.data;
      return true;
    }
    if (c != debug.sequence_context) {
      return refuse(
          fmt::format("TDI word 0x{:x} on tile {} context {} inside a sequence of "
                      "context {}",
                      word, tile, c, debug.sequence_context));
    }
    // A memory read takes three words (begin, load, result); the program counter and worker status
    // take two (begin, result). So only the second word of a memory read is expected to be
    // kLoadWord.
    const std::uint32_t expected =
        debug.sequence == Sequence::Word && debug.sequence_words == 1 ? kLoadWord : kResult;
    if (word != expected) {
      return refuse(
          fmt::format("TDI word 0x{:x} on tile {} where 0x{:x} belongs", word, tile, expected));
    }
    if (word == kLoadWord) {
      debug.sequence_words = 2;
      return true;
    }
    const DebugTile::Context& context = debug.contexts[c];
    switch (debug.sequence) {
      case Sequence::Word:
        // The read must be aligned and lie wholly in tile memory; the last address allowed is
        // kTileMemoryEnd - 4. Checking here refuses the word itself, so that the host sees an
        // error status and not just a zero.
        if (debug.address % 4 != 0 || debug.address < kTileMemoryStart ||
            debug.address > kTileMemoryEnd - 4) {
          return refuse(fmt::format("TDI read of tile {} at 0x{:x}", tile, debug.address));
        }
        debug.data = sram_word(tile, debug.address);
        break;
      case Sequence::ProgramCounter:
        debug.data = context.program_counter;
        break;
      case Sequence::WorkerStatus:
        debug.data = context.worker_status;
        break;
      case Sequence::None:
        break;
    }
    debug.sequence = Sequence::None;
    return true;
  }();
  // Used up by a refused word too, so a retry also starts with registers 9 and 4.
  debug.prepared = false;
  debug.context.reset();
  const auto script = tile_tdi_scripts_.find(tile);
  // A script for this tile replaces the card-wide one entirely, not field by field.
  const TdiScript& tdi = script != tile_tdi_scripts_.end() ? script->second : tdi_script_;
  debug.busy = true;
  debug.busy_reads_left = tdi.busy_reads;
  debug.busy_status = tdi.busy_status;
  // A refused word also goes through the busy phase; its error shows only after the scripted
  // number of polls. A word that did its part can still fail if the script gives it an error
  // status.
  debug.status = done ? tdi.status : kRefusedStatus;
  // A word that fails or never finishes ends its sequence; the host can only start afresh.
  if (!tdi.busy_reads || (debug.status & kErrorBits) != 0) debug.sequence = Sequence::None;
}

}  // namespace nuv_card
