/*
 * Turns a safetensors file's bytes into checked entries and views, and writes such files. Parsing,
 * checking and finding share one path: it checks the length prefix, streams the JSON through an
 * event-driven reader, then checks the ranges against the data section; they differ only in what
 * the reader keeps. The reader gathers one entry at a time, judges it when its map closes and
 * holds faults back, so its finishing step must succeed before anything it kept is used. Views
 * borrow the file's bytes. Writing assigns offsets in the given order.
 */
#include "platform/safetensors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/checked.hpp"
#include "platform/debug.hpp"
#include "platform/json_stream.hpp"

namespace nuv_platform {

namespace {

struct DtypeEntry {
  Dtype dtype;
  std::string_view name;
  std::size_t size;
};

// The name, size and lookup functions all read this table. A Dtype without a row would be named
// `?`, have size 0 and be refused on reading.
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

// What the two numbers mean depends on the kind, and message() relies on their order: for
// TensorInvalidInfo, the range's length comes first, then the bytes the shape needs.
SafeTensorsError error(Kind kind, std::string subject = {}, std::string detail = {},
                       std::uint64_t first = 0, std::uint64_t second = 0) {
  return SafeTensorsError{kind, std::move(subject), std::move(detail), first, second};
}

SafeTensorsError entry_error(const std::string& name, std::string problem) {
  return error(Kind::InvalidTensorEntry, name, std::move(problem));
}

// One value of the header as the stream hands it over, described for a message only when it is
// refused.
struct Scalar {
  nlohmann::json::value_t type;
  // A view of the event's text; the handlers copy it wherever they keep it.
  std::string_view text = {};
  std::uint64_t unsigned_number = 0;
  std::int64_t integer = 0;
  double number = 0;
  bool flag = false;

  // Takes a non-negative value from either integer event. A value delivered as a float gives
  // nothing, even when it is whole, and so does -1.
  std::optional<std::uint64_t> as_unsigned() const {
    if (type == nlohmann::json::value_t::number_unsigned) return unsigned_number;
    if (type == nlohmann::json::value_t::number_integer && integer >= 0) {
      return static_cast<std::uint64_t>(integer);
    }
    return std::nullopt;
  }
  // Only the member that matches `type` carries a value; null has none and falls to the default.
  std::string describe() const {
    switch (type) {
      case nlohmann::json::value_t::boolean:
        return json_unexpected(nlohmann::json(flag));
      case nlohmann::json::value_t::number_unsigned:
        return json_unexpected(nlohmann::json(unsigned_number));
      case nlohmann::json::value_t::number_integer:
        return json_unexpected(nlohmann::json(integer));
      case nlohmann::json::value_t::number_float:
        return json_unexpected(nlohmann::json(number));
      case nlohmann::json::value_t::string:
        return json_unexpected(nlohmann::json(std::string(text)));
      default:
        return json_unexpected(nlohmann::json(nullptr));
    }
  }
};

std::string describe_container(bool list) {
  return json_unexpected(list ? nlohmann::json::array() : nlohmann::json::object());
}

// A sound entry, less its shape.
struct Checked {
  Dtype dtype;
  std::uint64_t begin;
  std::uint64_t end;
};

// What one entry said about the three fields a tensor needs, gathered as the entry streams past
// in whatever order it writes them.
struct EntryFields {
  bool has_dtype = false;
  std::string dtype;                       // when it is a string
  std::optional<std::string> dtype_found;  // what it was when not
  bool has_shape = false;
  std::optional<std::string> shape_found;  // what it was when not a list
  std::vector<std::size_t> shape;
  std::optional<std::string> bad_dimension;  // the first one that is no unsigned integer
  bool has_offsets = false;
  bool offsets_list = false;
  // Counts on past 2, although only two offsets are stored, so that a list of three is refused.
  std::size_t offset_count = 0;
  // An empty slot that has been counted means the element there was no unsigned integer.
  std::array<std::optional<std::uint64_t>, 2> offsets;

  // Keeps the room of the texts and the shape for the next entry.
  void clear() {
    // One object serves all entries in turn, so each field has to be reset here: a `has_shape`
    // left over would let the next entry pass without a shape of its own.
    has_dtype = has_shape = has_offsets = offsets_list = false;
    dtype.clear();
    dtype_found.reset();
    shape_found.reset();
    shape.clear();
    bad_dimension.reset();
    offset_count = 0;
    offsets = {};
  }

  // The entry's dtype and range, or the first fault in the order the checks run: dtype, shape,
  // offsets, then the byte count they imply. Nothing is allocated unless the entry is refused.
  std::expected<Checked, SafeTensorsError> judge(std::string_view name) const {
    const auto refuse = [&](std::string problem) {
      return std::unexpected(entry_error(std::string(name), std::move(problem)));
    };
    if (!has_dtype) return refuse("missing `dtype`");
    // Checked before the name lookup, because `dtype` holds no text from a value that was not a
    // string.
    if (dtype_found) return refuse("`dtype` must be a string, found " + *dtype_found);
    auto type = dtype_from_name(dtype);
    if (!type) return std::unexpected(error(Kind::UnknownDtype, std::string(name), dtype));
    if (!has_shape) return refuse("missing `shape`");
    if (shape_found) return refuse("`shape` must be a list, found " + *shape_found);
    if (bad_dimension) {
      return refuse("`shape` holds " + *bad_dimension + ", expected an unsigned integer");
    }
    if (!has_offsets) return refuse("missing `data_offsets`");
    if (!offsets_list || offset_count != 2) {
      return refuse("`data_offsets` must be a list of two offsets");
    }
    if (!offsets[0] || !offsets[1]) return refuse("`data_offsets` must hold unsigned integers");
    const std::uint64_t begin = *offsets[0];
    const std::uint64_t end = *offsets[1];
    // Must come before the subtraction below, which would wrap for a backwards range.
    if (end < begin) {
      return std::unexpected(
          error(Kind::InvalidOffset, std::string(name), "backwards", begin, end));
    }
    // Starts from the element size, so an empty shape needs one element: F32 with [] needs 4
    // bytes, and with [2, 3] the product runs 4, 8, 24. A zero dimension makes it 0, which demands
    // begin == end.
    std::optional<std::uint64_t> bytes = dtype_size(*type);
    for (std::size_t dimension : shape) {
      // Checked at each step, in the shape's order: F32 with [2^62, 0] is refused as overflowing
      // before the zero is reached.
      bytes = checked_mul<std::uint64_t>(*bytes, dimension);
      if (!bytes) return std::unexpected(error(Kind::ValidationOverflow, std::string(name)));
    }
    if (end - begin != *bytes) {
      return std::unexpected(error(Kind::TensorInvalidInfo, std::string(name),
                                   std::string(dtype_name(*type)), end - begin, *bytes));
    }
    return Checked{*type, begin, end};
  }
};

constexpr std::string_view kMetadataKey = "__metadata__";

// Reads a header from the strict JSON stream and checks it as a whole, keeping only the entries
// asked for. A header may be faulty in several places at once; the one reported must not depend
// on how the header is read, so each fault is held back until the text has passed (a JSON error
// anywhere comes first), and the entries are judged in name order, as a map of them would be
// walked, then the ranges in byte order.
class HeaderReader {
 public:
  // Governs storage alone; the checks run the same under each value. Metadata texts are kept only
  // under All.
  enum class Keep : std::uint8_t { Nothing, One, All };

  // `wanted` is borrowed and compared as each tensor entry closes, so its text must live until the
  // whole header has been read.
  HeaderReader(Keep keep, std::string_view wanted) : keep_(keep), wanted_(wanted) {}

  void null() { scalar(Scalar{nlohmann::json::value_t::null}); }
  void boolean(bool value) {
    scalar(Scalar{.type = nlohmann::json::value_t::boolean, .flag = value});
  }
  void number_integer(std::int64_t value) {
    scalar(Scalar{.type = nlohmann::json::value_t::number_integer, .integer = value});
  }
  void number_unsigned(std::uint64_t value) {
    scalar(Scalar{.type = nlohmann::json::value_t::number_unsigned, .unsigned_number = value});
  }
  void number_float(double value) {
    scalar(Scalar{.type = nlohmann::json::value_t::number_float, .number = value});
  }
  void string(std::string_view value) {
    scalar(Scalar{.type = nlohmann::json::value_t::string, .text = value});
  }
  // Maps and lists share one depth count, so the handlers tell levels apart by `depth_` and
  // `top_`.
  void start_object() { open(false); }
  void start_array() { open(true); }
  void end_object() { close(); }
  void end_array() { close(); }
  void key(std::string_view name);

  // After the whole text: the first fault, else whether the ranges tile `data_size` bytes.
  std::expected<void, SafeTensorsError> finish(std::uint64_t data_size);

  // What was kept.
  const std::optional<TensorInfo>& wanted() const { return wanted_info_; }
  // Not const, so that parse() can move the map out.
  std::map<std::string, TensorInfo, std::less<>>& tensors() { return tensors_; }
  std::map<std::string, std::string, std::less<>>& metadata() { return metadata_; }

 private:
  // What the value under the current top-level name is read as.
  enum class Top : std::uint8_t { Tensor, Metadata, Ignored };
  // Other stands for unknown fields of an entry: their values are read past without a fault.
  enum class Field : std::uint8_t { Dtype, Shape, Offsets, Other };
  // A position instead of a view, because `names_` grows with each tensor and the reader itself is
  // moved; either could leave a view dangling.
  struct Name {
    std::size_t offset;  // in `names_`
    std::size_t length;
  };
  struct Range {
    std::uint64_t begin;
    std::uint64_t end;
    Name name;
  };

  std::string_view text(const Name& name) const {
    // The view holds until `names_` next changes, so code that keeps the name copies it.
    return std::string_view(names_).substr(name.offset, name.length);
  }
  void scalar(const Scalar& value);
  void open(bool list);
  void close();
  // Holds `fault` back if `name` comes before the name of the fault held so far.
  void fault(std::string_view name, SafeTensorsError fault);
  void metadata_value_fault(std::string description);

  Keep keep_;
  std::string_view wanted_;

  std::size_t depth_ = 0;  // containers open; the header itself is the first
  // Set by each top-level key and turned to Ignored when a list stands where a map belongs.
  Top top_ = Top::Ignored;
  Name name_{0, 0};  // the current top-level name, while it is a tensor's
  // The last key seen inside the entry; it says where the next value at depth 2 goes.
  Field field_ = Field::Other;
  Field list_ = Field::Other;  // the entry's list being read, one level further in
  EntryFields fields_;
  std::string metadata_key_;
  // Holds the smallest offending key so far, and becomes a fault of the header when the metadata
  // map closes.
  std::optional<std::pair<std::string, std::string>> metadata_fault_;  // key, what it holds

  std::string names_;  // tensor names, for the ranges and the one kept
  // Holds only entries that passed their own checks.
  std::vector<Range> ranges_;
  std::optional<std::pair<std::string, SafeTensorsError>> first_fault_;  // by name order
  std::optional<TensorInfo> wanted_info_;
  std::map<std::string, TensorInfo, std::less<>> tensors_;
  std::map<std::string, std::string, std::less<>> metadata_;
};

// Keys at depth 1 name tensors or the metadata, and keys at depth 2 name an entry's field or a
// metadata item. Deeper keys lie inside values whose contents are not read, so they change
// nothing.
void HeaderReader::key(std::string_view name) {
  if (depth_ == 1) {
    if (name == kMetadataKey) {
      top_ = Top::Metadata;
      return;
    }
    top_ = Top::Tensor;
    // The offset is taken before the append, so it marks where the name will begin: `weight` after
    // `bias` gets offset 4 and length 6.
    name_ = Name{names_.size(), name.size()};
    names_.append(name);
    return;
  }
  if (depth_ != 2) return;
  if (top_ == Top::Tensor) {
    field_ = name == "dtype"          ? Field::Dtype
             : name == "shape"        ? Field::Shape
             : name == "data_offsets" ? Field::Offsets
                                      : Field::Other;
  } else if (top_ == Top::Metadata) {
    metadata_key_.assign(name);
  }
}

// Routes a plain value by depth: at 1 it stands where a whole entry belongs, at 2 it is a field or
// a metadata value, at 3 it is an element of an entry's list. Anything deeper is dropped, since
// the container around it has already been recorded as wrong or belongs to an ignored field.
void HeaderReader::scalar(const Scalar& value) {
  if (depth_ == 1) {
    if (top_ == Top::Tensor) {
      fault(text(name_),
            entry_error(std::string(text(name_)), "expected a map, found " + value.describe()));
    } else if (top_ == Top::Metadata && value.type != nlohmann::json::value_t::null) {
      fault(kMetadataKey,
            error(Kind::InvalidHeaderJson,
                  "`__metadata__` must be a map of strings, found " + value.describe()));
    }
    return;
  }
  if (depth_ == 2 && top_ == Top::Tensor) {
    switch (field_) {
      case Field::Dtype:
        // The `has_` flags are set for values of the wrong kind too, so that judge() reports what
        // was found and not a missing field.
        fields_.has_dtype = true;
        if (value.type == nlohmann::json::value_t::string) {
          fields_.dtype.assign(value.text);
        } else {
          fields_.dtype_found = value.describe();
        }
        break;
      case Field::Shape:
        fields_.has_shape = true;
        fields_.shape_found = value.describe();
        break;
      case Field::Offsets:
        fields_.has_offsets = true;
        // No description is kept here, as judge() words a non-list and a list of the wrong length
        // alike.
        fields_.offsets_list = false;
        break;
      case Field::Other:
        break;
    }
    return;
  }
  if (depth_ == 2 && top_ == Top::Metadata) {
    if (value.type != nlohmann::json::value_t::string) {
      metadata_value_fault(value.describe());
    } else if (keep_ == Keep::All) {
      metadata_.emplace(metadata_key_, value.text);
    }
    return;
  }
  if (depth_ == 3 && top_ == Top::Tensor) {
    // After the first bad dimension the rest is skipped: the entry will be refused, and the
    // message names that first one.
    if (list_ == Field::Shape && !fields_.bad_dimension) {
      if (auto dimension = value.as_unsigned()) {
        fields_.shape.push_back(*dimension);
      } else {
        fields_.bad_dimension = value.describe();
      }
    } else if (list_ == Field::Offsets) {
      // The test guards the two-slot array; the count goes on regardless.
      if (fields_.offset_count < 2) fields_.offsets[fields_.offset_count] = value.as_unsigned();
      ++fields_.offset_count;
    }
  }
}

// `depth_` is still the depth outside the new container until the last line raises it, so 1 means
// a top-level value opens and 2 a field's value.
void HeaderReader::open(bool list) {
  // The header itself opens at depth 0; it is a map, since its text starts with '{'.
  if (depth_ == 1) {
    if (top_ == Top::Tensor) {
      if (list) {
        fault(text(name_), entry_error(std::string(text(name_)),
                                       "expected a map, found " + describe_container(true)));
        // Keeps the list's contents from being taken for fields, and close() from judging
        // `fields_`, which this entry never filled.
        top_ = Top::Ignored;
      } else {
        // Done at the opening, so the previous entry's values are gone before the first field
        // arrives.
        fields_.clear();
      }
    } else if (top_ == Top::Metadata) {
      if (list) {
        fault(kMetadataKey,
              error(Kind::InvalidHeaderJson,
                    "`__metadata__` must be a map of strings, found " + describe_container(true)));
        top_ = Top::Ignored;
      }
    }
  } else if (depth_ == 2 && top_ == Top::Tensor) {
    // Without this, a list under an unknown field would feed the list read before it: `"extra":
    // [7]` after `"shape": [2, 3]` would make the shape [2, 3, 7].
    list_ = Field::Other;
    switch (field_) {
      case Field::Dtype:
        fields_.has_dtype = true;
        fields_.dtype_found = describe_container(list);
        break;
      case Field::Shape:
        fields_.has_shape = true;
        if (list) {
          list_ = Field::Shape;
        } else {
          fields_.shape_found = describe_container(false);
        }
        break;
      case Field::Offsets:
        fields_.has_offsets = true;
        fields_.offsets_list = list;
        // `list_` stays unset for a map, so the values inside it are not counted as offsets.
        if (list) list_ = Field::Offsets;
        break;
      case Field::Other:
        break;
    }
  } else if (depth_ == 2 && top_ == Top::Metadata) {
    // The fault is recorded once, at the opening; what the container holds at depth 3 is not
    // looked at under Metadata.
    metadata_value_fault(describe_container(list));
  } else if (depth_ == 3 && top_ == Top::Tensor) {
    // A container inside the list is itself a bad element: the shape [[2], 3] is refused for
    // holding a list, and the 2, at depth 4, is never read.
    if (list_ == Field::Shape && !fields_.bad_dimension) {
      fields_.bad_dimension = describe_container(list);
    } else if (list_ == Field::Offsets) {
      if (fields_.offset_count < 2) fields_.offsets[fields_.offset_count] = std::nullopt;
      ++fields_.offset_count;
    }
  }
  ++depth_;
}

void HeaderReader::close() {
  --depth_;
  // At depth 1 a top-level value has just ended. At 0 the header has ended, and deeper closings
  // only end lists or maps within an entry or the metadata.
  if (depth_ != 1) return;
  if (top_ == Top::Tensor) {
    const std::string_view name = text(name_);
    auto checked = fields_.judge(name);
    if (!checked) {
      fault(name, std::move(checked.error()));
      // A refused entry adds no range. That cannot hide its fault, because finish() reports held
      // faults before it looks at ranges.
      return;
    }
    // Recorded whatever `keep_` says, since the tiling check needs the range of each tensor and
    // not just the wanted one.
    ranges_.push_back(Range{checked->begin, checked->end, name_});
    if ((keep_ == Keep::One && name == wanted_) || keep_ == Keep::All) {
      // The shape is copied, not moved, so `fields_` keeps its buffer for the next entry.
      TensorInfo info{checked->dtype, fields_.shape, checked->begin, checked->end};
      if (keep_ == Keep::One) {
        wanted_info_ = std::move(info);
      } else {
        tensors_.emplace(name, std::move(info));
      }
    }
  } else if (top_ == Top::Metadata && metadata_fault_) {
    auto& [key, found] = *metadata_fault_;
    fault(kMetadataKey,
          error(Kind::InvalidHeaderJson,
                fmt::format("metadata value `{}` must be a string, found {}", key, found)));
  }
}

// The smallest name wins, and for equal names the earlier fault stays. With a fault held for `b`,
// one for `a` replaces it and one for `c` is dropped. The metadata key competes by its bytes like
// any other name: after `Alpha`, before `model`.
void HeaderReader::fault(std::string_view name, SafeTensorsError fault) {
  if (first_fault_ && first_fault_->first <= name) return;
  first_fault_.emplace(std::string(name), std::move(fault));
}

void HeaderReader::metadata_value_fault(std::string description) {
  // The metadata map's values are checked in key order too.
  if (metadata_fault_ && metadata_fault_->first <= metadata_key_) return;
  metadata_fault_.emplace(metadata_key_, std::move(description));
}

std::expected<void, SafeTensorsError> HeaderReader::finish(std::uint64_t data_size) {
  // Comes first because refused entries left no range: the walk below would take their bytes for a
  // gap and blame a sound tensor. The fault is moved out, so finish() is to be called once.
  if (first_fault_) return std::unexpected(std::move(first_fault_->second));
  // Ranges must tile the data section exactly: sorted by position, each starts where the one
  // before it ended, and the last ends at the end of the file. Empty tensors sit anywhere on
  // that chain.
  std::ranges::sort(ranges_, [&](const Range& a, const Range& b) {
    if (a.begin != b.begin) return a.begin < b.begin;
    // Puts an empty range ahead of a filled one at the same start. In the order [24, 40], [24, 24]
    // the empty tensor would seem to begin 16 bytes too early.
    if (a.end != b.end) return a.end < b.end;
    // For equal ranges the name decides, so the tensor blamed for an overlap does not depend on
    // the header's order.
    return text(a.name) < text(b.name);
  });
  std::uint64_t expected_begin = 0;
  for (const auto& range : ranges_) {
    // One comparison finds both faults: after [0, 24], a start of 20 overlaps and a start of 32
    // leaves a gap, while [24, 24] and then [24, 40] pass.
    if (range.begin != expected_begin) {
      return std::unexpected(error(Kind::InvalidOffset, std::string(text(range.name)), {},
                                   range.begin, expected_begin));
    }
    expected_begin = range.end;
  }
  // Catches a file cut short as well as bytes behind the last tensor. With no tensors at all, the
  // data section must be empty.
  if (expected_begin != data_size) {
    return std::unexpected(error(Kind::IncompleteBuffer, {}, {}, expected_begin, data_size));
  }
  return {};
}

// The header's text, once the 8-byte length has been checked against the file.
std::expected<std::string_view, SafeTensorsError> header_text(std::span<const std::byte> file) {
  // Guards the eight reads below and the subtraction of 8, which would wrap for a shorter file.
  if (file.size() < 8) return std::unexpected(error(Kind::HeaderTooSmall, {}, {}, file.size()));
  std::uint64_t header_length = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // Lowest byte first: 0x10, 0x01 and six zeros give 16 + 256 = 272. The cast widens the byte
    // before it is shifted by up to 56 bits.
    header_length |= static_cast<std::uint64_t>(file[i]) << (8 * i);
  }
  if (header_length > kMaxSafeTensorsHeader) {
    return std::unexpected(
        error(Kind::HeaderTooLarge, {}, {}, header_length, kMaxSafeTensorsHeader));
  }
  const std::uint64_t after_length = file.size() - 8;
  // Compared with what is left after the prefix, not by adding 8 to a length that came from the
  // file.
  if (header_length > after_length) {
    return std::unexpected(error(Kind::InvalidHeaderLength, {}, {}, header_length, after_length));
  }
  std::string_view header(reinterpret_cast<const char*>(file.data() + 8), header_length);
  // An empty header fails here too. HeaderReader depends on this test, as it does not check what
  // kind of container opens at depth 0.
  if (!header.starts_with('{')) return std::unexpected(error(Kind::InvalidHeader));
  return header;
}

// A header read whole and checked, and the data section behind it.
struct ReadHeader {
  // Owns what was kept, while `data` only borrows from the file.
  HeaderReader reader;
  std::span<const std::byte> data;
};

// Every check of the header, keeping what `keep` asks for.
std::expected<ReadHeader, SafeTensorsError> read_header(std::span<const std::byte> file,
                                                        HeaderReader::Keep keep,
                                                        std::string_view wanted = {}) {
  auto header = header_text(file);
  if (!header) return std::unexpected(std::move(header.error()));
  auto reader = stream_json_strict(*header, [&] { return HeaderReader(keep, wanted); });
  // Returns before finish(), so a fault the reader already holds is dropped in favour of the JSON
  // error.
  if (!reader) return std::unexpected(error(Kind::InvalidHeaderJson, reader.error().text));
  // Cannot run past the end, because header_text() checked the length against the file.
  const auto data = file.subspan(8 + header->size());
  // Offsets count from the start of the data section, so its size, not the file's, is what the
  // ranges must fill.
  if (auto checked = reader->finish(data.size()); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return ReadHeader{std::move(*reader), data};
}

// A checked entry's view: its range lies in the data section.
TensorView view_of(std::span<const std::byte> data, const TensorInfo& info) {
  // Holds only for an entry that finish() has passed: the unbroken chain of ranges puts both ends
  // within `data`. The shape is copied, the bytes are not.
  return TensorView{info.dtype, info.shape, data.subspan(info.begin, info.end - info.begin)};
}

}  // namespace

std::string_view dtype_name(Dtype dtype) {
  for (const auto& entry : kDtypes) {
    if (entry.dtype == dtype) return entry.name;
  }
  // Each enumerator has a row, so only a value outside the enumeration gets here.
  return "?";
}

std::optional<Dtype> dtype_from_name(std::string_view name) {
  for (const auto& entry : kDtypes) {
    // Compares exactly, case included: `f32` is not found.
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
      // `detail` separates the two faults of this kind: judge() sets it for a range that runs
      // backwards, and finish() leaves it empty for one that starts in the wrong place.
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

// A compact form with quoted texts that carries less than message(): the header limit and the
// dtype of a size mismatch are left out, and both InvalidOffset cases look the same.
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
  auto read = read_header(file, HeaderReader::Keep::All);
  if (!read) return std::unexpected(std::move(read.error()));
  SafeTensors result;
  // Moving is fine here because the reader ends with this call; the entries have passed finish()
  // by now.
  result.tensors_ = std::move(read->reader.tensors());
  result.metadata_ = std::move(read->reader.metadata());
  // Borrowed: later lookups cut their views from these bytes.
  result.data_ = read->data;
  return result;
}

std::expected<void, SafeTensorsError> SafeTensors::check(std::span<const std::byte> file) {
  auto read = read_header(file, HeaderReader::Keep::Nothing);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

std::expected<TensorView, SafeTensorsError> SafeTensors::find(std::span<const std::byte> file,
                                                              std::string_view name) {
  auto read = read_header(file, HeaderReader::Keep::One, name);
  if (!read) return std::unexpected(std::move(read.error()));
  const auto& wanted = read->reader.wanted();
  // Reached only when the whole header has passed, so a fault in another tensor is reported ahead
  // of a missing name.
  if (!wanted) return std::unexpected(error(Kind::TensorNotFound, std::string(name)));
  // The view takes its own copy of the shape, since the reader that holds `wanted` ends here.
  return view_of(read->data, *wanted);
}

std::expected<TensorView, SafeTensorsError> SafeTensors::tensor(std::string_view name) const {
  // The map's transparent comparison looks the view up without building a string.
  auto found = tensors_.find(name);
  if (found == tensors_.end()) {
    return std::unexpected(error(Kind::TensorNotFound, std::string(name)));
  }
  return view_of(data_, found->second);
}

// Offsets follow the order given, but the JSON object writes its keys sorted. For `b` with 4 bytes
// and then `a` with 8, `b` gets [0, 4] and `a` [4, 12], although `a` stands first in the text.
std::string safetensors_header(std::span<const TensorToWrite> tensors,
                               const std::map<std::string, std::string>& metadata) {
  nlohmann::json header = nlohmann::json::object();
  if (!metadata.empty()) header["__metadata__"] = metadata;
  std::uint64_t offset = 0;
  for (const auto& tensor : tensors) {
    const std::uint64_t end = offset + tensor.data.size();
    // nlohmann::json makes a map of a braced list whose items are all pairs starting with a
    // string; the offsets, being plain numbers, become a list.
    header[tensor.name] = {{"dtype", dtype_name(tensor.dtype)},
                           {"shape", tensor.shape},
                           {"data_offsets", {offset, end}}};
    offset = end;
  }
  std::string text = header.dump();
  // 61 characters get 3 blanks, making 64. The outer remainder turns 8 into 0 when the text is
  // already aligned; with the 8-byte prefix the data then starts at a multiple of 8.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::string out(8, '\0');
  // Taken after the padding, as the reader finds the data by this length and the blanks count as
  // header.
  const std::uint64_t length = text.size();
  // Lowest byte first, whatever the machine's own order, matching how header_text() reads it.
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return out + text;
}

std::vector<std::byte> serialize_safetensors(std::span<const TensorToWrite> tensors,
                                             const std::map<std::string, std::string>& metadata) {
  const std::string header = safetensors_header(tensors, metadata);
  std::vector<std::byte> out(reinterpret_cast<const std::byte*>(header.data()),
                             reinterpret_cast<const std::byte*>(header.data()) + header.size());
  // Must follow the order in which safetensors_header() assigned the offsets, with nothing in
  // between, or the ranges would point at other tensors' bytes.
  for (const auto& tensor : tensors) out.insert(out.end(), tensor.data.begin(), tensor.data.end());
  return out;
}

}  // namespace nuv_platform
