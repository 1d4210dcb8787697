#pragma once
// A simulated NUV card behind the driver's system-call seam: one device node, a configuration
// window whose registers live here, the kernel driver's eleven requests, pinned host memory,
// and a virtual clock. Its request numbers and registers are its own literal tables, so a slip
// on either side of the seam shows as a failed call or a violation.
//
// Tests script it (register presets, how GS1/GS2 and the autoloader answer, the mailbox reply,
// the page size, injected failures), read its ordered log of every call, and check after every
// test that it saw no violation. Register hooks on offset ranges let tests watch and answer
// register accesses.
//
// Behind the registers the card runs engines of its own, each checking the host's side of its
// protocol and reporting every broken rule as a violation:
// - the autoloader collects the bootloader words and checks the descriptor and start words;
// - tile loading reads each batch (and the execute sentinel) from the transport attached as page
//   index 0 at each GS1 mark, checks its frames and puts their payloads into the tiles' SRAM;
// - host sessions number the GS2 acknowledgements from 0 (the start-up one) and run a scripted
//   step for each;
// - tile debug access keeps 16 context states per tile and interprets the debug instruction
//   sequences (memory word, program counter, worker status);
// - the application model acts as the tiles of one application: it moves host inputs into SRAM
//   and host outputs out of it at the call's phases, and completes;
// - the package emulator (emulator.hpp) instead runs the tiles' own programs: what the loader put
//   into each tile's SRAM, exchanges between tiles, host phases and kernels.
// A run with the application model proves plumbing, never numerics: the compute hook decides
// what the outputs hold. A run with the emulator computes what the package computes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "card/tile_machine/memory.hpp"
#include "nuv_driver/system_calls.hpp"
#include "nuv_package/application.hpp"

namespace nuv_card {

class SimulatedCard;

// The seam's entries, as the log names them.
enum class Call : std::uint8_t {
  Open,
  Close,
  MapWindow,
  MapPinned,
  Unmap,
  IoctlValue,
  IoctlPointer,
  Read32,
  Write32,
  Fence,
  PageSize,
  BlockSignals,
  Now,
  Sleep,
};

// One call as the card saw it.
struct LogEntry {
  Call call = Call::Open;
  std::uint64_t time_us = 0;  // virtual time when the call came in
  int fd = -1;                // close, map_window, ioctls
  std::string path;           // open
  std::uint64_t length = 0;   // map_window, map_pinned, unmap
  std::uint64_t request = 0;  // ioctls
  std::uint32_t offset = 0;   // register accesses
  // open: the flags; integer ioctls: the argument; register accesses: the value read or
  // written; sleep: the microseconds.
  std::uint64_t value = 0;
  // Pointer ioctls: each run of bytes the card read through pointers, in order (for the mailbox
  // the argument record, then the message at `sent`).
  std::vector<std::vector<std::uint8_t>> reads;
  int error = 0;   // the error number returned; 0 on success
  int result = 0;  // an ioctl's result on success

  // "open /dev/nuv0", "map_window 3 0x80000", "ioctl 0xed22 0", "ioctl 0xc008ed1f *",
  // "read 0x302c 0x7", "write 0x2000 0xfffffbfd", "sleep 100", ...; a failure ends in
  // " -> error N", a non-zero ioctl result in " -> N".
  std::string text() const;
};

// How GS1 or GS2 takes a non-zero mark (written by the host or preset).
struct MarkScript {
  // Reads that still show the mark before the card clears the register; empty: never clears.
  std::optional<std::uint32_t> clear_after_reads = 1;
  // When set, every read shows this value, whatever the register holds.
  std::optional<std::uint32_t> shows;

  static MarkScript clears_after(std::uint32_t reads) { return {reads, std::nullopt}; }
  static MarkScript never_clears() { return {std::nullopt, std::nullopt}; }
  static MarkScript always_shows(std::uint32_t value) { return {1, value}; }
};

// Watches and answers accesses to the registers [first, last]. `on_write` runs after the
// value is stored; `on_read` returns what the read shows, given what the earlier hooks made of
// the stored value. Hooks run in the order they were added.
struct RegisterHook {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::function<void(std::uint32_t offset, std::uint32_t value)> on_write;
  std::function<std::uint32_t(std::uint32_t offset, std::uint32_t value)> on_read;
};

// Host memory registered with the card under a page index.
struct Attachment {
  std::uint64_t address = 0;
  std::uint32_t size = 0;
};

// Something the card does by itself (write a page, change a tile, ...).
using CardAction = std::function<void(SimulatedCard&)>;

// What the card does with one mark the host hands it on GS1 or GS2.
struct MarkStep {
  // Run when the mark arrives, in order.
  std::vector<CardAction> actions;
  // Reads that still show the mark before the card clears it; empty: it never clears.
  std::optional<std::uint32_t> clear_after_reads = 1;
  // A mark the card raises on the same register once the host's mark has been read as cleared;
  // the next access sees it, and it never clears.
  std::optional<std::uint32_t> raise_after_clear;

  static MarkStep doing(std::vector<CardAction> actions) {
    return {std::move(actions), 1, std::nullopt};
  }
  static MarkStep never_clears() { return {{}, std::nullopt, std::nullopt}; }
  static MarkStep raises(std::uint32_t mark) { return {{}, 1, mark}; }
};

// The attached pages as an acknowledgement found them.
struct PageSnapshot {
  std::uint32_t acknowledgement = 0;
  // Whether the host fenced after the previous acknowledgement (or ever, for the first).
  bool fenced = false;
  std::map<std::uint32_t, std::vector<std::uint8_t>> pages;  // page index: its bytes
};

// How a tile answers its debug instructions: the status register shows `busy_status` for
// `busy_reads` reads (empty: for good), then `status`.
struct TdiScript {
  std::optional<std::uint32_t> busy_reads = 0;
  std::uint32_t busy_status = 0x8;
  std::uint32_t status = 0;
};

// How the card plays an application (see `model_application`).
struct ApplicationModel {
  // Runs at the call's last phase acknowledgement, before the host outputs leave SRAM: it puts
  // the outputs there (scripted bytes, say). None by default. A card that runs the tiles' own
  // programs needs none: see `emulate_application`.
  CardAction compute;
  // The acknowledgement (0 is the start-up one) at which the completion tile stores
  // `completion_word` at the "runtime-completion" word and its supervisor stops at state 3;
  // the call's last phase by default, empty for never.
  std::optional<std::uint32_t> completion_acknowledgement;
  std::uint32_t completion_word = 1;
};

// How the card runs an application's tiles (see `emulate_application`).
struct EmulationSettings {
  // Instruction words one tile may run in all; a tile that needs more stops the run.
  std::uint64_t word_limit = std::uint64_t{1} << 32;
};

// What the emulated tiles have done so far.
struct EmulationFigures {
  std::uint64_t words = 0;  // instruction words run, over all tiles
  std::uint64_t exchange_steps = 0;
  std::uint64_t host_phases = 0;
  std::uint64_t kernel_calls = 0;
  bool complete = false;  // every tile halted and the call completed
};

// A tile whose programs read bytes that nothing wrote.
struct PoisonedReads {
  std::uint32_t tile = 0;
  std::uint64_t loads = 0;  // reads that met at least one such byte
  std::uint32_t first_address = 0;
  // What made the first such read, when the card emulates: "kernel {operation} called from
  // 0x{address}", "ld32 at 0x{address}", "exchange step {n}", "host phase {n}", ...
  std::string first_reader;
  friend bool operator==(const PoisonedReads&, const PoisonedReads&) = default;
};

// Ready-made card actions.
namespace action {
// Writes bytes into the page attached under `page`, from `offset`.
CardAction write_page(std::uint32_t page, std::uint64_t offset, std::vector<std::uint8_t> bytes);
CardAction write_sram_word(std::uint32_t tile, std::uint32_t address, std::uint32_t value);
CardAction set_context_state(std::uint32_t tile, std::uint32_t context, std::uint32_t state);
// Copies every attached page into `SimulatedCard::snapshots()`.
CardAction snapshot_pages();
}  // namespace action

class SimulatedCard {
 public:
  explicit SimulatedCard(std::string node = "/dev/nuv0");
  ~SimulatedCard();
  SimulatedCard(const SimulatedCard&) = delete;
  SimulatedCard& operator=(const SimulatedCard&) = delete;

  // The seam record that reaches this card; valid while the card lives.
  nuv_driver::SystemCalls system_calls();

  // --- Scripting ---
  // Puts a value in a register as the card itself would (not logged, costs no time); a mark
  // in GS1/GS2 or the autoloader's busy bit then behaves as if written.
  void set_register(std::uint32_t offset, std::uint32_t value);
  void script_mark(std::uint32_t offset, MarkScript script);
  // Reads that still show the autoloader busy after a start word; empty: busy for good.
  void script_autoloader(std::optional<std::uint32_t> busy_reads);
  void set_mailbox_reply(const std::array<std::uint32_t, 5>& words);
  void set_page_size(std::int64_t size);
  // Virtual microseconds each register access takes (1 unless set).
  void set_access_time(std::uint64_t microseconds) { access_us_ = microseconds; }
  // The `occurrence`-th next call of the entry (of the request, for ioctls) fails with `error`
  // and has no effect.
  void fail(Call call, int error, std::uint32_t occurrence = 1);
  void fail_ioctl(std::uint64_t request, int error, std::uint32_t occurrence = 1);
  // The `occurrence`-th next ioctl of the request returns `result` and has no effect.
  void return_from_ioctl(std::uint64_t request, int result, std::uint32_t occurrence = 1);
  void add_register_hook(RegisterHook hook);

  // --- Tiles and their SRAM ---
  // The card's physical tiles (1472 unless set); tile ids from 0.
  void set_tile_count(std::uint32_t tiles) { tile_count_ = tiles; }
  std::uint32_t tile_count() const { return tile_count_; }
  // Tile memory [0x4C000, 0xE8000) of each tile; unwritten bytes read 0 here (a tile's own
  // programs read them as poison).
  void write_sram(std::uint32_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> read_sram(std::uint32_t tile, std::uint32_t address, std::size_t size);
  void set_sram_word(std::uint32_t tile, std::uint32_t address, std::uint32_t value);
  std::uint32_t sram_word(std::uint32_t tile, std::uint32_t address);
  // 4 KiB pages of SRAM made so far, over all tiles.
  std::size_t sram_chunks() const;

  // --- Bootloader and tile loading ---
  // What the autoloader last installed, and on how many tiles.
  const std::vector<std::uint8_t>& installed_bootloader() const { return bootloader_; }
  std::optional<std::uint32_t> bootloader_tile_count() const { return bootloader_tiles_; }
  // Physical tiles in the order their images arrived.
  const std::vector<std::uint32_t>& loaded_tiles() const { return loaded_tiles_; }
  // The mark that ended the last load, after its execute sentinel.
  std::optional<std::uint32_t> final_mark() const { return final_mark_; }
  // Leaves the card as a finished load of `app` would, without the driver's loader: every tile
  // image in its tile's SRAM from the load address, the tile loaded and its supervisor running.
  // For runs that only need the tiles' programs (fuzzing, benchmarks). A tile the card does not
  // have, or an image that does not fit, is a violation.
  void install_images(const nuv_package::Application& app);
  // How the card answers the mark of batch `batch` (from 0), of the execute sentinel and the
  // final mark. A broken loading rule overrides the step: the mark then never clears.
  void script_batch(std::uint32_t batch, MarkStep step) { batch_steps_[batch] = std::move(step); }
  void script_sentinel(MarkStep step) { sentinel_step_ = std::move(step); }
  void script_final_mark(MarkStep step) { final_step_ = std::move(step); }

  // --- Host sessions ---
  // The step of acknowledgement `number` on GS2, counted from 0 (the start-up one).
  void script_acknowledgement(std::uint32_t number, MarkStep step) {
    acknowledgement_steps_[number] = std::move(step);
  }
  std::uint32_t acknowledgements() const { return acknowledgements_; }
  const std::vector<PageSnapshot>& snapshots() const { return snapshots_; }

  // --- Tile debug ---
  // The debug registers of the card's tiles (those of ids beyond its tile count stay plain
  // registers). Context states 0 to 3 (1 running, 2 stopped at a break, 3 at a trap), program
  // counters and worker status words.
  void set_context_state(std::uint32_t tile, std::uint32_t context, std::uint32_t state);
  std::uint32_t context_state(std::uint32_t tile, std::uint32_t context);
  void set_program_counter(std::uint32_t tile, std::uint32_t context, std::uint32_t value);
  void set_worker_status(std::uint32_t tile, std::uint32_t context, std::uint32_t value);
  // Reads of the state register after which a requested stop lands (1 unless set); empty: the
  // context never stops. For every context, or for one.
  void script_stop(std::optional<std::uint32_t> after_reads) { stop_reads_ = after_reads; }
  void script_stop(std::uint32_t tile, std::uint32_t context,
                   std::optional<std::uint32_t> after_reads);
  // How debug instructions finish, on every tile or on one.
  void script_tdi(TdiScript script) { tdi_script_ = script; }
  void script_tdi(std::uint32_t tile, TdiScript script) { tile_tdi_scripts_[tile] = script; }

  // --- Application model ---
  // From now on the card acts as the tiles running `app`, whose first host call is the one the
  // host drives. At the call's first phase acknowledgement each input binding moves from the
  // pages into SRAM at its slices; at the last phase the compute hook runs and each host-output
  // binding (the outputs after the first `device_outputs`, "runtime-completion" excluded) moves
  // from SRAM into the pages; file offsets run densely per direction in binding order. The
  // returned settings may be changed until the run.
  ApplicationModel& model_application(const nuv_package::Application& app,
                                      std::size_t device_outputs = 0);

  // --- Package emulation ---
  // From now on the card runs the tiles of whatever application the driver loads, the way a card
  // does: at the start-up acknowledgement every loaded tile starts at the load address and runs
  // what the loader put into its SRAM, exchanging words with the other tiles and with the host
  // pages as its programs say (see emulator.hpp); host phase k runs at the host's acknowledgement
  // 2k + 1. The card moves no binding itself and completes the call only when every tile has
  // halted; what the tiles cannot do is a violation. It needs no package: it knows only what the
  // driver gave it.
  void emulate(EmulationSettings settings = {});
  // The same, and the card also holds the host's side to `app`'s protocol as
  // `model_application` does (pages attached at start-up, the call's command word, the mark
  // loading ends with).
  void emulate_application(const nuv_package::Application& app, EmulationSettings settings = {});
  // The host is done with the card (its program returned): an emulated call that waits for a
  // host phase the host never acknowledged becomes a violation, so that no run stalls without
  // the card's reason. Nothing happens unless the card emulates.
  void end_emulation();
  // What the emulated tiles have done; none unless the card emulates.
  std::optional<EmulationFigures> emulation() const;
  // Per tile, in tile order, the reads of its programs that met unwritten SRAM.
  std::vector<PoisonedReads> poisoned_reads() const;

  // --- Observation ---
  const std::vector<LogEntry>& log() const { return log_; }
  std::vector<std::string> log_text() const;
  // Register reads and writes only.
  std::vector<std::string> register_log() const;
  void clear_log() { log_.clear(); }
  // Whether calls go into the log (they do unless set); an unlogged call still takes its
  // virtual time. For runs of millions of register accesses.
  void set_logging(bool on) { logging_ = on; }
  // What a register holds, without a logged access.
  std::uint32_t register_value(std::uint32_t offset) const;
  std::uint64_t time_us() const { return time_us_; }
  const std::vector<std::string>& violations() const { return violations_; }
  void add_violation(std::string text) { violations_.push_back(std::move(text)); }
  const std::map<std::uint32_t, Attachment>& attachments() const { return attachments_; }
  // The live pinned host memory [address, address + size), or nothing when it is not all there.
  std::optional<std::span<std::uint8_t>> host_memory(std::uint64_t address,
                                                     std::uint64_t size) const;
  std::size_t open_descriptors() const;
  std::size_t live_mappings() const;

 private:
  struct Mapping {
    std::uint8_t* address = nullptr;
    std::size_t length = 0;
    int fd = -1;  // the node's descriptor for the window; -1 for pinned memory
    bool live = true;
  };
  // A mark or busy bit that goes away after a number of reads.
  struct Countdown {
    bool armed = false;
    std::optional<std::uint32_t> reads_left;  // empty: stays
    // One read: whether the condition ends with it (and so reads as ended).
    bool tick();
  };
  struct MarkRegister {
    MarkScript script;
    Countdown pending;
  };
  struct Injection {
    std::optional<Call> call;
    std::optional<std::uint64_t> request;
    std::uint32_t countdown = 1;
    int error = 0;
    int result = 0;
  };

  // The seam's entries.
  static nuv_driver::SystemResult<int> open_entry(void* card, const char* path, int flags);
  static nuv_driver::SystemResult<void> close_entry(void* card, int fd);
  static nuv_driver::SystemResult<std::uint8_t*> map_window_entry(void* card, int fd,
                                                                  std::size_t length);
  static nuv_driver::SystemResult<std::uint8_t*> map_pinned_entry(void* card, std::size_t length);
  static nuv_driver::SystemResult<void> unmap_entry(void* card, std::uint8_t* address,
                                                    std::size_t length);
  static nuv_driver::SystemResult<int> ioctl_value_entry(void* card, int fd, std::uint64_t request,
                                                         std::uint64_t value);
  static nuv_driver::SystemResult<int> ioctl_pointer_entry(void* card, int fd,
                                                           std::uint64_t request, void* argument);
  static std::uint32_t read32_entry(void* card, const std::uint8_t* window, std::uint32_t offset);
  static void write32_entry(void* card, std::uint8_t* window, std::uint32_t offset,
                            std::uint32_t value);
  static void fence_entry(void* card);
  static nuv_driver::SystemResult<std::int64_t> page_size_entry(void* card);
  static nuv_driver::SystemResult<void> block_signals_entry(void* card);
  static std::chrono::nanoseconds now_entry(void* card);
  static void sleep_entry(void* card, std::uint64_t microseconds);

  LogEntry& record(Call call);
  // The injection that fires for this call, if any; it is used up.
  std::optional<Injection> injected(Call call, std::optional<std::uint64_t> request = {});
  bool descriptor_open(int fd, std::string_view what);
  // The window a register access goes through, when it is a live one.
  bool window_usable(const std::uint8_t* window, std::uint32_t offset, std::string_view what);
  // Checks and performs one ioctl, leaving its outcome in the entry.
  void ioctl(LogEntry& entry, std::optional<std::uint64_t> value, void* argument);
  void arm(std::uint32_t offset, std::uint32_t value);
  void raise_if_due(std::uint32_t offset);
  std::uint32_t register_read(std::uint32_t offset);
  void register_write(std::uint32_t offset, std::uint32_t value);

  std::string node_;
  std::vector<LogEntry> log_;
  bool logging_ = true;
  LogEntry unlogged_;  // where an unlogged call's entry goes
  std::vector<std::string> violations_;
  std::uint64_t time_us_ = 0;
  std::uint64_t access_us_ = 1;
  std::vector<Injection> injections_;

  std::map<int, bool> descriptors_;  // descriptor: still open
  int next_fd_ = 3;
  std::vector<Mapping> mappings_;

  std::unordered_map<std::uint32_t, std::uint32_t> registers_;
  std::vector<RegisterHook> hooks_;
  std::map<std::uint32_t, MarkRegister> marks_;
  std::optional<std::uint32_t> autoloader_busy_reads_ = 1;
  Countdown autoloader_busy_;

  std::array<std::uint32_t, 5> mailbox_reply_ = {0x4078020E, 0, 0, 0, 0};
  std::int64_t page_size_ = 4096;
  std::map<std::uint32_t, Attachment> attachments_;
  std::uint64_t fences_ = 0;
  // Marks the card raises once the host's mark on the register was read as cleared.
  std::map<std::uint32_t, std::uint32_t> raise_after_clear_;
  std::map<std::uint32_t, std::uint32_t> raise_due_;

  // --- Engines (their own files) ---
  // The register accesses that reach them, after the base behaviour.
  void engine_write(std::uint32_t offset, std::uint32_t value);
  std::uint32_t engine_read(std::uint32_t offset, std::uint32_t value);
  // A host mark arrived: `step` decides how it clears; a violation meanwhile keeps it set.
  void answer_mark(std::uint32_t offset, const MarkStep* step, std::size_t violations_before);

  // Tiles.
  std::uint32_t tile_count_ = 1472;
  // Each tile's SRAM, made on first use; indexed by tile id.
  std::vector<std::unique_ptr<nuv_tile_machine::TileMemory>> memories_;
  nuv_tile_machine::TileMemory& memory(std::uint32_t tile);
  // What the loader puts into a tile's SRAM.
  void load_sram(std::uint32_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);
  bool sram_range(std::uint32_t tile, std::uint64_t address, std::uint64_t size,
                  std::string_view what);

  // Autoloader.
  enum class Upload : std::uint8_t { Idle, Collecting, CopyDescribed, Copying, BroadcastDescribed };
  Upload upload_ = Upload::Idle;
  std::vector<std::uint32_t> upload_words_;
  std::uint32_t words_since_read_ = 0;
  std::vector<std::uint8_t> bootloader_;
  std::optional<std::uint32_t> bootloader_tiles_;
  void autoloader_write(std::uint32_t offset, std::uint32_t value);

  // Tile loading.
  enum class Loading : std::uint8_t { Idle, Batches, AwaitingFinal };
  Loading loading_ = Loading::Idle;
  std::uint32_t batches_ = 0;
  std::vector<bool> loaded_;
  std::vector<std::uint32_t> loaded_tiles_;
  std::size_t transport_written_ = 0;
  std::optional<std::uint32_t> final_mark_;
  std::uint64_t fences_at_gs1_ = 0;
  std::map<std::uint32_t, MarkStep> batch_steps_;
  std::optional<MarkStep> sentinel_step_;
  std::optional<MarkStep> final_step_;
  void loader_mark(std::uint32_t mark);
  // The first loading rule a batch breaks, if any.
  std::optional<std::string> handover_rule(std::string_view what);
  std::optional<std::string> take_batch(std::span<const std::uint8_t> transport);
  std::optional<std::string> take_sentinel();

  // Host sessions.
  std::uint32_t acknowledgements_ = 0;
  std::uint64_t fences_at_gs2_ = 0;
  std::map<std::uint32_t, MarkStep> acknowledgement_steps_;
  std::vector<PageSnapshot> snapshots_;
  void session_mark();
  // The bytes of the page attached under `index`, or a violation.
  std::optional<std::span<std::uint8_t>> page(std::uint32_t index, std::string_view what);
  // Bytes [offset, offset + size) of that page, or a violation.
  std::optional<std::span<std::uint8_t>> page_range(std::uint32_t index, std::uint64_t offset,
                                                    std::uint64_t size, std::string_view what);
  friend CardAction action::snapshot_pages();
  friend CardAction action::write_page(std::uint32_t, std::uint64_t, std::vector<std::uint8_t>);

  // Tile debug.
  struct DebugTile;
  std::unordered_map<std::uint32_t, std::unique_ptr<DebugTile>> debug_tiles_;
  std::optional<std::uint32_t> stop_reads_ = 1;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::optional<std::uint32_t>> stop_scripts_;
  TdiScript tdi_script_;
  std::map<std::uint32_t, TdiScript> tile_tdi_scripts_;
  DebugTile& debug_tile(std::uint32_t tile);
  void debug_write(std::uint32_t tile, std::uint32_t reg, std::uint32_t value);
  std::uint32_t debug_read(std::uint32_t tile, std::uint32_t reg);
  void execute(std::uint32_t tile, DebugTile& debug, std::uint32_t word);

  // Application model.
  friend class Emulator;
  struct Model;
  std::unique_ptr<Model> model_;
  void model_acknowledgement(std::uint32_t number);
  // The bytes binding `binding` takes in a host call's buffer from `base`, or a violation when
  // they do not fit.
  std::optional<std::uint64_t> binding_extent(const nuv_package::Binding& binding,
                                              std::uint64_t base, std::size_t call_bytes);
  void model_inputs();
  void model_outputs();
};

}  // namespace nuv_card
