/*
 * Builds the names under which device kernels are called, and reduces a plan's block sizes to the
 * two row counts that the small and large variants serve.
 */
#include "nuv_compiler/kernels.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace nuv_compiler::kernels {

std::string gemm_operation(std::string_view kernel_name, bool init, bool small_rows) {
  return fmt::format("{}_{}_{}", kernel_name, init ? "init" : "accumulate",
                     small_rows ? "small_rows" : "large_rows");
}

std::expected<RowVariants, CompileError> row_variants(std::span<const std::uint16_t> rows,
                                                      std::string_view blocks) {
  if (rows.empty()) {
    return std::unexpected(CompileError::graph(fmt::format("{} are missing", blocks)));
  }
  // Both iterators can be read because the list is not empty here. Rows {8, 7, 8} give small 7 and
  // large 8, and {8, 8} gives 8 for both; {8, 7, 6} is refused with 7 as the odd size.
  const auto [smallest, largest] = std::ranges::minmax_element(rows);
  const auto other =
      std::ranges::find_if(rows, [&](std::uint16_t r) { return r != *smallest && r != *largest; });
  if (other != rows.end()) {
    return std::unexpected(CompileError::graph(
        fmt::format("{} come in more than two sizes ({}, {} and {} rows); a kernel has only a "
                    "small and a large variant",
                    blocks, *smallest, *other, *largest)));
  }
  return RowVariants{.small = *smallest, .large = *largest};
}

std::string kernel_symbol(std::string_view operation) {
  return fmt::format("{}{}", kKernelSymbolPrefix, operation);
}

}  // namespace nuv_compiler::kernels
