// static_runtime.S: the tile's static runtime, built as the kernel object "runtime".
//
// nuv_stack_static_start is entered from the entry stub at 0x4C010: it loads the tile's patched
// constants (program base, worker sync context, worker areas, PRNG seed, completion word), keeps
// the completion word's address for the end, sets the zero delta register m15 and the stack m11
// of the template bodies, and enters the generated program. The routines the generated program
// calls:
//   nuv_stack_static_worker_barrier        waits for all six workers (link m7)
//   nuv_stack_static_complete              stores 1 in the completion word and halts
//   nuv_stack_static_host_run              runs m2 active host phases from table m3, state m4
//   nuv_stack_static_repeat_call           calls m2 inactive host phase routines from m3
//   nuv_stack_static_exchange_compute_run  m2 pairs of exchange plan (table m3) and kernel m7
//                                          on output m4 and inputs m5, m6
// and, in sections of their own that only profiling retains, the cycle samplers
// nuv_stack_static_sample_cycle and nuv_stack_static_sample_cycle_next. The setzi words named
// nuv_stack_static_program_address, _worker_sync_context_base, _worker_base, _prng_seed_base,
// _completion_address (and the samplers' _sample_worker_base, _sample_next_worker_base) are
// patched per tile with their 20-bit values when the application is assembled.
//
// The routines that walk tables (host runs, repeated calls, compact runs) and the halt at the end
// are bit fields and loops over descriptors that the tile's words cannot express; each carries a
// description (.kernel_effect) by which the simulated card performs it. The assembler has no
// mnemonic for ld32 and st32: they are written as .word with their fields.

        .globl nuv_stack_static_worker_count
        .set nuv_stack_static_worker_count, 6
        .globl nuv_stack_static_worker_stride
        .set nuv_stack_static_worker_stride, 64

        .section .text.nuv_stack_static_start, "ax", @progbits
        .globl nuv_stack_static_start
        .type nuv_stack_static_start, @function
        .align 16
nuv_stack_static_start:
        .globl nuv_stack_static_program_address
nuv_stack_static_program_address:
        setzi m1, 0
        .globl nuv_stack_static_worker_sync_context_base
nuv_stack_static_worker_sync_context_base:
        setzi m2, 0
        .globl nuv_stack_static_worker_base
nuv_stack_static_worker_base:
        setzi m3, 0
        .globl nuv_stack_static_prng_seed_base
nuv_stack_static_prng_seed_base:
        setzi m4, 0
        .globl nuv_stack_static_completion_address
nuv_stack_static_completion_address:
        setzi m5, 0
        setzi m15, 0
        setzi m12, .Lcompletion_slot
        .word 0x4FC5F000                // st32 m5, [m12 + 0], delta m15
        setzi m11, .Lstack_top
        setzi m6, nuv_stack_static_worker_count
        setzi m8, .Lruntime_descriptors
        call m7, nuv_stack_static_worker_barrier
        br m1
        .size nuv_stack_static_start, . - nuv_stack_static_start

        .section .text.nuv_stack_static_worker_barrier, "ax", @progbits
        .globl nuv_stack_static_worker_barrier
        .type nuv_stack_static_worker_barrier, @function
        .align 16
nuv_stack_static_worker_barrier:
        br m7
        .size nuv_stack_static_worker_barrier, . - nuv_stack_static_worker_barrier

        .section .text.nuv_stack_static_complete, "ax", @progbits
        .globl nuv_stack_static_complete
        .type nuv_stack_static_complete, @function
        .align 16
nuv_stack_static_complete:
        setzi m12, .Lcompletion_slot
        .word 0x01CCF000                // ld32 m12, [m12 + 0], delta m15
        setzi m13, 1
        .word 0x4FCDF000                // st32 m13, [m12 + 0], delta m15
        setzi m12, nuv_stack_static_halt
        br m12
        .size nuv_stack_static_complete, . - nuv_stack_static_complete

        .section .text.nuv_stack_static_halt, "ax", @progbits
        .globl nuv_stack_static_halt
        .type nuv_stack_static_halt, @function
        .align 16
nuv_stack_static_halt:
        .kernel_effect nuv_stack_static_halt
        .size nuv_stack_static_halt, . - nuv_stack_static_halt

        .section .text.nuv_stack_static_host_run, "ax", @progbits
        .globl nuv_stack_static_host_run
        .type nuv_stack_static_host_run, @function
        .align 16
nuv_stack_static_host_run:
        .kernel_effect nuv_stack_static_host_run
        .size nuv_stack_static_host_run, . - nuv_stack_static_host_run

        .section .text.nuv_stack_static_repeat_call, "ax", @progbits
        .globl nuv_stack_static_repeat_call
        .type nuv_stack_static_repeat_call, @function
        .align 16
nuv_stack_static_repeat_call:
        .kernel_effect nuv_stack_static_repeat_call
        .size nuv_stack_static_repeat_call, . - nuv_stack_static_repeat_call

        .section .text.nuv_stack_static_exchange_compute_run, "ax", @progbits
        .globl nuv_stack_static_exchange_compute_run
        .type nuv_stack_static_exchange_compute_run, @function
        .align 16
nuv_stack_static_exchange_compute_run:
        .kernel_effect nuv_stack_static_exchange_compute_run
        .size nuv_stack_static_exchange_compute_run, . - nuv_stack_static_exchange_compute_run

        .section .text.profile.nuv_stack_static_sample_cycle, "ax", @progbits
        .globl nuv_stack_static_sample_cycle
        .type nuv_stack_static_sample_cycle, @function
        .align 16
nuv_stack_static_sample_cycle:
        .globl nuv_stack_static_sample_worker_base
nuv_stack_static_sample_worker_base:
        setzi m11, 0
        br m9
        .size nuv_stack_static_sample_cycle, . - nuv_stack_static_sample_cycle

        .section .text.profile.nuv_stack_static_sample_cycle_next, "ax", @progbits
        .globl nuv_stack_static_sample_cycle_next
        .type nuv_stack_static_sample_cycle_next, @function
        .align 16
nuv_stack_static_sample_cycle_next:
        .globl nuv_stack_static_sample_next_worker_base
nuv_stack_static_sample_next_worker_base:
        setzi m11, 0
        br m9
        .size nuv_stack_static_sample_cycle_next, . - nuv_stack_static_sample_cycle_next

        // Descriptor table of the runtime: offsets and scaled addresses of its routines in the
        // encodings the generated code and the bootloader read.
        .section .rodata.nuv_stack_static_descriptors, "a", @progbits
        .align 16
.Lruntime_descriptors:
        .word nuv_stack_static_start
        .word %imagesplit(nuv_stack_static_complete)
        .word %words18(nuv_stack_static_worker_barrier)
        .word %low21(nuv_stack_static_host_run)
        .word %low20(nuv_stack_static_repeat_call)
        .half %imagewords(nuv_stack_static_exchange_compute_run)
        .half %sixteenths(.Lruntime_descriptors)
        .half %eighths(nuv_stack_static_worker_stride)
        .half %thirtyseconds(nuv_stack_static_worker_stride)
        .half nuv_stack_static_worker_stride
        .byte nuv_stack_static_worker_count
        .byte 0
        .quad nuv_stack_static_start

        // The completion word's address, kept by the start for the end.
        .section .data.nuv_stack_static_state, "aw", @progbits
        .align 8
.Lcompletion_slot:
        .word 0, 0

        // The stack of the template bodies, each of which keeps one 16-byte frame.
        .section .bss.nuv_stack_static_scratch, "aw", @nobits
        .align 16
        .zero 64
.Lstack_top:

        // Not loaded: a note for whoever inspects the object.
        .section .comment.nuv_stack_static, "", @progbits
.Lbuild_info:
        .asciz "nuv static runtime"
