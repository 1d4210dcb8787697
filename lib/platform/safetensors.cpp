#include "platform/safetensors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/checked.hpp"
#include "platform/debug.hpp"
#include "platform/json.hpp"

namespace nuv_platform {

namespace {

struct DtypeEntry {
  Dtype dtype;
  std::string_view name;
  std::size_t size;
};

constexpr std::array<DtypeEntry, 15> kDtypes{{
    {Dtype::Bool, "BOOL", 1},
    {Dtype::U8, "U8", 1},
    {Dtype::I8, "I8", 1},
    {Dtype::F8_E5M2, "F8_E5M2", 1},
    {Dtype::F8_E4M3, "F8_E4M3", 1},
    {Dtype::I16, "I16", 2},
    {Dtype::U16, "U16", 2},
    {Dtype::F16, "F16", 2},
    {Dtype::BF16, "BF16", 2},
    {Dtype::I32, "I32", 4},
    {Dtype::U32, "U32", 4},
    {Dtype::F32, "F32", 4},
    {Dtype::F64, "F64", 8},
    {Dtype::I64, "I64", 8},
    {Dtype::U64, "U64", 8},
}};

using Kind = SafeTensorsError::Kind;

SafeTensorsError error(Kind kind, std::string subject = {}, std::string detail = {},
                       std::uint64_t first = 0, std::uint64_t second = 0) {
  return SafeTensorsError{kind, std::move(subject), std::move(detail), first, second};
}

SafeTensorsError entry_error(const std::string& name, std::string problem) {
  return error(Kind::InvalidTensorEntry, name, std::move(problem));
}

std::optional<std::uint64_t> unsigned_value(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::expected<TensorInfo, SafeTensorsError> read_entry(const std::string& name,
                                                       const nlohmann::json& entry) {
  if (!entry.is_object()) {
    return std::unexpected(entry_error(name, "expected a map, found " + json_unexpected(entry)));
  }
  auto dtype_field = entry.find("dtype");
  if (dtype_field == entry.end()) return std::unexpected(entry_error(name, "missing `dtype`"));
  if (!dtype_field->is_string()) {
    return std::unexpected(
        entry_error(name, "`dtype` must be a string, found " + json_unexpected(*dtype_field)));
  }
  const auto& dtype_text = dtype_field->get_ref<const std::string&>();
  auto dtype = dtype_from_name(dtype_text);
  if (!dtype) return std::unexpected(error(Kind::UnknownDtype, name, dtype_text));

  auto shape_field = entry.find("shape");
  if (shape_field == entry.end()) return std::unexpected(entry_error(name, "missing `shape`"));
  if (!shape_field->is_array()) {
    return std::unexpected(
        entry_error(name, "`shape` must be a list, found " + json_unexpected(*shape_field)));
  }
  std::vector<std::size_t> shape;
  shape.reserve(shape_field->size());
  for (const auto& dimension : *shape_field) {
    auto value = unsigned_value(dimension);
    if (!value) {
      return std::unexpected(entry_error(
          name, "`shape` holds " + json_unexpected(dimension) + ", expected an unsigned integer"));
    }
    shape.push_back(*value);
  }

  auto offsets_field = entry.find("data_offsets");
  if (offsets_field == entry.end()) {
    return std::unexpected(entry_error(name, "missing `data_offsets`"));
  }
  if (!offsets_field->is_array() || offsets_field->size() != 2) {
    return std::unexpected(entry_error(name, "`data_offsets` must be a list of two offsets"));
  }
  auto begin = unsigned_value((*offsets_field)[0]);
  auto end = unsigned_value((*offsets_field)[1]);
  if (!begin || !end) {
    return std::unexpected(entry_error(name, "`data_offsets` must hold unsigned integers"));
  }
  if (*end < *begin) {
    return std::unexpected(error(Kind::InvalidOffset, name, "backwards", *begin, *end));
  }

  std::optional<std::uint64_t> bytes = dtype_size(*dtype);
  for (std::size_t dimension : shape) {
    bytes = checked_mul<std::uint64_t>(*bytes, dimension);
    if (!bytes) return std::unexpected(error(Kind::ValidationOverflow, name));
  }
  if (*end - *begin != *bytes) {
    return std::unexpected(error(Kind::TensorInvalidInfo, name, std::string(dtype_name(*dtype)),
                                 *end - *begin, *bytes));
  }
  return TensorInfo{*dtype, std::move(shape), *begin, *end};
}

}  // namespace

std::string_view dtype_name(Dtype dtype) {
  for (const auto& entry : kDtypes) {
    if (entry.dtype == dtype) return entry.name;
  }
  return "?";
}

std::optional<Dtype> dtype_from_name(std::string_view name) {
  for (const auto& entry : kDtypes) {
    if (entry.name == name) return entry.dtype;
  }
  return std::nullopt;
}

std::size_t dtype_size(Dtype dtype) {
  for (const auto& entry : kDtypes) {
    if (entry.dtype == dtype) return entry.size;
  }
  return 0;
}

std::string SafeTensorsError::message() const {
  switch (kind) {
    case Kind::HeaderTooSmall:
      return fmt::format("file of {} bytes is too short for the 8-byte header length", first);
    case Kind::HeaderTooLarge:
      return fmt::format("header length {} exceeds the limit of {} bytes", first, second);
    case Kind::InvalidHeaderLength:
      return fmt::format("header length {} runs past the end of the file ({} bytes follow it)",
                         first, second);
    case Kind::InvalidHeader:
      return "header does not start with `{`";
    case Kind::InvalidHeaderJson:
      return fmt::format("invalid header: {}", subject);
    case Kind::InvalidTensorEntry:
      return fmt::format("invalid header entry for tensor `{}`: {}", subject, detail);
    case Kind::UnknownDtype:
      return fmt::format("tensor `{}` has unknown dtype `{}`", subject, detail);
    case Kind::ValidationOverflow:
      return fmt::format("byte size of tensor `{}` overflows", subject);
    case Kind::TensorInvalidInfo:
      return fmt::format("tensor `{}` spans {} bytes but its shape needs {} bytes of {}", subject,
                         first, second, detail);
    case Kind::InvalidOffset:
      if (detail == "backwards") {
        return fmt::format("tensor `{}` has data offsets [{}, {}] that run backwards", subject,
                           first, second);
      }
      return fmt::format(
          "data of tensor `{}` starts at byte {} of the data section, expected {} (tensors "
          "overlap or leave a gap)",
          subject, first, second);
    case Kind::IncompleteBuffer:
      return fmt::format("tensor data ends at byte {} but the data section holds {} bytes", first,
                         second);
    case Kind::TensorNotFound:
      return fmt::format("tensor `{}` not found", subject);
  }
  return "invalid safetensors file";
}

std::string SafeTensorsError::debug() const {
  switch (kind) {
    case Kind::HeaderTooSmall:
      return fmt::format("HeaderTooSmall({})", first);
    case Kind::HeaderTooLarge:
      return fmt::format("HeaderTooLarge({})", first);
    case Kind::InvalidHeaderLength:
      return fmt::format("InvalidHeaderLength({}, {})", first, second);
    case Kind::InvalidHeader:
      return "InvalidHeaderStart";
    case Kind::InvalidHeaderJson:
      return fmt::format("InvalidHeaderDeserialization({})", debug_quote(subject));
    case Kind::InvalidTensorEntry:
      return fmt::format("InvalidTensorEntry({}, {})", debug_quote(subject), debug_quote(detail));
    case Kind::UnknownDtype:
      return fmt::format("UnknownDtype({}, {})", debug_quote(subject), debug_quote(detail));
    case Kind::ValidationOverflow:
      return fmt::format("ValidationOverflow({})", debug_quote(subject));
    case Kind::TensorInvalidInfo:
      return fmt::format("TensorInvalidInfo({}, {}, {})", debug_quote(subject), first, second);
    case Kind::InvalidOffset:
      return fmt::format("InvalidOffset({}, {}, {})", debug_quote(subject), first, second);
    case Kind::IncompleteBuffer:
      return fmt::format("MetadataIncompleteBuffer({}, {})", first, second);
    case Kind::TensorNotFound:
      return fmt::format("TensorNotFound({})", debug_quote(subject));
  }
  return "SafeTensorsError";
}

std::expected<SafeTensors, SafeTensorsError> SafeTensors::parse(std::span<const std::byte> file) {
  if (file.size() < 8) return std::unexpected(error(Kind::HeaderTooSmall, {}, {}, file.size()));
  std::uint64_t header_length = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    header_length |= static_cast<std::uint64_t>(file[i]) << (8 * i);
  }
  if (header_length > kMaxSafeTensorsHeader) {
    return std::unexpected(
        error(Kind::HeaderTooLarge, {}, {}, header_length, kMaxSafeTensorsHeader));
  }
  const std::uint64_t after_length = file.size() - 8;
  if (header_length > after_length) {
    return std::unexpected(error(Kind::InvalidHeaderLength, {}, {}, header_length, after_length));
  }
  std::string_view header(reinterpret_cast<const char*>(file.data() + 8), header_length);
  if (!header.starts_with('{')) return std::unexpected(error(Kind::InvalidHeader));

  auto document = parse_json_strict(header);
  if (!document) return std::unexpected(error(Kind::InvalidHeaderJson, document.error().text));
  if (!document->is_object()) {
    // Unreachable after the '{' check, kept so that the loop below may assume a map.
    return std::unexpected(error(Kind::InvalidHeaderJson, "the header is not a map"));
  }

  SafeTensors result;
  result.data_ = file.subspan(8 + header_length);
  struct Range {
    std::uint64_t begin;
    std::uint64_t end;
    const std::string* name;
  };
  std::vector<Range> ranges;
  for (const auto& [name, entry] : document->items()) {
    if (name == "__metadata__") {
      if (entry.is_null()) continue;
      if (!entry.is_object()) {
        return std::unexpected(
            error(Kind::InvalidHeaderJson,
                  "`__metadata__` must be a map of strings, found " + json_unexpected(entry)));
      }
      for (const auto& [key, value] : entry.items()) {
        if (!value.is_string()) {
          return std::unexpected(error(Kind::InvalidHeaderJson,
                                       fmt::format("metadata value `{}` must be a string, found {}",
                                                   key, json_unexpected(value))));
        }
        result.metadata_.emplace(key, value.get<std::string>());
      }
      continue;
    }
    auto info = read_entry(name, entry);
    if (!info) return std::unexpected(std::move(info.error()));
    auto [slot, inserted] = result.tensors_.emplace(name, std::move(*info));
    (void)inserted;  // names are unique: the strict JSON reader refuses repeated keys
    ranges.push_back(Range{slot->second.begin, slot->second.end, &slot->first});
  }

  // Ranges must tile the data section exactly: sorted by position, each starts where the one
  // before it ended, and the last ends at the end of the file. Empty tensors sit anywhere on
  // that chain.
  std::ranges::sort(ranges, [](const Range& a, const Range& b) {
    if (a.begin != b.begin) return a.begin < b.begin;
    if (a.end != b.end) return a.end < b.end;
    return *a.name < *b.name;
  });
  std::uint64_t expected_begin = 0;
  for (const auto& range : ranges) {
    if (range.begin != expected_begin) {
      return std::unexpected(
          error(Kind::InvalidOffset, *range.name, {}, range.begin, expected_begin));
    }
    expected_begin = range.end;
  }
  if (expected_begin != result.data_.size()) {
    return std::unexpected(
        error(Kind::IncompleteBuffer, {}, {}, expected_begin, result.data_.size()));
  }
  return result;
}

std::expected<TensorView, SafeTensorsError> SafeTensors::tensor(std::string_view name) const {
  auto found = tensors_.find(name);
  if (found == tensors_.end()) {
    return std::unexpected(error(Kind::TensorNotFound, std::string(name)));
  }
  const TensorInfo& info = found->second;
  // parse() proved begin <= end <= data size.
  return TensorView{info.dtype, info.shape, data_.subspan(info.begin, info.end - info.begin)};
}

std::string safetensors_header(std::span<const TensorToWrite> tensors,
                               const std::map<std::string, std::string>& metadata) {
  nlohmann::json header = nlohmann::json::object();
  if (!metadata.empty()) header["__metadata__"] = metadata;
  std::uint64_t offset = 0;
  for (const auto& tensor : tensors) {
    const std::uint64_t end = offset + tensor.data.size();
    header[tensor.name] = {{"dtype", dtype_name(tensor.dtype)},
                           {"shape", tensor.shape},
                           {"data_offsets", {offset, end}}};
    offset = end;
  }
  std::string text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' ');
  std::string out(8, '\0');
  const std::uint64_t length = text.size();
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return out + text;
}

std::vector<std::byte> serialize_safetensors(std::span<const TensorToWrite> tensors,
                                             const std::map<std::string, std::string>& metadata) {
  const std::string header = safetensors_header(tensors, metadata);
  std::vector<std::byte> out(reinterpret_cast<const std::byte*>(header.data()),
                             reinterpret_cast<const std::byte*>(header.data()) + header.size());
  for (const auto& tensor : tensors) out.insert(out.end(), tensor.data.begin(), tensor.data.end());
  return out;
}

}  // namespace nuv_platform
