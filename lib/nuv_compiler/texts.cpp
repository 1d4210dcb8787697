/*
 * Keeps texts as ids of a table shared by the process, and small maps as one block each: a count,
 * then a slot per entry with its key and the end of its value, then the characters. The
 * constructors bring entries into strict key order and hand them to build, and the lookups rely on
 * that order for a binary search. Adding a key does not edit a block in place: emplace builds a
 * new one, and Free gives the old one back. A thread-local flag, set by scopes, tells whether
 * profile texts are kept.
 */
#include "nuv_compiler/texts.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "nuv_compiler/detail/process_state.hpp"
#include "platform/debug.hpp"

namespace nuv_compiler {

InternedText::InternedText() : id_(0) {
  detail::open_intern_table();
}

InternedText::InternedText(std::string_view text) : id_(detail::intern(text)) {}

namespace {

bool in_key_order(std::span<const TextMap::InternedEntry> entries) {
  // Equal neighbours count as out of order, so a list with a repeated key goes to the sort, which
  // removes repeats.
  return std::ranges::adjacent_find(entries, [](const auto& a, const auto& b) {
           return a.first.str() >= b.first.str();
         }) == entries.end();
}

}  // namespace

TextMap::TextMap(std::span<const InternedEntry> entries) {
  if (entries.empty()) return;
  // Planners give their entries in key order: then they go straight into the block.
  if (in_key_order(entries)) {
    block_.reset(build(entries));
    return;
  }
  std::vector<InternedEntry> list(entries.begin(), entries.end());
  // A stable sort keeps repeats in the order given, so unique keeps the first value of each key.
  // It compares keys by id, which is enough since equal texts share one.
  std::ranges::stable_sort(
      list, {}, [](const InternedEntry& e) -> const std::string& { return e.first.str(); });
  const auto [repeats, end] = std::ranges::unique(list, {}, &InternedEntry::first);
  list.erase(repeats, end);
  block_.reset(build(list));
}

TextMap::TextMap(std::span<const Entry> entries) {
  if (entries.empty()) return;
  std::vector<InternedEntry> interned;
  interned.reserve(entries.size());
  for (const auto& [key, value] : entries) interned.emplace_back(key, value);
  *this = TextMap(std::span<const InternedEntry>(interned));
}

std::byte* TextMap::build(std::span<const InternedEntry> entries) {
  if (entries.empty()) return nullptr;
  std::size_t characters = 0;
  for (const auto& entry : entries) characters += entry.second.size();
  if (entries.size() > std::numeric_limits<std::uint32_t>::max() ||
      characters > std::numeric_limits<std::uint32_t>::max()) {
    nuv_platform::internal_fault("nuv_compiler",
                                 "TextMap: more entries or characters than 32 bits count");
  }
  // For "bytes" with an empty value and "rows" with "13", the head is three slots, 24 bytes; the
  // ends are 0 and 2, and the block is 26 bytes.
  const std::size_t head = sizeof(Slot) * (entries.size() + 1);
  auto* block = detail::allocate_text_block(head + characters);
  // The count, then a zero word, in a slot's room.
  const std::uint32_t count[2] = {static_cast<std::uint32_t>(entries.size()), 0};
  static_assert(sizeof(count) == sizeof(Slot));
  std::memcpy(block, count, sizeof(count));
  auto* slot = reinterpret_cast<Slot*>(block + sizeof(Slot));
  char* const text = reinterpret_cast<char*>(block + head);
  std::uint32_t end = 0;
  for (const auto& [key, value] : entries) {
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (!value.empty()) std::memcpy(text + end, value.data(), value.size());
    end += static_cast<std::uint32_t>(value.size());
    ::new (static_cast<void*>(slot++)) Slot{key, end};
  }
  return block;
}

std::byte* TextMap::copy(const TextMap& other) {
  const std::size_t bytes = other.bytes();
  if (bytes == 0) return nullptr;
  auto* block = detail::allocate_text_block(bytes);
  // A plain byte copy is enough because slots hold ids and offsets, not pointers into the block.
  std::memcpy(block, other.block_.get(), bytes);
  return block;
}

TextMap::const_iterator TextMap::find(std::string_view key) const {
  const const_iterator found = lower_bound(key);
  return found != end() && (*found).first == key ? found : end();
}

TextMap::const_iterator TextMap::lower_bound(std::string_view key) const {
  return std::ranges::lower_bound(begin(), end(), key, {},
                                  [](const Entry& entry) { return entry.first; });
}

std::string_view TextMap::at(std::string_view key) const {
  const auto found = find(key);
  if (found == end())
    nuv_platform::internal_fault("nuv_compiler", fmt::format("TextMap::at of absent key {}", key));
  return found->second;
}

std::pair<TextMap::const_iterator, bool> TextMap::emplace(std::string_view key,
                                                          std::string_view value) {
  const const_iterator position = lower_bound(key);
  // Kept as a number, since iterators into the old block are no use once it is replaced.
  const std::ptrdiff_t index = position - begin();
  if (position != end() && (*position).first == key) return {position, false};
  std::vector<InternedEntry> grown;
  grown.reserve(size() + 1);
  for (const_iterator it = begin(); it != end(); ++it) {
    grown.emplace_back(slots()[it - begin()].key, (*it).second);
  }
  grown.emplace(grown.begin() + index, InternedText(key), value);
  block_.reset(build(grown));  // built before the old block, which holds the old values, goes
  return {begin() + index, true};
}

namespace {

// The setting of WithoutProfileTexts scopes (detail/process_state.hpp).
thread_local bool profile_texts = true;

}  // namespace

bool profile_texts_kept() noexcept {
  return profile_texts;
}

WithoutProfileTexts::WithoutProfileTexts() noexcept : kept_before_(profile_texts) {
  profile_texts = false;
}

WithoutProfileTexts::~WithoutProfileTexts() {
  // Puts back what was set before rather than true, so the end of an inner scope leaves an outer
  // one in force.
  profile_texts = kept_before_;
}

void TextMap::Free::operator()(std::byte* block) const noexcept {
  detail::give_back_text_block(block, bytes(block));
}

}  // namespace nuv_compiler
