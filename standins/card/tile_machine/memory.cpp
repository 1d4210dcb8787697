/*
 * Maps tile addresses to pages and offsets, and keeps one written bit per byte in step with the
 * data. Range operations check the bounds first and then walk the range page by page, so a refused
 * call changes nothing. Writing and moving make pages on demand, while the reading side takes a
 * missing page as wholly unwritten. Only `load` touches the poison counters, and `load_word` falls
 * back to it when `code_word` finds no fully written word.
 */
#include "card/tile_machine/memory.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace nuv_tile_machine {
namespace {

using Bits = std::array<std::uint64_t, TileMemory::kPageBytes / 64>;

// The mask of bits [from, from + count) of one 64-bit word (count at most 64 - from).
constexpr std::uint64_t mask(std::size_t from, std::size_t count) {
  // Shifting a 64-bit value by 64 is undefined, hence the separate case for a full word, where
  // `from` can only be 0. As an example, mask(4, 3) is 0b111 << 4 = 0x70.
  return (count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1) << from;
}

// Calls `visit(word index, mask)` for each bitmap word that bits [offset, offset + count) touch.
template <class Visit>
void bit_words(std::size_t offset, std::size_t count, Visit&& visit) {
  // Bits [60, 70) give word 0 with bits 60 to 63, then word 1 with bits 0 to 5. A count of 0
  // visits nothing.
  while (count != 0) {
    const std::size_t bit = offset % 64;
    const std::size_t take = std::min(count, 64 - bit);
    visit(offset / 64, mask(bit, take));
    offset += take;
    count -= take;
  }
}

void set_bits(Bits& bits, std::size_t offset, std::size_t count, bool on) {
  bit_words(offset, count, [&](std::size_t word, std::uint64_t m) {
    bits[word] = on ? bits[word] | m : bits[word] & ~m;
  });
}

// True for an empty range.
bool all_set(const Bits& bits, std::size_t offset, std::size_t count) {
  bool all = true;
  bit_words(offset, count,
            [&](std::size_t word, std::uint64_t m) { all = all && (bits[word] & m) == m; });
  return all;
}

// The parity puts 0x80 in the low byte and 0xFF in the high byte of an aligned little-endian
// halfword: 0xFF80, or 0xFF80FF80 for a word. Both have all exponent bits set and a non-zero
// fraction, so both are NaN.
std::uint8_t poison(std::uint32_t address) {
  return address % 2 == 0 ? TileMemory::kPoisonEven : TileMemory::kPoisonOdd;
}

}  // namespace

// The caller must have checked the range, since the page index is not checked here. `visit` gets
// the page index, the offset in that page, the bytes already done and the piece's length. Six
// bytes at 0x4CFFE give (0, 0xFFE, 0, 2) and then (1, 0, 2, 4).
template <class Visit>
void TileMemory::pieces(std::uint32_t address, std::size_t size, Visit&& visit) {
  std::size_t done = 0;
  while (done < size) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    const std::uint32_t offset = (at - kStart) % kPageBytes;
    const std::size_t count = std::min<std::size_t>(size - done, kPageBytes - offset);
    visit((at - kStart) / kPageBytes, offset, done, count);
    done += count;
  }
}

// A new page starts with all its written bits clear, so making one does not change what its bytes
// read as.
TileMemory::Page& TileMemory::page_for_write(std::uint32_t index) {
  auto& page = page_table_[index];
  if (!page) {
    page = std::make_unique<Page>();
    ++pages_made_;
  }
  return *page;
}

bool TileMemory::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (!contains(address, bytes.size())) return false;
  pieces(address, bytes.size(),
         [&](std::uint32_t index, std::uint32_t offset, std::size_t done, std::size_t count) {
           Page& page = page_for_write(index);
           std::memcpy(page.bytes.data() + offset, bytes.data() + done, count);
           set_bits(page.written, offset, count, true);
         });
  return true;
}

bool TileMemory::read(std::uint32_t address, std::span<std::uint8_t> out) const {
  if (!contains(address, out.size())) return false;
  pieces(address, out.size(),
         [&](std::uint32_t index, std::uint32_t offset, std::size_t done, std::size_t count) {
           const Page* page = page_table_[index].get();
           if (page == nullptr) {
             std::memset(out.data() + done, 0, count);
             return;
           }
           for (std::size_t i = 0; i < count; ++i) {
             const std::size_t at = offset + i;
             // The bit decides, not the stored byte: `move` can clear bits and leave old data
             // beneath them.
             const bool written = (page->written[at / 64] >> (at % 64) & 1) != 0;
             out[done + i] = written ? page->bytes[at] : 0;
           }
         });
  return true;
}

bool TileMemory::load(std::uint32_t address, std::span<std::uint8_t> out) {
  if (!contains(address, out.size())) return false;
  std::optional<std::uint32_t> poisoned;
  pieces(address, out.size(),
         [&](std::uint32_t index, std::uint32_t offset, std::size_t done, std::size_t count) {
           const Page* page = page_table_[index].get();
           if (page != nullptr) {
             // Copies the whole piece, unwritten bytes included. The loop below then replaces
             // those with poison, unless the bitmap shows there are none.
             std::memcpy(out.data() + done, page->bytes.data() + offset, count);
             if (all_set(page->written, offset, count)) return;
           }
           for (std::size_t i = 0; i < count; ++i) {
             const std::size_t at = offset + i;
             if (page != nullptr && (page->written[at / 64] >> (at % 64) & 1) != 0) continue;
             const auto byte_address = static_cast<std::uint32_t>(address + done + i);
             out[done + i] = poison(byte_address);
             if (!poisoned) poisoned = byte_address;
           }
         });
  // One load counts once, however many unwritten bytes it met. The first address is kept from the
  // earliest such load and is not replaced by later ones.
  if (poisoned) {
    ++poisoned_loads_;
    if (!first_poisoned_) first_poisoned_ = poisoned;
  }
  return true;
}

bool TileMemory::load_word(std::uint32_t address, std::uint32_t& value) {
  if (const auto word = code_word(address)) {
    value = *word;
    return true;
  }
  std::array<std::uint8_t, 4> bytes;
  // Alignment is tested first, so a misaligned word fails without counting as a poisoned load.
  if (address % 4 != 0 || !load(address, bytes)) return false;
  value = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
          std::uint32_t{bytes[3]} << 24;
  return true;
}

bool TileMemory::store_word(std::uint32_t address, std::uint32_t value) {
  const std::array<std::uint8_t, 4> bytes = {
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return address % 4 == 0 && write(address, bytes);
}

std::optional<std::uint32_t> TileMemory::code_word(std::uint32_t address) const {
  if (address % 4 != 0 || !contains(address, 4)) return std::nullopt;
  const std::uint32_t offset = (address - kStart) % kPageBytes;
  const Page* page = page_table_[(address - kStart) / kPageBytes].get();
  // An aligned offset keeps the word's four bits inside one bitmap entry, at a shift of 60 at
  // most.
  if (page == nullptr || (page->written[offset / 64] >> (offset % 64) & 0xF) != 0xF) {
    return std::nullopt;
  }
  const std::uint8_t* b = page->bytes.data() + offset;
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

bool TileMemory::move(TileMemory& to, std::uint32_t to_address, const TileMemory& from,
                      std::uint32_t from_address, std::size_t size) {
  if (!contains(from_address, size) || !contains(to_address, size)) return false;
  // Copying forwards would overwrite source bytes before they were read, for instance when moving
  // four bytes from 0x60000 to 0x60001.
  if (&to == &from && from_address < to_address + size && to_address < from_address + size) {
    // Overlapping ranges of one tile go through a copy of the source.
    TileMemory copy;
    // Cannot fail: a size that fitted the window at `from_address` also fits at its start. Nor can
    // it recurse again, as `copy` is a different object from both tiles.
    move(copy, kStart, from, from_address, size);
    return move(to, to_address, copy, kStart, size);
  }
  // Pieces that stay within one page on either side.
  for (std::size_t done = 0; done < size;) {
    const std::uint32_t source = from_address + static_cast<std::uint32_t>(done);
    const std::uint32_t target = to_address + static_cast<std::uint32_t>(done);
    const std::uint32_t source_offset = (source - kStart) % kPageBytes;
    const std::uint32_t target_offset = (target - kStart) % kPageBytes;
    // Moving 4 bytes from 0x50FFE to 0x60000 takes two pieces of 2, because the source crosses a
    // page after the second byte.
    const std::size_t count = std::min<std::size_t>(
        {size - done, kPageBytes - source_offset, kPageBytes - target_offset});
    const Page* in = from.page_table_[(source - kStart) / kPageBytes].get();
    Page& out = to.page_for_write((target - kStart) / kPageBytes);
    if (in == nullptr) {
      // Clearing the bits is enough to make the target unwritten, because the readers consult them
      // before they trust a stored byte.
      set_bits(out.written, target_offset, count, false);
    } else {
      std::memcpy(out.bytes.data() + target_offset, in->bytes.data() + source_offset, count);
      if (all_set(in->written, source_offset, count)) {
        set_bits(out.written, target_offset, count, true);
      } else {
        // Goes bit by bit because source and target may sit at different positions within their
        // bitmap words.
        for (std::size_t i = 0; i < count; ++i) {
          const bool written =
              (in->written[(source_offset + i) / 64] >> ((source_offset + i) % 64) & 1) != 0;
          set_bits(out.written, target_offset + i, 1, written);
        }
      }
    }
    done += count;
  }
  return true;
}

}  // namespace nuv_tile_machine
