// nuv-siglip-patch-e2e: compiles SigLIP for the NUV card, runs it there and checks the outputs.
// No arguments; every setting comes from the environment.

#include <unistd.h>

#include <cstdlib>

#include "nuv_driver/system_calls.hpp"
#include "program.hpp"
#include "stop.hpp"

namespace {

// The build reads its large lists (allocations, commands, tile programs) in no useful order, and
// on 4 KiB pages nearly every such read misses the TLB: with transparent huge pages for the heap
// a 17-layer so400m build runs about a quarter faster for about 2% more peak memory. The system
// gives huge pages only to memory that asks for them, and glibc's allocator asks only when its
// tunable is set as the process starts, so the program starts itself once more with it set,
// unless the caller chose tunables of its own. Should that fail, it runs on small pages.
void restart_with_huge_pages(char** argv) {
  constexpr const char* kTunables = "GLIBC_TUNABLES";
  if (std::getenv(kTunables) != nullptr || argv[0] == nullptr) return;
  if (::setenv(kTunables, "glibc.malloc.hugetlb=1", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  ::unsetenv(kTunables);
}

}  // namespace

int main(int, char** argv) {
  restart_with_huge_pages(argv);
  return nuv_siglip_patch_e2e::run_guarded(
      [] { return nuv_siglip_patch_e2e::run_main(nuv_driver::linux_system_calls()); });
}
