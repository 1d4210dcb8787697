#include "platform/json.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "platform/debug.hpp"

namespace nuv_platform {

namespace {

// Builds the document like nlohmann's own DOM parser, but refuses a key that the object being
// filled already holds. Iterative: deep nesting costs heap, never stack.
class UniqueKeyBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(json::number_integer_t value) { return put(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(json(value)); }
  bool string(json::string_t& value) { return put(json(std::move(value))); }
  bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }

  bool start_object(std::size_t) {
    json* slot = place(json::object());
    if (slot == nullptr) return false;
    open_.push_back(Open{slot, path_.size()});
    return true;
  }
  bool key(json::string_t& name) {
    Open& object = open_.back();
    if (object.value->contains(name)) {
      std::string_view where = std::string_view(path_).substr(0, object.path_size);
      error_ = fmt::format("duplicate field `{}` at {}", name, json_location(where));
      return false;
    }
    key_ = std::move(name);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    json* slot = place(json::array());
    if (slot == nullptr) return false;
    open_.push_back(Open{slot, path_.size()});
    return true;
  }
  bool end_array() { return end_object(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    std::string_view text = error.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest reads well.
    if (text.starts_with('[')) {
      auto end = text.find("] ");
      if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    error_ = std::string(text);
    return false;
  }

  json take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Open {
    json* value;
    std::size_t path_size;  // length of `path_` where this container's own location ends
  };

  // Where the next value goes, with `path_` extended to name it while it is open.
  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back().value;
    path_.resize(open_.back().path_size);
    if (parent.is_array()) {
      path_ += fmt::format("[{}]", parent.size());
      parent.push_back(std::move(value));
      return &parent.back();
    }
    if (!path_.empty()) path_ += '.';
    path_ += key_;
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(json value) { return place(std::move(value)) != nullptr; }

  json root_;
  std::vector<Open> open_;
  std::string path_;
  std::string key_;
  std::string error_;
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

std::expected<nlohmann::json, JsonError> parse_json_strict(std::string_view text) {
  // The library's reader takes a NUL byte for the end of input and would ignore whatever
  // follows it; JSON text never holds one raw, so refuse it here.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(JsonError{fmt::format("parse error: NUL byte at offset {}", nul)});
  }
  UniqueKeyBuilder builder;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/true);
  } catch (const std::exception& error) {
    // The SAX reader reports through the builder; anything thrown is still only a bad document.
    return std::unexpected(JsonError{error.what()});
  }
  if (!parsed) {
    if (builder.error().empty()) return std::unexpected(JsonError{"invalid JSON document"});
    return std::unexpected(JsonError{builder.error()});
  }
  return builder.take_root();
}

}  // namespace nuv_platform
