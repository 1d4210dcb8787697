/*
 * Plays the card and its kernel driver in user space, behind the table of system calls that
 * system_calls hands out. The entry functions recover the object from the context pointer and log
 * the call through record; those that can fail also ask injected for a scripted outcome. Misuse by
 * the caller is noted with add_violation. Register accesses go through window_usable to
 * register_read or register_write, which combine stored values, mark countdowns, the engine and
 * the hooks. Time is simulated and moves with register accesses and sleeps, so timeouts can run
 * without waiting.
 */
#include "card/simulated_card.hpp"

#include "card/card_state.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nuv_card {
namespace {

// The card's own view of the node and its window.
constexpr std::size_t kWindowBytes = 0x80000;
// The last aligned 32-bit offset in the window: 0x80000 - 4.
constexpr std::uint32_t kLastRegister = 0x7FFFC;
constexpr int kOpenFlags = 0x2 | 0x80000;  // read/write, close-on-exec

// Registers with behaviour of their own.
constexpr std::uint32_t kGs1 = 0x302C;
constexpr std::uint32_t kGs2 = 0x3030;
// Only these low 16 bits make a mark. Writing 0x10005 arms mark 5, while writing 0x10000 arms
// nothing.
constexpr std::uint32_t kMarkBits = 0xFFFF;
constexpr std::uint32_t kAutoloaderControl = 0x2068;
constexpr std::uint32_t kAutoloaderBusy = 0x100;

// What the ZCU accepts: the reset request.
constexpr std::array<std::uint32_t, 5> kResetRequest = {0x4078020E, 0, 0, 0, 0};
constexpr std::size_t kMailboxMessageBytes = 20;

// The kernel driver's requests and what each takes: an integer, or a pointer to a record of
// the given size (which is what the card reads, whatever the size field of the number says).
enum class Effect : std::uint8_t { None, AttachBuffer, DetachBuffer, DetachAll, Mailbox, Zeros };
// One row of the request table. ioctl uses pointer_bytes both to decide which form of argument is
// right and to know how many bytes to copy in.
struct Request {
  std::uint64_t number;
  Effect effect;
  std::size_t pointer_bytes;  // 0: an integer argument
};
constexpr Request kRequests[] = {
    {0xC008ED0A, Effect::None, 0},           // attach NUV
    {0xC008ED0E, Effect::None, 0},           // set NUV ID
    {0xC008ED0B, Effect::AttachBuffer, 16},  // u32 index, u32 size, u64 address
    {0xC008ED0C, Effect::DetachBuffer, 0},   // the index
    {0xED12, Effect::DetachAll, 0},          // detach all host buffers
    {0xC008ED1F, Effect::Mailbox, 16},       // u64 sent, u64 received
    {0xED22, Effect::None, 0},               // stop monitoring
    {0xED23, Effect::None, 0},               // start monitoring
    {0xED24, Effect::None, 0},               // accumulate errors
    {0x4004ED2D, Effect::None, 0},           // notify reset
    {0x4008ED2F, Effect::Zeros, 8},          // set secondary NUV ID: the 8 bytes of id 0
};

// Returns null for a number that is not in the table, which ioctl answers with ENOTTY.
const Request* find_request(std::uint64_t number) {
  const auto* found = std::find_if(std::begin(kRequests), std::end(kRequests),
                                   [&](const Request& r) { return r.number == number; });
  return found == std::end(kRequests) ? nullptr : found;
}

// Starts at the last byte, the most significant one, and shifts the others in below it: the bytes
// 0E 02 78 40 give 0x4078020E. It holds at most eight bytes; an empty span gives 0.
std::uint64_t little_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

// Copies bytes straight from the caller's memory, so the whole range must be readable in this
// process.
std::vector<std::uint8_t> read_through(const void* pointer, std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  std::memcpy(out.data(), pointer, bytes);
  return out;
}

// Both ioctl forms share one name; in the text they differ by what follows the request number, the
// integer or a `*`.
std::string_view call_name(Call call) {
  switch (call) {
    case Call::Open:
      return "open";
    case Call::Close:
      return "close";
    case Call::MapWindow:
      return "map_window";
    case Call::MapPinned:
      return "map_pinned";
    case Call::Unmap:
      return "unmap";
    case Call::IoctlValue:
    case Call::IoctlPointer:
      return "ioctl";
    case Call::Read32:
      return "read";
    case Call::Write32:
      return "write";
    case Call::Fence:
      return "fence";
    case Call::PageSize:
      return "page_size";
    case Call::BlockSignals:
      return "block_signals";
    case Call::Now:
      return "now";
    case Call::Sleep:
      return "sleep";
  }
  return "?";
}

}  // namespace

// Builds one line from the fields that matter for the call. An error takes precedence over a
// result, and a result of 0 is left out, so a detach of index 3 that fails with 16 reads `ioctl
// 0xc008ed0c 3 -> error 16`, and a plain success ends after the arguments.
std::string LogEntry::text() const {
  std::string out(call_name(call));
  switch (call) {
    case Call::Open:
      out += " " + path;
      break;
    case Call::Close:
      out += fmt::format(" {}", fd);
      break;
    case Call::MapWindow:
      out += fmt::format(" {} 0x{:x}", fd, length);
      break;
    case Call::MapPinned:
    case Call::Unmap:
      out += fmt::format(" 0x{:x}", length);
      break;
    case Call::IoctlValue:
      out += fmt::format(" 0x{:x} {}", request, value);
      break;
    case Call::IoctlPointer:
      out += fmt::format(" 0x{:x} *", request);
      break;
    case Call::Read32:
    case Call::Write32:
      out += fmt::format(" 0x{:x} 0x{:x}", offset, value);
      break;
    case Call::Sleep:
      out += fmt::format(" {}", value);
      break;
    case Call::Fence:
    case Call::PageSize:
    case Call::BlockSignals:
    case Call::Now:
      break;
  }
  if (error != 0) {
    out += fmt::format(" -> error {}", error);
  } else if (result != 0) {
    out += fmt::format(" -> {}", result);
  }
  return out;
}

// Counts one read and returns true exactly once, on the read that finds the count used up. With
// reads_left at 2 the first two calls return false and the third returns true and disarms. Without
// a count it stays armed and never fires.
bool SimulatedCard::Countdown::tick() {
  if (!armed || !reads_left) return false;
  if (*reads_left == 0) {
    armed = false;
    return true;
  }
  --*reads_left;
  return false;
}

// Having an entry in marks_ is what makes an offset a mark register, so both are created up front;
// script_mark refuses offsets that have none.
SimulatedCard::SimulatedCard(std::string node) : node_(std::move(node)) {
  marks_[kGs1] = {};
  marks_[kGs2] = {};
}

// Covers unmapped entries too, because unmap_entry only flags them and keeps their address range
// reserved until now.
SimulatedCard::~SimulatedCard() {
  for (const Mapping& mapping : mappings_) ::munmap(mapping.address, mapping.length);
}

// The table carries a raw pointer to this object, so the card must stay at the same address and
// outlive whoever uses the table.
nuv_driver::SystemCalls SimulatedCard::system_calls() {
  return {
      .context = this,
      .open = open_entry,
      .close = close_entry,
      .map_window = map_window_entry,
      .map_pinned = map_pinned_entry,
      .unmap = unmap_entry,
      .ioctl_value = ioctl_value_entry,
      .ioctl_pointer = ioctl_pointer_entry,
      .read32 = read32_entry,
      .write32 = write32_entry,
      .fence = fence_entry,
      .page_size = page_size_entry,
      .block_signals = block_signals_entry,
      .now = now_entry,
      .sleep = sleep_entry,
  };
}

// --- Scripting ---

void SimulatedCard::set_register(std::uint32_t offset, std::uint32_t value) {
  // Stores the value without the write path, so there is no check for an unconsumed mark and no
  // engine or hook call. arm still runs, so a mark placed this way starts its countdown.
  registers_[offset] = value;
  arm(offset, value);
}

void SimulatedCard::script_mark(std::uint32_t offset, MarkScript script) {
  if (!marks_.contains(offset)) {
    add_violation(fmt::format("test scripted 0x{:x}, which holds no marks", offset));
    return;
  }
  // A new clear_after_reads counts from the next time the register is armed, while `shows` changes
  // what the very next read returns.
  marks_[offset].script = script;
}

void SimulatedCard::script_autoloader(std::optional<std::uint32_t> busy_reads) {
  // Used the next time the control register is armed with the busy bit set. Without a count the
  // bit stays set until something overwrites it.
  autoloader_busy_reads_ = busy_reads;
}

void SimulatedCard::set_mailbox_reply(const std::array<std::uint32_t, 5>& words) {
  mailbox_reply_ = words;
}

void SimulatedCard::set_page_size(std::int64_t size) {
  page_size_ = size;
}

void SimulatedCard::fail(Call call, int error, std::uint32_t occurrence) {
  // An occurrence of 1 hits the next matching call. Calls turned away before they reach injected
  // do not count.
  injections_.push_back({call, std::nullopt, occurrence, error, 0});
}

void SimulatedCard::fail_ioctl(std::uint64_t request, int error, std::uint32_t occurrence) {
  injections_.push_back({std::nullopt, request, occurrence, error, 0});
}

void SimulatedCard::return_from_ioctl(std::uint64_t request, int result, std::uint32_t occurrence) {
  // With error 0 and a result, the request reports success with that result, but its effect is
  // skipped, because ioctl returns as soon as an injection fires.
  injections_.push_back({std::nullopt, request, occurrence, 0, result});
}

void SimulatedCard::add_register_hook(RegisterHook hook) {
  // Hooks run in the order they were added, and on a read each one receives the value the previous
  // one returned.
  hooks_.push_back(std::move(hook));
}

// --- Observation ---

std::vector<std::string> SimulatedCard::log_text() const {
  std::vector<std::string> out;
  out.reserve(log_.size());
  for (const LogEntry& entry : log_) out.push_back(entry.text());
  return out;
}

std::vector<std::string> SimulatedCard::register_log() const {
  std::vector<std::string> out;
  for (const LogEntry& entry : log_) {
    if (entry.call == Call::Read32 || entry.call == Call::Write32) out.push_back(entry.text());
  }
  return out;
}

std::uint32_t SimulatedCard::register_value(std::uint32_t offset) const {
  // Looks at the stored value only: no countdown moves, and neither `shows`, the engine nor a hook
  // can change the answer. An offset never touched reads as 0.
  const auto found = registers_.find(offset);
  return found == registers_.end() ? 0 : found->second;
}

// Finds the live pinned mapping that holds the whole range; window mappings have a descriptor and
// are passed over. A range that runs across two mappings is not found.
std::optional<std::span<std::uint8_t>> SimulatedCard::host_memory(std::uint64_t address,
                                                                  std::uint64_t size) const {
  for (const Mapping& mapping : mappings_) {
    const auto start = reinterpret_cast<std::uintptr_t>(mapping.address);
    if (mapping.fd >= 0 || !mapping.live || address < start) continue;
    // Comparing differences rather than end addresses keeps a huge size from wrapping round. In a
    // 0x1000-byte mapping, offset 0x800 with size 0x800 fits and size 0x801 does not. An empty
    // range fits even at the very end, so ioctl rejects size 0 itself.
    if (address - start > mapping.length || size > mapping.length - (address - start)) continue;
    return std::span<std::uint8_t>(mapping.address + (address - start), size);
  }
  return std::nullopt;
}

std::size_t SimulatedCard::open_descriptors() const {
  return static_cast<std::size_t>(
      std::count_if(descriptors_.begin(), descriptors_.end(), [](auto& d) { return d.second; }));
}

std::size_t SimulatedCard::live_mappings() const {
  return static_cast<std::size_t>(
      std::count_if(mappings_.begin(), mappings_.end(), [](auto& m) { return m.live; }));
}

// --- The seam ---

LogEntry& SimulatedCard::record(Call call) {
  // With logging off, one scratch entry is reset and reused, so callers can fill in the returned
  // reference either way; the next unlogged call overwrites it. The time stamp is taken before the
  // call adds its own cost.
  LogEntry& entry = logging_ ? log_.emplace_back() : (unlogged_ = LogEntry{});
  entry.call = call;
  entry.time_us = time_us_;
  return entry;
}

// Looks for an injection due on this call. Unset fields match anything, and an entry that names a
// request never matches a call without one. Entries are tried in the order they were added, and
// the first whose countdown reaches 0 is removed and returned.
std::optional<SimulatedCard::Injection> SimulatedCard::injected(
    Call call, std::optional<std::uint64_t> request) {
  for (auto it = injections_.begin(); it != injections_.end(); ++it) {
    if (it->call && *it->call != call) continue;
    if (it->request && it->request != request) continue;
    if (--it->countdown != 0) continue;
    // Copied out first, because erase invalidates the iterator.
    Injection fired = *it;
    injections_.erase(it);
    return fired;
  }
  return std::nullopt;
}

// Closed descriptors stay in the map as false, which is how use after close is told apart from a
// number that was never handed out.
bool SimulatedCard::descriptor_open(int fd, std::string_view what) {
  const auto found = descriptors_.find(fd);
  if (found == descriptors_.end()) {
    add_violation(fmt::format("{} on descriptor {}, which the card never opened", what, fd));
    return false;
  }
  if (!found->second) {
    add_violation(fmt::format("{} on descriptor {} after it was closed", what, fd));
    return false;
  }
  return true;
}

// Accepts an access only if the pointer is the exact start of a window mapping, that mapping is
// still live, its descriptor is still open, and the offset names a register. Each failed step
// records its own violation, and the caller then skips the access.
bool SimulatedCard::window_usable(const std::uint8_t* window, std::uint32_t offset,
                                  std::string_view what) {
  const auto mapping = std::find_if(mappings_.begin(), mappings_.end(), [&](const Mapping& m) {
    return m.address == window && m.fd >= 0;
  });
  if (mapping == mappings_.end()) {
    add_violation(fmt::format("{} of 0x{:x} through memory that is not the window", what, offset));
    return false;
  }
  if (!mapping->live) {
    add_violation(fmt::format("{} of 0x{:x} after the window was unmapped", what, offset));
    return false;
  }
  if (!descriptors_[mapping->fd]) {
    add_violation(fmt::format("{} of 0x{:x} after the node was closed", what, offset));
    return false;
  }
  // Registers are 32 bits wide, so 0x302E is refused for its alignment and 0x80000 for lying past
  // the end.
  if (offset % 4 != 0 || offset > kLastRegister) {
    add_violation(fmt::format("{} of 0x{:x}, which is no register", what, offset));
    return false;
  }
  return true;
}

nuv_driver::SystemResult<int> SimulatedCard::open_entry(void* context, const char* path,
                                                        int flags) {
  auto& card = *static_cast<SimulatedCard*>(context);
  LogEntry& entry = card.record(Call::Open);
  entry.path = path;
  entry.value = static_cast<std::uint32_t>(flags);
  // Checked ahead of injected, so an open with the wrong flags does not use up a scripted failure.
  if (flags != kOpenFlags) {
    card.add_violation(fmt::format("open with flags 0x{:x}", flags));
    entry.error = EINVAL;
  } else if (const auto injection = card.injected(Call::Open)) {
    entry.error = injection->error;
  } else if (entry.path != card.node_) {
    entry.error = ENOENT;
  }
  if (entry.error != 0) return std::unexpected(entry.error);
  // A number of the card's own, not a descriptor of the process. Numbers are not reused, so a
  // stale one is still recognised after later opens.
  const int fd = card.next_fd_++;
  card.descriptors_[fd] = true;
  return fd;
}

nuv_driver::SystemResult<void> SimulatedCard::close_entry(void* context, int fd) {
  auto& card = *static_cast<SimulatedCard*>(context);
  LogEntry& entry = card.record(Call::Close);
  entry.fd = fd;
  if (!card.descriptor_open(fd, "close")) {
    entry.error = EBADF;
    return std::unexpected(entry.error);
  }
  // The descriptor is gone even when close reports an error.
  card.descriptors_[fd] = false;
  if (const auto injection = card.injected(Call::Close)) {
    entry.error = injection->error;
    return std::unexpected(entry.error);
  }
  return {};
}

// Reserves address space that only stands for the window. The register values live in registers_
// and are reached through the read32 and write32 entries.
nuv_driver::SystemResult<std::uint8_t*> SimulatedCard::map_window_entry(void* context, int fd,
                                                                        std::size_t length) {
  auto& card = *static_cast<SimulatedCard*>(context);
  LogEntry& entry = card.record(Call::MapWindow);
  entry.fd = fd;
  entry.length = length;
  if (!card.descriptor_open(fd, "map_window")) {
    entry.error = EBADF;
  } else if (length != kWindowBytes) {
    card.add_violation(fmt::format("window mapped with 0x{:x} bytes", length));
    entry.error = EINVAL;
  } else if (const auto injection = card.injected(Call::MapWindow)) {
    entry.error = injection->error;
  }
  if (entry.error != 0) return std::unexpected(entry.error);
  // No access: a register access that bypasses the seam faults.
  void* address =
      ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (address == MAP_FAILED) {
    entry.error = ENOMEM;
    return std::unexpected(entry.error);
  }
  // Keeping the descriptor here is what marks the mapping as a window, and it lets window_usable
  // notice that the node was closed.
  card.mappings_.push_back({static_cast<std::uint8_t*>(address), length, fd, true});
  return static_cast<std::uint8_t*>(address);
}

// Returns real, writable memory, because both sides use it: the caller fills it, and the card
// reaches it through host_memory.
nuv_driver::SystemResult<std::uint8_t*> SimulatedCard::map_pinned_entry(void* context,
                                                                        std::size_t length) {
  auto& card = *static_cast<SimulatedCard*>(context);
  LogEntry& entry = card.record(Call::MapPinned);
  entry.length = length;
  if (const auto injection = card.injected(Call::MapPinned)) {
    entry.error = injection->error;
  } else if (length == 0) {
    entry.error = EINVAL;
  }
  if (entry.error != 0) return std::unexpected(entry.error);
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (address == MAP_FAILED) {
    entry.error = ENOMEM;
    return std::unexpected(entry.error);
  }
  // A descriptor of -1 marks pinned host memory, the only kind host_memory returns.
  card.mappings_.push_back({static_cast<std::uint8_t*>(address), length, -1, true});
  return static_cast<std::uint8_t*>(address);
}

// Takes back a whole mapping only: the address must be its start and the length its full length.
// On any error, injected ones included, the mapping stays live, so the call can be repeated.
nuv_driver::SystemResult<void> SimulatedCard::unmap_entry(void* context, std::uint8_t* address,
                                                          std::size_t length) {
  auto& card = *static_cast<SimulatedCard*>(context);
  LogEntry& entry = card.record(Call::Unmap);
  entry.length = length;
  // At most one entry can match, since the addresses of an unmapped entry stay reserved and are
  // not given out again.
  const auto mapping = std::find_if(card.mappings_.begin(), card.mappings_.end(),
                                    [&](const Mapping& m) { return m.address == address; });
  if (mapping == card.mappings_.end()) {
    card.add_violation("unmap of memory the card never mapped");
    entry.error = EINVAL;
  } else if (!mapping->live) {
    card.add_violation(fmt::format("second unmap of 0x{:x} bytes", length));
    entry.error = EINVAL;
  } else if (length != mapping->length) {
    card.add_violation(
        fmt::format("unmap of 0x{:x} bytes of a 0x{:x}-byte mapping", length, mapping->length));
    entry.error = EINVAL;
  } else if (const auto injection = card.injected(Call::Unmap)) {
    entry.error = injection->error;
  }
  if (entry.error != 0) return std::unexpected(entry.error);
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  for (const auto& [index, attachment] : card.attachments_) {
    // Tests two half-open ranges for overlap, so a buffer that ends exactly where the mapping
    // starts does not count. The unmap goes ahead after the violation.
    if (attachment.address < start + length && start < attachment.address + attachment.size) {
      card.add_violation(fmt::format("unmap of host memory still attached as index {}", index));
    }
  }
  mapping->live = false;
  if (mapping->fd < 0) {
    // Keep the addresses reserved, so that a later use faults instead of reaching new memory.
    ::madvise(address, length, MADV_DONTNEED);
    ::mprotect(address, length, PROT_NONE);
  }
  return {};
}

nuv_driver::SystemResult<int> SimulatedCard::ioctl_value_entry(void* context, int fd,
                                                               std::uint64_t request,
                                                               std::uint64_t value) {
  auto& card = *static_cast<SimulatedCard*>(context);
  LogEntry& entry = card.record(Call::IoctlValue);
  entry.fd = fd;
  entry.request = request;
  entry.value = value;
  // Passing the value, or nullopt in the pointer form, tells ioctl which of the two calls was
  // made.
  card.ioctl(entry, value, nullptr);
  if (entry.error != 0) return std::unexpected(entry.error);
  return entry.result;
}

nuv_driver::SystemResult<int> SimulatedCard::ioctl_pointer_entry(void* context, int fd,
                                                                 std::uint64_t request,
                                                                 void* argument) {
  auto& card = *static_cast<SimulatedCard*>(context);
  LogEntry& entry = card.record(Call::IoctlPointer);
  entry.fd = fd;
  entry.request = request;
  card.ioctl(entry, std::nullopt, argument);
  if (entry.error != 0) return std::unexpected(entry.error);
  return entry.result;
}

// Works in a fixed order: check the descriptor, the request and the form of the argument, copy the
// record in, check its contents, consult injected, and only then change state. Failures are left
// in the entry, which both entry functions turn into their return value.
void SimulatedCard::ioctl(LogEntry& entry, std::optional<std::uint64_t> value, void* argument) {
  if (!descriptor_open(entry.fd, fmt::format("ioctl 0x{:x}", entry.request))) {
    entry.error = EBADF;
    return;
  }
  const Request* request = find_request(entry.request);
  if (request == nullptr) {
    entry.error = ENOTTY;
    return;
  }
  const bool takes_pointer = request->pointer_bytes != 0;
  // The two flags are equal exactly when the form is wrong: a pointer is needed but an integer
  // came, or the reverse.
  if (takes_pointer == value.has_value()) {
    add_violation(fmt::format("ioctl 0x{:x} with {} argument", entry.request,
                              takes_pointer ? "an integer" : "a pointer"));
    entry.error = EINVAL;
    return;
  }
  // Among the integer requests only the detach carries information, its index; the others must be
  // given 0.
  if (value && *value != 0 && request->effect != Effect::DetachBuffer) {
    add_violation(fmt::format("ioctl 0x{:x} with argument {}", entry.request, *value));
    entry.error = EINVAL;
    return;
  }
  if (takes_pointer && argument == nullptr) {
    add_violation(fmt::format("ioctl 0x{:x} with a null pointer", entry.request));
    entry.error = EFAULT;
    return;
  }

  // Everything the request reads, read before anything else happens, as a kernel driver
  // copies its argument in first.
  std::vector<std::uint8_t> record;
  if (takes_pointer) {
    record = read_through(argument, request->pointer_bytes);
    // Kept in the log as it was at the time of the call, since the caller may reuse its buffer
    // afterwards.
    entry.reads.push_back(record);
  }
  std::uint8_t* reply_to = nullptr;
  switch (request->effect) {
    case Effect::Mailbox: {
      // The record holds two 64-bit addresses, the message in its first eight bytes and the reply
      // buffer in the last eight.
      const auto* sent = reinterpret_cast<const std::uint8_t*>(little_endian({record.data(), 8}));
      reply_to = reinterpret_cast<std::uint8_t*>(little_endian({record.data() + 8, 8}));
      if (sent == nullptr || reply_to == nullptr) {
        add_violation("ZCU mailbox argument with a null message pointer");
        entry.error = EFAULT;
        return;
      }
      // The message becomes the second item in reads, after the record. The reference stays valid
      // because nothing is added to reads afterwards.
      const auto& message = entry.reads.emplace_back(read_through(sent, kMailboxMessageBytes));
      for (std::size_t i = 0; i < kResetRequest.size(); ++i) {
        if (little_endian({message.data() + 4 * i, 4}) != kResetRequest[i]) {
          add_violation("ZCU mailbox message that is not the reset request");
          entry.error = EINVAL;
          return;
        }
      }
      break;
    }
    case Effect::Zeros:
      if (std::any_of(record.begin(), record.end(), [](std::uint8_t b) { return b != 0; })) {
        add_violation(fmt::format("ioctl 0x{:x} with a non-zero argument", entry.request));
        entry.error = EINVAL;
        return;
      }
      break;
    case Effect::AttachBuffer: {
      const auto size = little_endian({record.data() + 4, 4});
      const auto address = little_endian({record.data() + 8, 8});
      // The whole range must lie in one live pinned mapping, so memory from another allocator or
      // from a pinned mapping already unmapped is refused.
      if (size == 0 || !host_memory(address, size)) {
        add_violation(fmt::format("attach of 0x{:x} bytes that are not pinned host memory", size));
        entry.error = EFAULT;
        return;
      }
      break;
    }
    case Effect::None:
    case Effect::DetachBuffer:
    case Effect::DetachAll:
      break;
  }

  // Placed between the checks and the effects: a malformed request does not use up an injection,
  // and a request that is made to fail leaves the attachments and the reply buffer as they were.
  if (const auto injection = injected(entry.call, entry.request)) {
    entry.error = injection->error;
    entry.result = injection->result;
    return;
  }
  switch (request->effect) {
    case Effect::Mailbox:
      for (std::size_t i = 0; i < mailbox_reply_.size(); ++i) {
        for (std::size_t b = 0; b < 4; ++b) {
          // Writes each word lowest byte first, the order little_endian reads: 0x11223344 goes out
          // as 44 33 22 11.
          reply_to[4 * i + b] = static_cast<std::uint8_t>(mailbox_reply_[i] >> (8 * b));
        }
      }
      break;
    case Effect::AttachBuffer: {
      const auto index = static_cast<std::uint32_t>(little_endian({record.data(), 4}));
      // A second attach under the same index fails and leaves the first attachment in place.
      if (attachments_.contains(index)) {
        add_violation(fmt::format("index {} attached twice", index));
        entry.error = EBUSY;
        return;
      }
      attachments_[index] = {little_endian({record.data() + 8, 8}),
                             static_cast<std::uint32_t>(little_endian({record.data() + 4, 4}))};
      break;
    }
    case Effect::DetachBuffer:
      // `value` is certain to be set here, because the form check has already turned away a
      // pointer argument for this request. Detaching an unknown index is recorded as a violation,
      // yet the request itself succeeds.
      if (attachments_.erase(static_cast<std::uint32_t>(*value)) == 0) {
        add_violation(fmt::format("detach of index {}, which is not attached", *value));
      }
      break;
    case Effect::DetachAll:
      attachments_.clear();
      break;
    case Effect::None:
    case Effect::Zeros:
      break;
  }
}

// Every access costs access_us_ of simulated time, even a refused one, so a polling loop still
// reaches its deadline. A refused read returns 0 and leaves only a violation behind, as this call
// has no way to report an error.
std::uint32_t SimulatedCard::read32_entry(void* context, const std::uint8_t* window,
                                          std::uint32_t offset) {
  auto& card = *static_cast<SimulatedCard*>(context);
  LogEntry& entry = card.record(Call::Read32);
  entry.offset = offset;
  card.time_us_ += card.access_us_;
  if (!card.window_usable(window, offset, "read")) return 0;
  const std::uint32_t value = card.register_read(offset);
  entry.value = value;
  return value;
}

void SimulatedCard::write32_entry(void* context, std::uint8_t* window, std::uint32_t offset,
                                  std::uint32_t value) {
  auto& card = *static_cast<SimulatedCard*>(context);
  LogEntry& entry = card.record(Call::Write32);
  entry.offset = offset;
  entry.value = value;
  card.time_us_ += card.access_us_;
  // A refused write touches neither the register nor its countdown, though the log entry still
  // shows what was attempted.
  if (!card.window_usable(window, offset, "write")) return;
  card.register_write(offset, value);
}

void SimulatedCard::fence_entry(void* context) {
  auto& card = *static_cast<SimulatedCard*>(context);
  card.record(Call::Fence);
  ++card.fences_;
}

nuv_driver::SystemResult<std::int64_t> SimulatedCard::page_size_entry(void* context) {
  auto& card = *static_cast<SimulatedCard*>(context);
  LogEntry& entry = card.record(Call::PageSize);
  if (const auto injection = card.injected(Call::PageSize)) {
    entry.error = injection->error;
    return std::unexpected(entry.error);
  }
  return card.page_size_;
}

// Recorded, never performed: the test process keeps its signals.
nuv_driver::SystemResult<void> SimulatedCard::block_signals_entry(void* context) {
  auto& card = *static_cast<SimulatedCard*>(context);
  LogEntry& entry = card.record(Call::BlockSignals);
  if (const auto injection = card.injected(Call::BlockSignals)) {
    entry.error = injection->error;
    return std::unexpected(entry.error);
  }
  return {};
}

// Reports simulated time, kept in microseconds. Asking for it is logged but takes no time, so a
// loop that only polls the clock makes no progress.
std::chrono::nanoseconds SimulatedCard::now_entry(void* context) {
  auto& card = *static_cast<SimulatedCard*>(context);
  card.record(Call::Now);
  return std::chrono::microseconds(card.time_us_);
}

void SimulatedCard::sleep_entry(void* context, std::uint64_t microseconds) {
  auto& card = *static_cast<SimulatedCard*>(context);
  // Recorded before the clock moves, so the entry carries the time at which the sleep began.
  card.record(Call::Sleep).value = microseconds;
  card.time_us_ =
      microseconds > UINT64_MAX - card.time_us_ ? UINT64_MAX : card.time_us_ + microseconds;
}

// --- Registers ---

void SimulatedCard::arm(std::uint32_t offset, std::uint32_t value) {
  // Replaces any countdown already running. A write whose mark bits are 0 therefore disarms the
  // register, and a new mark starts with the full count from the script.
  if (const auto mark = marks_.find(offset); mark != marks_.end()) {
    Countdown& pending = mark->second.pending;
    pending = {(value & kMarkBits) != 0, mark->second.script.clear_after_reads};
  } else if (offset == kAutoloaderControl) {
    autoloader_busy_ = {(value & kAutoloaderBusy) != 0, autoloader_busy_reads_};
  }
}

// Brings in a mark that register_read scheduled when the previous one cleared. Both reads and
// writes call this first, so the new mark appears on the next access, never on the read that
// showed the clear.
void SimulatedCard::raise_if_due(std::uint32_t offset) {
  const auto due = raise_due_.find(offset);
  if (due == raise_due_.end()) return;
  registers_[offset] = due->second;
  // Armed without a count, so the mark stays until it is overwritten. Writing a non-zero mark over
  // it is a violation; writing 0 consumes it.
  marks_[offset].pending = {true, std::nullopt};
  raise_due_.erase(due);
}

// Passes the value through in order: a due mark, the countdown, the scripted `shows`, the engine,
// then the hooks. With mark 5, a count of 2 and a raise of 7, four reads store and show 5, 5, 0
// and 7.
std::uint32_t SimulatedCard::register_read(std::uint32_t offset) {
  raise_if_due(offset);
  std::uint32_t& stored = registers_[offset];
  std::optional<std::uint32_t> shows;
  if (const auto mark = marks_.find(offset); mark != marks_.end()) {
    if (mark->second.pending.tick()) {
      stored = 0;
      if (const auto raise = raise_after_clear_.find(offset); raise != raise_after_clear_.end()) {
        // Moved to raise_due_ instead of being stored at once, so the host sees at least one read
        // of the cleared register.
        raise_due_[offset] = raise->second;
        raise_after_clear_.erase(raise);
      }
    }
    // Only the returned value changes; the countdown and the stored value carry on underneath.
    shows = mark->second.script.shows;
  } else if (offset == kAutoloaderControl && autoloader_busy_.tick()) {
    // Clears the busy bit alone, so the other bits keep what was written.
    stored &= ~kAutoloaderBusy;
  }
  std::uint32_t value = engine_read(offset, shows.value_or(stored));
  for (const RegisterHook& hook : hooks_) {
    if (hook.on_read && hook.first <= offset && offset <= hook.last)
      value = hook.on_read(offset, value);
  }
  return value;
}

void SimulatedCard::register_write(std::uint32_t offset, std::uint32_t value) {
  raise_if_due(offset);
  // Has to run before the store, because it reports the old mark from registers_. Only an armed
  // mark counts as unconsumed, and the write is carried out even after a violation.
  if (const auto mark = marks_.find(offset);
      mark != marks_.end() && mark->second.pending.armed && (value & kMarkBits) != 0) {
    add_violation(fmt::format("mark {} written to 0x{:x} over the unconsumed mark {}",
                              value & kMarkBits, offset, registers_[offset] & kMarkBits));
  }
  registers_[offset] = value;
  // Sets the countdown from the script. answer_mark adjusts that same countdown, so an answer to
  // this write lasts only if it comes after this call.
  arm(offset, value);
  engine_write(offset, value);
  for (const RegisterHook& hook : hooks_) {
    if (hook.on_write && hook.first <= offset && offset <= hook.last) hook.on_write(offset, value);
  }
}

// Settles how a mark will be consumed. A step overrides the scripted count and may name a mark to
// raise afterwards; with no step, the count that arm set stays in force.
void SimulatedCard::answer_mark(std::uint32_t offset, const MarkStep* step,
                                std::size_t violations_before) {
  MarkRegister& mark = marks_[offset];
  // Dropped first, so a raise left from an earlier answer cannot follow this mark.
  raise_after_clear_.erase(offset);
  // The caller passes the number of violations from before the mark was handled, so any growth
  // since then counts as a refusal.
  if (violations_.size() > violations_before) {
    // The card refuses what it was handed: the host sees its mark stay.
    mark.pending.reads_left = std::nullopt;
    return;
  }
  if (step == nullptr) return;
  mark.pending.reads_left = step->clear_after_reads;
  // Only stored here; register_read schedules it once the countdown clears the mark, so a step
  // without a count never leads to the raise.
  if (step->raise_after_clear) raise_after_clear_[offset] = *step->raise_after_clear;
}

}  // namespace nuv_card
