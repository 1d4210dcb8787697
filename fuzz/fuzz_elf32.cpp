// Feeds arbitrary bytes to the ELF32 reader and touches everything it hands out; any read
// outside the input shows as a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/elf32.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = nuv_platform::Elf32File::parse(std::span(data, size));
  if (!file) return 0;
  std::size_t sink = 0;
  for (const auto& section : file->sections()) {
    for (std::uint8_t byte : file->section_data(section)) sink += byte;
    for (const auto& relocation : file->relocations(section.index)) {
      if (relocation.symbol) sink += file->symbols().at(*relocation.symbol).value;
    }
  }
  for (const auto& symbol : file->symbols()) {
    sink += symbol.is_definition() + symbol.is_absolute() + symbol.has_section();
    if (symbol.has_section()) sink += file->sections().at(symbol.section).size;
  }
  for (const auto& segment : file->segments()) {
    for (std::uint8_t byte : file->segment_data(segment)) sink += byte;
  }
  return sink == 0xFFFFFFFF ? 1 : 0;
}
