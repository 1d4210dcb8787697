#pragma once
// Texts of the kernel commands, held so that millions of commands cost little: an operation name
// is one of a few dozen and is interned once for the process; a role and a metadata map are each
// one pointer and at most one heap block, none when empty (as they are once profiling data is
// discarded).

#include <fmt/format.h>

#include <algorithm>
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

// A text kept once for the whole process; copies share it. Reads as the std::string it is.
class InternedText {
 public:
  InternedText();
  InternedText(std::string_view text);  // implicit, as a std::string converts
  InternedText(const char* text) : InternedText(std::string_view(text)) {}
  InternedText(const std::string& text) : InternedText(std::string_view(text)) {}

  const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }
  operator std::string_view() const { return *text_; }
  const char* c_str() const { return text_->c_str(); }
  std::size_t size() const { return text_->size(); }
  bool empty() const { return text_->empty(); }
  std::size_t find(std::string_view part, std::size_t from = 0) const {
    return text_->find(part, from);
  }
  bool starts_with(std::string_view prefix) const { return text_->starts_with(prefix); }

  friend bool operator==(const InternedText& a, const InternedText& b) {
    return a.text_ == b.text_;
  }
  friend bool operator==(const InternedText& a, std::string_view b) { return *a.text_ == b; }
  friend bool operator==(const InternedText& a, const char* b) { return *a.text_ == b; }
  friend bool operator==(const InternedText& a, const std::string& b) { return *a.text_ == b; }
  // Symbol names are built as a prefix followed by the operation name.
  friend std::string operator+(const char* prefix, const InternedText& text) {
    return prefix + *text.text_;
  }
  friend std::string operator+(const std::string& prefix, const InternedText& text) {
    return prefix + *text.text_;
  }
  friend std::ostream& operator<<(std::ostream& out, const InternedText& text) {
    return out << *text.text_;
  }

 private:
  const std::string* text_;
};

// An owned text in one pointer: no heap block when empty.
class OwnedText {
 public:
  OwnedText() noexcept = default;
  OwnedText(std::string_view text) : block_(make_block(text)) {}  // implicit, as a string
  OwnedText(const char* text) : OwnedText(std::string_view(text)) {}
  OwnedText(const std::string& text) : OwnedText(std::string_view(text)) {}
  OwnedText(const OwnedText& other) : block_(make_block(other.view())) {}
  OwnedText(OwnedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  OwnedText& operator=(const OwnedText& other) {
    if (this != &other) {
      char* block = make_block(other.view());
      clear();
      block_ = block;
    }
    return *this;
  }
  OwnedText& operator=(OwnedText&& other) noexcept {
    if (this != &other) {
      clear();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~OwnedText() { clear(); }

  std::string_view view() const {
    if (block_ == nullptr) return {};
    std::uint32_t length = 0;
    std::memcpy(&length, block_, sizeof(length));
    return {block_ + sizeof(length), length};
  }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return block_ == nullptr; }
  // Empties the text and gives back its heap block.
  // GCC 12 at -O3 warns, wrongly, that a command built with designated initializers may destroy
  // its role before constructing it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  void clear() noexcept {
    delete[] block_;
    block_ = nullptr;
  }
#pragma GCC diagnostic pop

  friend bool operator==(const OwnedText& a, const OwnedText& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const OwnedText& a, std::string_view b) {
    return a.view() == b;
  }
  friend bool operator==(const OwnedText& a, const char* b) {
    return a.view() == b;
  }
  friend bool operator==(const OwnedText& a, const std::string& b) {
    return a.view() == b;
  }
  friend std::ostream& operator<<(std::ostream& out, const OwnedText& text) {
    return out << text.view();
  }

 private:
  // The length as 32 bits, then the characters; null for an empty text.
  static char* make_block(std::string_view text);

  char* block_ = nullptr;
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

template <>
struct fmt::formatter<nuv_compiler::OwnedText> : fmt::formatter<std::string_view> {
  auto format(const nuv_compiler::OwnedText& text, format_context& context) const {
    return fmt::formatter<std::string_view>::format(text.view(), context);
  }
};
