#pragma once
// Read access by tensor name to one safetensors file (checkpoint weights or reference
// activations), mapped read-only once.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>
#include <type_traits>
#include <vector>

#include "nuv_models/error.hpp"
#include "platform/mmap.hpp"
#include "platform/safetensors.hpp"

namespace nuv_models {

class TensorArchive {
 public:
  // Maps the file and checks its header; the header itself is not kept.
  static std::expected<TensorArchive, ModelError> open(const std::filesystem::path& path);

  // Looks `name` up (parsing the header again) and hands its view to `operation`, which
  // returns std::expected<T, ModelError>. The view borrows the mapping and must not escape.
  template <class Operation>
  auto with_tensor(std::string_view name, Operation&& operation) const
      -> std::invoke_result_t<Operation, const nuv_platform::TensorView&> {
    auto view = lookup(name);
    if (!view) return std::unexpected(std::move(view.error()));
    return std::forward<Operation>(operation)(*view);
  }

  // The file's header, parsed anew from the mapping; for callers that look up many tensors
  // at once (checkpoint validation) and would otherwise parse it once per tensor.
  std::expected<nuv_platform::SafeTensors, ModelError> header() const;

  // The tensor's values, which must be stored as F32, in stored (row-major) order.
  std::expected<std::vector<float>, ModelError> tensor_f32(std::string_view name) const;
  // The tensor's shape, outermost dimension first; any dtype.
  std::expected<std::vector<std::size_t>, ModelError> tensor_shape(std::string_view name) const;

 private:
  explicit TensorArchive(nuv_platform::MappedFile mapping) : mapping_(std::move(mapping)) {}
  std::expected<nuv_platform::TensorView, ModelError> lookup(std::string_view name) const;

  nuv_platform::MappedFile mapping_;
};

}  // namespace nuv_models
