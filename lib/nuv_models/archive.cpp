#include "nuv_models/archive.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace nuv_models {

std::expected<TensorArchive, ModelError> TensorArchive::open(const std::filesystem::path& path) {
  auto mapping = nuv_platform::MappedFile::open(path);
  if (!mapping) return std::unexpected(ModelError::io(std::move(mapping.error())));
  auto checked = nuv_platform::SafeTensors::check(mapping->bytes());
  if (!checked) return std::unexpected(ModelError::safetensors(std::move(checked.error())));
  return TensorArchive(std::move(*mapping));
}

std::expected<nuv_platform::SafeTensors, ModelError> TensorArchive::header() const {
  auto header = nuv_platform::SafeTensors::parse(mapping_.bytes());
  if (!header) return std::unexpected(ModelError::safetensors(std::move(header.error())));
  return std::move(*header);
}

std::expected<nuv_platform::TensorView, ModelError> TensorArchive::lookup(
    std::string_view name) const {
  // The whole header is read and checked again, but only this entry is kept; the view's bytes
  // lie in the mapping and its shape is its own.
  auto view = nuv_platform::SafeTensors::find(mapping_.bytes(), name);
  if (!view) return std::unexpected(ModelError::safetensors(std::move(view.error())));
  return std::move(*view);
}

std::expected<void, ModelError> TensorArchive::require_f32(std::string_view name,
                                                           const nuv_platform::TensorView& view) {
  if (view.dtype != nuv_platform::Dtype::F32) {
    return std::unexpected(ModelError::invalid(
        fmt::format("{} has {} data, expected F32", name, nuv_platform::dtype_name(view.dtype))));
  }
  return {};
}

static_assert(std::endian::native == std::endian::little,
              "tensor bytes are little-endian IEEE 754 and read as they are");

std::expected<std::vector<float>, ModelError> TensorArchive::tensor_f32(
    std::string_view name) const {
  return with_tensor(
      name,
      [&](const nuv_platform::TensorView& view) -> std::expected<std::vector<float>, ModelError> {
        if (auto f32 = require_f32(name, view); !f32) return std::unexpected(f32.error());
        const std::size_t count = view.data.size() / sizeof(float);
        // Built from the stored values, not zeroed first: a checkpoint's weights are over a
        // gigabyte, and filling each fresh vector with zeros before the copy costs as much again.
        // The file's offsets keep floats aligned; an unaligned tensor takes the plain copy.
        std::vector<float> values;
        if (reinterpret_cast<std::uintptr_t>(view.data.data()) % alignof(float) == 0) {
          const auto* first = reinterpret_cast<const float*>(view.data.data());
          values.assign(first, first + count);
        } else {
          values.resize(count);
          if (count != 0) std::memcpy(values.data(), view.data.data(), count * sizeof(float));
        }
        // The copy is what callers keep: the mapped pages need not stay resident beside it
        // (a checkpoint is gigabytes, and each weight is read once).
        nuv_platform::release_mapped_pages(view.data);
        return values;
      });
}

std::expected<F32Tensor, ModelError> TensorArchive::tensor_f32_in_place(
    std::string_view name) const {
  return with_tensor(
      name, [&](const nuv_platform::TensorView& view) -> std::expected<F32Tensor, ModelError> {
        if (auto f32 = require_f32(name, view); !f32) return std::unexpected(f32.error());
        const std::size_t count = view.data.size() / sizeof(float);
        F32Tensor tensor;
        tensor.mapped_ = view.data;
        if (reinterpret_cast<std::uintptr_t>(view.data.data()) % alignof(float) == 0) {
          tensor.values_ = {reinterpret_cast<const float*>(view.data.data()), count};
        } else {
          tensor.copy_.resize(count);
          if (count != 0) std::memcpy(tensor.copy_.data(), view.data.data(), count * sizeof(float));
          tensor.values_ = tensor.copy_;
        }
        return tensor;
      });
}

void F32Tensor::release() noexcept {
  nuv_platform::release_mapped_pages(mapped_);
  mapped_ = {};
  values_ = {};
}

std::expected<std::vector<std::size_t>, ModelError> TensorArchive::tensor_shape(
    std::string_view name) const {
  return with_tensor(
      name,
      [](const nuv_platform::TensorView& view)
          -> std::expected<std::vector<std::size_t>, ModelError> { return view.shape; });
}

}  // namespace nuv_models
