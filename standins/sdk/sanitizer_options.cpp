// The options a sanitizer build of the SDK's tools starts with. The kernel build starts each tool
// once or twice per kernel object, dozens of times per package, and each lives for one file: a
// leak check at its exit costs more than its work, and nothing it leaks can outlive it. Every
// other check stays on. The hook is read only by the address sanitizer's runtime.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}
