// Writes the stand-in tile bootloader: an ELF32 Vorlanth executable whose one load segment at
// 0x4C000 holds the loader (shorter than one 1024-byte frame, so the host pads it) and a second
// load segment elsewhere that the host must ignore.

#include <cstdio>
#include <fstream>
#include <vector>

#include <elf.h>

#include "platform/elf32_writer.hpp"

namespace {

void put_word(std::vector<std::uint8_t>& out, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_bootloader OUT.elf\n", stderr);
    return 2;
  }
  // The loader: read each frame's header, copy its payload, then branch to the entry stub at
  // 0x4C010 once the execute sentinel arrives. 150 words, 600 bytes.
  std::vector<std::uint8_t> loader;
  put_word(loader, 0x19000000 | 1u << 20 | 0x50000);  // setzi m1, transport window
  put_word(loader, 0x19000000 | 2u << 20 | 0x4C010);  // setzi m2, entry stub
  for (std::uint32_t i = 0; loader.size() < 592; ++i) {
    put_word(loader, 0x01000000 | 1u << 20 | 3u << 16 | (i & 0xFFF));  // ld32 m3, m1, i
    put_word(loader, 0x4F000000 | 2u << 20 | 3u << 16 | (i & 0xFFF));  // st32 m3, m2, i
  }
  put_word(loader, 0x43000000 | 2u << 20);  // br m2
  put_word(loader, 0x43A00000);             // ret

  std::vector<std::uint8_t> scratch(64, 0xEE);
  nuv_platform::Elf32ExecutableSpec spec;
  spec.machine = 0xF8;
  spec.entry = 0x4C000;
  const auto loader_size = static_cast<std::uint32_t>(loader.size());
  spec.segments = {{PT_LOAD, 0x4C000, PF_R | PF_X, 4, std::move(loader), loader_size},
                   {PT_LOAD, 0x4D000, PF_R | PF_W, 4, std::move(scratch), 256}};
  const auto bytes = nuv_platform::write_elf32_executable(spec);
  if (!bytes) {
    std::fprintf(stderr, "make_bootloader: %s\n", bytes.error().message().c_str());
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes->data()),
            static_cast<std::streamsize>(bytes->size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "make_bootloader: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
