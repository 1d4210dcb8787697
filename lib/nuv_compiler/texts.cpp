#include "nuv_compiler/texts.hpp"

#include <cstring>
#include <mutex>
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

void OwnedText::assign(std::string_view text) {
  if (text.empty()) {
    block_.reset();
    return;
  }
  const auto length = static_cast<std::uint32_t>(text.size());
  auto block = std::make_unique_for_overwrite<char[]>(sizeof(length) + text.size());
  std::memcpy(block.get(), &length, sizeof(length));
  std::memcpy(block.get() + sizeof(length), text.data(), text.size());
  block_ = std::move(block);
}

const TextMap::Map& TextMap::map() const {
  static const Map empty;
  return map_ ? *map_ : empty;
}

}  // namespace nuv_compiler
