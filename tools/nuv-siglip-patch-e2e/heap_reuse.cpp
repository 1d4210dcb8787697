#include "heap_reuse.hpp"

#include <malloc.h>

#include <climits>

namespace nuv_siglip_patch_e2e {
namespace {

constexpr int kLargestHeapBlock = 32 << 20;

}  // namespace

void keep_freed_heap() {
  // Either setting failing leaves glibc's defaults: slower, never wrong.
  mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

}  // namespace nuv_siglip_patch_e2e
