#pragma once

// The program's heap on transparent huge pages. An so400m-shaped build touches gigabytes of
// freshly allocated heap in many mid-sized blocks; on 4 KiB pages that is hundreds of thousands
// of page faults, a large share of the run. glibc's allocator takes huge pages for its heap only
// when the glibc.malloc.hugetlb tunable is set, and it reads tunables once, at start, so the
// program re-executes itself with the tunable added. A value the user set, either way, stands.

#include <optional>
#include <string>
#include <string_view>

namespace nuv_siglip_patch_e2e {

// The GLIBC_TUNABLES value that adds glibc.malloc.hugetlb=1 to `current` (unset when none);
// none when `current` already sets glibc.malloc.hugetlb.
std::optional<std::string> tunables_with_large_page_heap(std::optional<std::string_view> current);

// Re-executes this program (same arguments, same environment plus the tunable) when the
// tunable is not set yet. Returns when it need not or cannot: the run then goes on as it is.
void reexec_with_large_page_heap(char** argv);

// Keeps freed heap mapped for reuse: blocks up to 32 MiB (the most glibc allows) come from the
// heap rather than their own mappings, and the heap's top is never given back. A build frees
// and allocates gigabytes stage after stage; each block handed back to the system would be
// faulted in and zeroed again on its next use, 2 MiB at a time on huge pages.
void keep_freed_heap();

}  // namespace nuv_siglip_patch_e2e
