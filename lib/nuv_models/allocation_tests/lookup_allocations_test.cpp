// Heap allocations of archive lookups, counted through a replaced global operator new; alone in
// its binary, since the replacement holds for the whole program.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "nuv_models/archive.hpp"
#include "support.hpp"

namespace {

std::atomic<std::size_t> allocations{0};

void* counted(std::size_t size, std::size_t alignment = 0) {
  ++allocations;
  void* block = nullptr;
  if (alignment > alignof(std::max_align_t)) {
    if (posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0) block = nullptr;
  } else {
    block = std::malloc(size == 0 ? 1 : size);
  }
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* operator new(std::size_t size) {
  return counted(size);
}
void* operator new[](std::size_t size) {
  return counted(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return counted(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return counted(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
// Every block the operators above hand out comes from malloc, so free is its match; where the
// optimiser inlines these into a caller of operator new it sees only the operators' names.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  std::free(block);
}
#pragma GCC diagnostic pop

namespace nuv_models {
namespace {

using nuv_platform::Dtype;

// An archive must check its whole header at every lookup, but what a lookup builds while doing
// so is its own choice: a tree of every entry costs allocations by the entry, which the header of
// a 27-layer checkpoint, read some hundred times a build, pays for in full each time. Opening
// and three lookups allocate here about as much for 1024 tensors as for 16.
TEST(ArchiveLookupAllocations, DoNotGrowWithTheEntriesPassedOver) {
  testing::TempDir dir;
  const auto allocations_for = [&](std::size_t tensors) {
    std::map<std::string, testing::TensorEntry> entries;
    for (std::size_t i = 0; i < tensors; ++i) {
      entries[fmt::format("vision_model.encoder.layers.{}.mlp.fc1.weight", i)] = {
          Dtype::F32, {2, 3}, {}};
    }
    const auto path = dir.path() / fmt::format("{}.safetensors", tensors);
    testing::write_tensors(path, entries);
    // Half-way through the header, so that entries pass by before and after it.
    const std::string name =
        fmt::format("vision_model.encoder.layers.{}.mlp.fc1.weight", tensors / 2);

    const std::size_t before = allocations.load();
    auto archive = TensorArchive::open(path);
    if (!archive) {
      ADD_FAILURE() << archive.error().message();
      return std::size_t{0};
    }
    EXPECT_EQ(archive->tensor_shape(name), (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(archive->tensor_f32(name)->size(), 6u);
    EXPECT_FALSE(archive->tensor_shape("absent").has_value());
    return allocations.load() - before;
  };
  constexpr std::size_t kFew = 16;
  constexpr std::size_t kMany = 1024;
  const std::size_t few = allocations_for(kFew);
  const std::size_t many = allocations_for(kMany);
  ASSERT_GT(few, 0u) << "operator new is not counted";
  // Lists that grow by doubling cost a few allocations each time the entries double; a single
  // allocation per entry in any one of the four readings of the header is already too many.
  EXPECT_LT(many - few, kMany - kFew)
      << few << " allocations for " << kFew << " tensors, " << many << " for " << kMany;
}

}  // namespace
}  // namespace nuv_models
