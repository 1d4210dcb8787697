#pragma once
// Strict JSON documents read as a stream of events, for readers that want a few values out of a
// large document without building a tree of all of it (a tensor header looked up by name).
//
// A handler receives, in document order:
//   void null(); void boolean(bool); void number_integer(std::int64_t);
//   void number_unsigned(std::uint64_t); void number_float(double);
//   void string(std::string_view); void key(std::string_view);
//   void start_object(); void end_object(); void start_array(); void end_array();
// Texts are valid only during the call. Integers without a sign are unsigned, those with one
// signed, and integers too large for 64 bits floating point, as the library reports them.
//
// The rules and messages are those of `parse_json_strict`, which reads through this stream. Most
// documents are plain (ASCII text without escapes, integers that fit, no fractions), and the
// library's reader is several times slower than a scan of such text, so a plain scan goes first.
// On anything it does not take as plain it gives up, and the library reads the document from the
// start with a fresh handler; either way the handler sees the same events and the document fails
// with the same text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/hashed_slots.hpp"
#include "platform/json.hpp"

namespace nuv_platform {

// The open containers of a document being read and the keys of each open object, to refuse a key
// that its object holds already; the error names the key and where the object sits.
class JsonKeyCheck {
 public:
  void start_object() { open(false); }
  void start_array() { open(true); }
  void end_container();
  void scalar() { place(); }
  // False when the innermost open object holds `name` already; `error()` then says so.
  bool key(std::string_view name);
  const std::string& error() const { return error_; }

 private:
  // Objects with few keys are searched in order; past this many, through the hash table.
  static constexpr std::size_t kScannedKeys = 8;

  struct Key {
    std::size_t offset;  // in `names_`
    std::size_t length;
  };
  // Where a container sits in its parent: the parent object's key, or the index in the parent
  // list.
  struct Step {
    bool index;
    std::size_t value;  // list index, or position of the key in `keys_`
  };
  struct Frame {
    bool array;
    Step step;
    std::size_t elements;   // of a list, so far
    std::size_t first_key;  // in `keys_`
    std::size_t names;      // size of `names_` when it opened
    std::uint64_t serial;   // tells apart the objects whose keys share the hash table
    bool hashed;            // its keys are in the hash table
  };
  struct Hashed {
    std::uint64_t serial = 0;
    Key key{};
  };

  void open(bool array);
  // Counts a value in its parent list; returns where the value sits in its parent.
  Step place();
  std::string_view text(const Key& key) const {
    return std::string_view(names_).substr(key.offset, key.length);
  }
  bool add_hashed(const Frame& frame, const Key& key);
  std::string location() const;

  std::vector<Frame> frames_;
  std::vector<Key> keys_;  // of the open objects, outermost first
  std::string names_;      // their texts
  HashedSlots<Hashed> hashed_;
  std::uint64_t serials_ = 0;
  std::string error_;
};

// A handler's events with the key check between: the library's SAX interface, and what the plain
// scan calls.
template <class Handler>
class StrictJsonEvents {
 public:
  explicit StrictJsonEvents(Handler& handler) : handler_(handler) {}

  bool null() {
    check_.scalar();
    handler_.null();
    return true;
  }
  bool boolean(bool value) {
    check_.scalar();
    handler_.boolean(value);
    return true;
  }
  bool number_integer(std::int64_t value) {
    check_.scalar();
    handler_.number_integer(value);
    return true;
  }
  bool number_unsigned(std::uint64_t value) {
    check_.scalar();
    handler_.number_unsigned(value);
    return true;
  }
  bool number_float(double value, const std::string& /*text*/) {
    check_.scalar();
    handler_.number_float(value);
    return true;
  }
  bool string(std::string_view value) {
    check_.scalar();
    handler_.string(value);
    return true;
  }
  bool binary(nlohmann::json::binary_t& /*value*/) {
    // Only the library's binary formats carry these; JSON text cannot.
    error_ = "binary value in a JSON document";
    return false;
  }
  bool start_object(std::size_t /*elements*/ = 0) {
    check_.start_object();
    handler_.start_object();
    return true;
  }
  bool key(std::string_view name) {
    if (!check_.key(name)) {
      error_ = check_.error();
      return false;
    }
    handler_.key(name);
    return true;
  }
  bool end_object() {
    check_.end_container();
    handler_.end_object();
    return true;
  }
  bool start_array(std::size_t /*elements*/ = 0) {
    check_.start_array();
    handler_.start_array();
    return true;
  }
  bool end_array() {
    check_.end_container();
    handler_.end_array();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& error) {
    error_ = json_library_error(error);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  Handler& handler_;
  JsonKeyCheck check_;
  std::string error_;
};

enum class PlainJson : std::uint8_t {
  Read,     // the whole document, every event delivered
  Refused,  // the events refused a key; their error says why
  NotPlain  // something the scan leaves to the library; the events so far mean nothing
};

// Reads `text` if it is plain JSON: ASCII text between 0x20 and 0x7E without escapes in strings,
// integers of at most 18 digits after a minus sign or 19 without one, no leading zeros, no
// fractions or exponents, and blanks only where the grammar allows them. Anything else, valid or
// not, is NotPlain: the library decides it, with its own messages.
template <class Events>
PlainJson read_plain_json(std::string_view text, Events& events) {
  const char* at = text.data();
  const char* const end = at + text.size();
  const auto skip_blanks = [&] {
    while (at != end && (*at == ' ' || *at == '\n' || *at == '\r' || *at == '\t')) ++at;
  };
  // A string's text after its opening quote; false if it is not plain.
  const auto string_text = [&](std::string_view& out) {
    const char* first = at;
    while (at != end && *at != '"') {
      const auto byte = static_cast<unsigned char>(*at);
      if (byte < 0x20 || byte > 0x7E || byte == '\\') return false;
      ++at;
    }
    if (at == end) return false;
    out = std::string_view(first, static_cast<std::size_t>(at - first));
    ++at;
    return true;
  };
  const auto literal = [&](std::string_view word) {
    if (static_cast<std::size_t>(end - at) < word.size() ||
        std::string_view(at, word.size()) != word) {
      return false;
    }
    at += word.size();
    return true;
  };
  // A number from its first character; false if it is not plain.
  const auto number = [&] {
    const bool negative = *at == '-';
    if (negative) ++at;
    const char* digits = at;
    while (at != end && *at >= '0' && *at <= '9') ++at;
    const auto count = static_cast<std::size_t>(at - digits);
    // So many digits that the value fits whatever they are.
    if (count == 0 || count > (negative ? 18u : 19u) || (*digits == '0' && count > 1)) return false;
    if (at != end && (*at == '.' || *at == 'e' || *at == 'E')) return false;
    std::uint64_t value = 0;
    for (const char* digit = digits; digit != at; ++digit) {
      value = 10 * value + static_cast<std::uint64_t>(*digit - '0');
    }
    if (negative) {
      events.number_integer(-static_cast<std::int64_t>(value));
    } else {
      events.number_unsigned(value);
    }
    return true;
  };

  const auto end_container = [&](bool list) {
    if (list) {
      events.end_array();
    } else {
      events.end_object();
    }
  };

  std::vector<bool> open;  // true for a list, false for an object
  enum class Next : std::uint8_t { Value, Key, AfterValue } next = Next::Value;
  for (;;) {
    skip_blanks();
    if (next == Next::Key) {
      std::string_view name;
      if (at == end || *at != '"') return PlainJson::NotPlain;
      ++at;
      if (!string_text(name)) return PlainJson::NotPlain;
      if (!events.key(name)) return PlainJson::Refused;
      skip_blanks();
      if (at == end || *at != ':') return PlainJson::NotPlain;
      ++at;
      next = Next::Value;
      continue;
    }
    if (next == Next::AfterValue) {
      if (open.empty()) return at == end ? PlainJson::Read : PlainJson::NotPlain;
      if (at == end) return PlainJson::NotPlain;
      if (*at == ',') {
        ++at;
        next = open.back() ? Next::Value : Next::Key;
        continue;
      }
      if (*at != (open.back() ? ']' : '}')) return PlainJson::NotPlain;
      ++at;
      end_container(open.back());
      open.pop_back();
      continue;
    }
    if (at == end) return PlainJson::NotPlain;
    next = Next::AfterValue;
    switch (*at) {
      case '{':
      case '[': {
        const bool list = *at == '[';
        ++at;
        if (list) {
          events.start_array();
        } else {
          events.start_object();
        }
        skip_blanks();
        if (at != end && *at == (list ? ']' : '}')) {
          ++at;
          end_container(list);
          break;
        }
        open.push_back(list);
        next = list ? Next::Value : Next::Key;
        break;
      }
      case '"': {
        std::string_view value;
        ++at;
        if (!string_text(value)) return PlainJson::NotPlain;
        events.string(value);
        break;
      }
      case 't':
        if (!literal("true")) return PlainJson::NotPlain;
        events.boolean(true);
        break;
      case 'f':
        if (!literal("false")) return PlainJson::NotPlain;
        events.boolean(false);
        break;
      case 'n':
        if (!literal("null")) return PlainJson::NotPlain;
        events.null();
        break;
      default:
        if (*at != '-' && (*at < '0' || *at > '9')) return PlainJson::NotPlain;
        if (!number()) return PlainJson::NotPlain;
        break;
    }
  }
}

// How a strict document is read: plain text by the quick scan and the rest by the library, or
// all of it by the library, for tests that compare the two.
enum class JsonRoute : std::uint8_t { PlainFirst, LibraryOnly };

// Streams `text` to a handler made by `make`, as one strict JSON document (see
// `parse_json_strict`), and returns the handler once the whole document has passed. `route`
// exists for tests that compare the plain scan with the library.
template <class Make>
auto stream_json_strict(std::string_view text, Make&& make, JsonRoute route = JsonRoute::PlainFirst)
    -> std::expected<std::invoke_result_t<Make&>, JsonError> {
  using Handler = std::invoke_result_t<Make&>;
  if (auto refused = refuse_nul_bytes(text); !refused) return std::unexpected(refused.error());
  try {
    if (route == JsonRoute::PlainFirst) {
      Handler handler = make();
      StrictJsonEvents<Handler> events(handler);
      switch (read_plain_json(text, events)) {
        case PlainJson::Read:
          return handler;
        case PlainJson::Refused:
          return std::unexpected(JsonError{events.error()});
        case PlainJson::NotPlain:
          break;
      }
    }
    Handler handler = make();
    StrictJsonEvents<Handler> events(handler);
    if (!nlohmann::json::sax_parse(text, &events, nlohmann::json::input_format_t::json,
                                   /*strict=*/true)) {
      if (events.error().empty()) return std::unexpected(JsonError{"invalid JSON document"});
      return std::unexpected(JsonError{events.error()});
    }
    return handler;
  } catch (const std::exception& error) {
    // The library reports a bad document through the events; anything thrown is still only a
    // document that could not be read.
    return std::unexpected(JsonError{error.what()});
  }
}

}  // namespace nuv_platform
