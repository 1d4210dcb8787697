#pragma once
// Attention requests for the attention tests: one batch, all heads side by side, automatic block
// sizes and the encoder's data window.

#include <cstdint>

#include "nuv_compiler/attention/flash_attention.hpp"

namespace nuv_compiler::testing {

inline constexpr std::uint32_t kAttentionBase = 0x88000;
inline constexpr std::uint32_t kAttentionLimit = 0xE8000;

inline attention::FlashAttentionConfig attention_config(std::uint16_t heads,
                                                        std::uint16_t head_dimension,
                                                        std::uint16_t query_length,
                                                        std::uint16_t sequence_length,
                                                        std::uint16_t tiles) {
  return attention::FlashAttentionConfig{
      .batch_size = 1,
      .query_sequence_length = query_length,
      .sequence_length = sequence_length,
      .hidden_size = static_cast<std::uint16_t>(heads * head_dimension),
      .attention_heads = heads,
      .query_block_rows = 0,
      .key_block_rows = 0,
      .tile_count = tiles,
      .data_base = kAttentionBase,
      .data_limit = kAttentionLimit};
}

}  // namespace nuv_compiler::testing
