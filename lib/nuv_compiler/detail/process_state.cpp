#include "nuv_compiler/detail/process_state.hpp"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "nuv_compiler/schedule.hpp"
#include "platform/debug.hpp"
#include "platform/hashed_slots.hpp"

namespace nuv_compiler::detail {

constinit std::atomic<const std::string* const*> interned_chunks[kInternedChunks] = {};

namespace {

// Every interned text, never freed; id 0 is the empty text.
struct Interned {
  struct Entry {
    const std::string* text = nullptr;
    std::uint32_t id = 0;
  };
  std::mutex mutex;
  nuv_platform::HashedSlots<Entry>
      entries;  // a lookup per command role, millions per layer of a deep schedule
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
    if (count == kInternedChunks * kInternedChunkSize) {
      nuv_platform::internal_fault("nuv_compiler",
                                   "more distinct interned texts than the table holds");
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

}  // namespace

std::uint32_t intern(std::string_view text) {
  Interned& table = interned();
  const std::lock_guard lock(table.mutex);
  return table.find_or_add(text);
}

void open_intern_table() {
  interned();
}

// Metadata blocks, about a hundred bytes each and one per kernel command, are carved from chunks
// of one large page: a layer's worth of them then costs a few dozen page faults instead of tens
// of thousands, and no malloc call each. A chunk goes back once every block carved from it
// is freed (its count of holders reaches zero; the thread filling it holds it too), so the room of
// one freed block is reused only with its whole chunk. That suits metadata, which is made and
// dropped a plan or a layer at a time. A few released chunks are kept for the next blocks.
namespace {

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

std::byte* allocate_shared_or_own(std::size_t bytes) {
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

}  // namespace

std::byte* allocate_text_block(std::size_t bytes) {
  return allocate_shared_or_own(bytes);
}

void give_back_text_block(std::byte* block, std::size_t bytes) noexcept {
  poison(block, (bytes + kAlignment - 1) / kAlignment * kAlignment);
  release(
      reinterpret_cast<ChunkHead*>(reinterpret_cast<std::uintptr_t>(block) & ~(kChunkBytes - 1)));
}

std::vector<Allocation>& spare_allocations() {
  thread_local std::vector<Allocation> spare;
  return spare;
}

}  // namespace nuv_compiler::detail
