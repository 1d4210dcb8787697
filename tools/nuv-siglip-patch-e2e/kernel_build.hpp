#pragma once
// The device objects every tile image may link: the static runtime, one object per kernel
// family and the worker support, built from the kernel sources with the SDK's tools one at a
// time, some with sizes taken from the finished plans, and returned in a fixed order.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nuv_compiler/attention/flash_attention.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/kernels.hpp"
#include "nuv_compiler/schedule.hpp"
#include "nuv_elf/kernel_builds.hpp"
#include "nuv_runtime/error.hpp"

namespace nuv_siglip_patch_e2e {

// Rows of the two matrix-multiply kernel variants: the smallest and the largest row shard.
using GemmKernelRows = nuv_compiler::kernels::RowVariants;

struct AttentionKernelSizes {
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;
  std::uint16_t key_block_columns = 0;
  std::uint16_t small_query_rows = 0;  // over the plan's query tasks
  std::uint16_t large_query_rows = 0;
  std::uint16_t small_key_rows = 0;  // over the plan's key/value blocks
  std::uint16_t large_key_rows = 0;
  friend bool operator==(const AttentionKernelSizes&, const AttentionKernelSizes&) = default;
};

// Everything the build list depends on.
struct KernelSizes {
  GemmKernelRows gemm;
  AttentionKernelSizes attention;
  bool expands_f8_weights = false;  // adds the 8-bit weight expansion pair
  friend bool operator==(const KernelSizes&, const KernelSizes&) = default;
};

// The rows of a multiply's left blocks (one per balanced row shard and inner block).
std::expected<GemmKernelRows, nuv_runtime::RuntimeError> gemm_kernel_rows(
    std::span<const nuv_compiler::BlockPlacement> left);
std::expected<AttentionKernelSizes, nuv_runtime::RuntimeError> attention_kernel_sizes(
    const nuv_compiler::attention::FlashAttentionPlan& attention);
// Whether any compute command expands 8-bit weights ("expand_f8_f143_to_f16").
bool expands_f8_weights(const nuv_compiler::Schedule& schedule);
// All three from the matrix-multiply plan (whose schedule holds the whole graph on the encoder
// road) and the attention plan that sizes the attention kernels.
std::expected<KernelSizes, nuv_runtime::RuntimeError> kernel_sizes(
    const nuv_compiler::BlockedGemmPlan& plan,
    const nuv_compiler::attention::FlashAttentionPlan& attention);

using nuv_elf::KernelBuild;

// The device build list for these sizes: 17 objects, or 19 with the expansion pair last.
std::vector<KernelBuild> kernel_builds(const KernelSizes& sizes);
// Indexes into `kernel_builds` in the order they are built: list order, except that the
// expansion pair, when present, is built third and fourth, right after the patch multiply.
std::vector<std::size_t> kernel_build_order(std::size_t object_count);

// Where the kernel sources are, fixed when the program is built.
std::filesystem::path kernel_source_directory();
// The system temporary directory (TMPDIR, else /tmp) joined with "nuv-siglip-patch-{pid}".
std::filesystem::path kernel_artifact_directory();
// Creates the directory with mode 0700, or accepts an existing one only when it is a real
// directory (not a symbolic link) owned by this user and writable by no one else: its name is
// predictable in a shared directory, and another user must not be able to swap our objects.
std::expected<void, nuv_runtime::RuntimeError> prepare_artifact_directory(
    const std::filesystem::path& directory);

// Builds the list with the SDK named by OMBREL_SDK_ENABLED (required before anything is built)
// into the artifact directory and returns each object's bytes in list order. The first failing
// build ends the call with its toolchain error unchanged; objects already built stay in place.
std::expected<std::vector<std::vector<std::uint8_t>>, nuv_runtime::RuntimeError> compile_objects(
    const KernelSizes& sizes);
std::expected<std::vector<std::vector<std::uint8_t>>, nuv_runtime::RuntimeError> compile_objects(
    const nuv_compiler::BlockedGemmPlan& plan,
    const nuv_compiler::attention::FlashAttentionPlan& attention);

// Every FP16 matrix-multiply command ("gemm_f16_{init,accumulate}_{small,large}_rows") must run
// on as many rows as its kernel variant was built for, else "matrix multiply {operation} on
// {rows} rows cannot use the kernel built for {built} rows". Commands whose shape has been
// discarded carry no row count and are not judged.
std::expected<void, nuv_runtime::RuntimeError> check_gemm_kernel_rows(
    const nuv_compiler::Schedule& schedule, const GemmKernelRows& built);

}  // namespace nuv_siglip_patch_e2e
