#pragma once
// Test support: the device kernels of the system as the tests build them with the stand-in SDK,
// the program's build list at the sizes the encoder uses, and each kernel's entry symbols (those of
// the operations the planners name). Shared by the linker's tests, packaging's tests and benchmark.
// The build tree holds them ready-made (the target nuv_device_objects), so a test reads them in
// milliseconds.

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "nuv_elf/error.hpp"
#include "nuv_elf/kernel_builds.hpp"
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

// The build list at the encoder's sizes, the expansion pair last, each object with its entry
// symbols.
inline std::vector<DeviceKernel> device_kernels() {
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
  const std::map<std::string, std::vector<std::string>> entries = {
      {"patch-gemm", gemm("gemm_f16")},
      {"add-f16", {"nuv_stack_add_f16"}},
      {"add-bias-f16", {"nuv_stack_add_bias_f16_c16"}},
      {"relayout-f16", {"nuv_stack_relayout_f16_c16_to_a16"}},
      {"gelu-relayout-f16", {"nuv_stack_gelu_f16_c16_to_a16"}},
      {"layer-norm-wrapper", {"nuv_stack_layer_norm_affine_f16"}},
      {"attention-pack-wrapper",
       operation_symbols({{"attention_pack"}, {"query", "key", "value"}}, "_f16")},
      {"attention-unpack-wrapper", {"nuv_stack_attention_unpack_head_f16"}},
      {"flash-attention-wrapper", flash},
      {"attention-qk", gemm("attention_qk")},
      {"attention-pv", gemm("attention_pv")},
      {"worker-support", {"nuv_stack_copy_u64"}},
      {"expand-f8-wrapper", {"nuv_stack_expand_f8_f143_to_f16"}},
  };
  std::vector<DeviceKernel> kernels;
  for (KernelBuild& build : kernel_builds({.gemm_small_rows = 12,
                            .gemm_large_rows = 13,
                            .head_dimension = 72,
                            .padded_head_dimension = 80,
                            .key_block_columns = 96,
                            .small_query_rows = 12,
                            .large_query_rows = 13,
                            .small_key_rows = 96,
                            .large_key_rows = 96,
                            .expands_f8_weights = true})) {
    const auto found = entries.find(build.object);
    kernels.push_back({std::move(build.object), std::move(build.source), std::move(build.flags),
                       found != entries.end() ? found->second : none});
  }
  return kernels;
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
