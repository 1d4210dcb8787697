/*
 * Keeps the list of bindings and the joined byte buffer of a host tensor set in step. A tensor is
 * admitted only if its slice sizes add up to its data size, and its bytes and binding are then
 * appended in the same order, which is what lets a reader find each tensor by adding up the sizes
 * before it.
 */
#include "nuv_runtime/siglip/host_tensors.hpp"

#include <fmt/format.h>

#include <utility>

#include "nuv_runtime/siglip/blocked_data.hpp"
#include "platform/large_lists.hpp"

namespace nuv_runtime::siglip {

std::expected<void, RuntimeError> HostTensorSet::check_covers(const nuv_package::Binding& binding,
                                                              std::size_t size) {
  unsigned __int128 binding_bytes = 0;  // slice sizes come from the caller and may be anything
  for (const nuv_package::RegionSlice& slice : binding.slices) binding_bytes += slice.size;
  if (binding_bytes != size) {
    return std::unexpected(
        RuntimeError::message(fmt::format("host tensor {} has {} binding bytes but {} data bytes",
                                          binding.name, binding_bytes, size)));
  }
  return {};
}

void HostTensorSet::reserve(std::size_t total) {
  // Room is only ever added, so a smaller request, or a repeated one, does nothing.
  if (total <= bytes.capacity()) return;
  std::vector<std::uint8_t> grown;
  grown.reserve(total);
  // Advised before the bytes so far move in, so that they too land in large pages.
  nuv_platform::advise_large_pages(grown.data(), grown.capacity());
  grown.insert(grown.end(), bytes.begin(), bytes.end());
  bytes.swap(grown);
}

std::expected<void, RuntimeError> HostTensorSet::push(nuv_package::Binding binding,
                                                      std::vector<std::uint8_t> data) {
  if (auto covered = check_covers(binding, data.size()); !covered) return covered;
  // An empty set with too little room takes over the caller's buffer without a copy. If enough
  // room was reserved, the bytes are copied instead, because the move would throw the reservation
  // away.
  if (bytes.capacity() < data.size() && bytes.empty()) {
    bytes = std::move(data);
  } else {
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  bindings.push_back(std::move(binding));
  return {};
}

std::expected<nuv_package::Binding, RuntimeError> row_shard_binding(
    std::string name, std::uint16_t rows, std::uint16_t columns,
    std::span<const nuv_compiler::rowwise::RowShardPlacement> shards) {
  std::vector<blocked_data::BindingPiece> pieces;
  pieces.reserve(shards.size());
  for (const auto& shard : shards) {
    pieces.push_back({shard.tile, shard.address, shard.rows, shard.columns});
  }
  return blocked_data::binding_of_pieces(std::move(name), rows, columns, pieces, "f16", 2);
}

}  // namespace nuv_runtime::siglip
