#include "nuv_compiler/texts.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_set>

namespace nuv_compiler {
namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// Every interned text, never freed: the texts are the kernels' operation names, a few dozen.
struct Interned {
  std::mutex mutex;
  std::unordered_set<std::string, TextHash, std::equal_to<>> texts;
};

Interned& interned() {
  static Interned* table = new Interned();  // outlives every static that may still read a text
  return *table;
}

const std::string* intern(std::string_view text) {
  Interned& table = interned();
  const std::lock_guard lock(table.mutex);
  auto found = table.texts.find(text);
  if (found == table.texts.end()) found = table.texts.emplace(text).first;
  return &*found;
}

}  // namespace

InternedText::InternedText() {
  static const std::string* const empty = intern({});
  text_ = empty;
}

InternedText::InternedText(std::string_view text) : text_(intern(text)) {}

char* OwnedText::make_block(std::string_view text) {
  if (text.empty()) return nullptr;
  const auto length = static_cast<std::uint32_t>(text.size());
  char* block = new char[sizeof(length) + text.size()];
  std::memcpy(block, &length, sizeof(length));
  std::memcpy(block + sizeof(length), text.data(), text.size());
  return block;
}

TextMap::TextMap(std::span<const Entry> entries) {
  if (entries.empty()) return;
  // Planners give their entries in key order: then they go straight into the block.
  if (std::ranges::adjacent_find(entries, std::ranges::greater_equal{}, &Entry::first) ==
      entries.end()) {
    block_.reset(build(entries));
    return;
  }
  std::vector<Entry> list(entries.begin(), entries.end());
  std::ranges::stable_sort(list, {}, &Entry::first);
  const auto [repeats, end] = std::ranges::unique(list, {}, &Entry::first);
  list.erase(repeats, end);
  block_.reset(build(list));
}

std::byte* TextMap::build(std::span<const Entry> entries) {
  if (entries.empty()) return nullptr;
  std::size_t characters = 0;
  for (const auto& [key, value] : entries) characters += key.size() + value.size();
  const std::size_t head = sizeof(std::size_t) + entries.size() * sizeof(Entry);
  auto* block = static_cast<std::byte*>(::operator new(head + characters));
  const std::size_t count = entries.size();
  std::memcpy(block, &count, sizeof(count));
  auto* entry = reinterpret_cast<Entry*>(block + sizeof(std::size_t));
  char* text = reinterpret_cast<char*>(block + head);
  const auto copy = [&](std::string_view part) {
    if (!part.empty()) std::memcpy(text, part.data(), part.size());
    const std::string_view copied(text, part.size());
    text += part.size();
    return copied;
  };
  for (const auto& [key, value] : entries) {
    const std::string_view k = copy(key);
    ::new (static_cast<void*>(entry++)) Entry(k, copy(value));
  }
  return block;
}

std::span<const TextMap::Entry> TextMap::entries() const {
  if (!block_) return {};
  std::size_t count = 0;
  std::memcpy(&count, block_.get(), sizeof(count));
  return {std::launder(reinterpret_cast<const Entry*>(block_.get() + sizeof(std::size_t))), count};
}

TextMap::const_iterator TextMap::find(std::string_view key) const {
  const std::span<const Entry> list = entries();
  const auto found = std::ranges::lower_bound(list, key, {}, &Entry::first);
  return found != list.end() && found->first == key ? &*found : end();
}

std::string_view TextMap::at(std::string_view key) const {
  const auto found = find(key);
  if (found == end()) throw std::out_of_range("TextMap::at");
  return found->second;
}

std::pair<TextMap::const_iterator, bool> TextMap::emplace(std::string_view key,
                                                          std::string_view value) {
  const std::span<const Entry> list = entries();
  const auto position = std::ranges::lower_bound(list, key, {}, &Entry::first);
  const auto index = static_cast<std::size_t>(position - list.begin());
  if (position != list.end() && position->first == key) return {begin() + index, false};
  std::vector<Entry> grown(list.begin(), list.end());
  grown.insert(grown.begin() + static_cast<std::ptrdiff_t>(index), Entry(key, value));
  block_.reset(build(grown));
  return {begin() + index, true};
}

}  // namespace nuv_compiler
