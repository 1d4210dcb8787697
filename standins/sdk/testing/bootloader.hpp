#pragma once
// Test support: the stand-in SDK's tile bootloader, as the build tree the tests run from
// ($NUV_BUILD_DIR, else "build") holds it.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace nuv_sdk::testing {

// The bootloader's bytes; empty when the build tree has none.
inline std::vector<std::uint8_t> sdk_bootloader() {
  const char* build = std::getenv("NUV_BUILD_DIR");
  std::ifstream in(std::filesystem::path(build != nullptr ? build : "build") / "standins" / "sdk" /
                       "bin" / "nuv" / "tile_bootloader_nuv2.elf",
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace nuv_sdk::testing
