// Feeds arbitrary bytes to the ELF32 reader and touches everything it hands out, then links the
// input as a kernel object; any read outside the input or any wrapped address shows as a
// sanitizer report.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "nuv_elf/link.hpp"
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

  // A NOBITS size or an alignment may rightly ask for gigabytes of zeros; such an image is no
  // finding.
  std::uint64_t zeros = 0;
  for (const auto& section : file->sections()) {
    if (section.kind == nuv_platform::Elf32SectionKind::UninitializedData) zeros += section.size;
    zeros += section.alignment;
  }
  if (zeros > (std::uint64_t{64} << 20)) return 0;

  // Link from the first global definition, keeping every other one, at a base whose low bits
  // come from the input so that alignment and image-relative relocations vary.
  nuv_elf::LinkOptions options;
  options.image_base = 0x4C010 + static_cast<std::uint32_t>(size % 64) * 4;
  for (const auto& symbol : file->symbols()) {
    if (!symbol.is_definition() || !symbol.is_global() || !symbol.name) continue;
    if (options.entry_symbol.empty()) {
      options.entry_symbol = *symbol.name;
    } else {
      options.retained_symbols.push_back(*symbol.name);
    }
  }
  const std::vector<std::vector<std::uint8_t>> objects = {{data, data + size}};
  if (const auto image = nuv_elf::link(objects, options)) sink += image->bytes.size();
  volatile std::size_t kept = sink;  // so that the reads above are not optimised away
  (void)kept;
  return 0;
}
