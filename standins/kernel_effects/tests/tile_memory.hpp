/*
 * Stands in for tile memory behind the read and write callbacks that a kernel receives through
 * view(). Tests place operands with the store functions, run a kernel on the view, then read
 * results with the load functions and ask written() which bytes were touched. Stores made by a
 * test do not count as written; only writes through the callback do. Out-of-range access throws in
 * the test's own calls but returns false to a kernel, which lets tests check refusals.
 */
#pragma once
// A small tile memory for the effects' tests: bytes from `base`, unwritten ones reading as 0xA5,
// with the writes counted so that a test sees what a kernel touched.

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

#include "kernel_effects/effects.hpp"
#include "platform/half.hpp"

namespace nuv_kernel_effects::testing {

class TileMemory {
 public:
  static constexpr std::uint8_t kUnwritten = 0xA5;

  TileMemory(std::uint32_t base, std::size_t size)
      : base_(base), bytes_(size, kUnwritten), written_(size, false) {}

  // The view carries a pointer to this object, so the object must stay alive and in place while
  // the view is used.
  Memory view() { return {.context = this, .read = read, .write = write}; }

  void store(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (!holds(address, bytes.size())) throw std::out_of_range("store outside the test memory");
    // Returns before an element address is taken, since an empty store at the very end would index
    // one past the last byte.
    if (bytes.empty()) return;
    std::memcpy(&bytes_[address - base_], bytes.data(), bytes.size());
  }
  void store_words(std::uint32_t address, std::span<const std::uint32_t> words) {
    store(address, {reinterpret_cast<const std::uint8_t*>(words.data()), words.size() * 4});
  }
  void store_f16(std::uint32_t address, std::span<const float> values) {
    std::vector<std::uint16_t> halves;
    for (const float v : values) halves.push_back(nuv_platform::f32_to_f16_bits(v));
    store(address, {reinterpret_cast<const std::uint8_t*>(halves.data()), halves.size() * 2});
  }
  void store_f32(std::uint32_t address, std::span<const float> values) {
    store(address, {reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * 4});
  }

  std::vector<std::uint8_t> load(std::uint32_t address, std::size_t count) const {
    if (!holds(address, count)) throw std::out_of_range("load outside the test memory");
    const auto first = bytes_.begin() + (address - base_);
    return {first, first + static_cast<std::ptrdiff_t>(count)};
  }
  std::vector<float> load_f16(std::uint32_t address, std::size_t count) const {
    std::vector<float> values;
    const auto bytes = load(address, count * 2);
    // Puts the low byte first, which matches what store_f16 leaves on a little-endian host.
    for (std::size_t i = 0; i < count; ++i) {
      values.push_back(nuv_platform::f16_bits_to_f32(
          static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8)));
    }
    return values;
  }
  std::vector<float> load_f32(std::uint32_t address, std::size_t count) const {
    std::vector<float> values(count);
    std::memcpy(values.data(), load(address, count * 4).data(), count * 4);
    return values;
  }

  // How many bytes in [address, address + count) some kernel wrote.
  std::size_t written(std::uint32_t address, std::size_t count) const {
    // A byte written twice counts once. A range that leaves the memory makes at() throw.
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += written_.at(address - base_ + i) ? 1 : 0;
    return total;
  }

 private:
  bool holds(std::uint32_t address, std::size_t count) const {
    // The first test keeps the unsigned subtraction from wrapping. With 0x10000 bytes at 0x40000,
    // 16 bytes at 0x4FFF8 give 0xFFF8 + 16 = 0x10008 and are refused.
    return address >= base_ && address - base_ + count <= bytes_.size();
  }
  static bool read(void* context, std::uint32_t address, std::span<std::uint8_t> out) {
    const auto& self = *static_cast<TileMemory*>(context);
    if (!self.holds(address, out.size())) return false;
    std::memcpy(out.data(), &self.bytes_[address - self.base_], out.size());
    return true;
  }
  static bool write(void* context, std::uint32_t address, std::span<const std::uint8_t> bytes) {
    auto& self = *static_cast<TileMemory*>(context);
    if (!self.holds(address, bytes.size())) return false;
    std::memcpy(&self.bytes_[address - self.base_], bytes.data(), bytes.size());
    // Marks the bytes even when the new value equals the old one, so writing 0xA5 still counts.
    std::fill_n(self.written_.begin() + (address - self.base_), bytes.size(), true);
    return true;
  }

  std::uint32_t base_;
  std::vector<std::uint8_t> bytes_;
  std::vector<bool> written_;
};

}  // namespace nuv_kernel_effects::testing
