#pragma once
// Test support: the device kernels of the system as the tests build them with the stand-in SDK,
// with the sizes the encoder uses, and each kernel's entry symbols (those of the operations the
// planners name). Shared by the linker's tests, packaging's tests and benchmark. The build tree
// holds them ready-made (the target nuv_device_objects), so a test reads them in milliseconds.

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nuv_elf/error.hpp"
#include "nuv_elf/toolchain.hpp"

namespace nuv_elf::testing {

// The build tree the tests run from.
inline std::filesystem::path build_dir() {
  const char* build = std::getenv("NUV_BUILD_DIR");
  return build != nullptr ? build : "build";
}

// The stand-in SDK in it.
inline std::filesystem::path sdk_root() {
  return build_dir() / "standins" / "sdk";
}

inline std::filesystem::path device_dir() {
  return std::filesystem::path(__FILE__).parent_path() / ".." / ".." / ".." / "device";
}

// One object of the table: its name, source, flags and the kernel entry symbols it defines.
struct DeviceKernel {
  std::string name;
  std::string file;
  std::vector<std::string> flags;
  std::vector<std::string> entries;
};

// Every name combination of `parts`, each between "nuv_stack_" and `suffix`, joined by "_".
inline std::vector<std::string> operation_symbols(std::vector<std::vector<std::string>> parts,
                                                  const std::string& suffix = "") {
  std::vector<std::string> names = {"nuv_stack"};
  for (const auto& choices : parts) {
    std::vector<std::string> longer;
    for (const auto& name : names) {
      for (const auto& choice : choices) longer.push_back(name + "_" + choice);
    }
    names = std::move(longer);
  }
  for (auto& name : names) name += suffix;
  return names;
}

// The objects in the order packaging receives them, the expansion pair last.
inline std::vector<DeviceKernel> device_kernels() {
  using Flags = std::vector<std::string>;
  const Flags patch_gemm = {"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_OUTPUT_COLUMNS=64",
                            "-DGEMM_SMALL_ROWS=12", "-DGEMM_LARGE_ROWS=13"};
  const Flags attention = {"-DATTENTION_HEAD_DIMENSION=72", "-DATTENTION_PADDED_HEAD_DIMENSION=80"};
  auto attention_gemm = [](std::string product, std::string inner, std::string columns) {
    return Flags{
        "-DGEMM_INNER_BLOCK_DIMENSION=" + inner,
        "-DGEMM_OUTPUT_COLUMNS=" + columns,
        "-DGEMM_SMALL_ROWS=12",
        "-DGEMM_LARGE_ROWS=13",
        "-DGEMM_INIT_SMALL_SYMBOL=nuv_stack_attention_" + product + "_init_small_rows",
        "-DGEMM_INIT_LARGE_SYMBOL=nuv_stack_attention_" + product + "_init_large_rows",
        "-DGEMM_ACCUMULATE_SMALL_SYMBOL=nuv_stack_attention_" + product + "_accumulate_small_rows",
        "-DGEMM_ACCUMULATE_LARGE_SYMBOL=nuv_stack_attention_" + product + "_accumulate_large_rows"};
  };
  const std::vector<std::string> none;
  const auto gemm = [](std::string kernel) {
    return operation_symbols({{kernel}, {"init", "accumulate"}, {"small", "large"}}, "_rows");
  };
  auto flash = operation_symbols(
      {{"attention_softmax"}, {"small", "large"}, {"query"}, {"small", "large"}}, "_key_f16");
  for (const auto& merge : operation_symbols({{"attention_merge"},
                                              {"small", "large"},
                                              {"query"},
                                              {"initial", "middle", "final", "single"}},
                                             "_block_f16")) {
    flash.push_back(merge);
  }
  flash.push_back("nuv_stack_attention_f32_to_f16");
  return {
      {"runtime", "static_runtime.S", {}, none},
      {"patch-gemm", "gemm_f16_64_amp.S", patch_gemm, gemm("gemm_f16")},
      {"add-f16", "add_f16.S", {}, {"nuv_stack_add_f16"}},
      {"add-bias-f16", "add_bias_f16.S", {}, {"nuv_stack_add_bias_f16_c16"}},
      {"relayout-f16", "relayout_f16.S", {}, {"nuv_stack_relayout_f16_c16_to_a16"}},
      {"gelu-relayout-f16", "gelu_relayout_f16.S", {}, {"nuv_stack_gelu_f16_c16_to_a16"}},
      {"layer-norm-codelet", "layer_norm_f16.cpp", {"-O1"}, none},
      {"layer-norm-wrapper", "layer_norm_f16.S", {}, {"nuv_stack_layer_norm_affine_f16"}},
      {"attention-pack-codelet",
       "attention_pack_f16.cpp",
       {"-O1", attention[0], attention[1]},
       none},
      {"attention-pack-wrapper",
       "attention_pack_f16.S",
       {},
       operation_symbols({{"attention_pack"}, {"query", "key", "value"}}, "_f16")},
      {"attention-unpack-codelet", "attention_unpack_f16.cpp", {"-O1", attention[0]}, none},
      {"attention-unpack-wrapper",
       "attention_unpack_f16.S",
       {},
       {"nuv_stack_attention_unpack_head_f16"}},
      {"flash-attention-codelet",
       "flash_attention_f16.cpp",
       {attention[0], attention[1], "-DATTENTION_KEY_BLOCK_COLUMNS=96",
        "-DATTENTION_SMALL_QUERY_ROWS=12", "-DATTENTION_LARGE_QUERY_ROWS=13",
        "-DATTENTION_SMALL_KEY_ROWS=96", "-DATTENTION_LARGE_KEY_ROWS=96"},
       none},
      {"flash-attention-wrapper", "flash_attention_f16.S", {}, flash},
      {"attention-qk", "gemm_f16_64_amp.S", attention_gemm("qk", "80", "96"), gemm("attention_qk")},
      {"attention-pv", "gemm_f16_64_amp.S", attention_gemm("pv", "96", "80"), gemm("attention_pv")},
      {"worker-support", "worker_support.S", {}, {"nuv_stack_copy_u64"}},
      {"expand-f8-codelet", "expand_f8_f143_to_f16.cpp", {}, none},
      {"expand-f8-wrapper", "expand_f8_f143_to_f16.S", {}, {"nuv_stack_expand_f8_f143_to_f16"}},
  };
}

inline std::expected<std::vector<std::uint8_t>, ElfError> read_object(
    const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return std::unexpected(
        ElfError::io(nuv_platform::IoError::other("cannot read " + path.string())));
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// Builds every kernel of the table into `directory` with the SDK at `sdk` and returns the
// objects in table order.
inline std::expected<std::vector<std::vector<std::uint8_t>>, ElfError> build_device_objects(
    const std::filesystem::path& directory, const std::filesystem::path& sdk = sdk_root()) {
  const auto toolchain = Toolchain::from_sdk(sdk);
  std::vector<std::vector<std::uint8_t>> objects;
  for (const DeviceKernel& kernel : device_kernels()) {
    const auto artifact =
        toolchain.compile(device_dir() / kernel.file, directory, kernel.name, kernel.flags);
    if (!artifact) return std::unexpected(artifact.error());
    auto object = read_object(artifact->object);
    if (!object) return std::unexpected(object.error());
    objects.push_back(std::move(*object));
  }
  return objects;
}

// Where the build tree keeps the objects of the table, each as "<name>.o".
inline std::filesystem::path built_device_objects_dir() {
  return build_dir() / "device-objects";
}

// The ready-made objects of the table, in table order.
inline std::expected<std::vector<std::vector<std::uint8_t>>, ElfError> device_objects() {
  std::vector<std::vector<std::uint8_t>> objects;
  for (const DeviceKernel& kernel : device_kernels()) {
    auto object = read_object(built_device_objects_dir() / (kernel.name + ".o"));
    if (!object) return std::unexpected(object.error());
    objects.push_back(std::move(*object));
  }
  return objects;
}

}  // namespace nuv_elf::testing
