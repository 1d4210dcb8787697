#include "kernel_effects/effects.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace nuv_kernel_effects {

float f143_to_f32(std::uint8_t bits) {
  if (bits == 0x80) return std::numeric_limits<float>::quiet_NaN();
  const int exponent = (bits >> 3) & 0xF;
  const int mantissa = bits & 0x7;
  const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -10)
                                        : std::ldexp(1.0f + mantissa / 8.0f, exponent - 8);
  return (bits & 0x80) != 0 ? -magnitude : magnitude;
}

namespace {

bool has_word(std::string_view operation, std::string_view word) {
  return operation.find(word) != std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> rows_parameter(std::string_view operation) {
  const bool gemm_like = operation.starts_with("gemm_") || operation.starts_with("attention_qk_") ||
                         operation.starts_with("attention_pv_");
  if (gemm_like && operation.ends_with("_small_rows")) return kGemmSmallRows;
  if (gemm_like && operation.ends_with("_large_rows")) return kGemmLargeRows;
  const bool block_step =
      operation.starts_with("attention_softmax_") || operation.starts_with("attention_merge_");
  if (block_step && has_word(operation, "_small_query_")) return kAttentionSmallQueryRows;
  if (block_step && has_word(operation, "_large_query_")) return kAttentionLargeQueryRows;
  return std::nullopt;
}

std::optional<std::string_view> key_rows_parameter(std::string_view operation) {
  if (!operation.starts_with("attention_softmax_")) return std::nullopt;
  if (operation.ends_with("_small_key_f16")) return kAttentionSmallKeyRows;
  if (operation.ends_with("_large_key_f16")) return kAttentionLargeKeyRows;
  return std::nullopt;
}

std::expected<void, std::string> run_kernel(const KernelBuild& kernel, const KernelCall&,
                                            const Memory&) {
  return std::unexpected(fmt::format("{}: unknown operation", kernel.operation));
}

}  // namespace nuv_kernel_effects
