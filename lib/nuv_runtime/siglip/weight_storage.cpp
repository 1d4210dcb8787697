/*
 * Maps a weight storage choice to its log name and to the multiply's data type; the single-tensor
 * overload forwards to the list one, where only the F143 path reads the values, taking one scale
 * over every listed tensor.
 */
#include "nuv_runtime/siglip/weight_storage.hpp"

namespace nuv_runtime::siglip {

std::string_view storage_name(SiglipWeightStorage storage) {
  return storage == SiglipWeightStorage::F16 ? "F16" : "F143";
}

nuv_compiler::GemmDataType gemm_data_type(SiglipWeightStorage storage,
                                          std::span<const float> values) {
  return gemm_data_type(storage, {values});
}

nuv_compiler::GemmDataType gemm_data_type(SiglipWeightStorage storage,
                                          std::initializer_list<std::span<const float>> tensors) {
  if (storage == SiglipWeightStorage::F16) return nuv_compiler::GemmDataType::f16();
  return nuv_compiler::GemmDataType::f16_f8_weights(blocked_data::f143_scale(tensors));
}

}  // namespace nuv_runtime::siglip
