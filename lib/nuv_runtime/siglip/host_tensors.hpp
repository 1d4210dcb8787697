#pragma once
// The host tensors of a run: every constant the compiled graph needs on the card (pixels,
// weights, biases, layer-norm parameters, host-supplied activations) as a binding that says
// which bytes land on which tile at which address, plus the bytes themselves, already in the
// device's element order. The end-to-end program owns the one set of a run; the graph builders
// append to it, and its bindings and bytes become the host call's inputs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_package/application.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/siglip/blocked_data.hpp"

namespace nuv_runtime::siglip {

struct HostTensorSet {
  // In the order the tensors were added. A binding's slice offsets count from 0 within its own
  // tensor: the k-th tensor's bytes start after the bytes of the k - 1 before it.
  std::vector<nuv_package::Binding> bindings;
  // Every added tensor's bytes, concatenated in the same order.
  std::vector<std::uint8_t> bytes;

  // Room for `total` bytes of tensors in all. A caller that knows the set's size, or a bound on
  // it, spares the regrowth copies and their peak of twice the set; room never written stays
  // virtual. Every byte of the set is written, so the room is asked for in large pages: a fault
  // per large page instead of one per small page.
  void reserve(std::size_t total);

  // Adds a tensor whose slices cover exactly `data`; otherwise fails with "host tensor {} has {}
  // binding bytes but {} data bytes" and leaves the set unchanged.
  std::expected<void, RuntimeError> push(nuv_package::Binding binding,
                                         std::vector<std::uint8_t> data);

  // The same for a tensor of `size` bytes that `write` packs straight into the set (it gets them
  // zeroed and returns nothing or an error), sparing a copy of every byte. A failed check or
  // write leaves the set unchanged.
  template <class Write>
  std::expected<void, RuntimeError> push_written(nuv_package::Binding binding, std::size_t size,
                                                 Write&& write) {
    if (auto covered = check_covers(binding, size); !covered) return covered;
    const std::size_t start = bytes.size();
    bytes.resize(start + size);
    if (auto written = write(std::span(bytes).subspan(start)); !written) {
      bytes.resize(start);
      return std::unexpected(written.error());
    }
    bindings.push_back(std::move(binding));
    return {};
  }

 private:
  static std::expected<void, RuntimeError> check_covers(const nuv_package::Binding& binding,
                                                        std::size_t size);
};

// The one way a builder changes a host tensor set: through an edit opened on it, which either is
// committed whole or, destroyed without a commit (a refusal part-way), cuts the set back to the
// tensors and bytes it had when the edit opened. Only the two sizes are remembered, so a restore
// costs nothing but the cut; edits nest, an inner one's commit being taken back by an outer
// one's restore.
class HostTensorEdit {
 public:
  explicit HostTensorEdit(HostTensorSet& host)
      : host_(host), bindings_(host.bindings.size()), bytes_(host.bytes.size()) {}
  ~HostTensorEdit() {
    if (committed_) return;
    host_.bindings.erase(host_.bindings.begin() + static_cast<std::ptrdiff_t>(bindings_),
                         host_.bindings.end());
    host_.bytes.resize(bytes_);
  }
  HostTensorEdit(const HostTensorEdit&) = delete;
  HostTensorEdit& operator=(const HostTensorEdit&) = delete;

  void commit() { committed_ = true; }

 private:
  HostTensorSet& host_;
  std::size_t bindings_ = 0;
  std::size_t bytes_ = 0;
  bool committed_ = false;
};

// Adds the FP16 matrix [rows, columns] held in `placements` as the tensor `name` with one slice
// per block, packed in `layout`'s order straight into the set, `value` called with each
// element's whole-matrix (row, column). The binding's, the packer's and the set's checks refuse
// before anything is added.
template <blocked_data::ValueFunction Value>
std::expected<void, RuntimeError> push_f16_blocks(
    HostTensorSet& host, std::string name, std::uint16_t rows, std::uint16_t columns,
    std::span<const nuv_compiler::BlockPlacement> placements, blocked_data::BlockLayout layout,
    Value&& value) {
  auto binding =
      blocked_data::block_binding_typed(std::move(name), rows, columns, placements, "f16", 2);
  if (!binding) return std::unexpected(binding.error());
  const auto size = blocked_data::packed_size(placements, layout, 2);
  if (!size) return std::unexpected(size.error());
  return host.push_written(std::move(*binding), *size, [&](std::span<std::uint8_t> out) {
    return blocked_data::blocked_matrix_f16_into(out, placements, layout, value);
  });
}

// The binding of an FP16 matrix held in row shards: dtype "f16", shape [rows, columns], one
// slice per shard in order (shard rows x shard columns x 2 bytes on its physical tile at its
// address). A logical tile outside the card gives the exchange error.
std::expected<nuv_package::Binding, RuntimeError> row_shard_binding(
    std::string name, std::uint16_t rows, std::uint16_t columns,
    std::span<const nuv_compiler::rowwise::RowShardPlacement> shards);

}  // namespace nuv_runtime::siglip
