#include "nuv_compiler/texts.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>

namespace nuv_compiler {

constinit std::atomic<const std::string* const*> detail::interned_chunks[detail::kInternedChunks] =
    {};

namespace {

// Every interned text, never freed; id 0 is the empty text.
struct Interned {
  std::mutex mutex;
  std::unordered_map<std::string_view, std::uint32_t> ids;  // the keys view the stored texts
  std::uint32_t count = 0;
  const std::string** chunk = nullptr;  // the chunk that holds id count - 1

  // Stores a text not yet interned; called with the mutex held.
  std::uint32_t add(std::string_view text) {
    using namespace detail;
    if (count == kInternedChunks * kInternedChunkSize) {
      throw std::length_error("InternedText: more distinct texts than the table holds");
    }
    const std::uint32_t id = count;
    if (id % kInternedChunkSize == 0) {
      chunk = new const std::string*[kInternedChunkSize]();
      interned_chunks[id >> kInternedChunkBits].store(chunk, std::memory_order_release);
    }
    const std::string* stored = new std::string(text);
    chunk[id % kInternedChunkSize] = stored;
    ids.emplace(*stored, id);
    ++count;
    return id;
  }
};

Interned& interned() {
  static Interned* const table = [] {  // outlives every static that may still read a text
    auto* made = new Interned();
    made->add({});
    return made;
  }();
  return *table;
}

std::uint32_t intern(std::string_view text) {
  Interned& table = interned();
  const std::lock_guard lock(table.mutex);
  const auto found = table.ids.find(text);
  return found != table.ids.end() ? found->second : table.add(text);
}

}  // namespace

InternedText::InternedText() : id_(0) {
  interned();
}

InternedText::InternedText(std::string_view text) : id_(intern(text)) {}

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
