#pragma once
// Texts of the kernel commands, held so that millions of commands cost little: an operation name,
// a role and a metadata key are each one of a bounded set and interned once for the process (a
// word each); a metadata map is one pointer and at most one block, none when empty (as it is once
// profiling data is discarded).

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nuv_compiler/detail/process_state.hpp"

namespace nuv_compiler {

// A text kept once for the whole process, named by a 32-bit id: equal texts have equal ids, so
// copies and comparisons cost a word. Reads as the std::string it is. The texts are kernel
// operation names, command roles and metadata keys, a bounded set; interning more texts than the
// table holds is an internal fault. The table is detail/process_state.hpp's.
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

namespace detail {
// A string literal as a template argument, so that each spelling gets its own interned text.
template <std::size_t N>
struct Literal {
  char text[N];
  constexpr Literal(const char (&literal)[N]) { std::copy_n(literal, N, text); }
};
}  // namespace detail

// "bytes"_interned: the text interned on first use and a word to copy after that, for keys a
// planner gives millions of times.
template <detail::Literal L>
const InternedText& operator""_interned() {
  static const InternedText text(std::string_view(L.text, sizeof(L.text) - 1));
  return text;
}

// An ordered map of texts in one pointer: no heap block when empty, and otherwise one block that
// holds, per entry (sorted by key text, keys unique), its interned key and where its value ends,
// then every value character: eight bytes per entry and eight more besides the value characters.
// Iterating yields entries as pairs of views made on the fly. Built whole; adding an entry builds
// the block anew.
class TextMap {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;
  using InternedEntry = std::pair<InternedText, std::string_view>;
  using key_type = std::string_view;
  using mapped_type = std::string_view;
  using value_type = Entry;

 private:
  struct Slot {
    InternedText key;
    std::uint32_t value_end = 0;  // from the first value character
  };

 public:
  // A random-access iterator whose entries are values: `->` holds one for the expression.
  class const_iterator {
   public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using reference = Entry;
    using difference_type = std::ptrdiff_t;
    struct pointer {
      Entry entry;
      const Entry* operator->() const { return &entry; }
    };

    const_iterator() = default;
    Entry operator*() const {
      const std::uint32_t start = index_ == 0 ? 0 : slots_[index_ - 1].value_end;
      return {slots_[index_].key.str(),
              std::string_view(characters_ + start, slots_[index_].value_end - start)};
    }
    pointer operator->() const { return {**this}; }
    Entry operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++() { return ++index_, *this; }
    const_iterator operator++(int) { return {slots_, characters_, index_++}; }
    const_iterator& operator--() { return --index_, *this; }
    const_iterator operator--(int) { return {slots_, characters_, index_--}; }
    const_iterator& operator+=(difference_type n) { return index_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return index_ -= n, *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return a.index_ - b.index_;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index_ == b.index_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.index_ <=> b.index_;
    }

   private:
    friend class TextMap;
    const_iterator(const Slot* slots, const char* characters, difference_type index)
        : slots_(slots), characters_(characters), index_(index) {}
    const Slot* slots_ = nullptr;
    const char* characters_ = nullptr;
    difference_type index_ = 0;
  };
  using iterator = const_iterator;

  TextMap() noexcept = default;
  // As a std::map: entries in any order, the first of equal keys kept.
  TextMap(std::initializer_list<Entry> entries)
      : TextMap(std::span<const Entry>(entries.begin(), entries.size())) {}
  explicit TextMap(std::span<const Entry> entries);
  // The same from keys already interned, as planners give them by the million.
  explicit TextMap(std::span<const InternedEntry> entries);
  TextMap(const TextMap& other) : block_(copy(other)) {}
  TextMap(TextMap&&) noexcept = default;
  TextMap& operator=(const TextMap& other) {
    if (this != &other) block_.reset(copy(other));
    return *this;
  }
  TextMap& operator=(TextMap&&) noexcept = default;

  const_iterator begin() const { return {slots(), characters(), 0}; }
  const_iterator end() const {
    return {slots(), characters(), static_cast<std::ptrdiff_t>(size())};
  }
  std::size_t size() const { return count(); }
  bool empty() const { return !block_; }
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The value of a key the caller knows is present; a missing key is an internal fault.
  std::string_view at(std::string_view key) const;

  // Adds the entry unless its key is present; as std::map::emplace.
  std::pair<const_iterator, bool> emplace(std::string_view key, std::string_view value);

  // Empties the map and gives back its heap block.
  void clear() noexcept { block_.reset(); }

  // Equal maps are built into equal blocks.
  friend bool operator==(const TextMap& a, const TextMap& b) {
    const std::size_t bytes = a.bytes();
    return bytes == b.bytes() &&
           (bytes == 0 || std::memcmp(a.block_.get(), b.block_.get(), bytes) == 0);
  }

 private:
  // The entry count, the slots, then the value characters; null for no entries. `entries` must
  // be sorted by key text with unique keys.
  static std::byte* build(std::span<const InternedEntry> entries);
  static std::byte* copy(const TextMap& other);
  const_iterator lower_bound(std::string_view key) const;
  // The parts of a block that is not null.
  static std::uint32_t count(const std::byte* block) {
    std::uint32_t stored = 0;
    std::memcpy(&stored, block, sizeof(stored));
    return stored;
  }
  static const Slot* slots(const std::byte* block) {
    return std::launder(reinterpret_cast<const Slot*>(block + sizeof(Slot)));
  }
  static std::size_t bytes(const std::byte* block) {
    return sizeof(Slot) * (std::size_t{count(block)} + 1) +
           slots(block)[count(block) - 1].value_end;
  }
  std::uint32_t count() const { return block_ ? count(block_.get()) : 0; }
  const Slot* slots() const { return block_ ? slots(block_.get()) : nullptr; }
  const char* characters() const {
    return block_ ? reinterpret_cast<const char*>(slots() + count()) : nullptr;
  }
  std::size_t bytes() const { return block_ ? bytes(block_.get()) : 0; }

  struct Free {
    void operator()(std::byte* block) const noexcept;
  };
  std::unique_ptr<std::byte, Free> block_;
};

// A map from keys the caller interned, given in key order as planners give them, and values it
// formatted: one per command, so neither sorting nor a key lookup.
template <std::size_t N>
TextMap text_map(std::pair<InternedText, std::string> (&&entries)[N]) {
  std::array<TextMap::InternedEntry, N> texts;
  for (std::size_t i = 0; i < N; ++i) texts[i] = {entries[i].first, entries[i].second};
  return TextMap(texts);
}

// Whether the planners on this thread give commands their profiling texts: each command's role
// and metadata, formatted by the million and read only by profiles and simulators.
bool profile_texts_kept() noexcept;

// While one lives, the planners on this thread leave those texts empty: for a caller that discards
// them as soon as a part is planned (discard_profile_metadata), so that they are not formatted
// only to be thrown away. Scopes nest; each gives back the setting it found.
class WithoutProfileTexts {
 public:
  WithoutProfileTexts() noexcept;
  ~WithoutProfileTexts();
  WithoutProfileTexts(const WithoutProfileTexts&) = delete;
  WithoutProfileTexts& operator=(const WithoutProfileTexts&) = delete;

 private:
  bool kept_before_;
};

}  // namespace nuv_compiler

template <>
struct fmt::formatter<nuv_compiler::InternedText> : fmt::formatter<std::string_view> {
  auto format(const nuv_compiler::InternedText& text, format_context& context) const {
    return fmt::formatter<std::string_view>::format(text.str(), context);
  }
};
