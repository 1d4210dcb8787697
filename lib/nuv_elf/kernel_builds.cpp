/*
 * Turns a set of kernel dimensions into the ordered list of device objects to compile, each with
 * its source and flags. Nothing is compiled here: kernel_builds only assembles strings, so equal
 * sizes give equal lists. Three entries share one matrix-multiply source and are told apart by the
 * -D flags from gemm_flags and attention_gemm_flags. The caller's sizes go into the flags as they
 * are, zeros included.
 */
#include "nuv_elf/kernel_builds.hpp"

#include <fmt/format.h>

#include <cctype>
#include <string_view>

namespace nuv_elf {
namespace {

// The patch multiply's blocks are 64 by 64.
constexpr std::uint16_t kPatchBlock = 64;

std::string upper(std::string_view text) {
  std::string result(text);
  // std::toupper is undefined for negative values other than EOF, which a plain char may hold,
  // hence the cast to unsigned char.
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

std::string define(std::string_view name, std::uint64_t value) {
  return fmt::format("-D{}={}", name, value);
}

// A block-product build of the matrix-multiply source; the attention products pass their own
// entry symbols.
std::vector<std::string> gemm_flags(std::uint16_t inner, std::uint16_t columns,
                                    std::uint16_t small_rows, std::uint16_t large_rows) {
  return {define("GEMM_INNER_BLOCK_DIMENSION", inner), define("GEMM_OUTPUT_COLUMNS", columns),
          define("GEMM_SMALL_ROWS", small_rows), define("GEMM_LARGE_ROWS", large_rows)};
}

// Both attention products come from one source, so each needs its own symbols to be linked
// together. For product "qk", the first pass adds
// -DGEMM_INIT_SMALL_SYMBOL=nuv_stack_attention_qk_init_small_rows.
std::vector<std::string> attention_gemm_flags(std::string_view product, std::uint16_t inner,
                                              std::uint16_t columns, const KernelBuildSizes& s) {
  auto flags = gemm_flags(inner, columns, s.small_query_rows, s.large_query_rows);
  for (std::string_view step : {"init", "accumulate"}) {
    for (std::string_view size : {"small", "large"}) {
      flags.push_back(fmt::format("-DGEMM_{}_{}_SYMBOL=nuv_stack_attention_{}_{}_{}_rows",
                                  upper(step), upper(size), product, step, size));
    }
  }
  return flags;
}

}  // namespace

std::vector<KernelBuild> kernel_builds(const KernelBuildSizes& s) {
  // Built once and shared, so that the codelets agree on the head layout they exchange.
  const std::string head = define("ATTENTION_HEAD_DIMENSION", s.head_dimension);
  const std::string padded = define("ATTENTION_PADDED_HEAD_DIMENSION", s.padded_head_dimension);
  // The two attention products mirror each other: with a padded head of 80 and key blocks of 96
  // columns, "attention-qk" gets inner 80 and columns 96, "attention-pv" inner 96 and columns 80.
  std::vector<KernelBuild> builds = {
      {"runtime", "static_runtime.S", {}},
      {"patch-gemm", "gemm_f16_64_amp.S",
       gemm_flags(kPatchBlock, kPatchBlock, s.gemm_small_rows, s.gemm_large_rows)},
      {"add-f16", "add_f16.S", {}},
      {"add-bias-f16", "add_bias_f16.S", {}},
      {"relayout-f16", "relayout_f16.S", {}},
      {"gelu-relayout-f16", "gelu_relayout_f16.S", {}},
      {"layer-norm-codelet", "layer_norm_f16.cpp", {"-O1"}},
      {"layer-norm-wrapper", "layer_norm_f16.S", {}},
      {"attention-pack-codelet", "attention_pack_f16.cpp", {"-O1", head, padded}},
      {"attention-pack-wrapper", "attention_pack_f16.S", {}},
      {"attention-unpack-codelet", "attention_unpack_f16.cpp", {"-O1", head}},
      {"attention-unpack-wrapper", "attention_unpack_f16.S", {}},
      {"flash-attention-codelet",
       "flash_attention_f16.cpp",
       {head, padded, define("ATTENTION_KEY_BLOCK_COLUMNS", s.key_block_columns),
        define("ATTENTION_SMALL_QUERY_ROWS", s.small_query_rows),
        define("ATTENTION_LARGE_QUERY_ROWS", s.large_query_rows),
        define("ATTENTION_SMALL_KEY_ROWS", s.small_key_rows),
        define("ATTENTION_LARGE_KEY_ROWS", s.large_key_rows)}},
      {"flash-attention-wrapper", "flash_attention_f16.S", {}},
      {"attention-qk", "gemm_f16_64_amp.S",
       attention_gemm_flags("qk", s.padded_head_dimension, s.key_block_columns, s)},
      {"attention-pv", "gemm_f16_64_amp.S",
       attention_gemm_flags("pv", s.key_block_columns, s.padded_head_dimension, s)},
      {"worker-support", "worker_support.S", {}},
  };
  // Appended last, so the base objects keep their positions whether or not the pair is present.
  if (s.expands_f8_weights) {
    builds.push_back({"expand-f8-codelet", "expand_f8_f143_to_f16.cpp", {}});
    builds.push_back({"expand-f8-wrapper", "expand_f8_f143_to_f16.S", {}});
  }
  return builds;
}

}  // namespace nuv_elf
