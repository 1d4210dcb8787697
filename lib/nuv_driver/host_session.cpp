/*
 * Runs named calls on the card through host memory that both sides share. `HostSession::create`
 * lays the protocol's pages out in one arena, `start` greets the card and attaches the pages,
 * `invoke_deferred` fills the arena and drives the mark handshake, and `collect` copies the
 * results out. `pages_` maps a page index to its arena range, while `attached_pages_` records what
 * the kernel driver holds and must be emptied before the arena goes away. Fences separate the
 * arena accesses from the marks that pass it back and forth.
 */
#include "nuv_driver/host_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "platform/checked.hpp"
#include "platform/log.hpp"

namespace nuv_driver {
namespace {

using namespace std::chrono_literals;
using nuv_package::HostCall;
using nuv_package::HostSlice;
using nuv_platform::log::field;

constexpr std::string_view kTarget = "nuv_driver";
// Applies to each wait separately. A call of 3 phases waits twice per phase, so it may spend up to
// 60 s in waits before it ends.
constexpr auto kMarkTimeout = 10s;

// A slice placed in the arena.
struct Placed {
  // Counted from the start of the arena, with the page's own start already added.
  std::size_t arena_offset;
  // Position in the call's input or output bytes, unrelated to where the page lies.
  std::uint64_t file_offset;
  std::uint64_t size;
};

// The length of the call's input or output bytes.
DriverResult<std::uint64_t> buffer_length(std::span<const HostSlice> slices) {
  // This is the furthest end, not the sum of the sizes: slices covering bytes 0-3 and 8-11 give
  // 12.
  const auto end = nuv_package::slices_end(slices);
  if (!end) return std::unexpected(DriverError::invalid("host call slice range overflow"));
  return *end;
}

// The length of a call's output bytes: its largest output slice end. A slice can only address
// the pinned pages, so an end beyond the arena's extent belongs to no valid protocol; refusing
// it also keeps the output buffer no larger than memory already pinned.
DriverResult<std::uint64_t> output_length(const HostBuffer& storage, const HostCall& call) {
  const auto end = buffer_length(call.outputs);
  // A failed length skips this test and is returned as it is below.
  if (end && *end > storage.size()) {
    return std::unexpected(DriverError::invalid(
        fmt::format("host call {} output ends at byte {}, beyond the {}-byte host page arena",
                    call.name, *end, storage.size())));
  }
  return end;
}

// Where each slice lies in the arena, every one checked to lie inside its page, before any
// byte moves.
DriverResult<std::vector<Placed>> place(const HostPageMap& pages, const HostCall& call,
                                        std::span<const HostSlice> slices,
                                        std::string_view missing) {
  std::vector<Placed> placed;
  placed.reserve(slices.size());
  for (const HostSlice& slice : slices) {
    const auto page = pages.find(slice.page);
    if (page == pages.end()) return std::unexpected(DriverError::invalid(std::string(missing)));
    // The checked sum keeps a huge offset from wrapping round to a small end. In a 4096-byte page,
    // offset 4000 with size 96 ends at 4096 and passes; size 97 is refused.
    const auto end = nuv_platform::checked_add(slice.page_offset, slice.size);
    if (!end || *end > page->second.size) {
      return std::unexpected(
          DriverError::invalid(fmt::format("host call {} exceeds page bounds", call.name)));
    }
    placed.push_back({page->second.offset + slice.page_offset, slice.file_offset, slice.size});
  }
  return placed;
}

}  // namespace

// Demands exactly as many bytes as the input slices reach, then places every slice before copying
// the first, so a refused call leaves the arena unchanged.
DriverResult<void> copy_input(HostBuffer& storage, const HostPageMap& pages, const HostCall& call,
                              std::span<const std::uint8_t> input) {
  const auto expected = buffer_length(call.inputs);
  if (!expected) return std::unexpected(expected.error());
  if (input.size() != *expected) {
    return std::unexpected(
        DriverError::invalid(fmt::format("{} expects {} bytes", call.name, *expected)));
  }
  const auto placed = place(pages, call, call.inputs, "missing input page");
  if (!placed) return std::unexpected(placed.error());
  for (const Placed& slice : *placed) {
    // An empty input may have a null data pointer, which `memcpy` does not accept even for zero
    // bytes.
    if (slice.size == 0) continue;
    // `place` bounded the arena side; the length test above bounds the input side, since no slice
    // ends beyond `input.size()`.
    std::memcpy(storage.data() + slice.arena_offset, input.data() + slice.file_offset, slice.size);
  }
  return {};
}

// Overwrites the call's output slices with a fixed byte, so results left by an earlier call cannot
// pass for new ones.
DriverResult<void> poison_output(HostBuffer& storage, const HostPageMap& pages,
                                 const HostCall& call) {
  const auto placed = place(pages, call, call.outputs, "missing output page");
  if (!placed) return std::unexpected(placed.error());
  for (const Placed& slice : *placed) {
    std::memset(storage.data() + slice.arena_offset, kOutputPoison, slice.size);
  }
  return {};
}

DriverResult<std::vector<std::uint8_t>> copy_output(Device& device, const HostBuffer& storage,
                                                    const HostPageMap& pages,
                                                    const HostCall& call) {
  const auto length = output_length(storage, call);
  if (!length) return std::unexpected(length.error());
  const auto placed = place(pages, call, call.outputs, "missing output page");
  if (!placed) return std::unexpected(placed.error());
  // Starts zeroed, so bytes that no slice covers read as 0. The length was limited to the arena
  // size before this allocation.
  std::vector<std::uint8_t> output(*length, 0);
  // Keeps the reads of the arena below from moving ahead of the register reads that showed the
  // card had finished.
  device.fence();
  for (const Placed& slice : *placed) {
    if (slice.size == 0) continue;
    std::memcpy(output.data() + slice.file_offset, storage.bytes().data() + slice.arena_offset,
                slice.size);
  }
  return output;
}

// Places the pages in protocol order, each start rounded up to the host page size. With 4096-byte
// host pages, protocol pages of 5000 and 100 bytes start at 0 and 8192, and the arena ends at
// 8292. The session keeps using `device`, which must outlive it and stay where it is.
DriverResult<HostSession> HostSession::create(Device& device, nuv_package::HostExchange protocol) {
  const SystemCalls& system = device.system();
  const auto page_size = system.page_size(system.context);
  // The sign is tested before the cast, because a negative number turned unsigned could still have
  // a single bit set.
  if (!page_size || *page_size <= 0 ||
      !std::has_single_bit(static_cast<std::uint64_t>(*page_size))) {
    return std::unexpected(DriverError::invalid("invalid host page size"));
  }
  const auto granule = static_cast<std::size_t>(*page_size);
  HostPageMap pages;
  std::size_t end = 0;
  for (const nuv_package::HostPage& page : protocol.pages) {
    const auto offset = nuv_platform::checked_align_up(end, granule);
    const auto size = nuv_platform::narrow_opt<std::size_t>(page.size);
    // Empty if the alignment, the narrowing or the sum failed, so one test below covers all three.
    const auto page_end = offset && size ? nuv_platform::checked_add(*offset, *size) : std::nullopt;
    if (!page_end) return std::unexpected(DriverError::invalid("host page arena is too large"));
    // `emplace` refuses an index that is already present, which rejects a table naming a page
    // twice.
    if (!pages.emplace(page.index, HostPageRange{*offset, *size}).second) {
      return std::unexpected(DriverError::invalid("invalid host page table"));
    }
    end = *page_end;
  }
  // Asks for at least one byte, so a protocol without pages still gets a valid buffer.
  auto storage = HostBuffer::create(std::max<std::size_t>(end, 1), system);
  if (!storage) return std::unexpected(std::move(storage.error()));
  return HostSession(device, std::move(protocol), std::move(*storage), std::move(pages));
}

// The source is left with no device and an empty attachment list, so its destructor detaches
// nothing that now belongs to this session.
HostSession::HostSession(HostSession&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      protocol_(std::move(other.protocol_)),
      storage_(std::move(other.storage_)),
      pages_(std::move(other.pages_)),
      attached_pages_(std::exchange(other.attached_pages_, {})),
      jitter_(std::exchange(other.jitter_, std::nullopt)) {}

HostSession& HostSession::operator=(HostSession&& other) noexcept {
  if (this != &other) {
    // Has to come before `storage_` is replaced: the kernel driver still holds the old arena's
    // pages until they are detached.
    detach_attached();
    device_ = std::exchange(other.device_, nullptr);
    protocol_ = std::move(other.protocol_);
    storage_ = std::move(other.storage_);
    pages_ = std::move(other.pages_);
    attached_pages_ = std::exchange(other.attached_pages_, {});
    jitter_ = std::exchange(other.jitter_, std::nullopt);
  }
  return *this;
}

// The body runs before the members are destroyed, so the pages are detached while the arena still
// exists.
HostSession::~HostSession() {
  detach_attached();
}

// Detaches in reverse order of attachment and empties the list, so calling it again is harmless.
// It skips the device for a moved-from session.
void HostSession::detach_attached() noexcept {
  if (device_ != nullptr) {
    for (auto index = attached_pages_.rbegin(); index != attached_pages_.rend(); ++index) {
      device_->detach_buffer(*index);
    }
  }
  attached_pages_.clear();
}

// A zero maximum turns the delays off; any other value replaces the generator and starts again
// from `seed`.
void HostSession::set_write_jitter(std::uint64_t seed, Microseconds max_delay) {
  if (max_delay.count() == 0) {
    jitter_.reset();
  } else {
    jitter_ = Jitter{nuv_platform::Rng(seed), max_delay.count()};
  }
}

// Called before the mark writes of `start` and `acknowledge_device`, to vary their timing against
// the card. Without jitter it returns at once.
void HostSession::delay_host_write() {
  if (!jitter_) return;
  const std::uint64_t delay = jitter_->rng.uniform_inclusive(jitter_->max_micros);
  NUV_TRACE(kTarget, "delaying host synchronization write", field("delay_micros", delay));
  const SystemCalls& system = device_->system();
  system.sleep(system.context, delay);
}

// Sets GS2 to 1. The callers then wait for it to read 0 again, which shows that the card has taken
// the acknowledgement.
DriverResult<void> HostSession::acknowledge_device() {
  delay_host_write();
  return device_->write_sync_mark(reg::kGs2, 1);
}

// The order is the protocol: GS1 set to 1, GS2 awaited at 0, pages attached, GS2 set to 1, GS2
// awaited at 0 again. The last wait leaves GS2 where the first phase of a call expects it. If a
// late step fails, pages already attached stay listed and are detached when the session ends.
DriverResult<void> HostSession::start() {
  NUV_INFO(kTarget, "starting host exchange session",
           field("startup_mark", protocol_.startup_mark));
  Device& device = *device_;
  if (auto written = device.write_config(reg::kHostAccess, reg::kHostAccessReady); !written) {
    return written;
  }
  delay_host_write();
  if (auto marked = device.set_mark(1); !marked) return marked;
  if (auto ready = device.wait_mark(reg::kGs2, 0, kMarkTimeout); !ready) return ready;
  if (auto attached = attach(); !attached) return attached;
  if (auto acknowledged = acknowledge_device(); !acknowledged) return acknowledged;
  if (auto taken = device.wait_mark(reg::kGs2, 0, kMarkTimeout); !taken) return taken;
  NUV_INFO(kTarget, "host exchange session started");
  return {};
}

DriverResult<void> HostSession::attach() {
  NUV_INFO(kTarget, "attaching host exchange pages", field("pages", protocol_.attach_order.size()));
  Device& device = *device_;
  // Clears registrations the kernel driver may still hold, so the attachments below begin from
  // none.
  if (auto detached = device.detach_all_buffers(); !detached) return detached;
  // The card holds nothing now; a list left from an earlier attach would detach pages twice.
  attached_pages_.clear();
  for (const std::uint32_t index : protocol_.attach_order) {
    const auto page = pages_.find(index);
    if (page == pages_.end()) {
      return std::unexpected(DriverError::invalid(fmt::format("missing host page {}", index)));
    }
    if (auto written = device.write_config(reg::kHostAccess, reg::kHostAccessReady); !written) {
      return written;
    }
    if (auto attached =
            device.attach_buffer(index, storage_.data() + page->second.offset, page->second.size);
        !attached) {
      // The failing page is not in the list yet, so just the earlier ones are undone. For the
      // order 3, 1, 2 with a failure at 2, page 1 is detached and then 3.
      detach_attached();
      return attached;
    }
    attached_pages_.push_back(index);
  }
  return {};
}

// Runs a call to the end of its handshake but leaves the results in the arena; the returned
// description is what `collect` needs to fetch them.
DriverResult<HostCall> HostSession::invoke_deferred(std::string_view name,
                                                    std::span<const std::uint8_t> input) {
  // The list grows by one per attached page, so a shorter one means `attach` has not run or
  // stopped part way.
  if (attached_pages_.size() != protocol_.attach_order.size()) {
    return std::unexpected(DriverError::invalid("host session not attached"));
  }
  auto call = prepare(name, input);
  if (!call) return call;
  if (auto driven = drive_handshake(*call); !driven) return std::unexpected(driven.error());
  return call;
}

DriverResult<HostCall> HostSession::prepare(std::string_view name,
                                            std::span<const std::uint8_t> input) {
  // Takes the first call with this name if the protocol holds several.
  const auto found = std::ranges::find(protocol_.calls, name, &HostCall::name);
  if (found == protocol_.calls.end()) {
    return std::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
  }
  const HostCall& call = *found;
  // Outputs and the command word are checked before the input moves, so a bad call leaves the
  // arena as it was.
  if (auto length = output_length(storage_, call); !length) return std::unexpected(length.error());
  if (auto outputs = place(pages_, call, call.outputs, "missing output page"); !outputs) {
    return std::unexpected(outputs.error());
  }
  const auto command_page = pages_.find(protocol_.command_page);
  if (command_page == pages_.end()) {
    return std::unexpected(DriverError::invalid("missing command page"));
  }
  const auto command_end =
      nuv_platform::checked_add<std::uint64_t>(protocol_.command_offset, sizeof(std::uint32_t));
  // The four command bytes must fit in the page: in 4096 bytes, offset 4092 ends at 4096 and
  // passes, while 4093 is refused.
  if (!command_end || *command_end > command_page->second.size) {
    return std::unexpected(
        DriverError::invalid(fmt::format("host call {} exceeds page bounds", call.name)));
  }
  if (auto copied = copy_input(storage_, pages_, call, input); !copied) {
    return std::unexpected(copied.error());
  }
  if (auto poisoned = poison_output(storage_, pages_, call); !poisoned) {
    return std::unexpected(poisoned.error());
  }
  // Written after the input and the poison, so neither can overwrite the command.
  std::uint8_t* word = storage_.data() + command_page->second.offset + protocol_.command_offset;
  for (std::size_t i = 0; i < sizeof(std::uint32_t); ++i) {
    // Stores the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
    word[i] = static_cast<std::uint8_t>(call.command >> (8 * i));
  }
  // Makes the arena writes visible before `drive_handshake` writes the mark that lets the card
  // read them.
  device_->fence();
  return call;
}

// Each phase waits for GS2 to read 0, sets it to 1 and waits for 0 again. A call with no phases
// succeeds without touching the card.
DriverResult<void> HostSession::drive_handshake(const HostCall& call) {
  NUV_INFO(kTarget, "invoking host exchange call", field("call", call.name),
           field("command", call.command), field("phases", call.phases));
  Device& device = *device_;
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    if (auto ready = device.wait_mark(reg::kGs2, 0, kMarkTimeout); !ready) return ready;
    if (auto acknowledged = acknowledge_device(); !acknowledged) return acknowledged;
    if (auto taken = device.wait_mark(reg::kGs2, 0, kMarkTimeout); !taken) {
      // Names the phase that stalled, counted from 0: the last phase of a two-phase call shows as
      // 1/2. Errors from the two steps above are returned unwrapped.
      return std::unexpected(DriverError::timeout_in_step(
          fmt::format("host call {} phase {}/{}", call.name, phase, call.phases), taken.error()));
    }
  }
  return {};
}

// Call it after `invoke_deferred` succeeds and before the next call is prepared, since that one
// may write to the same pages.
DriverResult<std::vector<std::uint8_t>> HostSession::collect(const HostCall& call) {
  return copy_output(*device_, storage_, pages_, call);
}

}  // namespace nuv_driver
