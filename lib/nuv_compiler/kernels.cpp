#include "nuv_compiler/kernels.hpp"

#include <fmt/format.h>

namespace nuv_compiler::kernels {

std::string gemm_operation(std::string_view kernel_name, bool init, bool small_rows) {
  return fmt::format("{}_{}_{}", kernel_name, init ? "init" : "accumulate",
                     small_rows ? "small_rows" : "large_rows");
}

std::string kernel_symbol(std::string_view operation) {
  return fmt::format("{}{}", kKernelSymbolPrefix, operation);
}

}  // namespace nuv_compiler::kernels
