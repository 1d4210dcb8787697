#include "nuv_compiler/texts.hpp"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "nuv_compiler/hashed_slots.hpp"

namespace nuv_compiler {

constinit std::atomic<const std::string* const*> detail::interned_chunks[detail::kInternedChunks] =
    {};

namespace {

// Every interned text, never freed; id 0 is the empty text.
struct Interned {
  struct Entry {
    const std::string* text = nullptr;
    std::uint32_t id = 0;
  };
  std::mutex mutex;
  HashedSlots<Entry> entries;  // a lookup per command role, millions per layer of a deep schedule
  std::uint32_t count = 0;
  const std::string** chunk = nullptr;  // the chunk that holds id count - 1

  // Called with the mutex held.
  std::uint32_t find_or_add(std::string_view text) {
    return entries
        .find_or_add(
            std::hash<std::string_view>{}(text),
            [&](const Entry& entry) { return *entry.text == text; }, [&] { return add(text); })
        .id;
  }

 private:
  // Stores a text not yet interned.
  Entry add(std::string_view text) {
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
    ++count;
    return {stored, id};
  }
};

Interned& interned() {
  static Interned* const table = [] {  // outlives every static that may still read a text
    auto* made = new Interned();
    made->find_or_add({});
    return made;
  }();
  return *table;
}

std::uint32_t intern(std::string_view text) {
  Interned& table = interned();
  const std::lock_guard lock(table.mutex);
  return table.find_or_add(text);
}

}  // namespace

InternedText::InternedText() : id_(0) {
  interned();
}

InternedText::InternedText(std::string_view text) : id_(intern(text)) {}

namespace {

bool in_key_order(std::span<const TextMap::InternedEntry> entries) {
  return std::ranges::adjacent_find(entries, [](const auto& a, const auto& b) {
           return a.first.str() >= b.first.str();
         }) == entries.end();
}

// Metadata blocks, about a hundred bytes each and one per kernel command, are carved from chunks
// of one large page: a layer's worth of them then costs a few dozen page faults instead of tens
// of thousands, and no malloc call each. A chunk goes back once every block carved from it
// is freed (its count of holders reaches zero; the thread filling it holds it too), so the room of
// one freed block is reused only with its whole chunk. That suits metadata, which is made and
// dropped a plan or a layer at a time. A few released chunks are kept for the next blocks.
namespace text_blocks {

constexpr std::size_t kChunkBytes = std::size_t{2} << 20;  // one large page
constexpr std::size_t kAlignment = alignof(std::max_align_t);
constexpr std::size_t kKeptChunks = 64;
// A block above this gets a chunk of its own, rounded up to whole chunks.
constexpr std::size_t kLargestShared = kChunkBytes / 8;

struct ChunkHead {
  std::atomic<std::size_t> holders;
  std::size_t bytes;  // of the whole chunk, a multiple of kChunkBytes
};
constexpr std::size_t kHeadBytes = (sizeof(ChunkHead) + kAlignment - 1) / kAlignment * kAlignment;

void poison(void* data, std::size_t bytes) {
  ASAN_POISON_MEMORY_REGION(data, bytes);
  (void)data, (void)bytes;
}
void unpoison(void* data, std::size_t bytes) {
  ASAN_UNPOISON_MEMORY_REGION(data, bytes);
  (void)data, (void)bytes;
}

struct Kept {
  std::mutex mutex;
  std::vector<ChunkHead*> chunks;
};
Kept& kept() {
  static Kept* const list = new Kept();  // outlives every static map that may still be freed
  return *list;
}

// A chunk of `bytes` (a multiple of kChunkBytes) aligned to kChunkBytes, so that a block finds
// its chunk by rounding its address down.
ChunkHead* map_chunk(std::size_t bytes) {
  if (bytes == kChunkBytes) {
    Kept& list = kept();
    const std::lock_guard lock(list.mutex);
    if (!list.chunks.empty()) {
      ChunkHead* chunk = list.chunks.back();
      list.chunks.pop_back();
      return chunk;
    }
  }
  void* mapped = mmap(nullptr, bytes + kChunkBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kChunkBytes - 1) & ~(kChunkBytes - 1);
  // Only whole pages are mapped, so both ends are page-aligned; the tail is never empty.
  if (aligned > start) munmap(mapped, aligned - start);
  munmap(reinterpret_cast<void*>(aligned + bytes), start + kChunkBytes - aligned);
  auto* chunk = reinterpret_cast<ChunkHead*>(aligned);
  (void)madvise(chunk, bytes, MADV_HUGEPAGE);  // refused advice leaves small pages
  ::new (static_cast<void*>(chunk)) ChunkHead{{0}, bytes};
  poison(reinterpret_cast<std::byte*>(chunk) + kHeadBytes, bytes - kHeadBytes);
  return chunk;
}

void release(ChunkHead* chunk) {
  if (chunk == nullptr || chunk->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const std::size_t bytes = chunk->bytes;
  if (bytes == kChunkBytes) {
    Kept& list = kept();
    const std::lock_guard lock(list.mutex);
    if (list.chunks.size() < kKeptChunks) {
      poison(reinterpret_cast<std::byte*>(chunk) + kHeadBytes, bytes - kHeadBytes);
      list.chunks.push_back(chunk);
      return;
    }
  }
  unpoison(chunk, bytes);  // whatever is mapped here next starts clean
  munmap(chunk, bytes);
}

// The chunk this thread carves blocks from, and how much of it is used.
struct Filling {
  ChunkHead* chunk = nullptr;
  std::size_t used = 0;
  Filling() = default;
  Filling(const Filling&) = delete;
  Filling& operator=(const Filling&) = delete;
  ~Filling() { release(chunk); }
};
thread_local Filling filling;

std::byte* allocate(std::size_t bytes) {
  bytes = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  std::byte* block = nullptr;
  if (bytes > kLargestShared) {
    if (bytes > std::numeric_limits<std::size_t>::max() - kHeadBytes - 2 * kChunkBytes) {
      throw std::bad_alloc();
    }
    ChunkHead* own = map_chunk((kHeadBytes + bytes + kChunkBytes - 1) / kChunkBytes * kChunkBytes);
    own->holders.store(1, std::memory_order_relaxed);
    block = reinterpret_cast<std::byte*>(own) + kHeadBytes;
  } else {
    if (filling.chunk == nullptr || filling.used + bytes > kChunkBytes) {
      ChunkHead* fresh = map_chunk(kChunkBytes);
      fresh->holders.store(1, std::memory_order_relaxed);  // the filling thread's hold
      release(filling.chunk);
      filling.chunk = fresh;
      filling.used = kHeadBytes;
    }
    filling.chunk->holders.fetch_add(1, std::memory_order_relaxed);
    block = reinterpret_cast<std::byte*>(filling.chunk) + filling.used;
    filling.used += bytes;
  }
  unpoison(block, bytes);
  return block;
}

// `bytes` as the block was asked for.
void give_back(std::byte* block, std::size_t bytes) noexcept {
  poison(block, (bytes + kAlignment - 1) / kAlignment * kAlignment);
  release(
      reinterpret_cast<ChunkHead*>(reinterpret_cast<std::uintptr_t>(block) & ~(kChunkBytes - 1)));
}

}  // namespace text_blocks
}  // namespace

TextMap::TextMap(std::span<const InternedEntry> entries) {
  if (entries.empty()) return;
  // Planners give their entries in key order: then they go straight into the block.
  if (in_key_order(entries)) {
    block_.reset(build(entries));
    return;
  }
  std::vector<InternedEntry> list(entries.begin(), entries.end());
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
    throw std::length_error("TextMap: more entries or characters than a map holds");
  }
  const std::size_t head = sizeof(Slot) * (entries.size() + 1);
  auto* block = text_blocks::allocate(head + characters);
  // The count, then a zero word, in a slot's room.
  const std::uint32_t count[2] = {static_cast<std::uint32_t>(entries.size()), 0};
  static_assert(sizeof(count) == sizeof(Slot));
  std::memcpy(block, count, sizeof(count));
  auto* slot = reinterpret_cast<Slot*>(block + sizeof(Slot));
  char* const text = reinterpret_cast<char*>(block + head);
  std::uint32_t end = 0;
  for (const auto& [key, value] : entries) {
    if (!value.empty()) std::memcpy(text + end, value.data(), value.size());
    end += static_cast<std::uint32_t>(value.size());
    ::new (static_cast<void*>(slot++)) Slot{key, end};
  }
  return block;
}

std::byte* TextMap::copy(const TextMap& other) {
  const std::size_t bytes = other.bytes();
  if (bytes == 0) return nullptr;
  auto* block = text_blocks::allocate(bytes);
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
  if (found == end()) throw std::out_of_range("TextMap::at");
  return found->second;
}

std::pair<TextMap::const_iterator, bool> TextMap::emplace(std::string_view key,
                                                          std::string_view value) {
  const const_iterator position = lower_bound(key);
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

void TextMap::Free::operator()(std::byte* block) const noexcept {
  text_blocks::give_back(block, bytes(block));
}

}  // namespace nuv_compiler
