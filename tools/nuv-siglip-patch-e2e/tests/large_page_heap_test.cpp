#include "large_page_heap.hpp"

#include <gtest/gtest.h>

namespace nuv_siglip_patch_e2e {
namespace {

using Value = std::optional<std::string>;

TEST(LargePageHeap, AddsTheTunableAndKeepsWhatTheUserSet) {
  const struct {
    std::optional<std::string_view> current;
    Value expected;
  } cases[] = {
      {std::nullopt, "glibc.malloc.hugetlb=1"},
      {"", "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
      // The user's own choice stands, wherever it sits and whatever it says.
      {"glibc.malloc.hugetlb=0", std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2", std::nullopt},
      {"glibc.malloc.hugetlb", std::nullopt},
      // A longer name that starts with the tunable's is another tunable.
      {"glibc.malloc.hugetlbx=1", "glibc.malloc.hugetlbx=1:glibc.malloc.hugetlb=1"},
  };
  for (const auto& [current, expected] : cases) {
    EXPECT_EQ(tunables_with_large_page_heap(current), expected) << (current ? *current : "(unset)");
  }
}

}  // namespace
}  // namespace nuv_siglip_patch_e2e
