#pragma once
// The tail of the SigLIP vision tower: the post layer norm over the encoder output, and the
// multihead attention-pooling head (MAP), in which a learned probe, repeated to 12 query rows,
// attends over every token; the result is projected, normalised, passed through an MLP and added
// back, so the head computes 12 identical rows. Both append to a schedule whose input is A16 row
// shards and add their weights to the host tensor set; the head works in FP16 only, and both do
// all their allocation in the one data window the caller gives.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "nuv_compiler/attention/flash_attention.hpp"
#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_compiler/schedule.hpp"
#include "nuv_models/weights.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/siglip/host_tensors.hpp"

namespace nuv_runtime::siglip {

// The head's query rows: the probe repeated.
inline constexpr std::uint16_t kMapQueryRows = 12;

// The affine layer norm of the checkpoint's "post_layernorm" over every input shard. Its scale
// and bias become the host tensor "post_layernorm.affine" [2, hidden]; the input shards end once
// the norm is appended. Returns the normalised shards (the input's tiles, rows and width).
// Errors pass unchanged: the integer-conversion error for a hidden size past 16 bits, the
// planner's, the checkpoint's, the affine tensor's and the lifetime edit's; any of them leaves the
// schedule and the host tensor set as they were.
std::expected<std::vector<nuv_compiler::rowwise::RowShardPlacement>, RuntimeError>
append_siglip_post_layer_norm(nuv_compiler::Schedule& schedule,
                              std::span<const nuv_compiler::rowwise::RowShardPlacement> input,
                              const nuv_models::SiglipWeights& model, std::uint32_t data_base,
                              std::uint32_t data_limit, HostTensorSet& host);

struct SiglipMapHead {
  // The head's result: kMapQueryRows rows by the hidden width, in A16 row shards, left open.
  std::vector<nuv_compiler::rowwise::RowShardPlacement> output;
  // The head's attention plan, which sizes the attention kernels.
  nuv_compiler::attention::FlashAttentionPlan attention;
};

// Appends the head over `input` (`rows` tokens by the hidden width): the probe as the host
// matrix "map.probe", the query projection of the probe and the key/value projection of the
// tokens (row block `row_block_dimension`; everything else runs on the 12 query rows in one row
// block), attention, the output projection, the head's layer norm, the MLP padded to whole
// 64-column blocks and the residual add. Host tensors, in order: "map.probe", "map.query.*",
// "map.key_value.*", "map.attention_output.*", "map.layernorm", "map.mlp_up.*",
// "map.mlp_down.weight", "map.mlp_down.bias". Every intermediate (and `input`) ends after its last
// consumer, except the query projection's output blocks, which stay allocated; weights, biases
// and the layer norm's rows are resident.
//
// Errors pass unchanged: size conversions, checkpoint reads (a linear layer's weight or bias whose
// length disagrees with the configuration's sizes, short or long, is named), the host matrix's,
// the linear layers', the planners' and the host pushes'. Any of them leaves the schedule and the
// host tensor set as they were.
std::expected<SiglipMapHead, RuntimeError> append_siglip_map_head(
    nuv_compiler::Schedule& schedule,
    std::span<const nuv_compiler::rowwise::RowShardPlacement> input,
    const nuv_models::SiglipWeights& model, std::uint16_t rows, std::uint16_t row_block_dimension,
    std::uint16_t tile_count, std::uint32_t data_base, std::uint32_t data_limit,
    HostTensorSet& host);

}  // namespace nuv_runtime::siglip
