#include "large_page_heap.hpp"

#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ranges>

namespace nuv_siglip_patch_e2e {
namespace {

constexpr std::string_view kTunables = "GLIBC_TUNABLES";
constexpr std::string_view kHugeTlb = "glibc.malloc.hugetlb";
constexpr int kLargestHeapBlock = 32 << 20;

}  // namespace

std::optional<std::string> tunables_with_large_page_heap(std::optional<std::string_view> current) {
  const std::string setting = std::string(kHugeTlb) + "=1";
  if (!current || current->empty()) return setting;
  for (const auto entry : std::views::split(*current, ':')) {
    const std::string_view text(entry.begin(), entry.end());
    if (text.substr(0, text.find('=')) == kHugeTlb) return std::nullopt;
  }
  return std::string(*current) + ":" + setting;
}

void reexec_with_large_page_heap(char** argv) {
  // A secure-execution process has its tunables dropped by the loader: re-executing would
  // never see the tunable and would loop.
  if (argv == nullptr || argv[0] == nullptr || getauxval(AT_SECURE) != 0) return;
  const char* found = std::getenv(kTunables.data());
  const std::optional<std::string> current =
      found == nullptr ? std::nullopt : std::optional<std::string>(found);
  const auto tunables = tunables_with_large_page_heap(current);
  if (!tunables || setenv(kTunables.data(), tunables->c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Not re-executed: the run goes on with the heap as it is and the environment as it was.
  if (current) {
    setenv(kTunables.data(), current->c_str(), 1);
  } else {
    unsetenv(kTunables.data());
  }
}

void keep_freed_heap() {
  // Either setting failing leaves glibc's defaults: slower, never wrong.
  mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

}  // namespace nuv_siglip_patch_e2e
