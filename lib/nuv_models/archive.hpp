#pragma once
// Read access by tensor name to one safetensors file (checkpoint weights or reference
// activations), mapped read-only once. The archive keeps the mapping and nothing else: every
// lookup parses the header from it again.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "nuv_models/error.hpp"
#include "platform/mmap.hpp"
#include "platform/safetensors.hpp"

namespace nuv_models {

// The values of an F32 tensor read where the archive's mapping holds them (a copy only where the
// file leaves them unaligned), valid while the archive lives. Each weight is read once: when the
// tensor goes, its mapped pages are given back, so the file does not stay resident behind it.
class F32Tensor {
 public:
  F32Tensor() = default;
  F32Tensor(F32Tensor&& other) noexcept
      : mapped_(std::exchange(other.mapped_, {})),
        copy_(std::move(other.copy_)),
        values_(std::exchange(other.values_, {})) {}
  F32Tensor& operator=(F32Tensor&& other) noexcept {
    if (this != &other) {
      release();
      mapped_ = std::exchange(other.mapped_, {});
      copy_ = std::move(other.copy_);
      values_ = std::exchange(other.values_, {});
    }
    return *this;
  }
  F32Tensor(const F32Tensor&) = delete;
  F32Tensor& operator=(const F32Tensor&) = delete;
  ~F32Tensor() { release(); }

  std::span<const float> values() const { return values_; }
  operator std::span<const float>() const { return values_; }  // implicit, as a vector's
  std::size_t size() const { return values_.size(); }
  float operator[](std::size_t i) const { return values_[i]; }

 private:
  friend class TensorArchive;
  void release() noexcept;

  std::span<const std::byte> mapped_;  // the stored bytes, given back on release
  std::vector<float> copy_;            // only for unaligned values
  std::span<const float> values_;
};

class TensorArchive {
 public:
  // Maps the file and checks its header, which is then dropped.
  static std::expected<TensorArchive, ModelError> open(const std::filesystem::path& path);

  // Parses the header, looks `name` up and hands its view to `operation`, which
  // returns std::expected<T, ModelError>. The view borrows the mapping and must not escape.
  template <class Operation>
  auto with_tensor(std::string_view name, Operation&& operation) const
      -> std::invoke_result_t<Operation, const nuv_platform::TensorView&> {
    auto view = lookup(name);
    if (!view) return std::unexpected(std::move(view.error()));
    return std::forward<Operation>(operation)(*view);
  }

  // The file's header, parsed again, for callers that go through all of its tensors (checkpoint
  // validation).
  std::expected<nuv_platform::SafeTensors, ModelError> header() const;

  // The tensor's values, which must be stored as F32, in stored (row-major) order.
  std::expected<std::vector<float>, ModelError> tensor_f32(std::string_view name) const;
  // The same values in place, without the copy (F32Tensor); the same checks and errors.
  std::expected<F32Tensor, ModelError> tensor_f32_in_place(std::string_view name) const;
  // The tensor's shape, outermost dimension first; any dtype.
  std::expected<std::vector<std::size_t>, ModelError> tensor_shape(std::string_view name) const;

 private:
  explicit TensorArchive(nuv_platform::MappedFile mapping) : mapping_(std::move(mapping)) {}
  std::expected<nuv_platform::TensorView, ModelError> lookup(std::string_view name) const;
  // Refuses a view whose data is not F32.
  static std::expected<void, ModelError> require_f32(std::string_view name,
                                                     const nuv_platform::TensorView& view);

  nuv_platform::MappedFile mapping_;
};

}  // namespace nuv_models
