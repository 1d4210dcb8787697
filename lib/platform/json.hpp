#pragma once
// Strict JSON documents: one value, nothing after it, and no key twice in one object.
//
// The plain nlohmann reader keeps the last of two equal keys without a word, which would let a
// configuration or a tensor header say two things at once; documents that reach the system go
// through `parse_json_strict` instead.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace nuv_platform {

// A JSON document that does not parse, or whose values do not fit what the reader expects.
struct JsonError {
  std::string text;

  std::string message() const { return text; }
  std::string debug() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// Parses exactly one JSON document. Fails on a NUL byte, on a syntax error (with line and
// column), on trailing content, and on a key repeated within one object (naming the key and
// where the object sits, e.g. "duplicate field `patch_size` at `vision_config`").
std::expected<nlohmann::json, JsonError> parse_json_strict(std::string_view text);

// The library's reader takes a NUL byte for the end of input and would ignore whatever follows
// it; JSON text never holds one raw, so a strict document refuses it before anything else.
std::expected<void, JsonError> refuse_nul_bytes(std::string_view text);

// The library's message for a document it refused, without its "[json.exception...] " tag.
std::string json_library_error(const nlohmann::detail::exception& error);

// "`a.b[2]`"-style location of a value inside a document, for messages; the top level is
// "the top level".
std::string json_location(std::string_view path);

// How a value shows in a type-mismatch message: "floating point `768.0`", "integer `-1`",
// "string \"x\"", "null", "boolean `true`", "sequence", "map".
std::string json_unexpected(const nlohmann::json& value);

}  // namespace nuv_platform
