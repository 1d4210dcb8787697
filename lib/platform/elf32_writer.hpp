#pragma once
// Writer for little-endian ELF32 files: relocatable objects (sections, symbols, REL or RELA
// relocations) and executables (load segments). The output depends only on the input, so equal
// objects are equal byte for byte.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/elf32.hpp"

namespace nuv_platform {

struct Elf32OutputSection {
  std::string name;
  std::uint32_t type = 1;  // SHT_PROGBITS
  std::uint32_t flags = 0;
  std::uint32_t alignment = 1;
  std::vector<std::uint8_t> data;  // ignored for NOBITS
  std::uint32_t nobits_size = 0;   // the size of a NOBITS section
};

// Section references of symbols: 0 is undefined, 1 + i the i-th output section; the reserved
// values (SHN_ABS, SHN_COMMON) pass through, but SHN_XINDEX is refused.
struct Elf32OutputSymbol {
  std::string name;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint8_t type = 0;     // STT_*
  std::uint8_t binding = 0;  // STB_*
  std::uint16_t section = 0;
};

struct Elf32OutputRelocation {
  std::uint32_t section = 0;  // 1 + index of the patched output section
  std::uint32_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;  // 1 + index into the symbol list; 0 for none
  std::int32_t addend = 0;   // RELA only; a REL object refuses non-zero addends
};

struct Elf32ObjectSpec {
  std::uint16_t machine = 0;
  bool rela = true;
  std::vector<Elf32OutputSection> sections;
  // In any order: the writer puts local symbols first, as ELF requires, keeping the order
  // within each group, and renumbers the relocations' symbol references to match.
  std::vector<Elf32OutputSymbol> symbols;
  std::vector<Elf32OutputRelocation> relocations;
};

struct Elf32OutputSegment {
  std::uint32_t type = 1;  // PT_LOAD
  std::uint32_t virtual_address = 0;
  std::uint32_t flags = 0;
  std::uint32_t alignment = 4;
  std::vector<std::uint8_t> data;
  std::uint32_t memory_size = 0;  // at least the data size
};

struct Elf32ExecutableSpec {
  std::uint16_t machine = 0;
  std::uint32_t entry = 0;
  std::vector<Elf32OutputSegment> segments;
};

std::expected<std::vector<std::uint8_t>, Elf32Error> write_elf32_object(
    const Elf32ObjectSpec& spec);
std::expected<std::vector<std::uint8_t>, Elf32Error> write_elf32_executable(
    const Elf32ExecutableSpec& spec);

}  // namespace nuv_platform
