#pragma once
// The device objects every tile image may link, as one build list: the static runtime, one
// object per kernel family and the worker support, each a source of the kernel directory built
// with its own flags, some of them sizes that the finished plans fix. The program builds the
// list for its plans; the tests build it for the encoder's sizes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nuv_elf {

// Everything the list depends on.
struct KernelBuildSizes {
  std::uint16_t gemm_small_rows = 0;  // rows of the patch multiply's two kernel variants
  std::uint16_t gemm_large_rows = 0;
  std::uint16_t head_dimension = 0;  // of the attention kernels
  std::uint16_t padded_head_dimension = 0;
  std::uint16_t key_block_columns = 0;
  std::uint16_t small_query_rows = 0;
  std::uint16_t large_query_rows = 0;
  std::uint16_t small_key_rows = 0;
  std::uint16_t large_key_rows = 0;
  bool expands_f8_weights = false;  // adds the 8-bit weight expansion pair
};

// One object of the list: its name (the artifacts' file stem), its source file and its flags.
struct KernelBuild {
  std::string object;
  std::string source;
  std::vector<std::string> flags;
  friend bool operator==(const KernelBuild&, const KernelBuild&) = default;
};

// Objects in the list before the expansion pair.
inline constexpr std::size_t kBaseKernelBuildCount = 17;

// The objects in the order packaging receives them: the base objects, then the expansion pair
// when the sizes ask for it.
std::vector<KernelBuild> kernel_builds(const KernelBuildSizes& sizes);

}  // namespace nuv_elf
