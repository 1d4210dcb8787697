#include "nuv_compiler/kernels.hpp"

#include <fmt/format.h>

namespace nuv_compiler::kernels {

std::string gemm_operation(std::string_view kernel_name, bool init, bool small_rows) {
  return fmt::format("{}_{}_{}", kernel_name, init ? "init" : "accumulate",
                     small_rows ? "small_rows" : "large_rows");
}

std::string attention_qk_init(std::uint32_t rows) {
  return fmt::format("attention_qk_init_{}_rows", rows);
}

std::string attention_softmax(std::uint32_t query_rows, std::uint32_t key_rows) {
  return fmt::format("attention_softmax_{}_query_{}_key_f16", query_rows, key_rows);
}

std::string attention_pv_init(std::uint32_t rows) {
  return fmt::format("attention_pv_init_{}_rows", rows);
}

std::string attention_merge(std::uint32_t query_rows, std::uint32_t block) {
  return fmt::format("attention_merge_{}_query_{}_block_f16", query_rows, block);
}

std::string kernel_symbol(std::string_view operation) {
  return fmt::format("{}{}", kKernelSymbolPrefix, operation);
}

}  // namespace nuv_compiler::kernels
