#pragma once
// One tile's SRAM, the window [0x4C000, 0xE8000), held sparsely in 4 KiB pages made when first
// written. Every byte remembers whether anything wrote it: a program's reads (`load`) see bytes
// nothing wrote as a poison pattern that is NaN as FP16 and FP32 (and as the 1-4-3 8-bit float
// at even addresses), and count them, so that a kernel that reads unwritten bytes spoils its
// output visibly and the read is reported. What only carries bytes (`move`) carries their
// unwrittenness along. Reads from outside the tile's programs (the loader's check, debug access)
// use `read`, where such bytes are 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace nuv_tile_machine {

class TileMemory {
 public:
  static constexpr std::uint32_t kStart = 0x4C000;
  static constexpr std::uint32_t kEnd = 0xE8000;
  static constexpr std::uint32_t kPageBytes = 4096;
  // What an unwritten byte reads as, by the parity of its address.
  static constexpr std::uint8_t kPoisonEven = 0x80;
  static constexpr std::uint8_t kPoisonOdd = 0xFF;

  // Whether [address, address + size) lies in the window.
  static constexpr bool contains(std::uint64_t address, std::uint64_t size) {
    return address >= kStart && address <= kEnd && size <= kEnd - address;
  }

  // Each returns false, doing nothing, when the range leaves the window.
  bool write(std::uint32_t address, std::span<const std::uint8_t> bytes);
  bool read(std::uint32_t address, std::span<std::uint8_t> out) const;
  bool load(std::uint32_t address, std::span<std::uint8_t> out);
  // A 4-aligned little-endian word as a program reads and writes it.
  bool load_word(std::uint32_t address, std::uint32_t& value);
  bool store_word(std::uint32_t address, std::uint32_t value);
  // The word at `address` when all four bytes were written: what a tile can run. None when the
  // word leaves the window, is not aligned or holds an unwritten byte.
  std::optional<std::uint32_t> code_word(std::uint32_t address) const;
  // Moves `size` bytes from `from` at `from_address` to `to` at `to_address`, each keeping whether
  // it was written, and counts nothing: what carries bytes without using them (an exchange, a
  // copy) passes unwritten bytes on, so that only the program that finally reads them counts.
  // The tiles may be the same; false, doing nothing, when a range leaves its window.
  static bool move(TileMemory& to, std::uint32_t to_address, const TileMemory& from,
                   std::uint32_t from_address, std::size_t size);

  // Loads that met at least one unwritten byte, and the address of the first such byte met.
  std::uint64_t poisoned_loads() const { return poisoned_loads_; }
  std::optional<std::uint32_t> first_poisoned() const { return first_poisoned_; }
  std::size_t pages() const { return pages_made_; }

 private:
  static constexpr std::size_t kPages = (kEnd - kStart) / kPageBytes;
  struct Page {
    std::array<std::uint8_t, kPageBytes> bytes{};
    std::array<std::uint64_t, kPageBytes / 64> written{};  // one bit per byte
  };

  Page& page_for_write(std::uint32_t index);
  // Applies `visit(page or null, offset in page, address, count)` to each page piece of a range
  // known to lie in the window.
  template <class Visit>
  static void pieces(std::uint32_t address, std::size_t size, Visit&& visit);

  std::array<std::unique_ptr<Page>, kPages> page_table_;
  std::size_t pages_made_ = 0;
  std::uint64_t poisoned_loads_ = 0;
  std::optional<std::uint32_t> first_poisoned_;
};

}  // namespace nuv_tile_machine
