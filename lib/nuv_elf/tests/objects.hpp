/*
 * Collects sections, symbols and relocations in one spec and turns it into object bytes when
 * build() is called. The numbers returned while adding sections and symbols are what later calls
 * take, so a section comes before its symbols and a symbol before the relocations that use it.
 * word_at() serves the other end of a test and reads patched words back.
 */
#pragma once
// Small ELF32 Vorlanth objects for the linker's tests, written with the platform's writer.

#include <elf.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/elf32_writer.hpp"

namespace nuv_elf::testing {

inline constexpr std::uint32_t kText = SHF_ALLOC | SHF_EXECINSTR;
inline constexpr std::uint32_t kData = SHF_ALLOC | SHF_WRITE;
inline constexpr std::uint32_t kReadOnly = SHF_ALLOC;

class ObjectBuilder {
 public:
  explicit ObjectBuilder(bool rela = true) {
    // The same machine number that the bootloader test expects of a real image; inspect_object()
    // refuses an object with the machine 0x28.
    spec_.machine = 0xF8;
    spec_.rela = rela;
  }

  // Returns the section's index in the object.
  std::uint16_t section(std::string name, std::uint32_t flags, std::vector<std::uint8_t> data,
                        std::uint32_t alignment = 4, std::uint32_t type = SHT_PROGBITS) {
    spec_.sections.push_back({std::move(name), type, flags, alignment, std::move(data), 0});
    // The count after adding is the index, because ELF reserves section 0: the first section gets
    // 1.
    return static_cast<std::uint16_t>(spec_.sections.size());
  }
  std::uint16_t text(std::string name, std::size_t bytes, std::uint32_t alignment = 4) {
    return section(std::move(name), kText, std::vector<std::uint8_t>(bytes, 0), alignment);
  }
  std::uint16_t nobits(std::string name, std::uint32_t size, std::uint32_t alignment = 4,
                       std::uint32_t flags = kData) {
    // The size is given apart from the data, as a section of this type stores no bytes in the
    // file.
    spec_.sections.push_back({std::move(name), SHT_NOBITS, flags, alignment, {}, size});
    return static_cast<std::uint16_t>(spec_.sections.size());
  }

  // Returns the symbol's reference for relocations.
  std::uint32_t symbol(std::string name, std::uint16_t section, std::uint32_t value = 0,
                       std::uint8_t binding = STB_GLOBAL, std::uint8_t type = STT_FUNC) {
    spec_.symbols.push_back({std::move(name), value, 0, type, binding, section});
    // Counts from 1 like the sections, which leaves 0 to mean that a relocation has no symbol.
    return static_cast<std::uint32_t>(spec_.symbols.size());
  }
  std::uint32_t undefined(std::string name) {
    // Section index 0 is what marks a symbol as undefined in ELF.
    return symbol(std::move(name), 0, 0, STB_GLOBAL, STT_NOTYPE);
  }
  std::uint32_t absolute(std::string name, std::uint32_t value, std::uint8_t binding = STB_GLOBAL) {
    return symbol(std::move(name), SHN_ABS, value, binding, STT_NOTYPE);
  }
  std::uint32_t section_symbol(std::uint16_t section) {
    // Lets a relocation reach a place by section and addend, without a named symbol there.
    return symbol("", section, 0, STB_LOCAL, STT_SECTION);
  }

  // Stores the entry without checking it, so tests can make places outside the section or unknown
  // types. Pass addend 0 when building REL entries.
  void relocation(std::uint16_t section, std::uint32_t offset, std::uint32_t type,
                  std::uint32_t symbol, std::int32_t addend = 0) {
    spec_.relocations.push_back({section, offset, type, symbol, addend});
  }

  // Leaves the spec as it is, so it can be called again. If writing fails, the test is marked as
  // failed and gets an empty vector, and execution goes on.
  std::vector<std::uint8_t> build() const {
    auto bytes = nuv_platform::write_elf32_object(spec_);
    EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
    return bytes.value_or(std::vector<std::uint8_t>{});
  }

 private:
  nuv_platform::Elf32ObjectSpec spec_;
};

// Reads little-endian: the bytes 0x10, 0xC0, 0x04, 0x00 give 0x4C010. An offset too near the end
// throws through at() and does not read past the vector.
inline std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i) word |= std::uint32_t{bytes.at(offset + i)} << (8 * i);
  return word;
}

}  // namespace nuv_elf::testing
