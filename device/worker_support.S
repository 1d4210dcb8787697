// worker_support.S: the support code every kernel shares, and the "copy_u64" kernel.
//
// nuv_stack_worker_dispatch runs a kernel body on the tile's six workers: it reads the body's
// shape table (m11), splits the element count n into [n, n / 6, n mod 6] and waits for every
// worker. nuv_stack_copy_u64 copies the first argument's count of 8-byte units from the input
// (m3) to the output (m2), as the matrix multiply's evacuation needs.
//
// This object uses REL relocations: their addends are always 0, so every reference below names
// its target directly.

        .relocations rel

        .section .text.nuv_stack_worker_dispatch, "ax", @progbits
        .globl nuv_stack_worker_dispatch
        .type nuv_stack_worker_dispatch, @function
        .align 4
nuv_stack_worker_dispatch:
        setzi m12, nuv_stack_worker_state
        call m13, nuv_stack_worker_split
        br m10
        .size nuv_stack_worker_dispatch, . - nuv_stack_worker_dispatch

        .section .text.nuv_stack_worker_split, "ax", @progbits
        .globl nuv_stack_worker_split
        .type nuv_stack_worker_split, @function
        .align 4
nuv_stack_worker_split:
        setzi m14, nuv_stack_worker_scratch
        br m13
        .size nuv_stack_worker_split, . - nuv_stack_worker_split

        .section .text.nuv_stack_copy_u64, "ax", @progbits
        .globl nuv_stack_copy_u64
        .type nuv_stack_copy_u64, @function
        .align 4
nuv_stack_copy_u64:
        .kernel_effect nuv_stack_copy_u64
        setzi m11, nuv_stack_copy_u64_shape
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_copy_u64, . - nuv_stack_copy_u64

        .section .data.nuv_stack_worker_state, "aw", @progbits
        .align 8
        .globl nuv_stack_worker_state
        .type nuv_stack_worker_state, @object
nuv_stack_worker_state:
        .word 0, 0, 0, 0, 0, 0
        .word nuv_stack_worker_split
        .word 6
        .size nuv_stack_worker_state, . - nuv_stack_worker_state

        .section .rodata.nuv_stack_copy_u64, "a", @progbits
        .align 4
        .globl nuv_stack_copy_u64_shape
        .type nuv_stack_copy_u64_shape, @object
nuv_stack_copy_u64_shape:
        .word 8, 6, 1

        .section .bss.nuv_stack_worker_scratch, "aw", @nobits
        .align 16
        .globl nuv_stack_worker_scratch
        .type nuv_stack_worker_scratch, @object
nuv_stack_worker_scratch:
        .zero 96
        .size nuv_stack_worker_scratch, 96
