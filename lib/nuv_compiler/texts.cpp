#include "nuv_compiler/texts.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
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

const TextMap::Entries& TextMap::entries() const {
  static const Entries empty;
  return entries_ ? *entries_ : empty;
}

TextMap::const_iterator TextMap::find(std::string_view key) const {
  const Entries& list = entries();
  const auto found = std::ranges::lower_bound(
      list, key, {}, [](const Entry& e) { return std::string_view(e.first); });
  return found != list.end() && found->first == key ? found : list.end();
}

const std::string& TextMap::at(std::string_view key) const {
  const auto found = find(key);
  if (found == end()) throw std::out_of_range("TextMap::at");
  return found->second;
}

std::pair<TextMap::const_iterator, bool> TextMap::emplace(std::string_view key, std::string value) {
  if (!entries_) entries_ = std::make_unique<Entries>();
  Entries& list = *entries_;
  // Planners add their entries in key order: then the new one goes at the end.
  auto position = list.end();
  if (!list.empty() && std::string_view(list.back().first) >= key) {
    position = std::ranges::lower_bound(list, key, {},
                                        [](const Entry& e) { return std::string_view(e.first); });
    if (position != list.end() && position->first == key) return {position, false};
  }
  return {list.insert(position, Entry(std::string(key), std::move(value))), true};
}

}  // namespace nuv_compiler
