#pragma once
// Reader of the safetensors format: an 8-byte little-endian header length, a JSON header that
// maps each tensor name to its dtype, shape and byte range, then the tensor bytes.
//
// Parsing checks everything a later read relies on, so a view handed out always lies inside
// the file and holds exactly shape × dtype-size bytes: the header stays within the file and
// under a size limit, every dtype is known, every byte count is computed without wrapping and
// matches its range, and the ranges tile the data section with neither gap nor overlap.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_platform {

enum class Dtype : std::uint8_t {
  Bool,
  U8,
  I8,
  F8_E5M2,
  F8_E4M3,
  I16,
  U16,
  F16,
  BF16,
  I32,
  U32,
  F32,
  F64,
  I64,
  U64,
};

// The name as the format writes it: "F32", "BF16", "BOOL", ...
std::string_view dtype_name(Dtype dtype);
std::optional<Dtype> dtype_from_name(std::string_view name);
std::size_t dtype_size(Dtype dtype);

// Largest header accepted; real headers are a few hundred kilobytes at most.
inline constexpr std::uint64_t kMaxSafeTensorsHeader = 100'000'000;

struct SafeTensorsError {
  enum class Kind : std::uint8_t {
    HeaderTooSmall,       // fewer than 8 bytes
    HeaderTooLarge,       // header length above the limit
    InvalidHeaderLength,  // header runs past the end of the file
    InvalidHeader,        // header is not UTF-8 or does not start with '{'
    InvalidHeaderJson,    // header is not a JSON object of the expected form
    InvalidTensorEntry,   // an entry lacks dtype, shape or offsets, or has the wrong kinds
    UnknownDtype,         // a dtype the format does not define
    ValidationOverflow,   // shape × dtype size does not fit in 64 bits
    TensorInvalidInfo,    // byte range length differs from shape × dtype size
    InvalidOffset,        // ranges overlap, leave a gap, or run backwards
    IncompleteBuffer,     // ranges do not end where the data section ends
    TensorNotFound,       // lookup of a name that is not in the file
  };

  Kind kind;
  std::string subject;  // tensor name, or the JSON reader's message for InvalidHeaderJson
  std::string detail;   // dtype name or entry problem
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  std::string message() const;
  std::string debug() const;
  friend bool operator==(const SafeTensorsError&, const SafeTensorsError&) = default;
};

struct TensorInfo {
  Dtype dtype;
  std::vector<std::size_t> shape;
  std::uint64_t begin;  // byte range within the data section
  std::uint64_t end;
};

// One tensor: its shape (a copy, so the view does not depend on the parsed header) and its
// bytes inside the file, valid while the file's bytes are.
struct TensorView {
  Dtype dtype;
  std::vector<std::size_t> shape;
  std::span<const std::byte> data;
};

class SafeTensors {
 public:
  // Parses and checks the header of a whole file's bytes. The bytes are borrowed and must
  // outlive the result.
  static std::expected<SafeTensors, SafeTensorsError> parse(std::span<const std::byte> file);

  // Exact-name lookup; a missing name fails with "tensor `{}` not found".
  std::expected<TensorView, SafeTensorsError> tensor(std::string_view name) const;

  // `parse` without keeping anything: the same checks, the same error.
  static std::expected<void, SafeTensorsError> check(std::span<const std::byte> file);
  // `parse` then `tensor(name)`, with the same result and the same error, at a fraction of the
  // cost: the header streams past once, every entry is checked, and only `name`'s is kept.
  static std::expected<TensorView, SafeTensorsError> find(std::span<const std::byte> file,
                                                          std::string_view name);

  const std::map<std::string, TensorInfo, std::less<>>& tensors() const { return tensors_; }
  const std::map<std::string, std::string, std::less<>>& metadata() const { return metadata_; }

 private:
  std::span<const std::byte> data_;
  std::map<std::string, TensorInfo, std::less<>> tensors_;
  std::map<std::string, std::string, std::less<>> metadata_;
};

// Writing, for tools and tests that make checkpoints and reference files.
struct TensorToWrite {
  std::string name;
  Dtype dtype;
  std::vector<std::size_t> shape;
  std::span<const std::byte> data;  // shape × dtype-size bytes, little-endian
};

// The 8-byte length and the JSON header for `tensors`, whose data follows in the given order
// (offsets are assigned consecutively). The header is padded with blanks so that the data
// starts 8-aligned.
std::string safetensors_header(std::span<const TensorToWrite> tensors,
                               const std::map<std::string, std::string>& metadata = {});

// Header and data in one buffer.
std::vector<std::byte> serialize_safetensors(
    std::span<const TensorToWrite> tensors,
    const std::map<std::string, std::string>& metadata = {});

}  // namespace nuv_platform
