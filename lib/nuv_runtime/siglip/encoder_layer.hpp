#pragma once
// One SigLIP encoder layer appended to the run's schedule: a pre-norm transformer block in FP16 on
// the tiles. Layer norm 1, one fused query/key/value projection, flash attention, the attention
// output projection and a residual add onto the layer input; then layer norm 2, the MLP (up
// projection padded to whole 64-column blocks, GeLU, down projection) and a second residual add.
// Activations enter and leave as A16 row shards; the planning is the compiler's, this fixes the
// order of the steps, their configurations, the lifetime edits between them and the host tensors
// of the layer's weights, biases and layer-norm parameters.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "nuv_compiler/attention/flash_attention.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/memory_policy.hpp"
#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_compiler/schedule.hpp"
#include "nuv_exchange/tile_memory.hpp"
#include "nuv_models/weights.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/siglip/host_tensors.hpp"
#include "nuv_runtime/siglip/weight_storage.hpp"

namespace nuv_runtime::siglip {

// The data window of every configuration the layer builds: the ordinary-high SRAM region.
inline constexpr std::uint32_t kEncoderDataBase = nuv_exchange::kOrdinaryHighBase;
inline constexpr std::uint32_t kEncoderDataLimit = nuv_exchange::kOrdinaryHighLimit;

struct SiglipEncoderLayerConfig {
  std::size_t layer = 0;      // the checkpoint layer, and the "encoder_layer_{:02}" tensor prefix
  std::uint16_t rows = 0;     // tokens
  std::uint16_t columns = 0;  // the hidden width, a multiple of 64
  std::uint16_t row_block_dimension = 0;  // of every matrix multiply
  std::uint16_t tile_count = 0;
  nuv_compiler::MemoryPolicy memory = {};
  SiglipWeightStorage weight_storage = SiglipWeightStorage::F143;
  // Keeps the second layer norm's output and the GeLU output alive for host outputs.
  bool retain_diagnostics = false;
};

struct SiglipEncoderLayer {
  // The layer output, the next layer's input; never ended by the layer.
  std::vector<nuv_compiler::rowwise::RowShardPlacement> output;
  // The second layer norm's output shards and the GeLU output blocks (A16, 64 columns each);
  // ended by the layer unless it retains diagnostics.
  std::vector<nuv_compiler::rowwise::RowShardPlacement> norm2;
  std::vector<nuv_compiler::BlockPlacement> mlp_gelu;
  // The layer's attention plan, which sizes the attention kernels.
  nuv_compiler::attention::FlashAttentionPlan attention;
};

// Appends the layer over `input` (rows x columns) and adds its host tensors, in this order, each
// "encoder_layer_{:02}." + name: "layer_norm1.affine", "qkv.weight", "qkv.bias",
// "attention_output.weight", "attention_output.bias", "layer_norm2.affine", "mlp_up.weight",
// "mlp_up.bias", "mlp_down.weight", "mlp_down.bias". The projection weights are FP16 or 8-bit
// 1-4-3 (q, k and v sharing one scale) by the storage; biases and affine rows are FP16. Logs the
// INFO span "siglip_encoder_layer" (field `layer`) around "planning SigLIP encoder stage" events
// (`stage` "norm1_qkv", "attention", "attention_output", "norm2_mlp") and a last "planned SigLIP
// encoder layer" (`stage` "complete"). Every consumed tensor, the input included, ends right after
// its last consumer; weights, biases and affine rows are resident.
//
// The policy's "invalid tile-memory policy" comes before anything is logged or appended. Later
// errors pass unchanged: the planners', the checkpoint's (a tensor whose length disagrees with the
// sizes is named), the host pushes' and the integer-conversion error for a fused width
// 3 x columns, a head count or an MLP width past 16 bits. Any refusal leaves the schedule and the
// host tensor set as they were.
std::expected<SiglipEncoderLayer, RuntimeError> append_siglip_encoder_layer(
    nuv_compiler::Schedule& schedule,
    std::span<const nuv_compiler::rowwise::RowShardPlacement> input,
    const nuv_models::SiglipWeights& model, const SiglipEncoderLayerConfig& config,
    HostTensorSet& host);

}  // namespace nuv_runtime::siglip
