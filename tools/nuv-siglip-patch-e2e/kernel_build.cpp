/*
 * Compiles the device kernels that a matrix multiply plan and an attention plan need, and returns
 * their object bytes. The plans are first reduced to a few row counts and dimensions, which become
 * a list of compile jobs. The jobs run in a per-process temporary directory, in an order of their
 * own, but the objects come back in list order. Because kernels are built for fixed row counts,
 * check_gemm_kernel_rows can compare a schedule with the counts that were built.
 */
#include "kernel_build.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "environment.hpp"
#include "nuv_compiler/kernels.hpp"
#include "nuv_elf/toolchain.hpp"
#include "platform/debug.hpp"
#include "platform/mmap.hpp"
#include "platform/temporary_directory.hpp"

namespace nuv_siglip_patch_e2e {

namespace {

using nuv_runtime::RuntimeError;
using Objects = std::vector<std::vector<std::uint8_t>>;

// The expansion pair follows the base objects in the list but is built after the first two.
constexpr std::size_t kExpansionBuiltAfter = 2;

// Prepares the directory, compiles every job, then reads the objects back. The first failure ends
// the whole build, so callers get either a full list or an error.
std::expected<Objects, RuntimeError> build(const std::filesystem::path& sdk,
                                           const KernelSizes& sizes) {
  const auto directory = kernel_artifact_directory();
  if (auto prepared = prepare_artifact_directory(directory); !prepared) {
    return std::unexpected(prepared.error());
  }
  const auto toolchain = nuv_elf::Toolchain::from_sdk(sdk);
  const auto sources = kernel_source_directory();
  const auto builds = kernel_builds(sizes);
  // Slots are filled by list index and not by compile order, so the objects read back below line
  // up with kernel_builds.
  std::vector<std::filesystem::path> object_paths(builds.size());
  for (const std::size_t index : kernel_build_order(builds.size())) {
    const KernelBuild& kernel = builds[index];
    auto artifact =
        toolchain.compile(sources / kernel.source, directory, kernel.object, kernel.flags);
    if (!artifact) return std::unexpected(RuntimeError(std::move(artifact.error())));
    object_paths[index] = artifact->object;
  }
  Objects objects;
  objects.reserve(builds.size());
  for (const auto& path : object_paths) {
    const auto file = nuv_platform::MappedFile::open(path);
    if (!file) return std::unexpected(RuntimeError(file.error()));
    const auto bytes = file->bytes();
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // The bytes are copied out because file, and the mapping it holds, goes away at the end of
    // each pass.
    objects.emplace_back(data, data + bytes.size());
  }
  return objects;
}

}  // namespace

// Boils the row counts of all left blocks, repeats included, down to the small and large variant
// the kernels are built for. An empty plan is refused first, since it has no row count to choose
// from.
std::expected<GemmKernelRows, RuntimeError> gemm_kernel_rows(
    std::span<const nuv_compiler::BlockPlacement> left) {
  if (left.empty()) {
    return std::unexpected(RuntimeError::message("matrix multiply plan has no left blocks"));
  }
  std::vector<std::uint16_t> rows;
  rows.reserve(left.size());
  for (const nuv_compiler::BlockPlacement& block : left) rows.push_back(block.rows);
  const auto variants = nuv_compiler::kernels::row_variants(rows, "matrix multiply left blocks");
  if (!variants) return std::unexpected(RuntimeError(variants.error()));
  return *variants;
}

std::expected<AttentionKernelSizes, RuntimeError> attention_kernel_sizes(
    const nuv_compiler::attention::FlashAttentionPlan& attention) {
  // Both lists are needed: the query variants come from the tasks and the key variants from the
  // key/value blocks.
  if (attention.tasks.empty() || attention.key_values.empty()) {
    return std::unexpected(
        RuntimeError::message("attention plan has no query tasks or no key/value blocks"));
  }
  // The rows the planner's size words select, so that every call matches the variant it calls.
  const auto query = nuv_compiler::attention::query_row_variants(attention.tasks);
  if (!query) return std::unexpected(RuntimeError(query.error()));
  const auto key = nuv_compiler::attention::key_row_variants(attention.key_values);
  if (!key) return std::unexpected(RuntimeError(key.error()));
  return AttentionKernelSizes{.head_dimension = attention.head_dimension,
                              .padded_head_dimension = attention.padded_head_dimension,
                              .key_block_columns = attention.key_block_columns,
                              .small_query_rows = query->small,
                              .large_query_rows = query->large,
                              .small_key_rows = key->small,
                              .large_key_rows = key->large};
}

// Phases that are not compute phases give a null pointer and are skipped, and the search stops at
// the first match. The answer decides whether the expansion kernels are asked for in the build
// list.
bool expands_f8_weights(const nuv_compiler::Schedule& schedule) {
  return std::ranges::any_of(schedule.phases, [](const nuv_compiler::Phase& phase) {
    const auto* compute = phase.as_compute();
    return compute != nullptr &&
           std::ranges::any_of(compute->commands, [](const nuv_compiler::KernelCommand& command) {
             return command.specialization.operation == nuv_compiler::kernels::kExpandF8F143ToF16;
           });
  });
}

std::expected<KernelSizes, RuntimeError> kernel_sizes(
    const nuv_compiler::BlockedGemmPlan& plan,
    const nuv_compiler::attention::FlashAttentionPlan& attention) {
  // The matrix multiply plan is examined first, so its error is the one reported when both plans
  // are bad. Only that plan's schedule is searched for weight expansion.
  const auto gemm = gemm_kernel_rows(plan.left);
  if (!gemm) return std::unexpected(gemm.error());
  const auto sizes = attention_kernel_sizes(attention);
  if (!sizes) return std::unexpected(sizes.error());
  return KernelSizes{*gemm, *sizes, expands_f8_weights(plan.schedule)};
}

// Flattens the nested sizes into the toolchain's single parameter set. The field names keep the
// many counts of similar type from being swapped unnoticed.
std::vector<KernelBuild> kernel_builds(const KernelSizes& sizes) {
  const AttentionKernelSizes& a = sizes.attention;
  return nuv_elf::kernel_builds({.gemm_small_rows = sizes.gemm.small,
                                 .gemm_large_rows = sizes.gemm.large,
                                 .head_dimension = a.head_dimension,
                                 .padded_head_dimension = a.padded_head_dimension,
                                 .key_block_columns = a.key_block_columns,
                                 .small_query_rows = a.small_query_rows,
                                 .large_query_rows = a.large_query_rows,
                                 .small_key_rows = a.small_key_rows,
                                 .large_key_rows = a.large_key_rows,
                                 .expands_f8_weights = sizes.expands_f8_weights});
}

// Gives the compile order as indices into the build list. If the base count were 5 and the list
// held 7 objects, the order would be 0, 1, 5, 6, 2, 3, 4. Without expansion objects the middle
// loop adds nothing and the order is simply ascending.
std::vector<std::size_t> kernel_build_order(std::size_t object_count) {
  std::vector<std::size_t> order;
  order.reserve(object_count);
  // The min here and in the last loop keeps a list shorter than the usual bounds from producing
  // indices past its end.
  for (std::size_t index = 0; index < std::min(object_count, kExpansionBuiltAfter); ++index) {
    order.push_back(index);
  }
  for (std::size_t index = nuv_elf::kBaseKernelBuildCount; index < object_count; ++index)
    order.push_back(index);
  for (std::size_t index = kExpansionBuiltAfter;
       index < std::min(object_count, nuv_elf::kBaseKernelBuildCount); ++index) {
    order.push_back(index);
  }
  return order;
}

std::filesystem::path kernel_source_directory() {
  return NUV_KERNEL_SOURCE_DIRECTORY;
}

// The process id keeps runs at the same time apart. Repeated calls in one process give the same
// path, so prepare_artifact_directory must accept a directory that already exists.
std::filesystem::path kernel_artifact_directory() {
  return nuv_platform::temporary_directory() / fmt::format("nuv-siglip-patch-{}", ::getpid());
}

// Creates the directory for its owner alone, or accepts an existing one only if it is a real
// directory, owned by this user and not writable by others. The temporary directory may be shared,
// and objects written here are read back as kernels, so nobody else should be able to replace
// them. Missing parent directories are not created.
std::expected<void, RuntimeError> prepare_artifact_directory(
    const std::filesystem::path& directory) {
  const std::string shown = nuv_platform::debug_quote(directory.string());
  if (::mkdir(directory.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) {
    return std::unexpected(RuntimeError(nuv_platform::IoError::from_errno(
        errno, fmt::format("creating kernel artifact directory {}", shown))));
  }
  struct stat status {};
  // lstat looks at the entry itself; stat would follow a symbolic link, and the link test below
  // could never succeed.
  if (::lstat(directory.c_str(), &status) != 0) {
    return std::unexpected(RuntimeError(nuv_platform::IoError::from_errno(
        errno, fmt::format("inspecting kernel artifact directory {}", shown))));
  }
  std::string refusal;
  if (S_ISLNK(status.st_mode)) {
    refusal = "is a symbolic link";
  } else if (!S_ISDIR(status.st_mode)) {
    refusal = "is not a directory";
  } else if (status.st_uid != ::geteuid()) {
    // The effective user is compared because that is the owner mkdir gives to a new directory.
    refusal = fmt::format("belongs to user {}", status.st_uid);
  } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Write access for group or others is refused, but read access is not: 0755 passes and 0775
    // fails. The mask drops the file type bits, so the message shows 775.
    refusal = fmt::format("is writable by other users (mode {:o})", status.st_mode & 07777);
  } else {
    return {};
  }
  return std::unexpected(RuntimeError(nuv_platform::IoError::other(
      fmt::format("kernel artifact directory {} {}", shown, refusal))));
}

std::expected<Objects, RuntimeError> compile_objects(const KernelSizes& sizes) {
  const auto sdk = required_env(variables::kSdk);
  if (!sdk) return std::unexpected(sdk.error());
  return build(*sdk, sizes);
}

std::expected<Objects, RuntimeError> compile_objects(
    const nuv_compiler::BlockedGemmPlan& plan,
    const nuv_compiler::attention::FlashAttentionPlan& attention) {
  // The SDK variable is checked before the plans are examined, so a missing one is reported first.
  const auto sdk = required_env(variables::kSdk);
  if (!sdk) return std::unexpected(sdk.error());
  const auto sizes = kernel_sizes(plan, attention);
  if (!sizes) return std::unexpected(sizes.error());
  return build(*sdk, *sizes);
}

// Finds the first command whose row count differs from that of the kernel it names. Such a kernel
// has its row count built in, so it cannot serve a block of another size.
std::expected<void, RuntimeError> check_gemm_kernel_rows(const nuv_compiler::Schedule& schedule,
                                                         const GemmKernelRows& built) {
  // The last flag decides the expected rows: true goes with the small count and false with the
  // large one. The flag before it changes the operation name but not the count.
  const std::array<std::pair<std::string, std::uint16_t>, 4> variants = {{
      {nuv_compiler::kernels::gemm_operation("gemm_f16", true, true), built.small},
      {nuv_compiler::kernels::gemm_operation("gemm_f16", false, true), built.small},
      {nuv_compiler::kernels::gemm_operation("gemm_f16", true, false), built.large},
      {nuv_compiler::kernels::gemm_operation("gemm_f16", false, false), built.large},
  }};
  for (const nuv_compiler::Phase& phase : schedule.phases) {
    const auto* compute = phase.as_compute();
    if (compute == nullptr) continue;
    for (const nuv_compiler::KernelCommand& command : compute->commands) {
      const auto& key = command.specialization;
      // A command without a shape has no row count to compare, and shape[0] below needs at least
      // one entry.
      if (key.shape.empty()) continue;
      const auto variant = std::ranges::find(variants, key.operation.str(),
                                             &std::pair<std::string, std::uint16_t>::first);
      // Operations outside the table are passed over unchecked. If the small kernel was built for
      // 8 rows, a command that names it with a first dimension of 6 falls through to the error.
      if (variant == variants.end() || key.shape[0] == variant->second) continue;
      return std::unexpected(RuntimeError::message(
          fmt::format("matrix multiply {} on {} rows cannot use the kernel built for {} rows",
                      key.operation, key.shape[0], variant->second)));
    }
  }
  return {};
}

}  // namespace nuv_siglip_patch_e2e
