#pragma once
// A simulated NUV card behind the driver's system-call seam: one device node, a configuration
// window whose registers live here, the kernel driver's eleven requests, pinned host memory,
// and a virtual clock. Its request numbers and registers are its own literal tables, so a slip
// on either side of the seam shows as a failed call or a violation.
//
// Tests script it (register presets, how GS1/GS2 and the autoloader answer, the mailbox reply,
// the page size, injected failures), read its ordered log of every call, and check after every
// test that it saw no violation. Register hooks on offset ranges let engines of the card (the
// autoloader, tile loading, host sessions, tile debug) watch and answer register accesses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "nuv_driver/system_calls.hpp"

namespace nuv_card {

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
  // The `occurrence`-th next call of the entry (of the request, for ioctls) fails with `error`
  // and has no effect.
  void fail(Call call, int error, std::uint32_t occurrence = 1);
  void fail_ioctl(std::uint64_t request, int error, std::uint32_t occurrence = 1);
  // The `occurrence`-th next ioctl of the request returns `result` and has no effect.
  void return_from_ioctl(std::uint64_t request, int result, std::uint32_t occurrence = 1);
  void add_register_hook(RegisterHook hook);

  // --- Observation ---
  const std::vector<LogEntry>& log() const { return log_; }
  std::vector<std::string> log_text() const;
  // Register reads and writes only.
  std::vector<std::string> register_log() const;
  void clear_log() { log_.clear(); }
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
  std::uint32_t register_read(std::uint32_t offset);
  void register_write(std::uint32_t offset, std::uint32_t value);

  std::string node_;
  std::vector<LogEntry> log_;
  std::vector<std::string> violations_;
  std::uint64_t time_us_ = 0;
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
};

}  // namespace nuv_card
