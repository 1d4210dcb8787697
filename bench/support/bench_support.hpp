#pragma once
// What most benchmarks share: the helpers of measure.hpp, and the multiply most of them measure:
// the SigLIP patch embedding, 729 x 640 x 1152 in 64 x 64 blocks with row block 13, on all 1472
// tiles in the data window [0x88000, 0xE8000).

#include "nuv_compiler/gemm.hpp"
#include "support/measure.hpp"

namespace nuv_bench {

inline nuv_compiler::BlockedGemmConfig patch_embedding_config(
    nuv_compiler::GemmDataType data_type = nuv_compiler::GemmDataType::f16()) {
  return {.rows = 729,
          .inner_dimension = 640,
          .columns = 1152,
          .block_dimension = 64,
          .inner_block_dimension = 64,
          .row_block_dimension = 13,
          .tile_count = 1472,
          .data_base = nuv_exchange::kOrdinaryHighBase,
          .data_limit = nuv_exchange::kOrdinaryHighLimit,
          .data_type = data_type};
}

}  // namespace nuv_bench
