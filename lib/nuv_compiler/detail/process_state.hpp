#pragma once
// Every piece of state the compiler keeps beyond one call, and nothing else: the planners are
// otherwise pure functions of their arguments. Each piece is listed with its lifetime, its
// threading and who may touch it; a new piece of lasting state belongs here, with its own entry.
//
// The intern table (texts of kernel commands by 32-bit id).
//   Lifetime: made on first use and never freed, so a static of any translation unit can read a
//   text while the process exits. Ids are never reused, texts never move.
//   Threading: interning takes one process-wide lock; reading a text by its id takes none, as each
//   chunk of the table is published once (release) and read by acquire.
//   Callers: InternedText alone (texts.hpp); everyone else holds InternedText values.
//
// The metadata block chunks (the storage of TextMap).
//   Lifetime: a chunk lives while a block carved from it does; a few freed chunks are kept for
//   the process's lifetime for the next blocks.
//   Threading: each thread carves from a chunk of its own; the kept chunks take a lock. A block may
//   be freed on any thread.
//   Callers: TextMap alone (texts.cpp).
//
// The spare allocation list (a child schedule's allocation buffer kept for the next child).
//   Lifetime: the calling thread's.
//   Threading: one per thread, so no lock.
//   Callers: the planners that build a child schedule to be composed (reserve from it) and
//   append_child_schedule (gives the child's buffer back to it), through platform/large_lists.hpp.
//
// Whether commands get their profiling texts (WithoutProfileTexts, texts.hpp).
//   Lifetime: the calling thread's; on (true) until a scope turns it off, back when the scope ends.
//   Threading: one per thread, so no lock.
//   Callers: the scope sets it; the planners that format roles and metadata read it.
//
// Besides these, each "text"_interned literal keeps its interned text in a static of its own,
// made once (thread-safe, as any function-local static) and never changed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_compiler {

struct Allocation;

namespace detail {

// The interned texts by id: a fixed array of chunks, read inline by InternedText.
inline constexpr unsigned kInternedChunkBits = 12;
inline constexpr std::uint32_t kInternedChunkSize = std::uint32_t{1} << kInternedChunkBits;
inline constexpr std::uint32_t kInternedChunks = 4096;
extern std::atomic<const std::string* const*> interned_chunks[kInternedChunks];

inline const std::string& interned_text(std::uint32_t id) {
  return *interned_chunks[id >> kInternedChunkBits].load(
      std::memory_order_acquire)[id & (kInternedChunkSize - 1)];
}

// The id of `text`, interning it when new. Interning more distinct texts than the table holds is
// an internal fault: the texts are operation names, roles and metadata keys, a bounded set.
std::uint32_t intern(std::string_view text);
// Makes the table, so that id 0 (the empty text) reads back; cheap once it exists.
void open_intern_table();

// A block of `bytes` for a text map, aligned for any scalar; given back with the same size.
std::byte* allocate_text_block(std::size_t bytes);
void give_back_text_block(std::byte* block, std::size_t bytes) noexcept;

// This thread's spare allocation list.
std::vector<Allocation>& spare_allocations();

}  // namespace detail
}  // namespace nuv_compiler
