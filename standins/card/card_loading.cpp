// The card's tiles: their SRAM, the hardware autoloader that installs the bootloader, and the
// bootloader's side of tile loading; and where register accesses reach the engines.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "card/card_state.hpp"
#include "card/simulated_card.hpp"

namespace nuv_card {
namespace {

// The autoloader's registers and words.
constexpr std::uint32_t kAutoloaderControl = 0x2068;
constexpr std::uint32_t kAutoloaderDescriptor = 0x206C;
constexpr std::uint32_t kAutoloaderData = 0x2070;
// The most data words the host may write between two reads of the control register; engine_read
// resets the count.
constexpr std::uint32_t kWordsPerControlRead = 32;
constexpr std::uint32_t kCopyDescriptor = 0x2000000;
constexpr std::uint32_t kCopyStart = 0x100100;
constexpr std::uint32_t kBroadcastDescriptor = 0x209C000;
constexpr std::uint32_t kBroadcastStart = 0x100;
constexpr std::uint32_t kBroadcastStartBits = 0x1FF;
constexpr std::uint32_t kLoadPointerBits = 0x3F;
constexpr unsigned kTileCountShift = 9;
constexpr std::size_t kDescriptorAreaBytes = 4096;
constexpr std::size_t kKib = 1024;

// What must hold while a batch is handed over: exchange blocks 0-7 working, 8-15 parked, bits
// 0x402 of the control and status register clear, host access prepared.
constexpr std::uint32_t kControlStatus = 0x2000;
constexpr std::uint32_t kStreamingBits = 0x402;
constexpr std::uint32_t kHostAccess = 0x3044;
constexpr std::uint32_t kHostAccessReady = 0x800;
// The word that one exchange block's register must hold at a handover; handover_rule compares the
// whole word, not single bits.
struct BlockRule {
  std::uint32_t block;
  std::uint32_t address;
  std::uint32_t word;
};
constexpr BlockRule kBlockRules[] = {
    {0, 0x5404, 0x2},         {1, 0x5804, 0x2},         {2, 0x5C04, 0x2},
    {3, 0x6004, 0x2},         {4, 0x6404, 0x2},         {5, 0x6804, 0x2},
    {6, 0x6C04, 0x2},         {7, 0x7004, 0x2},         {8, 0x1B804, 0x7FFFFFA},
    {9, 0x1BC04, 0x7FFFFFA},  {10, 0x1C004, 0x7FFFFFA}, {11, 0x1C404, 0x7FFFFFA},
    {12, 0x1C804, 0x7FFFFFA}, {13, 0x1CC04, 0x7FFFFFA}, {14, 0x1D004, 0x7FFFFFA},
    {15, 0x1D404, 0x7FFFFFA},
};

// The transport: 64 slots of (first frame's offset, frame count), frames from byte 4096.
constexpr std::uint32_t kTransportIndex = 0;
constexpr std::size_t kSlots = 64;
constexpr std::size_t kSlotBytes = 8;
constexpr std::size_t kHeaderBytes = 4096;
// A frame is 16 bytes of header, 992 of payload and 16 of trailer: 16 + 992 = 1008, where the
// trailer starts, and 1008 + 16 = 1024.
constexpr std::size_t kFrameBytes = 1024;
constexpr std::size_t kPayloadOffset = 16;
constexpr std::size_t kPayloadBytes = 992;
constexpr std::size_t kTrailerOffset = 1008;
constexpr std::uint32_t kLastFrame = 0x08000000;

// Tile debug registers: 16 per tile from 0x30000.
constexpr std::uint32_t kDebugBase = 0x30000;
constexpr std::uint32_t kDebugStride = 0x40;

// True for an empty span, which take_batch relies on when no padding is left to check.
bool all_bytes(std::span<const std::uint8_t> bytes, std::uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == value; });
}

}  // namespace

// Sends a register write to the engine behind it; other offsets have no effect here. A mark counts
// only when its low 16 bits are not zero, so clearing a mark register triggers nothing.
void SimulatedCard::engine_write(std::uint32_t offset, std::uint32_t value) {
  if (offset == kAutoloaderControl || offset == kAutoloaderDescriptor ||
      offset == kAutoloaderData) {
    autoloader_write(offset, value);
  } else if (offset == kHostMark && (value & 0xFFFF) != 0) {
    loader_mark(value & 0xFFFF);
  } else if (offset == kAcknowledge && (value & 0xFFFF) != 0) {
    session_mark();
  } else if (offset >= kDebugBase && (offset - kDebugBase) / kDebugStride < tile_count_) {
    // The base is a multiple of the stride, so the remainder of the full offset gives the
    // register. Offset 0x30044: 0x44 / 0x40 is tile 1, and 4 / 4 is register 1.
    debug_write((offset - kDebugBase) / kDebugStride, offset % kDebugStride / 4, value);
  }
}

// `value` is the fallback answer, returned for all but debug registers. Those are answered by
// debug_read, which may change state.
std::uint32_t SimulatedCard::engine_read(std::uint32_t offset, std::uint32_t value) {
  // Reading the control register lets the host send the next 32 data words.
  if (offset == kAutoloaderControl) words_since_read_ = 0;
  if (offset >= kDebugBase && (offset - kDebugBase) / kDebugStride < tile_count_) {
    return debug_read((offset - kDebugBase) / kDebugStride, offset % kDebugStride / 4);
  }
  return value;
}

// --- SRAM ---

bool SimulatedCard::sram_range(std::uint32_t tile, std::uint64_t address, std::uint64_t size,
                               std::string_view what) {
  if (tile >= tile_count_) {
    add_violation(
        fmt::format("{} on tile {}, beyond the card's {} tiles", what, tile, tile_count_));
    return false;
  }
  // Compares the size with the room that is left instead of adding it to the address, so a huge
  // size cannot wrap. An empty access right at the end of memory passes.
  if (address < kTileMemoryStart || address > kTileMemoryEnd || size > kTileMemoryEnd - address) {
    add_violation(
        fmt::format("{} at 0x{:x}..+{} outside tile {}'s memory", what, address, size, tile));
    return false;
  }
  return true;
}

// Grows the table and creates the tile's memory on demand. It does no range check, so callers go
// through sram_range first; otherwise a wild tile number would set the size of the table.
nuv_tile_machine::TileMemory& SimulatedCard::memory(std::uint32_t tile) {
  if (memories_.size() <= tile) memories_.resize(std::size_t{tile} + 1);
  auto& memory = memories_[tile];
  if (!memory) memory = std::make_unique<nuv_tile_machine::TileMemory>();
  return *memory;
}

std::size_t SimulatedCard::sram_chunks() const {
  std::size_t pages = 0;
  for (const auto& memory : memories_) pages += memory ? memory->pages() : 0;
  return pages;
}

void SimulatedCard::load_sram(std::uint32_t tile, std::uint32_t address,
                              std::span<const std::uint8_t> bytes) {
  write_sram(tile, address, bytes);
}

void SimulatedCard::write_sram(std::uint32_t tile, std::uint32_t address,
                               std::span<const std::uint8_t> bytes) {
  // An access that does not fit is recorded and dropped whole; no part of it is written.
  if (!sram_range(tile, address, bytes.size(), "SRAM write")) return;
  memory(tile).write(address, bytes);
}

std::vector<std::uint8_t> SimulatedCard::read_sram(std::uint32_t tile, std::uint32_t address,
                                                   std::size_t size) {
  std::vector<std::uint8_t> out(size, 0);
  if (!sram_range(tile, address, size, "SRAM read")) return out;
  // A tile without memory reads as zeros, and reading does not create memory for it. A refused
  // read also returns zeros, in the full size asked for, so callers can index the result.
  if (tile < memories_.size() && memories_[tile]) memories_[tile]->read(address, out);
  return out;
}

void SimulatedCard::set_sram_word(std::uint32_t tile, std::uint32_t address, std::uint32_t value) {
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  write_sram(tile, address, bytes);
}

std::uint32_t SimulatedCard::sram_word(std::uint32_t tile, std::uint32_t address) {
  return le32(read_sram(tile, address, 4), 0);
}

// --- Autoloader ---

void SimulatedCard::autoloader_write(std::uint32_t offset, std::uint32_t value) {
  // Falls back to Idle, so that data words and descriptors are rejected as well until a 0 in the
  // control register starts a new upload.
  const auto out_of_sequence = [&] {
    add_violation(fmt::format("autoloader register 0x{:x} written with 0x{:x} out of sequence",
                              offset, value));
    upload_ = Upload::Idle;
  };
  const auto words = static_cast<std::uint32_t>(upload_words_.size());
  // Position of the last word modulo 64. A 2 KiB bootloader has 512 words, so this is 511 & 63 =
  // 63: the copy start word is 0x10013F, and with kib = 2 the broadcast descriptor is 0x209C002.
  const std::uint32_t load_pointer = (words - 1) & kLoadPointerBits;
  const std::uint32_t kib = static_cast<std::uint32_t>(words * 4 / kKib);
  if (offset == kAutoloaderData) {
    if (upload_ != Upload::Collecting) return out_of_sequence();
    // The 33rd word since the last control read is the first violation. The word is still stored,
    // so the size checks that follow see the whole upload.
    if (++words_since_read_ > kWordsPerControlRead) {
      add_violation("more than 32 autoloader words without a read of 0x2068");
    }
    upload_words_.push_back(value);
    return;
  }
  if (offset == kAutoloaderDescriptor) {
    if (upload_ == Upload::Collecting) {
      const std::size_t bytes = words * std::size_t{4};
      // The upload must be 1 to 4 whole KiB, and the descriptor must carry the byte count. A
      // mismatch is recorded but the sequence goes on, so that one wrong word does not turn all
      // later ones into errors.
      if (bytes == 0 || bytes % kKib != 0 || bytes > kDescriptorAreaBytes ||
          value != (kCopyDescriptor | static_cast<std::uint32_t>(bytes))) {
        add_violation(
            fmt::format("autoloader copy descriptor 0x{:x} for {} bootloader bytes", value, bytes));
      }
      upload_ = Upload::CopyDescribed;
    } else if (upload_ == Upload::Copying) {
      // The descriptor may come only after the copy has finished, so the host has to poll between
      // the copy start and this write.
      if (autoloader_busy_.armed) add_violation("autoloader descriptor written while it is busy");
      if (value != (kBroadcastDescriptor | kib)) {
        add_violation(fmt::format("autoloader broadcast descriptor 0x{:x} for {} KiB", value, kib));
      }
      upload_ = Upload::BroadcastDescribed;
    } else {
      out_of_sequence();
    }
    return;
  }
  // The control register: 0 begins an upload, then the two start words.
  if (value == 0) {
    // A 0 restarts the upload from whatever state it was in and throws away the words collected so
    // far.
    upload_ = Upload::Collecting;
    upload_words_.clear();
    words_since_read_ = 0;
  } else if (upload_ == Upload::CopyDescribed) {
    if (value != (kCopyStart | load_pointer)) {
      add_violation(fmt::format("autoloader copy start word 0x{:x}", value));
    }
    upload_ = Upload::Copying;
  } else if (upload_ == Upload::BroadcastDescribed) {
    // The bits from 9 up hold the tile count minus one. For 64 tiles and a 2 KiB bootloader the
    // start word is 63 << 9 | 0x13F = 0x7F3F.
    const std::uint32_t tiles = (value >> kTileCountShift) + 1;
    // Set before the check, so a wrong start word ends the upload too. It installs nothing and
    // leaves an earlier loading state untouched.
    upload_ = Upload::Idle;
    if ((value & kBroadcastStartBits) != (kBroadcastStart | load_pointer) || tiles > tile_count_) {
      add_violation(fmt::format("autoloader broadcast start word 0x{:x}", value));
      return;
    }
    // The words are unpacked low byte first, giving the bootloader as it lies in memory.
    bootloader_.clear();
    for (const std::uint32_t word : upload_words_) {
      for (unsigned shift = 0; shift < 32; shift += 8) {
        bootloader_.push_back(static_cast<std::uint8_t>(word >> shift));
      }
    }
    bootloader_tiles_ = tiles;
    // A new bootloader starts loading from scratch: batch numbers, loaded tiles and the extent of
    // old transport data all belong to the previous run.
    loading_ = Loading::Batches;
    batches_ = 0;
    loaded_.assign(tile_count_, false);
    loaded_tiles_.clear();
    transport_written_ = 0;
    final_mark_.reset();
  } else if (upload_ != Upload::Idle) {
    // Reached by a start word that comes before its descriptor. In Idle a nonzero control word is
    // ignored without a violation.
    out_of_sequence();
  }
}

// --- Tile loading ---

void SimulatedCard::loader_mark(std::uint32_t mark) {
  // Counted before any check, so answer_mark can tell which violations this mark brought. What a
  // mark means depends on loading_: a batch or the sentinel while batches are taken, then one
  // final mark.
  const std::size_t before = violations_.size();
  const MarkStep* step = nullptr;
  if (loading_ == Loading::Batches) {
    const auto transport = page(kTransportIndex, "tile batch");
    std::optional<std::string> broken;
    if (!transport) {
      // Reported by `page`.
    } else if (transport->size() >= kSlotBytes && all_bytes(transport->first(kSlotBytes), 0xFF) &&
               all_bytes(*transport, 0xFF)) {
      // A transport full of 0xFF is the request to start the tiles. It cannot be mistaken for a
      // batch, whose slot 0 must begin with offset 4096. The first 8 bytes are tested first so
      // that ordinary batches skip the scan of the whole transport.
      broken = take_sentinel();
      if (sentinel_step_) step = &*sentinel_step_;
    } else {
      broken = take_batch(*transport);
      if (const auto found = batch_steps_.find(batches_); found != batch_steps_.end()) {
        step = &found->second;
      }
      // Counts a broken batch too, so scripted steps stay tied to the host's numbering. Steps are
      // looked up with the number before this increment, hence from 0.
      ++batches_;
    }
    if (broken) add_violation(std::move(*broken));
  } else if (loading_ == Loading::AwaitingFinal) {
    final_mark_ = mark;
    loading_ = Loading::Idle;
    if (model_ && model_->final_mark && mark != *model_->final_mark) {
      add_violation(
          fmt::format("loading ended with mark {}, not the application's start-up mark {}", mark,
                      *model_->final_mark));
    }
    if (final_step_) step = &*final_step_;
  }
  // Updated only after the handover checks, which compare against the previous mark. The next
  // handover then needs a fence of its own.
  fences_at_gs1_ = fences_;
  if (step != nullptr) {
    for (const CardAction& act : step->actions) act(*this);
  }
  answer_mark(kHostMark, step, before);
}

// Returns the first broken rule as text, or nullopt when all hold. It records nothing itself;
// loader_mark adds the violation, so a handover reports one fault at most from here.
std::optional<std::string> SimulatedCard::handover_rule(std::string_view what) {
  if (fences_ == fences_at_gs1_) {
    return fmt::format("{} handed over without a fence since the last mark", what);
  }
  for (const BlockRule& rule : kBlockRules) {
    if (register_value(rule.address) != rule.word) {
      return fmt::format("{} handed over with exchange block {} at 0x{:x}, not 0x{:x}", what,
                         rule.block, register_value(rule.address), rule.word);
    }
  }
  if ((register_value(kControlStatus) & kStreamingBits) != 0) {
    return fmt::format("{} handed over with bits 0x402 of 0x2000 set", what);
  }
  if (register_value(kHostAccess) != kHostAccessReady) {
    return fmt::format("{} handed over without 0x800 in 0x3044", what);
  }
  return std::nullopt;
}

// Checks a batch and loads it slot by slot, stopping at the first broken rule. Slots before the
// fault stay loaded and keep their place in loaded_tiles_, so a batch is not undone as a whole.
std::optional<std::string> SimulatedCard::take_batch(std::span<const std::uint8_t> transport) {
  const std::string batch = fmt::format("tile batch {}", batches_);
  if (auto broken = handover_rule(batch)) return broken;
  if (transport.size() < kHeaderBytes) return batch + ": transport shorter than its header";
  if (!all_bytes(transport.subspan(kSlots * kSlotBytes, kHeaderBytes - kSlots * kSlotBytes), 0)) {
    return batch + ": header bytes after the slots are not zero";
  }
  std::size_t end = kHeaderBytes;
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    const std::uint32_t offset = le32(transport, kSlotBytes * slot);
    const std::uint32_t frames = le32(transport, kSlotBytes * slot + 4);
    // Slots lie back to back, in order. If slot 0 has 3 frames from 4096, slot 1 must begin at
    // 4096 + 3 * 1024 = 7168. This also keeps `offset` within the transport for the subtraction
    // below.
    if (offset != end) {
      return fmt::format("{}: slot {} frames begin at {}, not {}", batch, slot, offset, end);
    }
    // Each of the 64 slots must be filled, so every accepted batch carries 64 tiles.
    if (frames == 0) return fmt::format("{}: slot {} has no frames", batch, slot);
    // Dividing the room that is left avoids the overflow that `frames * kFrameBytes` could have in
    // 32 bits.
    if (frames > (transport.size() - offset) / kFrameBytes) {
      return fmt::format("{}: slot {} frames end beyond the transport", batch, slot);
    }
    // The first frame names the slot's tile; the loop below holds the other frames to it. At least
    // one whole frame is known to fit by now.
    const std::uint32_t tile = le32(transport, offset + 4);
    if (tile >= tile_count_) {
      return fmt::format("{}: tile {} is beyond the card's {} tiles", batch, tile, tile_count_);
    }
    if (loaded_[tile]) return fmt::format("{}: tile {} loaded twice", batch, tile);
    if (loaded_tiles_.size() >= bootloader_tiles_.value_or(0)) {
      return fmt::format("{}: more tiles than the {} the bootloader was installed on", batch,
                         bootloader_tiles_.value_or(0));
    }
    for (std::uint32_t index = 0; index < frames; ++index) {
      const auto frame = transport.subspan(offset + kFrameBytes * index, kFrameBytes);
      const std::string where = fmt::format("{}: slot {} frame {}", batch, slot, index);
      if (le32(frame, 0) != index) return fmt::format("{} is numbered {}", where, le32(frame, 0));
      if (le32(frame, 4) != tile) {
        return fmt::format("{} names tile {}, not {}", where, le32(frame, 4), tile);
      }
      // Only the last frame of a slot carries the flag; a slot with a single frame has it on frame
      // 0.
      const std::uint32_t flags = index + 1 == frames ? kLastFrame : 0;
      if (le32(frame, 8) != flags) {
        return fmt::format("{} has flags 0x{:x}, not 0x{:x}", where, le32(frame, 8), flags);
      }
      if (le32(frame, 12) != 0)
        return fmt::format("{} has reserved word 0x{:x}", where, le32(frame, 12));
      if (!all_bytes(frame.subspan(kTrailerOffset), 0xFF)) {
        return where + " trailer is not sixteen 0xff bytes";
      }
      // Payload past the tile window must be padding.
      const std::uint64_t address = kLoadAddress + std::uint64_t{kPayloadBytes} * index;
      // The number of payload bytes that land in tile memory. If memory ends 100 bytes after
      // `address`, 100 are loaded and the other 892 must be zero; a frame that starts at or past
      // the end has none.
      const std::size_t inside =
          address >= kTileMemoryEnd
              ? 0
              : std::min<std::uint64_t>(kPayloadBytes, kTileMemoryEnd - address);
      const auto payload = frame.subspan(kPayloadOffset, kPayloadBytes);
      if (!all_bytes(payload.subspan(inside), 0)) {
        return fmt::format("{}: tile {} image does not fit tile memory", batch, tile);
      }
      if (inside != 0) load_sram(tile, static_cast<std::uint32_t>(address), payload.first(inside));
    }
    loaded_[tile] = true;
    loaded_tiles_.push_back(tile);
    end = offset + std::size_t{frames} * kFrameBytes;
  }
  // The host zeroes what its earlier batches wrote; only that can be stale.
  if (transport_written_ > end && !all_bytes(transport.subspan(end, transport_written_ - end), 0)) {
    return batch + ": bytes after the last frame are not zero";
  }
  // Keeps the furthest end so far, not the latest. After batches ending at 400000 and 300000, the
  // next one is still checked for stale bytes up to 400000.
  transport_written_ = std::max(transport_written_, end);
  return std::nullopt;
}

// Puts the images straight into SRAM, without autoloader, transport or handover rules, and starts
// context 0 of each tile. A tile that fails is recorded and skipped while the others are still
// installed; loading_ does not change.
void SimulatedCard::install_images(const nuv_package::Application& app) {
  loaded_.assign(tile_count_, false);
  loaded_tiles_.clear();
  for (const nuv_package::TileImage& image : app.tiles) {
    const auto bytes = app.tile_image(image.physical_tile);
    if (!bytes) {
      add_violation(fmt::format("tile {}: {}", image.physical_tile, bytes.error().message()));
      continue;
    }
    if (image.physical_tile >= tile_count_ || loaded_[image.physical_tile]) {
      add_violation(fmt::format("tile {} cannot be installed", image.physical_tile));
      continue;
    }
    // The image goes to the lowest segment address, so the segments need not be sorted.
    std::uint32_t base = UINT32_MAX;
    for (const nuv_package::Segment& segment : image.segments)
      base = std::min(base, segment.address);
    load_sram(image.physical_tile, base, *bytes);
    loaded_[image.physical_tile] = true;
    loaded_tiles_.push_back(image.physical_tile);
    set_context_state(image.physical_tile, 0, 1);
  }
}

// Starts the tiles only when as many are loaded as the bootloader was installed on. On a fault
// loading_ stays at Batches, so no context runs and the next mark is again read as a batch or a
// sentinel.
std::optional<std::string> SimulatedCard::take_sentinel() {
  if (auto broken = handover_rule("execute sentinel")) return broken;
  if (loaded_tiles_.size() != bootloader_tiles_.value_or(0)) {
    return fmt::format("execute sentinel after {} tiles, with the bootloader on {}",
                       loaded_tiles_.size(), bootloader_tiles_.value_or(0));
  }
  // State 1 is running. From here debug words on context 0 are refused until it is stopped.
  for (const std::uint32_t tile : loaded_tiles_) set_context_state(tile, 0, 1);
  loading_ = Loading::AwaitingFinal;
  return std::nullopt;
}

}  // namespace nuv_card
