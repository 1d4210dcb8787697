#pragma once
// The program's settings, all read from environment variables, each at the step that needs it,
// so that a missing or malformed variable stops the run only after the earlier steps' work.
//
// Four kinds of variable: a flag is on when present, whatever its bytes; a path is used as
// given, any byte string; an optional text that is not valid UTF-8 counts as absent; a required
// text that is absent or not valid UTF-8 is missing ("{name} must be set"). Whole numbers are
// plain decimal with one optional leading plus sign; nothing is trimmed from any number.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nuv_compiler/memory_policy.hpp"
#include "nuv_exchange/tile_memory.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/siglip/weight_storage.hpp"

namespace nuv_siglip_patch_e2e {

namespace variables {
inline constexpr std::string_view kModel = "NUV_SIGLIP_MODEL";
inline constexpr std::string_view kReference = "NUV_SIGLIP_REFERENCE";
inline constexpr std::string_view kMapOnly = "NUV_SIGLIP_MAP_ONLY";
inline constexpr std::string_view kPostNormOnly = "NUV_SIGLIP_POST_NORM_ONLY";
inline constexpr std::string_view kRowBlockRows = "NUV_SIGLIP_ROW_BLOCK_ROWS";
inline constexpr std::string_view kLayerCount = "NUV_SIGLIP_LAYER_COUNT";
inline constexpr std::string_view kResidentOrder = "NUV_SIGLIP_RESIDENT_ORDER";
inline constexpr std::string_view kTransientOrder = "NUV_SIGLIP_TRANSIENT_ORDER";
inline constexpr std::string_view kResidentHeadroom = "NUV_SIGLIP_RESIDENT_HEADROOM";
inline constexpr std::string_view kWeightStorage = "NUV_SIGLIP_WEIGHT_STORAGE";
inline constexpr std::string_view kRetainProfileMetadata = "NUV_SIGLIP_RETAIN_PROFILE_METADATA";
inline constexpr std::string_view kSdk = "OMBREL_SDK_ENABLED";
inline constexpr std::string_view kMemoryProfileOutput = "NUV_MEMORY_PROFILE_OUTPUT";
inline constexpr std::string_view kPackageOutput = "NUV_SIGLIP_PACKAGE_OUTPUT";
inline constexpr std::string_view kInputOutput = "NUV_SIGLIP_INPUT_OUTPUT";
inline constexpr std::string_view kBuildOnly = "NUV_SIGLIP_BUILD_ONLY";
inline constexpr std::string_view kConfig = "NUV_CONFIG";
inline constexpr std::string_view kBootloader = "NUV_BOOTLOADER";
inline constexpr std::string_view kDevice = "NUV_DEVICE";
inline constexpr std::string_view kF16MaxError = "NUV_F16_MAX_ERROR";
// The C library's start-up settings (see large_page_heap_tunables).
inline constexpr std::string_view kGlibcTunables = "GLIBC_TUNABLES";
}  // namespace variables

// Every tile of the card; headroom entries must name one of them.
inline constexpr std::uint16_t kTileCount = 1472;
// Where the encoder's ordinary-low SRAM region begins.
inline constexpr std::uint32_t kOrdinaryLowBase = nuv_exchange::kOrdinaryLowBase;
inline constexpr std::string_view kDefaultReference = "profiles/siglip/reference-b1.safetensors";
inline constexpr std::string_view kDefaultDevice = "/dev/nuv0";
inline constexpr std::string_view kSdkBootloader = "bin/nuv/tile_bootloader_nuv2.elf";
inline constexpr float kDefaultF16MaxError = 0.2f;

// The four kinds of reading.
bool env_flag(std::string_view name);
std::optional<std::filesystem::path> env_path(std::string_view name);
std::optional<std::string> env_text(std::string_view name);
std::expected<std::string, nuv_runtime::RuntimeError> required_env(std::string_view name);

// The variable as a 32-bit float ("1e-1", "-2.5", "inf", "NaN"), else `default_value`.
std::expected<float, nuv_runtime::RuntimeError> env_f32(std::string_view name, float default_value);

// The variable's comma-separated region names ("ordinary-low", "interleaved", "ordinary-high",
// blanks around each trimmed, repeats kept), else a copy of `default_order`.
std::expected<std::vector<nuv_compiler::Nuv21MemoryRegion>, nuv_runtime::RuntimeError>
memory_region_order(std::string_view name,
                    const std::vector<nuv_compiler::Nuv21MemoryRegion>& default_order);

// The NUV21 policy over [0x68000, data_limit) with the resident order, then the transient order,
// read from the environment; its headroom is empty.
std::expected<nuv_compiler::MemoryPolicy, nuv_runtime::RuntimeError> encoder_memory_policy(
    std::uint32_t data_limit);

// NUV_SIGLIP_RESIDENT_HEADROOM as one byte count per tile (all tiles start at 0, later entries
// for a tile replace earlier ones); none when the variable is absent.
std::expected<std::optional<std::vector<std::uint32_t>>, nuv_runtime::RuntimeError>
resident_headroom();

// NUV_SIGLIP_ROW_BLOCK_ROWS as an unsigned 16-bit number; none when absent.
std::expected<std::optional<std::uint16_t>, nuv_runtime::RuntimeError> row_block_override();

// NUV_SIGLIP_LAYER_COUNT (default 1), which must lie in 1..checkpoint_layers.
std::expected<std::size_t, nuv_runtime::RuntimeError> layer_count(std::size_t checkpoint_layers);

// NUV_SIGLIP_WEIGHT_STORAGE: exactly "f16" or "f143"; F143 when absent.
std::expected<nuv_runtime::siglip::SiglipWeightStorage, nuv_runtime::RuntimeError> weight_storage();

// The settings read between the patch-embedding stage and the first encoder layer, in their
// reading order: the layer count, the memory policy (resident order, transient order, then the
// headroom over the policy's own) and the weight storage. The first bad one stops the reading.
struct EncoderSettings {
  std::size_t layer_count = 1;
  nuv_compiler::MemoryPolicy memory = {};
  nuv_runtime::siglip::SiglipWeightStorage weight_storage =
      nuv_runtime::siglip::SiglipWeightStorage::F143;
};
std::expected<EncoderSettings, nuv_runtime::RuntimeError> read_encoder_settings(
    std::size_t checkpoint_layers, std::uint32_t data_limit);

// Most of a build's memory is millions of small schedule buffers, each written once, and the first
// touch of every small page is a fault: the C library's allocator takes its heap in large pages
// when its start-up settings say so. The GLIBC_TUNABLES value that says so, from the one the
// program started with (the caller's settings kept before it); none when that one already has the
// allocator's page setting, the caller's or the program's own.
std::optional<std::string> large_page_heap_tunables(std::optional<std::string_view> current);
// Starts the program again with large_page_heap_tunables' value, unless it gives none; where the
// start fails, carries on as it was.
void restart_with_large_page_heap(char** argv);

// Paths and texts with their defaults.
std::filesystem::path default_model_directory();
std::filesystem::path model_directory();
std::filesystem::path reference_path();
std::string device_path();
std::filesystem::path bootloader_path(const std::filesystem::path& sdk);

}  // namespace nuv_siglip_patch_e2e
