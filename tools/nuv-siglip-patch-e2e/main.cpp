// nuv-siglip-patch-e2e: compiles SigLIP for the NUV card, runs it there and checks the outputs.
// No arguments; every setting comes from the environment.

#include "heap_reuse.hpp"
#include "nuv_driver/system_calls.hpp"
#include "program.hpp"
#include "stop.hpp"

int main() {
  nuv_siglip_patch_e2e::keep_freed_heap();
  return nuv_siglip_patch_e2e::run_guarded(
      [] { return nuv_siglip_patch_e2e::run_main(nuv_driver::linux_system_calls()); });
}
