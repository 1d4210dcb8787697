/*
 * Runs the programs of a simulated card's loaded tiles, word by word, in step with a host that
 * sends numbered acknowledgements. Each acknowledgement runs tiles until they wait, and then
 * carries out host phases and exchange steps until the next host phase needs a higher number, the
 * tiles have all halted, or a rule is broken. A tile's memory, registers, mode and wait reason
 * persist between calls, so it resumes where it stopped. Exchange plans and host blocks are first
 * executed to collect their events; words move between memories afterwards. The first broken rule
 * is recorded on the card and stops the run for good.
 */
#include "card/emulator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card/card_state.hpp"
#include "card/fabric.hpp"
#include "card/tile_machine/machine.hpp"
#include "kernel_effects/description.hpp"
#include "kernel_effects/effects.hpp"

namespace nuv_card {
namespace {

// Sent words are read from tile memory straight into host integers.
static_assert(std::endian::native == std::endian::little);

using nuv_tile_machine::Instruction;
using nuv_tile_machine::Op;
using nuv_tile_machine::Registers;
using nuv_tile_machine::TileMemory;

// The link a native routine gives the code it calls: no tile address, so the return comes back
// to the routine.
constexpr std::uint32_t kNativeReturn = 0xFFFFFFFC;
constexpr std::uint32_t kReturnWord = 0x43A00000;  // br m10: ends plans and host blocks
constexpr std::uint32_t kEntryWord = 0x41800003;
constexpr std::uint8_t kLinkRegister = 10;

// Synchronisation masks and sans selectors by their use.
constexpr std::uint32_t kStepSync = 0x3;     // an exchange step; word 0 of an active plan
// The same value has two uses: in an idle plan it is the synchronisation synchronise() accepts,
// and as the first synchronisation of a host block it gives the tile's stream the Idle role.
constexpr std::uint32_t kIdleSync = 0x1;     // an idle plan or phase
constexpr std::uint32_t kRequestSync = 0xF;  // opens a host block of the request tile
constexpr std::uint32_t kTargetSync = 0x7;   // opens a target's host block, ends every operation
constexpr std::uint32_t kCloseSync = 0x0;    // closes a target's host operation
constexpr std::uint32_t kIdleExchange = 0;   // sans selector of an idle plan
constexpr std::uint32_t kIdleHostPhase = 1;  // sans selector of a host phase a tile sits out

// Special registers the tiles' programs write.
constexpr std::uint32_t kHostMuxSpecial = 160;
constexpr std::uint32_t kTransferWordsSpecial = 166;
// These two are accepted from the tile's program and have no effect here. In a host block or on
// the way to a plan they are refused.
constexpr std::uint32_t kExchangeSetupSpecials[] = {164, 167};

// Receive pointers and host packets address the exchange window; host packets go from fixed
// addresses in it.
constexpr std::uint32_t kExchangeWindowStart = 0x50000;
// The end is exclusive. The largest word offset a receive pointer can hold is 0x1FFF, which gives
// 0x50000 + 4 * 0x1FFF = 0x57FFC, the last word of the window.
constexpr std::uint32_t kExchangeWindowEnd = 0x58000;
constexpr std::uint32_t kRequestPacket = 0x50000;
constexpr std::uint32_t kTargetPacket = 0x50008;
constexpr std::uint32_t kHostPageBytes = 4096;

// A host run descriptor: block, copy destination, staging address, counts, packet source.
constexpr std::uint32_t kDescriptorWords = 5;
// Both masks apply to the descriptor's fourth word; its top eight bits count the packet words. For
// example 0x02800010 means 2 packet words for 0x50008 (the flag is set) and 0x10 = 16 words to
// copy once the phase is over.
constexpr std::uint32_t kCopyWordsMask = 0x7FFFFF;
constexpr std::uint32_t kTargetPacketFlag = 0x800000;

// Supervisor states the card shows.
constexpr std::uint32_t kSupervisor = 0;
constexpr std::uint32_t kStoppedState = 2;
constexpr std::uint32_t kTrappedState = 3;

// Marks an unused entry of `index_of`. It also serves resolve_exchange() as a bound above every
// tile index.
constexpr std::uint32_t kNoTile = std::numeric_limits<std::uint32_t>::max();
// Stands for "no later event": a mux that is not closed again, or a receive pointer that no other
// one follows.
constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();

// The mode decides which words fetch() lets through and what a synchronisation, sans or send
// means. exchange() and host_phase() set the entry modes, the plan's first words choose between
// active and idle, and the return word in fetch() brings the tile back to Code.
enum class Mode : std::uint8_t {
  Code,           // the tile's program
  ExchangeEntry,  // synchronised for an exchange step, on the way to its plan
  Exchange,       // in an active plan: timed words
  ExchangeIdle,   // in an idle plan
  HostBlock,      // in a host phase's block
};

// Anything but None ends run(). The two Done values tell exchange() and host_phase() that the tile
// really reached the return word of its plan or block, rather than halting or waiting for
// something else on the way.
enum class Wait : std::uint8_t { None, Exchange, ExchangeDone, Host, HostDone, Halted, Failed };

// The static runtime's routines the machine performs itself, by their descriptions:
// - "static_host_run" (m2 phases, descriptor table m3, return m9): for each phase, the packet
//   words are copied to 0x50000 or 0x50008, the tile waits for the host phase and runs the
//   phase's block, then copies a staged input to its destination;
// - "static_repeat_call" (m2 phases, routine m3, return m9): the follower of host phases the tile
//   sits out, which only synchronises: the tile passes the phases at once (any other routine is
//   refused);
// - "static_exchange_compute_run" (m2 iterations, table m3, output m4, inputs m5 and m6, kernel
//   m7, return m9): per table entry an exchange step with the entry's plan (bit 0: active), then
//   the kernel with no scalar argument;
// - "static_halt": the tile has finished.
enum class Native : std::uint8_t { None, HostRun, ComputeRun };
// The point at which a native routine goes on when the tile next fetches at kNativeReturn. A host
// run goes Next, Block, AfterBlock; a compute run goes Next, Plan, Kernel; both then return to
// Next with the index raised by one. A stage of the other routine is refused.
enum class Stage : std::uint8_t { Next, Block, AfterBlock, Plan, Kernel };

// Descriptions whose operation starts with this are runtime routines for start_native(); the
// others are kernels for call_kernel().
constexpr std::string_view kStaticPrefix = "static_";

// The state of one tile that outlives a single run() call. Tiles are referred to by reference and
// by pointer difference, so the vector that holds them keeps its size once start() has filled it.
struct Tile {
  std::uint32_t id = 0;  // physical
  TileMemory* memory = nullptr;
  Registers r;
  Mode mode = Mode::Code;
  Wait wait = Wait::None;
  std::uint32_t host_phase = 0;  // host phases passed
  std::uint64_t cycle = 0;       // in the running plan; once it returned, the cycle it did
  // The address just after the last send, from which a continuation send goes on. It is emptied at
  // the start of each active plan and host block, so a continuation cannot reach back into an
  // earlier one.
  std::optional<std::uint32_t> send_next;
  std::uint32_t host_mux = nuv_tile_machine::kClosingMux;
  // How many words the tile says it expects from the host; host_packets() compares it with what
  // the packets brought.
  std::uint32_t transfer_words = 0;
  // Counts over the whole run, not per step, and is held against the word limit.
  std::uint64_t words = 0;
  std::uint64_t poisoned_seen = 0;  // the memory's poisoned loads already accounted for
  // The native routine under way.
  Native native = Native::None;
  Stage stage = Stage::Next;
  std::uint32_t index = 0;
  std::uint32_t count = 0;
  std::uint32_t table = 0;
  std::uint32_t link = 0;
  // Host run: the phase's descriptor. Compute run: output, inputs, kernel, the table entry.
  std::array<std::uint32_t, kDescriptorWords> routine_words{};
  // Described entries met on this tile: (address, index into the builds).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> described;
};

// One tile's part of an exchange step.
struct Sent {
  std::uint32_t tile = 0;  // index
  std::uint64_t cycle = 0;
  std::uint32_t count = 0;
  std::uint32_t address = 0;
  std::uint8_t direction = 0;
};
// Words [first, end) of send `send` (an index into the step's sends) taken by a receiver.
struct Take {
  std::uint32_t send = 0;
  std::uint32_t first = 0;
  std::uint32_t end = 0;
};
// From `cycle` on, the receiver's mux listens to the tile with physical id `mux`, or to none for
// the closing value. The setting holds until the tile's next such event.
struct MuxEvent {
  std::uint32_t tile = 0;
  std::uint64_t cycle = 0;
  std::uint32_t mux = 0;
};
struct PointerEvent {
  std::uint32_t tile = 0;
  std::uint64_t cycle = 0;
  std::uint32_t address = 0;
};
// Words that land on a receiver: `count` words from `source` on the sender, sent from cycle
// `sent`, to `address` on the receiver.
struct Delivery {
  std::uint64_t sent = 0;
  std::uint32_t sender = 0;
  std::uint32_t receiver = 0;
  std::uint32_t source = 0;
  std::uint32_t address = 0;
  std::uint32_t count = 0;
};
// Words arriving at a receiver's mux, before the receive pointer places them.
struct Arrival {
  // `landing` and `sent` are the cycles of the first word; word k follows k cycles later in both.
  std::uint64_t landing = 0;
  std::uint64_t sent = 0;
  std::uint32_t sender = 0;
  std::uint32_t source = 0;
  std::uint32_t count = 0;
};

// What a tile sent to the host in one host phase.
enum class HostRole : std::uint8_t { None, Request, Target, Idle };
struct HostStream {
  std::uint32_t tile = 0;  // index
  HostRole role = HostRole::None;
  std::vector<std::uint32_t> words;
};

// These two functions give the kernel library plain function pointers, with the tile memory passed
// through the untyped context. The cast is valid because kernel_memory() is what pairs them with a
// TileMemory.
bool read_memory(void* context, std::uint32_t address, std::span<std::uint8_t> out) {
  return static_cast<TileMemory*>(context)->load(address, out);
}
bool write_memory(void* context, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  return static_cast<TileMemory*>(context)->write(address, bytes);
}
nuv_kernel_effects::Memory kernel_memory(TileMemory& memory) {
  return {&memory, read_memory, write_memory};
}

std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return le32(bytes, at);
}

}  // namespace

// Everything the emulator knows between two acknowledgements. It holds a reference to the card,
// which must therefore outlive it. Most steps return false when the tile can't go on, with its
// wait reason already set, so callers just pass the false on.
struct Emulator::State {
  State(SimulatedCard& card, EmulationSettings settings) : card(card), settings(settings) {}

  SimulatedCard& card;
  EmulationSettings settings;
  bool started = false;
  bool stopped = false;
  // The latest number from the host. Host phase k may run once this is at least 2k + 1.
  std::uint32_t acknowledged = 0;
  EmulationFigures figures;

  std::vector<Tile> tiles;
  std::vector<std::uint32_t> index_of;  // physical id -> index in `tiles`, kNoTile when none
  // Indices of tiles that can run now. A tile that waits or halts is in no list that run_ready()
  // reads until exchange() or host_phase() puts it back.
  std::vector<std::uint32_t> ready;
  std::uint32_t at_exchange = 0;
  // Halted tiles are not run again, so this only grows. It must be zero when exchange() runs,
  // because that makes all tiles ready again.
  std::uint32_t halted = 0;
  // Kept in phase order, so the first entry is the earliest phase a tile waits for. An entry is
  // created together with its first waiting tile and is therefore not empty.
  std::map<std::uint32_t, std::vector<std::uint32_t>> host_waits;  // phase -> tile indices
  std::uint32_t host_phases_done = 0;
  // Shared by all tiles, so that tiles with equal kernels share one description. Tiles store
  // indices into it, since growing the vector can move the elements.
  std::vector<nuv_kernel_effects::KernelBuild> builds;
  std::map<std::uint32_t, std::string> first_poisoned_readers;  // by physical tile

  // The exchange step under way.
  std::vector<Sent> sends;
  std::vector<MuxEvent> muxes;
  std::vector<PointerEvent> pointers;
  std::vector<Delivery> deliveries;
  std::vector<Arrival> arrivals;
  std::vector<Take> takes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> slots;  // one receiver's [start, end)
  // The host phase under way.
  std::vector<HostStream> streams;

  // --- Outcomes ---

  // Names what just read unwritten bytes of the tile, when that is the tile's first such read.
  template <class What>
  void note_reader(Tile& t, What&& what) {
    // Compares the memory's running count with the count last seen here, so it has to be called
    // right after the read it should name. `what` is called only for the tile's first such read,
    // which spares the formatting on the others.
    const std::uint64_t loads = t.memory->poisoned_loads();
    if (loads == t.poisoned_seen) return;
    if (t.poisoned_seen == 0) first_poisoned_readers.emplace(t.id, what());
    t.poisoned_seen = loads;
  }

  void violation(std::string text) {
    stopped = true;
    card.add_violation(std::move(text));
  }

  // Stops the run at this tile.
  bool fail(Tile& t, std::string_view reason) {
    // Setting the wait reason ends the tile's run() loop, and the returned false ends the
    // machine's. The program counter has not moved past the failing word, so both the message and
    // the card show where it happened.
    t.wait = Wait::Failed;
    violation(fmt::format("tile {} at 0x{:x}: {}", t.id, t.r.pc, reason));
    card.set_program_counter(t.id, kSupervisor, t.r.pc);
    card.set_context_state(t.id, kSupervisor, kStoppedState);
    return false;
  }

  // Works only for a reference into `tiles`, not for a copy of a tile.
  std::uint32_t index(const Tile& t) const { return static_cast<std::uint32_t>(&t - tiles.data()); }

  bool is_tile(std::uint32_t id) const { return id < index_of.size() && index_of[id] != kNoTile; }

  // --- Start ---

  void start() {
    started = true;
    std::vector<std::uint32_t> loaded = card.loaded_tiles();
    // Sorting puts the highest id last, which sizes `index_of`, and makes tile order follow
    // physical id. With ids 3 and 7 the table has 8 entries, of which entry 3 holds 0, entry 7
    // holds 1 and the rest hold kNoTile.
    std::ranges::sort(loaded);
    tiles.resize(loaded.size());
    index_of.assign(loaded.empty() ? 0 : loaded.back() + 1, kNoTile);
    for (std::size_t i = 0; i < loaded.size(); ++i) {
      Tile& t = tiles[i];
      t.id = loaded[i];
      // The pointer is kept for the whole run, so the card has to leave the memory where it is.
      t.memory = &card.memory(t.id);
      t.r.pc = kLoadAddress;
      index_of[t.id] = static_cast<std::uint32_t>(i);
      ready.push_back(static_cast<std::uint32_t>(i));
    }
  }

  // --- Scheduling ---

  void advance() {
    while (!stopped && !figures.complete) {
      run_ready();
      if (stopped) return;
      // With no tiles loaded both sides are 0, so the run completes at once.
      if (halted == tiles.size()) return finish();
      if (!host_waits.empty()) {
        const std::uint32_t phase = host_waits.begin()->first;
        // Phase 3 needs acknowledgement 7. The sum is done in 64 bits because doubling a large
        // phase number would wrap. Returning here is no error: the tiles stay in `host_waits` for
        // a later call.
        if (std::uint64_t{2} * phase + 1 > acknowledged) return;  // the host has not got there
        host_phase(phase);
        continue;
      }
      // Host phases come before this, so a tile still in one gets to reach the exchange step
      // before the others are let through it.
      if (at_exchange != 0 && at_exchange + halted == tiles.size()) {
        if (halted != 0) {
          return violation(fmt::format("{} tiles halted while {} wait at exchange step {}", halted,
                                       at_exchange, figures.exchange_steps));
        }
        exchange();
        continue;
      }
      return violation(
          fmt::format("the tiles wait for one another: {} at an exchange step, {} halted",
                      at_exchange, halted));
    }
  }

  // Takes tiles from the back of the list. The order among tiles does not affect what they
  // compute, since up to its next wait a tile works only on its own registers and memory.
  void run_ready() {
    while (!ready.empty() && !stopped) {
      const std::uint32_t i = ready.back();
      ready.pop_back();
      run(tiles[i]);
    }
  }

  void run(Tile& t);

  void finish() {
    // All tiles are checked before any is shown as trapped, so a mismatch leaves no tile looking
    // finished. This also covers phases a tile passed through "static_repeat_call" without ever
    // waiting for the host.
    for (const Tile& t : tiles) {
      if (t.host_phase != host_phases_done) {
        return violation(fmt::format("tile {} halted after {} host phases, the host ran {}", t.id,
                                     t.host_phase, host_phases_done));
      }
    }
    for (const Tile& t : tiles) {
      // A halting tile does not advance its program counter, so the card shows the address of the
      // halt routine's entry.
      card.set_program_counter(t.id, kSupervisor, t.r.pc);
      card.set_context_state(t.id, kSupervisor, kTrappedState);
    }
    figures.complete = true;
  }

  // --- The machine's environment ---

  bool fetch(Tile& t, std::uint32_t& word);
  bool load(Tile& t, std::uint32_t address, std::uint32_t& value) {
    if (t.memory->load_word(address, value)) {
      note_reader(t, [&] { return fmt::format("ld32 at 0x{:x}", t.r.pc); });
      return true;
    }
    return fail(t, fmt::format("ld32 from 0x{:x}, outside the tile memory or unaligned", address));
  }
  bool store(Tile& t, std::uint32_t address, std::uint32_t value) {
    if (t.memory->store_word(address, value)) return true;
    return fail(t, fmt::format("st32 to 0x{:x}, outside the tile memory or unaligned", address));
  }
  bool system(Tile& t, const Instruction& in, std::uint32_t word);

  bool put_special(Tile& t, const Instruction& in);
  bool synchronise(Tile& t, std::uint32_t mask);
  bool sans(Tile& t, std::uint32_t selector);
  bool exchange_word(Tile& t, const Instruction& in);
  bool host_word(Tile& t, const Instruction& in);
  bool described(Tile& t, std::uint32_t word);
  const nuv_kernel_effects::KernelBuild* description(Tile& t, std::uint32_t entry);
  bool call_kernel(Tile& t, std::uint32_t entry, const nuv_kernel_effects::KernelCall& call);
  bool start_native(Tile& t, std::string_view operation);
  bool resume_native(Tile& t);
  bool resume_host_run(Tile& t);
  bool resume_compute_run(Tile& t);
  bool wait_for_host(Tile& t) {
    // Files the tile under its own phase count, which still excludes the phase it waits for. False
    // makes the machine stop; host_phase() resumes the tile.
    t.wait = Wait::Host;
    host_waits[t.host_phase].push_back(index(t));
    return false;
  }
  // The count is what advance() compares with the number of tiles; exchange() sets it back to 0
  // after all plans have run.
  bool wait_for_exchange(Tile& t) {
    t.wait = Wait::Exchange;
    ++at_exchange;
    return false;
  }
  // Goes back to the caller through the link saved from m9. The native state is cleared first, so
  // that a stray return to kNativeReturn is then refused.
  bool finish_native(Tile& t) {
    t.native = Native::None;
    t.r.pc = t.link;
    return true;
  }
  bool copy_words(Tile& t, std::uint32_t from, std::uint32_t to, std::uint32_t count);
  bool idle_routine(const Tile& t, std::uint32_t address) const;

  // --- Exchange steps ---

  void exchange();
  void resolve_exchange();
  void receive(std::uint32_t receiver, std::span<const MuxEvent> mux,
               std::span<const PointerEvent> pointer, std::span<const std::uint32_t> send_begin);

  // --- Host phases ---

  void host_phase(std::uint32_t phase);
  void host_transfer(std::uint32_t phase);
  bool host_packets(const Tile& target, std::span<const std::uint32_t> words,
                    std::string_view where);
  std::optional<std::span<std::uint8_t>> host_bytes(std::uint64_t offset, std::uint32_t bytes,
                                                    std::string_view what);
};

namespace {

// The machine's view of one tile.
struct Machine {
  Emulator::State& s;
  Tile& t;
  bool fetch(Registers&, std::uint32_t& word) { return s.fetch(t, word); }
  bool load(Registers&, std::uint32_t address, std::uint32_t& value) {
    return s.load(t, address, value);
  }
  bool store(Registers&, std::uint32_t address, std::uint32_t value) {
    return s.store(t, address, value);
  }
  bool system(Registers&, const Instruction& in, std::uint32_t word) {
    return s.system(t, in, word);
  }
  void refuse(Registers&, std::string reason) { s.fail(t, reason); }
};

// Words a plan may hold besides its return word.
bool plan_word(Op op) {
  return op == Op::Delay || op == Op::Pic || op == Op::Xpic || op == Op::Send ||
         op == Op::SendOff || op == Op::Sync || op == Op::Sans;
}
// Words a host block may hold besides its return word.
bool block_word(Op op) {
  return op == Op::Setzi || op == Op::PutSpecial || op == Op::Sync || op == Op::Sans ||
         op == Op::Delay || op == Op::Send || op == Op::SendOff;
}

}  // namespace

// Runs one tile until it waits, halts or fails. The caller has set the mode; the tile continues at
// its saved program counter. Since the machine gets only what is left of the word limit, a tile in
// an endless loop comes back here and fails.
void Emulator::State::run(Tile& t) {
  t.wait = Wait::None;
  while (t.wait == Wait::None && !stopped) {
    if (t.words >= settings.word_limit) {
      fail(t, fmt::format("ran past {} words", settings.word_limit));
      return;
    }
    Machine machine{*this, t};
    const std::uint64_t ran = nuv_tile_machine::run(t.r, machine, settings.word_limit - t.words);
    t.words += ran;
    figures.words += ran;
  }
}

bool Emulator::State::fetch(Tile& t, std::uint32_t& word) {
  // A loop, because one stage can end with the program counter still at kNativeReturn. After a
  // host block, AfterBlock copies the input, and the next round takes up Next at the same address.
  // A false here means the routine now waits or has failed.
  while (t.r.pc == kNativeReturn) {
    if (t.native == Native::None) return fail(t, "returned to no routine");
    if (!resume_native(t)) return false;
  }
  const auto code = t.memory->code_word(t.r.pc);
  if (!code) {
    return fail(t, TileMemory::contains(t.r.pc, 4) && t.r.pc % 4 == 0
                       ? "jump into memory that holds no code"
                       : "jump outside the tile memory");
  }
  word = *code;
  // The program itself and the way to a plan may use the full instruction set. In plans and host
  // blocks the words are checked one by one below.
  if (t.mode == Mode::Code || t.mode == Mode::ExchangeEntry) return true;
  // The return word is carried out here rather than by the machine, because the tile must stop at
  // this point until the words of the step or phase have moved. It will continue at the link
  // register: its program, or kNativeReturn for a native routine.
  if (word == kReturnWord) {
    t.r.pc = t.r.m[kLinkRegister];
    t.wait = t.mode == Mode::HostBlock ? Wait::HostDone : Wait::ExchangeDone;
    t.mode = Mode::Code;
    return false;
  }
  const Op op = nuv_tile_machine::decode(word).op;
  if (t.mode == Mode::HostBlock ? block_word(op) : plan_word(op)) return true;
  return fail(t, fmt::format("{} in {}", nuv_tile_machine::disassemble(word),
                             t.mode == Mode::HostBlock ? "a host block" : "an exchange plan"));
}

// Handles the words the machine leaves to its environment. Each handler moves the program counter
// itself, so a word that is refused leaves it in place for the message.
bool Emulator::State::system(Tile& t, const Instruction& in, std::uint32_t word) {
  switch (in.op) {
    case Op::PutSpecial:
      return put_special(t, in);
    case Op::Sync:
      return synchronise(t, in.value);
    case Op::Sans:
      return sans(t, in.value);
    case Op::Delay:
    case Op::Pic:
    case Op::Xpic:
    case Op::Send:
    case Op::SendOff:
      if (t.mode == Mode::Exchange) return exchange_word(t, in);
      if (t.mode == Mode::HostBlock) return host_word(t, in);
      return fail(t, fmt::format("{} outside an exchange plan or host block",
                                 nuv_tile_machine::disassemble(word)));
    case Op::Unknown:
      return described(t, word);
    default:
      return fail(t,
                  fmt::format("{} is not the environment's", nuv_tile_machine::disassemble(word)));
  }
}

bool Emulator::State::put_special(Tile& t, const Instruction& in) {
  const std::uint32_t value = t.r.m[in.a];
  if (in.value == kHostMuxSpecial && t.mode == Mode::HostBlock) {
    // A tile may close its host mux or set it to its own; host_word() later insists on the latter
    // before it sends.
    if (value != nuv_tile_machine::kClosingMux && value != fabric::host_mux(t.id)) {
      return fail(t, fmt::format("host mux {}, not the tile's {}", value, fabric::host_mux(t.id)));
    }
    t.host_mux = value;
  } else if (in.value == kTransferWordsSpecial &&
             (t.mode == Mode::HostBlock || t.mode == Mode::Code)) {
    t.transfer_words = value;
  } else if (!(std::ranges::count(kExchangeSetupSpecials, in.value) != 0 && t.mode == Mode::Code)) {
    return fail(t, fmt::format("special register {} written here", in.value));
  }
  t.r.pc += 4;
  return true;
}

// The same instruction means different things by mode, so each mode accepts its own masks. A
// `break` leads to the refusal at the end.
bool Emulator::State::synchronise(Tile& t, std::uint32_t mask) {
  switch (t.mode) {
    case Mode::Code:
      if (mask != kStepSync) break;
      // Moves on before waiting, so that when exchange() resumes the tile it does not meet the
      // same synchronisation again.
      t.r.pc += 4;
      return wait_for_exchange(t);
    case Mode::ExchangeEntry:
      if (mask != kStepSync) break;
      t.mode = Mode::Exchange;
      // The plan's clock starts at 0 with the word after this one, for each active tile alike.
      // That common zero is what lets receive() compare cycles of different tiles.
      t.cycle = 0;
      t.send_next.reset();
      t.r.pc += 4;
      return true;
    case Mode::ExchangeIdle:
      if (mask != kIdleSync) break;
      t.r.pc += 4;
      return true;
    case Mode::Exchange:
      break;
    case Mode::HostBlock: {
      // host_phase() appends the tile's stream just before running its block, so the last stream
      // belongs to this tile.
      HostStream& stream = streams.back();
      // The first synchronisation that names a role settles it. A later one, such as 0x7 at the
      // end of a request block, does not change it.
      if (stream.role == HostRole::None) {
        if (mask == kRequestSync) stream.role = HostRole::Request;
        if (mask == kTargetSync) stream.role = HostRole::Target;
        if (mask == kIdleSync) stream.role = HostRole::Idle;
      }
      if (mask != kRequestSync && mask != kTargetSync && mask != kCloseSync && mask != kIdleSync) {
        break;
      }
      t.r.pc += 4;
      return true;
    }
  }
  return fail(t, fmt::format("synchronisation 0x{:x} here", mask));
}

// Chooses an idle plan or marks a host phase as sat out. An idle plan leaves no events behind,
// since sends, pointer and mux words are refused in that mode.
bool Emulator::State::sans(Tile& t, std::uint32_t selector) {
  if (t.mode == Mode::ExchangeEntry && selector == kIdleExchange) {
    t.mode = Mode::ExchangeIdle;
  } else if (t.mode == Mode::HostBlock && selector == kIdleHostPhase) {
    if (streams.back().role == HostRole::None) streams.back().role = HostRole::Idle;
  } else {
    return fail(t, fmt::format("sans {} here", selector));
  }
  t.r.pc += 4;
  return true;
}

// Notes when a plan word takes effect instead of moving anything. Words can't move yet, because
// the other tiles' plans may not have run and their timing decides who receives what.
bool Emulator::State::exchange_word(Tile& t, const Instruction& in) {
  const std::uint64_t begin = t.cycle;
  const std::uint32_t i = index(t);
  switch (in.op) {
    case Op::Xpic:
      if (in.flag) return fail(t, "xpic with its flag set");
      if (in.value != nuv_tile_machine::kClosingMux && !is_tile(in.value)) {
        return fail(t, fmt::format("xpic selects mux {}, which is no loaded tile", in.value));
      }
      // is_tile() was checked above, so receive() can look the sender up in `index_of` without a
      // check of its own.
      muxes.push_back({i, begin + in.delay, in.value});
      break;
    case Op::Pic:
      // The receive pointer: a word offset into the exchange window, with bits 14 and 16 set.
      if (in.flag || (in.value & 0x3E000) != 0x14000) {
        return fail(t, fmt::format("pic payload 0x{:x} is no receive pointer", in.value));
      }
      // A payload of 0x14002, for instance, gives 0x50000 + 4 * 2 = 0x50008.
      pointers.push_back({i, begin + in.delay, kExchangeWindowStart + 4 * (in.value & 0x1FFF)});
      break;
    case Op::Send:
    case Op::SendOff: {
      if (in.direction == 0 || in.direction > 3) {
        return fail(t, fmt::format("send in direction {}", in.direction));
      }
      std::uint32_t address = in.address;
      if (in.op == Op::SendOff) {
        if (in.address != 0) return fail(t, "continuation send with a base address");
        if (!t.send_next) return fail(t, "continuation send without a send before it");
        address = *t.send_next;
      }
      sends.push_back({i, begin, in.value, address, in.direction});
      // After a send of 4 words from 0x4C100 a continuation goes on at 0x4C110. Consecutive
      // continuations chain, as each sets this anew.
      t.send_next = address + 4 * in.value;
      break;
    }
    default:
      break;
  }
  // A delay word has no event of its own and matters only through this line.
  t.cycle = begin + nuv_tile_machine::advance(in);
  t.r.pc += 4;
  return true;
}

// Host blocks are not timed: a delay is simply passed over, and the words sent are appended to the
// tile's stream in program order for host_transfer() to interpret.
bool Emulator::State::host_word(Tile& t, const Instruction& in) {
  if (in.op == Op::Delay) {
    t.r.pc += 4;
    return true;
  }
  if (in.op != Op::Send && in.op != Op::SendOff) {
    return fail(t, "fabric event in a host block");
  }
  if (t.host_mux != fabric::host_mux(t.id)) {
    return fail(t, fmt::format("sends to the host with mux {}", t.host_mux));
  }
  if (in.direction != 3) return fail(t, fmt::format("host send in direction {}", in.direction));
  std::uint32_t address = in.address;
  if (in.op == Op::SendOff) {
    if (in.address != 0) return fail(t, "continuation send with a base address");
    if (!t.send_next) return fail(t, "continuation send without a send before it");
    address = *t.send_next;
  }
  std::vector<std::uint32_t>& out = streams.back().words;
  const std::size_t at = out.size();
  out.resize(at + in.value);
  // The words are copied out now, while the block runs, so what host_packets() later writes to the
  // tile's memory cannot change them.
  if (!t.memory->load(address,
                      std::span(reinterpret_cast<std::uint8_t*>(out.data() + at), 4 * in.value))) {
    return fail(t, fmt::format("host send of {} words from 0x{:x} leaves the tile memory", in.value,
                               address));
  }
  note_reader(
      t, [&] { return fmt::format("host phase {}: send from 0x{:x}", t.host_phase, address); });
  t.send_next = address + 4 * in.value;
  t.r.pc += 4;
  return true;
}

// Finds the description of the code at `entry`, or fails the tile and returns null. The pointer
// goes into `builds` and holds only until another new description is added. An entry the tile has
// met before is answered from its own list and not read from memory again.
const nuv_kernel_effects::KernelBuild* Emulator::State::description(Tile& t, std::uint32_t entry) {
  const auto known =
      std::ranges::find(t.described, entry, &std::pair<std::uint32_t, std::uint32_t>::first);
  if (known != t.described.end()) return &builds[known->second];
  auto build = nuv_kernel_effects::describe_kernel(kernel_memory(*t.memory), entry);
  if (!build) {
    fail(t, build.error());
    return nullptr;
  }
  // An error above means the description could not be read; an empty result here means there is
  // none at the address, which is reported as an unknown word or as memory without code.
  if (!*build) {
    const auto word = t.memory->code_word(entry);
    fail(t, word ? fmt::format("unknown word 0x{:08x}", *word)
                 : fmt::format("call of 0x{:x}, which holds no code", entry));
    return nullptr;
  }
  // Equal builds on different tiles end up as one element, and the tile remembers its index for
  // this entry.
  auto found = std::ranges::find(builds, **build);
  if (found == builds.end()) found = builds.insert(builds.end(), std::move(**build));
  t.described.emplace_back(entry, static_cast<std::uint32_t>(found - builds.begin()));
  return &*found;
}

bool Emulator::State::described(Tile& t, std::uint32_t word) {
  if (t.mode != Mode::Code) {
    // Only an exchange step's way to its plan runs code outside the program proper.
    return fail(t, fmt::format("{} between an exchange step's synchronisation and its plan",
                               word == nuv_kernel_effects::kDescriptionMarker
                                   ? std::string("described entry")
                                   : fmt::format("unknown word 0x{:08x}", word)));
  }
  const auto* build = description(t, t.r.pc);
  if (build == nullptr) return false;
  if (build->operation.starts_with(kStaticPrefix)) return start_native(t, build->operation);
  const auto& m = t.r.m;
  // m2 is the output, m3 and m4 the inputs and m5 to m9 the scalar arguments. Calling
  // description() again inside is harmless to `build`, as the entry is known by now and nothing is
  // added.
  if (!call_kernel(t, t.r.pc, {m[2], {m[3], m[4]}, {m[5], m[6], m[7], m[8], m[9]}})) return false;
  t.r.pc = m[kLinkRegister];
  return true;
}

bool Emulator::State::call_kernel(Tile& t, std::uint32_t entry,
                                  const nuv_kernel_effects::KernelCall& call) {
  const auto* build = description(t, entry);
  if (build == nullptr) return false;
  if (build->operation.starts_with(kStaticPrefix)) {
    return fail(t, fmt::format("kernel call of the runtime's {}", build->operation));
  }
  ++figures.kernel_calls;
  const auto done = nuv_kernel_effects::run_kernel(*build, call, kernel_memory(*t.memory));
  // Done before the result is looked at, so that a kernel that fails is still named as the reader
  // of unwritten bytes.
  note_reader(t, [&] {
    return fmt::format("kernel {} at 0x{:x} with output 0x{:x}, inputs 0x{:x} 0x{:x}",
                       build->operation, entry, call.output, call.inputs[0], call.inputs[1]);
  });
  if (!done) return fail(t, fmt::format("kernel {}: {}", build->operation, done.error()));
  return true;
}

// Begins a runtime routine. The two that take several steps only store their arguments and move to
// kNativeReturn; the next fetch() then carries out the first stage. Halting and sitting out phases
// are finished here.
bool Emulator::State::start_native(Tile& t, std::string_view operation) {
  const auto& m = t.r.m;
  if (operation == "static_halt") {
    t.wait = Wait::Halted;
    // Returning false with the program counter unchanged leaves the tile in none of the lists, so
    // it does not run again.
    ++halted;
    return false;
  }
  if (operation == "static_host_run") {
    t.native = Native::HostRun;
  } else if (operation == "static_repeat_call") {
    if (!idle_routine(t, m[3])) {
      return fail(
          t, fmt::format("repeated host phase routine at 0x{:x} takes part in its phases", m[3]));
    }
    // Written as a subtraction so that the test itself cannot wrap.
    if (m[2] > std::numeric_limits<std::uint32_t>::max() - t.host_phase) {
      return fail(t, fmt::format("sits out {} host phases after {}", m[2], t.host_phase));
    }
    // The tile does not appear in `host_waits` for these phases. Whether the host really ran that
    // many is found out at the next exchange step, where all tiles must agree, or in finish().
    t.host_phase += m[2];
    t.r.pc = m[9];
    return true;
  } else if (operation == "static_exchange_compute_run") {
    t.native = Native::ComputeRun;
    t.routine_words = {m[4], m[5], m[6], m[7], 0};
  } else {
    return fail(t, fmt::format("unknown runtime routine {}", operation));
  }
  t.stage = Stage::Next;
  t.index = 0;
  t.count = m[2];
  t.table = m[3];
  t.link = m[9];
  t.r.pc = kNativeReturn;
  return true;
}

bool Emulator::State::resume_native(Tile& t) {
  switch (t.native) {
    case Native::HostRun:
      return resume_host_run(t);
    case Native::ComputeRun:
      return resume_compute_run(t);
    case Native::None:
      break;
  }
  return fail(t, "returned to no routine");
}

// Takes a host run one stage further. Packets are copied before the tile waits, so that its block
// can send them; the staged input is copied only after host_transfer() has brought it in.
bool Emulator::State::resume_host_run(Tile& t) {
  auto& d = t.routine_words;
  switch (t.stage) {
    case Stage::Next: {
      if (t.index == t.count) return finish_native(t);
      // Descriptors are 20 bytes apart. The address is formed in 64 bits, so a table near the end
      // of the address range is refused instead of wrapping to low memory.
      const std::uint64_t at = std::uint64_t{t.table} + std::uint64_t{20} * t.index;
      std::array<std::uint8_t, 4 * kDescriptorWords> bytes;
      if (!TileMemory::contains(at, bytes.size()) ||
          !t.memory->load(static_cast<std::uint32_t>(at), bytes)) {
        return fail(t, fmt::format("host run descriptor at 0x{:x} leaves the tile memory", at));
      }
      for (std::uint32_t k = 0; k < kDescriptorWords; ++k) d[k] = word_at(bytes, 4 * k);
      const std::uint32_t destination =
          (d[3] & kTargetPacketFlag) != 0 ? kTargetPacket : kRequestPacket;
      if (!copy_words(t, d[4], destination, d[3] >> 24)) return false;
      t.stage = Stage::Block;
      return wait_for_host(t);
    }
    case Stage::Block:
      // The block's return word jumps to the link register, and this value brings the tile back to
      // the AfterBlock stage.
      t.r.m[kLinkRegister] = kNativeReturn;
      t.r.pc = d[0];
      t.stage = Stage::AfterBlock;
      return true;
    case Stage::AfterBlock:
      if ((d[3] & kCopyWordsMask) != 0 && !copy_words(t, d[2], d[1], d[3] & kCopyWordsMask)) {
        return false;
      }
      // Raised only after the transfer and the copy, so messages during the phase carry its own
      // number and the next wait is filed under the following one.
      ++t.host_phase;
      ++t.index;
      t.stage = Stage::Next;
      return true;
    default:
      return fail(t, "host run in a state of another routine");
  }
}

// Takes a compute run one stage further. The tile stops twice per table entry: before its plan,
// until all tiles have reached the step, and after it, until the words have been delivered. The
// kernel thus works on the words of its own step.
bool Emulator::State::resume_compute_run(Tile& t) {
  auto& d = t.routine_words;  // output, first input, second input, kernel, table entry
  switch (t.stage) {
    case Stage::Next: {
      if (t.index == t.count) return finish_native(t);
      const std::uint64_t at = std::uint64_t{t.table} + std::uint64_t{4} * t.index;
      if (at > std::numeric_limits<std::uint32_t>::max() ||
          !t.memory->load_word(static_cast<std::uint32_t>(at), d[4])) {
        return fail(t, fmt::format("compact run table entry at 0x{:x} leaves the tile memory", at));
      }
      t.stage = Stage::Plan;
      return wait_for_exchange(t);
    }
    case Stage::Plan: {
      // Bit 0 of the entry is a flag and not part of the address: 0x4D001 is the active plan at
      // 0x4D000.
      const std::uint32_t plan = d[4] & ~std::uint32_t{1};
      const bool active = (d[4] & 1) != 0;
      // An active plan must start with the step synchronisation and an idle one must not. An
      // address without code compares unequal, so an idle entry of that kind passes here and is
      // refused by fetch() at the jump.
      if ((t.memory->code_word(plan) == kEntryWord) != active) {
        return fail(t, fmt::format("compact run entry 0x{:x} marks its plan {}active", d[4],
                                   active ? "" : "in"));
      }
      t.r.m[kLinkRegister] = kNativeReturn;
      t.r.pc = plan;
      t.stage = Stage::Kernel;
      return true;
    }
    case Stage::Kernel:
      if (!call_kernel(t, d[3], {d[0], {d[1], d[2]}, {}})) return false;
      ++t.index;
      t.stage = Stage::Next;
      return true;
    default:
      return fail(t, "compact run in a state of another routine");
  }
}

bool Emulator::State::copy_words(Tile& t, std::uint32_t from, std::uint32_t to,
                                 std::uint32_t count) {
  if (!TileMemory::move(*t.memory, to, *t.memory, from, std::size_t{4} * count)) {
    return fail(t, fmt::format("copy of {} words from 0x{:x} to 0x{:x} leaves the tile memory",
                               count, from, to));
  }
  return true;
}

// Tells whether a routine only synchronises, so that its phases can be passed without running it.
// The return word must come within the first 16 words and only sans, synchronisation and delay
// words before it; anything else, including memory without code, counts as taking part.
bool Emulator::State::idle_routine(const Tile& t, std::uint32_t address) const {
  for (std::uint32_t k = 0; k < 16; ++k) {
    const auto word = t.memory->code_word(address + 4 * k);
    if (!word) return false;
    if (*word == kReturnWord) return true;
    const Op op = nuv_tile_machine::decode(*word).op;
    if (op != Op::Sans && op != Op::Sync && op != Op::Delay) return false;
  }
  return false;
}

// --- Exchange steps ---

void Emulator::State::exchange() {
  sends.clear();
  muxes.clear();
  pointers.clear();
  for (Tile& t : tiles) {
    t.mode = Mode::ExchangeEntry;
    run(t);
    if (stopped) return;
    if (t.wait != Wait::ExchangeDone) {
      fail(t, fmt::format("ran no exchange plan at exchange step {}", figures.exchange_steps));
      return;
    }
    // All tiles must have the same number of host phases behind them, or they would be at
    // different points of the program although each has reached a step.
    if (t.host_phase != tiles.front().host_phase) {
      return violation(fmt::format(
          "tile {} is at exchange step {} after {} host phases, tile {} "
          "after {}",
          t.id, figures.exchange_steps, t.host_phase, tiles.front().id, tiles.front().host_phase));
    }
  }
  at_exchange = 0;
  resolve_exchange();
  if (stopped) return;
  ++figures.exchange_steps;
  for (std::uint32_t i = 0; i < tiles.size(); ++i) ready.push_back(i);
}

void Emulator::State::resolve_exchange() {
  // Every tile's events were collected one tile after another, so each tile's lie together.
  std::vector<std::uint32_t> send_begin(tiles.size() + 1, 0);
  takes.clear();
  for (const Sent& sent : sends) ++send_begin[sent.tile + 1];
  for (std::size_t i = 1; i < send_begin.size(); ++i) send_begin[i] += send_begin[i - 1];
  deliveries.clear();
  std::size_t next_pointer = 0;
  // A receive pointer is for words a tile listens to.
  const auto listens = [&](std::uint32_t below) {
    if (next_pointer == pointers.size() || pointers[next_pointer].tile >= below) return true;
    const PointerEvent& unheard = pointers[next_pointer];
    violation(fmt::format(
        "exchange step {}: tile {} sets its receive pointer to 0x{:x} at cycle "
        "{} but listens to no tile",
        figures.exchange_steps, tiles[unheard.tile].id, unheard.address, unheard.cycle));
    return false;
  };
  // Each round handles one receiver: its run of mux events, together with its run of pointer
  // events.
  for (std::size_t m = 0; m < muxes.size() && !stopped;) {
    const std::uint32_t receiver = muxes[m].tile;
    std::size_t end = m;
    while (end < muxes.size() && muxes[end].tile == receiver) ++end;
    if (!listens(receiver)) return;
    std::size_t pointer_end = next_pointer;
    while (pointer_end < pointers.size() && pointers[pointer_end].tile == receiver) ++pointer_end;
    receive(receiver, std::span(muxes).subspan(m, end - m),
            std::span(pointers).subspan(next_pointer, pointer_end - next_pointer), send_begin);
    next_pointer = pointer_end;
    m = end;
  }
  if (stopped || !listens(kNoTile)) return;
  // Every word a tile sends is one some receiver's row takes in.
  std::ranges::sort(takes, {}, [](const Take& t) { return std::pair(t.send, t.first); });
  std::size_t k = 0;
  for (std::uint32_t i = 0; i < sends.size(); ++i) {
    const Sent& sent = sends[i];
    std::uint32_t covered = 0;
    const std::size_t taken_from = k;
    // Takes of one send may overlap, as several tiles can receive the same word; only a gap
    // counts. For a send of 10 words, takes [0, 4) and [3, 10) cover it, while [0, 4) and [6, 10)
    // stop at 4, the word the message then names.
    for (; k < takes.size() && takes[k].send == i; ++k) {
      if (takes[k].first > covered) break;
      covered = std::max(covered, takes[k].end);
    }
    while (k < takes.size() && takes[k].send == i) ++k;
    if (k == taken_from) {
      return violation(fmt::format(
          "exchange step {}: tile {} sends {} words from 0x{:x} at cycle "
          "{} that no tile receives",
          figures.exchange_steps, tiles[sent.tile].id, sent.count, sent.address, sent.cycle));
    }
    if (covered < sent.count) {
      return violation(
          fmt::format("exchange step {}: tile {} sends {} words from 0x{:x} at cycle {}; no tile "
                      "receives word {} of them",
                      figures.exchange_steps, tiles[sent.tile].id, sent.count, sent.address,
                      sent.cycle, covered));
    }
  }
  // Words move in the order they were sent, so that a tile forwards what reached it earlier in
  // the step.
  std::ranges::stable_sort(deliveries, {}, &Delivery::sent);
  // Nothing has been written up to here, so a step refused by the timing checks above leaves the
  // tile memories as they were.
  for (const Delivery& delivery : deliveries) {
    const Tile& sender = tiles[delivery.sender];
    if (!TileMemory::move(*tiles[delivery.receiver].memory, delivery.address, *sender.memory,
                          delivery.source, std::size_t{4} * delivery.count)) {
      return violation(
          fmt::format("exchange step {}: tile {} sends {} words from 0x{:x}, outside "
                      "its memory",
                      figures.exchange_steps, sender.id, delivery.count, delivery.source));
    }
  }
}

// Works out which words one tile takes in and where they go. First each mux window picks the words
// that pass the mux while it is open; then the receive pointers place those words in landing
// order. The results are added to `takes` and `deliveries`; no memory changes.
void Emulator::State::receive(std::uint32_t receiver, std::span<const MuxEvent> mux,
                              std::span<const PointerEvent> pointer,
                              std::span<const std::uint32_t> send_begin) {
  const Tile& r = tiles[receiver];
  const auto step = [&] { return fmt::format("exchange step {}", figures.exchange_steps); };
  arrivals.clear();
  for (std::size_t k = 0; k < mux.size(); ++k) {
    if (mux[k].mux == nuv_tile_machine::kClosingMux) continue;
    const std::uint64_t open = mux[k].cycle;
    // A window ends where the next mux event begins, whether that event closes the mux or picks
    // another sender.
    const std::uint64_t close = k + 1 < mux.size() ? mux[k + 1].cycle : kForever;
    const std::uint32_t sender = index_of[mux[k].mux];
    const Tile& s = tiles[sender];
    const std::int64_t to_mux = fabric::time_to_mux(s.id, r.id);
    const std::uint64_t latency = fabric::landing_latency(r.id);
    std::uint64_t words = 0;
    std::uint64_t first_cycle = kForever, last_cycle = 0;  // at the mux
    for (std::uint32_t k2 = send_begin[sender]; k2 < send_begin[sender + 1]; ++k2) {
      const Sent& sent = sends[k2];
      if (!fabric::reaches(sent.direction, s.id, r.id)) continue;
      // Word i reaches the mux at sent.cycle + i + to_mux.
      const std::int64_t first = static_cast<std::int64_t>(sent.cycle) + to_mux;
      // The words that pass while the mux is open are [lo, hi). A send of 8 words from cycle 10
      // with 5 cycles to the mux passes at 15 to 22; a window from 17 to 21 gives lo = 2 and hi =
      // 6, so words 2 to 5 are taken. Signed arithmetic is needed, as either difference can be
      // negative.
      const std::int64_t lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(open) - first);
      const std::int64_t hi =
          close == kForever
              ? sent.count
              : std::min<std::int64_t>(sent.count, static_cast<std::int64_t>(close) - first);
      if (lo >= hi) continue;
      const auto count = static_cast<std::uint32_t>(hi - lo);
      const auto i0 = static_cast<std::uint64_t>(lo);
      arrivals.push_back({static_cast<std::uint64_t>(first) + i0 + latency, sent.cycle + i0, sender,
                          sent.address + 4 * static_cast<std::uint32_t>(i0), count});
      takes.push_back({k2, static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)});
      words += count;
      first_cycle = std::min(first_cycle, static_cast<std::uint64_t>(first + lo));
      last_cycle = std::max(last_cycle, static_cast<std::uint64_t>(first + hi - 1));
    }
    if (words == 0) {
      return violation(
          fmt::format("{}: tile {} listens to tile {} from cycle {} but no word of it "
                      "arrives",
                      step(), r.id, s.id, open));
    }
    // A row opens its mux on a sender for the sender's first word and takes one word a cycle.
    // One that closes the mux again has planned a word for every cycle up to the close, except
    // that a row still listening when its first word lands (it sets its pointer meanwhile)
    // times the close from the landing, so that its window outlasts its words by the row term
    // of the receiver's landing latency.
    std::uint64_t planned = last_cycle + 1 - open;
    if (close != kForever) {
      // If the receiver's landing latency is 2 above the base, a closed window of 12 cycles has to
      // take 10 words, provided the latency itself is at most 12. A window shorter than the
      // latency closes before its first word lands and is left as it is.
      planned = close - open;
      if (planned >= latency) planned -= latency - fabric::kBaseLandingLatency;
    }
    // Three conditions: the first word passes exactly as the mux opens, the words span as many
    // cycles as there are words, and their number is the planned one.
    if (first_cycle != open || last_cycle + 1 - first_cycle != words || words != planned) {
      return violation(fmt::format(
          "{}: tile {} listens to tile {} from cycle {} {}, and takes {} words over cycles {} to "
          "{}",
          step(), r.id, s.id, open,
          close == kForever ? std::string("on") : fmt::format("for {} words", planned), words,
          first_cycle, last_cycle));
    }
  }
  // The receive pointer in effect when a word lands places it (a pointer set at the word's own
  // cycle already counts) and moves past it. Each pointer a row sets is for the words that land
  // next, one a cycle: a pointer no word lands behind, or words that land after a pause without
  // a pointer of their own, break the rows' plan.
  std::ranges::stable_sort(arrivals, {}, &Arrival::landing);
  std::optional<std::uint32_t> at;
  std::size_t p = 0;
  std::optional<std::uint64_t> last_landing;
  // `deliveries` already holds those of earlier receivers; the slot check below must look only at
  // this one's.
  const std::size_t delivered_from = deliveries.size();
  const auto unused_pointer = [&](std::size_t q) {
    violation(
        fmt::format("{}: tile {} sets its receive pointer to 0x{:x} at cycle {}, and no "
                    "word lands there",
                    step(), r.id, pointer[q].address, pointer[q].cycle));
  };
  for (const Arrival& arrival : arrivals) {
    // Each round places as many words as fall under one pointer. Six words landing from cycle 100,
    // with pointers set at 98 and 103, split into three words at the first address and three at
    // the second.
    for (std::uint32_t k = 0; k < arrival.count;) {
      const std::uint64_t landing = arrival.landing + k;
      const std::size_t p0 = p;
      while (p < pointer.size() && pointer[p].cycle <= landing) at = pointer[p++].address;
      if (!at) {
        return violation(
            fmt::format("{}: a word from tile {} lands on tile {} at cycle {} before "
                        "any receive pointer",
                        step(), tiles[arrival.sender].id, r.id, landing));
      }
      // Two or more pointers came into effect since the last words were placed, so the first of
      // them was replaced before anything landed behind it.
      if (p > p0 + 1) return unused_pointer(p0);
      if (p == p0 && last_landing && landing != *last_landing + 1) {
        return violation(fmt::format(
            "{}: a word from tile {} lands on tile {} at cycle {}, {} cycles after the word "
            "before it, with no receive pointer set for it",
            step(), tiles[arrival.sender].id, r.id, landing, landing - *last_landing));
      }
      // The next pointer lies after `landing`, since the loop above used up the earlier ones; at
      // least one word is therefore taken and the loop moves on.
      const std::uint64_t until = p < pointer.size() ? pointer[p].cycle : kForever;
      const auto take =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(arrival.count - k, until - landing));
      if (!(*at >= kExchangeWindowStart &&
            std::uint64_t{*at} + 4 * std::uint64_t{take} <= kExchangeWindowEnd)) {
        return violation(
            fmt::format("{}: {} words from tile {} land on tile {} at 0x{:x}, beyond "
                        "the exchange window",
                        step(), take, tiles[arrival.sender].id, r.id, *at));
      }
      deliveries.push_back(
          {arrival.sent + k, arrival.sender, receiver, arrival.source + 4 * k, *at, take});
      *at += 4 * take;
      k += take;
      last_landing = landing + take - 1;
    }
  }
  if (p < pointer.size()) return unused_pointer(p);
  // One word for each slot of the exchange window in a step.
  slots.clear();
  for (std::size_t d = delivered_from; d < deliveries.size(); ++d) {
    slots.emplace_back(deliveries[d].address, deliveries[d].address + 4 * deliveries[d].count);
  }
  // Once the ranges are sorted by start, any overlap shows between two neighbours. A range that
  // starts exactly where the one before ends is allowed.
  std::ranges::sort(slots);
  for (std::size_t d = 1; d < slots.size(); ++d) {
    if (slots[d].first < slots[d - 1].second) {
      return violation(fmt::format("{}: tile {} takes two words for its slot 0x{:x}", step(), r.id,
                                   slots[d].first));
    }
  }
  // The tiles run their plans before any word moves, so nothing else would notice a tile that
  // goes on, to compute on its slots, before its words are there. A word landing at the cycle
  // the plan returns counts as landed, as a pointer set at a word's own cycle counts for it.
  if (last_landing && r.cycle < *last_landing) {
    violation(
        fmt::format("{}: tile {}'s receiving row returns at cycle {} before its last word "
                    "lands at cycle {}",
                    step(), r.id, r.cycle, *last_landing));
  }
}

// --- Host phases ---

void Emulator::State::host_phase(std::uint32_t phase) {
  if (phase != host_phases_done) {
    return violation(fmt::format("no tile takes part in host phase {}", host_phases_done));
  }
  // The list is taken out of the map before any tile runs, so the phase counts as dealt with and
  // is needed only for the ready list below.
  const std::vector<std::uint32_t> taking_part = std::move(host_waits.begin()->second);
  host_waits.erase(host_waits.begin());
  streams.clear();
  for (const std::uint32_t i : taking_part) {
    Tile& t = tiles[i];
    t.mode = Mode::HostBlock;
    // Each block has to open its host mux itself; a value from an earlier phase does not count.
    t.host_mux = nuv_tile_machine::kClosingMux;
    t.send_next.reset();
    streams.push_back({i, HostRole::None, {}});
    run(t);
    if (stopped) return;
    if (t.wait != Wait::HostDone) {
      fail(t, fmt::format("ran no host block in host phase {}", phase));
      return;
    }
  }
  host_transfer(phase);
  if (stopped) return;
  ++figures.host_phases;
  host_phases_done = phase + 1;
  ready.insert(ready.end(), taking_part.begin(), taking_part.end());
}

// Matches the phase's request with the packets. There has to be one request tile and one tile that
// sends packets, and the request must name that tile. Tiles that sit the phase out must have sent
// nothing.
void Emulator::State::host_transfer(std::uint32_t phase) {
  const std::string where = fmt::format("host phase {}", phase);
  std::optional<std::uint32_t> requested;  // the target the request bitmap names
  const HostStream* packets = nullptr;
  std::size_t packets_from = 0;
  for (const HostStream& stream : streams) {
    const Tile& t = tiles[stream.tile];
    std::size_t from = 0;
    if (stream.role == HostRole::Request) {
      if (stream.words.size() < 2) {
        return violation(fmt::format("{}: tile {} sends no request bitmap", where, t.id));
      }
      const std::uint32_t low = stream.words[0], high = stream.words[1];
      // The two words together must have a single bit set, and the low word can use only its lower
      // 24 bits. A second request in the same phase is refused as well.
      const int bits = std::popcount(low) + std::popcount(high);
      if (bits != 1 || (low >> 24) != 0 || requested) {
        return violation(fmt::format("{}: tile {} sends request bitmap [0x{:x}, 0x{:x}]", where,
                                     t.id, low, high));
      }
      const std::uint32_t e = low != 0 ? static_cast<std::uint32_t>(std::countr_zero(low))
                                       : 24 + static_cast<std::uint32_t>(std::countr_zero(high));
      // The bit number e gives bit 1 and the bits from 6 up of the target's id; the other low bits
      // are those of the requesting tile. Tile 5 with words 0x20 and 0 has e = 5, which gives 5 |
      // 2 | 2 << 6 = 135.
      requested = (t.id & 0x3D) | (e & 1) << 1 | (e >> 1) << 6;
      // Words after the bitmap are packets, so the request tile can be the target itself.
      from = 2;
    } else if (stream.role != HostRole::Target) {
      if (!stream.words.empty()) {
        return violation(
            fmt::format("{}: tile {} sends {} words to the host in a phase it sits "
                        "out",
                        where, t.id, stream.words.size()));
      }
      continue;
    }
    if (from == stream.words.size()) continue;
    if (packets != nullptr) {
      return violation(fmt::format("{}: tiles {} and {} both send packets", where,
                                   tiles[packets->tile].id, t.id));
    }
    packets = &stream;
    packets_from = from;
  }
  if (packets == nullptr || !requested || *requested != tiles[packets->tile].id) {
    return violation(fmt::format(
        "{}: the request names tile {} and tile {} sends packets", where,
        requested ? fmt::format("{}", *requested) : std::string("none"),
        packets != nullptr ? fmt::format("{}", tiles[packets->tile].id) : std::string("none")));
  }
  host_packets(tiles[packets->tile], std::span(packets->words).subspan(packets_from), where);
}

// Reads the target's words as packets and moves their data. A phase goes one way: either reads
// that bring host bytes to the tile, ending with one marked last, or writes that carry their data
// with them, ending with a zero-byte read. Packets take effect as they are read, so those before a
// refused one have already moved.
bool Emulator::State::host_packets(const Tile& target, std::span<const std::uint32_t> words,
                                   std::string_view where) {
  const auto refuse = [&](std::string what) {
    violation(fmt::format("{}: tile {}'s packets: {}", where, target.id, what));
    return false;
  };
  constexpr std::uint32_t kTileField = 0x7FF << 15;
  constexpr std::uint32_t kLong = 0x20000000;
  constexpr std::uint32_t kLastChunk = 0x0C000000;
  constexpr std::uint32_t kToTile = 0xC0000200;
  constexpr std::uint32_t kToHost = 0x80000000;
  std::uint64_t to_tile_words = 0;
  bool to_host = false;
  bool closed = false;
  bool last_seen = false;
  for (std::size_t k = 0; k < words.size();) {
    if (closed) return refuse("words after the closing read");
    if (k + 2 > words.size()) return refuse("a header of one word");
    const std::uint32_t w0 = words[k], w1 = words[k + 1];
    k += 2;
    if ((w0 & kTileField) >> 15 != target.id || w1 >> 31 != (target.id & 1)) {
      return refuse(fmt::format("header 0x{:08x} 0x{:08x} names another tile", w0, w1));
    }
    const bool long_packet = (w0 & kLong) != 0;
    const std::uint32_t u = w1 & 0x7FFFFFFF;
    const std::uint32_t length = u & 0xF;
    // The low four bits of `u` are the length and the rest the offset, in units of 64 bytes for a
    // long packet and 4 for a short one. With u = 0x12 a short packet covers 8 bytes at offset 4,
    // a long one 128 bytes at offset 64. Length 0 means 1024 bytes in a long packet and none in a
    // short one.
    const std::uint64_t offset = std::uint64_t{u >> 4} << (long_packet ? 6 : 2);
    const std::uint32_t bytes = long_packet ? (length == 0 ? 1024 : 64 * length) : 4 * length;
    const std::uint32_t rest = w0 & ~kTileField & ~kLong;
    if ((rest & ~kLastChunk & ~0x1FFu) == kToTile) {
      // The low nine bits pick the destination in steps of 32 bytes, so 3 means 0x50060.
      const std::uint32_t address = kExchangeWindowStart + 32 * (w0 & 0x1FF);
      if (!long_packet && length == 0) {
        // The zero-byte read that closes a transfer to the host.
        if (!to_host || offset != 0) return refuse("a zero-byte read that closes nothing");
        closed = true;
        continue;
      }
      if (to_host) return refuse("packets of both directions");
      const std::uint32_t last = rest & kLastChunk;
      // The two last-chunk bits must be set together, and no further read may follow the one that
      // has them.
      if (last_seen || (last != 0 && last != kLastChunk)) {
        return refuse(fmt::format("header 0x{:08x} after the last chunk or half marked last", w0));
      }
      last_seen = last != 0;
      const auto host = host_bytes(offset, bytes, where);
      if (!host) return false;
      if (!target.memory->write(address, *host)) {
        return refuse(fmt::format("{} bytes at 0x{:x} leave the tile memory", bytes, address));
      }
      to_tile_words += bytes / 4;
    } else if (rest == kToHost) {
      if (to_tile_words != 0) return refuse("packets of both directions");
      to_host = true;
      // Checked before the copy, since the data is taken from the words right behind the header.
      if (words.size() - k < bytes / 4) return refuse("a packet without all its data");
      const auto host = host_bytes(offset, bytes, where);
      if (!host) return false;
      std::memcpy(host->data(), words.data() + k, bytes);
      k += bytes / 4;
    } else {
      return refuse(fmt::format("header 0x{:08x} of no known kind", w0));
    }
  }
  // The tile states beforehand how many words it expects, and the packets must bring exactly that
  // many.
  if (to_tile_words != 0 && (!last_seen || target.transfer_words != to_tile_words)) {
    return refuse(fmt::format("{} words to the tile, the tile expects {}{}", to_tile_words,
                              target.transfer_words, last_seen ? "" : ", no last chunk"));
  }
  if (to_host && !closed) return refuse("a transfer to the host without its closing read");
  if (to_tile_words == 0 && !to_host) return refuse("no packet");
  return true;
}

// Gives the host bytes at an offset, which must lie within one page. Offset 8000 is byte 3904 of
// page 1, where at most 192 bytes fit. An empty result means the run has been stopped, so callers
// only need to return.
std::optional<std::span<std::uint8_t>> Emulator::State::host_bytes(std::uint64_t offset,
                                                                   std::uint32_t bytes,
                                                                   std::string_view what) {
  const std::uint64_t page = offset / kHostPageBytes;
  const std::uint64_t in_page = offset % kHostPageBytes;
  if (in_page + bytes > kHostPageBytes || page > std::numeric_limits<std::uint32_t>::max()) {
    violation(fmt::format("{}: {} host bytes at offset {} cross a host page", what, bytes, offset));
    return std::nullopt;
  }
  const auto range = card.page_range(static_cast<std::uint32_t>(page), in_page, bytes,
                                     fmt::format("{} packet", what));
  if (!range) stopped = true;
  return range;
}

// --- Emulator ---

Emulator::Emulator(SimulatedCard& card, EmulationSettings settings)
    : state_(std::make_unique<State>(card, settings)) {}

// Defined here because destroying the state needs its full type, which is known only in this file.
Emulator::~Emulator() = default;

// Drives the emulation: the first call also sets up the tiles, so they must be loaded by then.
// Once the run has stopped or completed, advance() does nothing more.
void Emulator::acknowledge(std::uint32_t number) {
  State& s = *state_;
  s.acknowledged = number;
  if (!s.started) s.start();
  // After 3 host phases the acknowledgements 1, 3 and 5 have been used and 6 is still fine, but 7
  // would begin phase (7 - 1) / 2 = 3, for which no tile is left.
  if (s.figures.complete && number > std::uint64_t{2} * s.host_phases_done) {
    // Host phase k is acknowledgement 2k + 1; the one after it only paces.
    return s.violation(fmt::format(
        "the host acknowledges host phase {}, but the tiles halted after {} host phases",
        (number - 1) / 2, s.host_phases_done));
  }
  s.advance();
}

// Called when the host is done, to report tiles it left waiting. It stays silent if nothing was
// started, if a violation is already recorded, if the tiles finished, or if none waits for the
// host.
void Emulator::end() {
  State& s = *state_;
  if (!s.started || s.stopped || s.figures.complete || s.host_waits.empty()) return;
  const auto& [phase, waiting] = *s.host_waits.begin();
  s.violation(fmt::format(
      "the host stopped after acknowledgement {}, with tile {} waiting for host phase {} "
      "(acknowledgement {})",
      s.acknowledged, s.tiles[waiting.front()].id, phase, std::uint64_t{2} * phase + 1));
}

const EmulationFigures& Emulator::figures() const {
  return state_->figures;
}

// Empty when no read of unwritten bytes was noted for the tile, which includes ids that are not
// loaded.
std::optional<std::string> Emulator::first_poisoned_reader(std::uint32_t tile) const {
  const auto found = state_->first_poisoned_readers.find(tile);
  if (found == state_->first_poisoned_readers.end()) return std::nullopt;
  return found->second;
}

}  // namespace nuv_card
