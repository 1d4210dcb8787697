#pragma once
// The tile-image linker: kernel objects in, one flat tile memory image out.
//
// Only sections reachable from the entry symbol and the retained symbols (through relocation
// entries) are kept; they are placed one after another from the image base, each aligned on its
// absolute address, so two bases that agree modulo the largest alignment give the same layout.

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nuv_elf/error.hpp"
#include "platform/elf32.hpp"

namespace nuv_elf {

struct LinkOptions {
  std::uint32_t image_base = 0;
  std::string entry_symbol;
  std::vector<std::string> retained_symbols;
  // Values supplied from outside; they replace linked values of the same name.
  std::map<std::string, std::uint32_t> externals;
};

struct LinkedImage {
  std::uint32_t base = 0;
  std::uint32_t entry = 0;
  std::vector<std::uint8_t> bytes;               // byte i belongs at base + i
  std::map<std::string, std::uint32_t> symbols;  // by name, in byte order
  friend bool operator==(const LinkedImage&, const LinkedImage&) = default;
};

std::expected<LinkedImage, ElfError> link(std::span<const std::vector<std::uint8_t>> objects,
                                          const LinkOptions& options);

// The pieces of the link, exposed for their own tests.

struct PlacedSection {
  std::size_t object_index = 0;
  std::uint32_t section_index = 0;
  std::uint32_t address = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

using SectionKey = std::pair<std::size_t, std::uint32_t>;  // (object index, section index)

std::expected<std::set<SectionKey>, ElfError> reachable_sections(
    std::span<const nuv_platform::Elf32File> objects, std::span<const std::string> roots);
std::expected<const PlacedSection*, ElfError> placement(std::span<const PlacedSection> placements,
                                                        std::size_t object_index,
                                                        std::uint32_t section_index);
// The smallest multiple of `alignment` (a power of two) not below `value`.
std::expected<std::uint64_t, ElfError> align(std::uint64_t value, std::uint64_t alignment);
// The offset from `base` of the first address at or above base + offset that is a multiple of
// `alignment`.
std::expected<std::uint64_t, ElfError> align_image_offset(std::uint32_t base, std::uint64_t offset,
                                                          std::uint64_t alignment);

}  // namespace nuv_elf
