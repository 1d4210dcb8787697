#pragma once
// The card's package emulator: it runs every loaded tile's program on the tile machine, from the
// load address over the tile's own SRAM, and plays the fabric and the host exchange between
// them. It knows an application only through what a card is given by the driver: the bytes the
// loader wrote into each tile (the whole image, so the filling between the package's segments
// reads as written: the card cannot tell it from the segments' bytes), the host pages the session
// attached and the host's acknowledgements; never the package file or the compiler's schedule.
// The call's host phases are the acknowledgements: host phase k is the host's acknowledgement
// 2k + 1, and one that comes after every tile halted is a phase no tile took part in. Not for
// tests: they drive it through `SimulatedCard::emulate`.
//
// Tiles run bulk-synchronously. Each runs until it reaches a synchronisation point: an exchange
// step (the word 0x41800003 in program code), a host phase (a host block of the static runtime)
// or its end (the runtime's halt). An exchange step runs once every tile has reached it: each
// tile runs its exchange plan, whose timed words the emulator collects, then the fabric moves
// the words (see fabric.hpp), then the tiles go on. Each receiver must take in exactly the words
// its rows plan for: a row opens its mux on a sender for the sender's first word and takes one
// word a cycle; a window that closes again plans a word for every cycle up to the close (a row
// still listening when its first word lands times its close from the landing, so its window
// outlasts its words by the row term of the landing latency); each receive pointer is for the
// words that land next, one a cycle; no slot of the exchange window gets two words in a step;
// every word sent is taken by some receiver; a tile sets a receive pointer only in a step in
// which it sets its mux; and a receiver's plan returns, letting the tile go on, no earlier than
// the cycle its last word lands. A window that never closes fixes no count beyond its words'
// being contiguous. Host phase k runs once every tile has reached or passed it and the host has
// given the call's acknowledgement 2k + 1 (the call's phase 2k; each phase between two transfers
// only paces them): the tiles that take part run their blocks, whose sent words are the packets the
// host exchange reads, and the host moves bytes between its pages and the tiles as the packets say.
// When every tile has halted, the call is complete and every tile's supervisor shows the trap
// state.
//
// The static runtime's routines that loop over tables (host runs, repeated calls, compact
// exchange/compute runs) and its halt carry descriptions like kernels do, operations
// "static_..."; the machine performs them as stated below (see `Native`). Every other routine
// runs as code. A kernel's effect is the kernel-effect library's, for the build its description
// names.
//
// Whatever the machine cannot run (an unknown word, a jump into unwritten memory, a call to an
// address that holds neither code nor a description, a row that breaks the fabric's rules, more
// words than the limit) stops the run: the card records the tile, its program counter and the
// reason as a violation, the tile's supervisor shows state 2 at that counter, and no tile goes
// on, so the host's next wait times out.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "card/simulated_card.hpp"

namespace nuv_card {

class Emulator {
 public:
  Emulator(SimulatedCard& card, EmulationSettings settings);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // The host's acknowledgement `number` (0 is the start-up one) has arrived: runs the tiles as
  // far as the acknowledgements so far allow.
  void acknowledge(std::uint32_t number);

  // The host is done with the card: a started call that the tiles did not complete and that
  // nothing stopped waits for a host phase the host never acknowledged, which is a violation.
  void end();

  const EmulationFigures& figures() const;
  // What made the tile's first read of unwritten SRAM, if anything did.
  std::optional<std::string> first_poisoned_reader(std::uint32_t tile) const;

  struct State;  // the tiles and the step under way; emulator.cpp's own

 private:
  std::unique_ptr<State> state_;
};

}  // namespace nuv_card
