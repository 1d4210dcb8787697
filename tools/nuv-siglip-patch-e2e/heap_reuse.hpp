#pragma once

// The program's heap kept for reuse. An so400m-shaped build frees and allocates gigabytes in
// many mid-sized blocks stage after stage; each block handed back to the system would be
// faulted in and zeroed again on its next use, a page at a time.

namespace nuv_siglip_patch_e2e {

// Keeps freed heap mapped for reuse: blocks up to 32 MiB (the most glibc allows) come from the
// heap rather than their own mappings, and the heap's top is never given back.
void keep_freed_heap();

}  // namespace nuv_siglip_patch_e2e
