/*
 * Turns JSON text into a tree, refusing a key repeated within one object, and words the errors for
 * documents that fail. The text is read as a stream of events; each passes JsonKeyCheck and then
 * reaches TreeBuilder, which hangs the value under the innermost open container. Both keep a stack
 * with one entry per open container, so start and end events must come in matching pairs. A
 * refused key stops the read, and its error is returned in place of the tree.
 */
#include "platform/json.hpp"

#include <fmt/format.h>

#include <functional>
#include <utility>
#include <vector>

#include "platform/debug.hpp"
#include "platform/json_stream.hpp"

namespace nuv_platform {

namespace {

// Builds the document from the strict stream's events.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  void null() { put(json(nullptr)); }
  void boolean(bool value) { put(json(value)); }
  void number_integer(std::int64_t value) { put(json(value)); }
  void number_unsigned(std::uint64_t value) { put(json(value)); }
  void number_float(double value) { put(json(value)); }
  void string(std::string_view value) { put(json(std::string(value))); }
  void key(std::string_view name) { key_.assign(name); }
  // put returns the address of the empty container where it now sits in the tree. Later values are
  // added there in place, so closing it is just a pop.
  void start_object() { open_.push_back(put(json::object())); }
  void end_object() { open_.pop_back(); }
  void start_array() { open_.push_back(put(json::array())); }
  void end_array() { open_.pop_back(); }

  json take_root() { return std::move(root_); }

 private:
  json* put(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    // Only the innermost open container grows, so the pointers to those around it hold.
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // key_ was set by the key event just before, and repeats have been refused, so the slot is
    // new. Inner objects may overwrite key_ afterwards, as it has done its work here.
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  json root_;
  std::vector<json*> open_;
  std::string key_;
};

}  // namespace

std::string JsonError::debug() const {
  return fmt::format("JsonError({})", debug_quote(text));
}

std::string json_location(std::string_view path) {
  if (path.empty()) return "the top level";
  return fmt::format("`{}`", path);
}

std::string json_unexpected(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", debug_quote(value.get_ref<const std::string&>()));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "binary data";
  }
}

std::expected<void, JsonError> refuse_nul_bytes(std::string_view text) {
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(JsonError{fmt::format("parse error: NUL byte at offset {}", nul)});
  }
  return {};
}

std::string json_library_error(const nlohmann::detail::exception& error) {
  std::string_view text = error.what();
  // Drop the library's "[json.exception.parse_error.101] " tag; the rest reads well.
  if (text.starts_with('[')) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// The lambda makes an empty builder for each attempt: if the plain scan gives up halfway, the
// library starts over with a new one and the half-built tree is dropped.
std::expected<nlohmann::json, JsonError> parse_json_strict(std::string_view text) {
  auto built = stream_json_strict(text, [] { return TreeBuilder{}; });
  if (!built) return std::unexpected(std::move(built.error()));
  return built->take_root();
}

void JsonKeyCheck::open(bool array) {
  // Taken before the push, while frames_.back() is still the parent.
  const Step step = place();
  frames_.push_back(Frame{array, step, 0, keys_.size(), names_.size(), serials_++, false});
}

// Must run once per value, scalars included, since it advances the parent list's count: in [7, {}]
// the 7 takes index 0 and the object gets index 1.
JsonKeyCheck::Step JsonKeyCheck::place() {
  if (frames_.empty()) return Step{false, 0};  // the document itself: sits nowhere
  Frame& parent = frames_.back();
  if (parent.array) return Step{true, parent.elements++};
  return Step{false, keys_.size() - 1};  // the parent's latest key: the value follows it
}

void JsonKeyCheck::end_container() {
  // An object's keys lie above those of the objects around it; they go with it.
  const Frame& closed = frames_.back();
  // Cutting the lists back makes the parent's latest key the last one again.
  keys_.resize(closed.first_key);
  names_.resize(closed.names);
  frames_.pop_back();
}

// Needs an open object on top of frames_. The name goes into names_ before the search because the
// hashed path reads it back from there; a Key holds offsets, so names_ may reallocate.
bool JsonKeyCheck::key(std::string_view name) {
  Frame& object = frames_.back();
  const std::size_t count = keys_.size() - object.first_key;
  const Key added{names_.size(), name.size()};
  names_.append(name);
  bool repeated = false;
  if (count < kScannedKeys) {
    for (std::size_t i = object.first_key; i < keys_.size() && !repeated; ++i) {
      repeated = text(keys_[i]) == name;
    }
  } else {
    // With kScannedKeys at 8, the ninth key finds count == 8 and puts the eight before it into the
    // table, then itself. Later keys add only themselves.
    if (!object.hashed) {
      for (std::size_t i = object.first_key; i < keys_.size(); ++i) add_hashed(object, keys_[i]);
      object.hashed = true;
    }
    repeated = !add_hashed(object, added);
  }
  if (repeated) {
    error_ = fmt::format("duplicate field `{}` at {}", name, json_location(location()));
    return false;
  }
  keys_.push_back(added);
  return true;
}

bool JsonKeyCheck::add_hashed(const Frame& frame, const Key& key) {
  const std::string_view name = text(key);
  // Objects closed since keep their entries; their serials never come again, so they match
  // nothing.
  const std::size_t hash =
      std::hash<std::string_view>{}(name) ^ (frame.serial * 0x9E3779B97F4A7C15u);
  bool added = false;
  // The serial must be compared before the text: an entry of a closed object may point past the
  // end of the shortened names_, where substr would throw.
  hashed_.find_or_add(
      hash,
      [&](const Hashed& entry) { return entry.serial == frame.serial && text(entry.key) == name; },
      [&] {
        added = true;
        return Hashed{frame.serial, key};
      });
  return added;
}

std::string JsonKeyCheck::location() const {
  // As the tree would name the innermost open object: keys joined by full stops, list indices
  // in brackets.
  std::string path;
  // frames_[0] is the outermost container, whose step names no key. In {"a":{"b":[0,1,{ the frames
  // after it hold key a, key b and index 2, which gives a.b[2].
  for (std::size_t i = 1; i < frames_.size(); ++i) {
    const Step& step = frames_[i].step;
    if (step.index) {
      path += fmt::format("[{}]", step.value);
    } else {
      if (!path.empty()) path += '.';
      path += text(keys_[step.value]);
    }
  }
  return path;
}

}  // namespace nuv_platform
