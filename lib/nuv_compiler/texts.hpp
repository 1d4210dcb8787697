#pragma once
// Texts of the kernel commands, held so that millions of commands cost little: an operation name
// and a role are each one of a bounded set and interned once for the process (a word each); a
// metadata map is one pointer and at most one heap block, none when empty (as it is once
// profiling data is discarded).

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_compiler {

namespace detail {
// The interned texts by id: a fixed array of chunks, each published once and never moved or
// freed, so that a reader holding an id never needs the lock that interning takes.
inline constexpr unsigned kInternedChunkBits = 12;
inline constexpr std::uint32_t kInternedChunkSize = std::uint32_t{1} << kInternedChunkBits;
inline constexpr std::uint32_t kInternedChunks = 4096;
extern std::atomic<const std::string* const*> interned_chunks[kInternedChunks];

inline const std::string& interned_text(std::uint32_t id) {
  return *interned_chunks[id >> kInternedChunkBits].load(
      std::memory_order_acquire)[id & (kInternedChunkSize - 1)];
}
}  // namespace detail

// A text kept once for the whole process, named by a 32-bit id: equal texts have equal ids, so
// copies and comparisons cost a word. Reads as the std::string it is. The texts are kernel
// operation names and command roles, a bounded set; interning more texts than the table holds
// throws std::length_error.
class InternedText {
 public:
  InternedText();
  InternedText(std::string_view text);  // implicit, as a std::string converts
  InternedText(const char* text) : InternedText(std::string_view(text)) {}
  InternedText(const std::string& text) : InternedText(std::string_view(text)) {}

  const std::string& str() const { return detail::interned_text(id_); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  const char* c_str() const { return str().c_str(); }
  std::size_t size() const { return str().size(); }
  // The empty text has id 0.
  bool empty() const { return id_ == 0; }
  void clear() noexcept { id_ = 0; }
  std::size_t find(std::string_view part, std::size_t from = 0) const {
    return str().find(part, from);
  }
  bool starts_with(std::string_view prefix) const { return str().starts_with(prefix); }

  friend bool operator==(const InternedText& a, const InternedText& b) { return a.id_ == b.id_; }
  friend bool operator==(const InternedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const InternedText& a, const char* b) { return a.str() == b; }
  friend bool operator==(const InternedText& a, const std::string& b) { return a.str() == b; }
  // Symbol names are built as a prefix followed by the operation name.
  friend std::string operator+(const char* prefix, const InternedText& text) {
    return prefix + text.str();
  }
  friend std::string operator+(const std::string& prefix, const InternedText& text) {
    return prefix + text.str();
  }
  friend std::ostream& operator<<(std::ostream& out, const InternedText& text) {
    return out << text.str();
  }

 private:
  std::uint32_t id_;
};

// An ordered map of texts in one pointer: no heap block when empty, and otherwise one block that
// holds the entries (sorted by key, keys unique) and every key and value character, so that a
// map costs one heap allocation however many entries it has. Built whole; adding an entry builds
// the block anew.
class TextMap {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;
  using key_type = std::string_view;
  using mapped_type = std::string_view;
  using value_type = Entry;
  using iterator = const Entry*;
  using const_iterator = const Entry*;

  TextMap() noexcept = default;
  // As a std::map: entries in any order, the first of equal keys kept.
  TextMap(std::initializer_list<Entry> entries)
      : TextMap(std::span<const Entry>(entries.begin(), entries.size())) {}
  explicit TextMap(std::span<const Entry> entries);
  TextMap(const TextMap& other) : block_(build(other.entries())) {}
  TextMap(TextMap&&) noexcept = default;
  TextMap& operator=(const TextMap& other) {
    if (this != &other) block_.reset(build(other.entries()));
    return *this;
  }
  TextMap& operator=(TextMap&&) noexcept = default;

  const_iterator begin() const { return entries().data(); }
  const_iterator end() const { return begin() + size(); }
  std::size_t size() const { return entries().size(); }
  bool empty() const { return !block_; }
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  // std::out_of_range for a missing key, as std::map.
  std::string_view at(std::string_view key) const;

  // Adds the entry unless its key is present; as std::map::emplace.
  std::pair<const_iterator, bool> emplace(std::string_view key, std::string_view value);

  // Empties the map and gives back its heap block.
  void clear() noexcept { block_.reset(); }

  friend bool operator==(const TextMap& a, const TextMap& b) {
    return std::ranges::equal(a.entries(), b.entries());
  }

 private:
  // The entry count as a machine word, the entries, then their characters; null for no entries.
  // `entries` must be sorted by key with unique keys.
  static std::byte* build(std::span<const Entry> entries);
  std::span<const Entry> entries() const;

  struct Free {
    void operator()(std::byte* block) const noexcept { ::operator delete(block); }
  };
  std::unique_ptr<std::byte, Free> block_;
};

}  // namespace nuv_compiler

template <>
struct fmt::formatter<nuv_compiler::InternedText> : fmt::formatter<std::string_view> {
  auto format(const nuv_compiler::InternedText& text, format_context& context) const {
    return fmt::formatter<std::string_view>::format(text.str(), context);
  }
};
