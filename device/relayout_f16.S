// relayout_f16.S: C16 to A16 relayout, operation "relayout_f16_c16_to_a16".
//
// Writes the C16 output block (m3) as its 64-column stretch of an A16 row shard (m2): each
// 16-column group is taken out of the C16 slot order (0, 1, 8, 9, ...) into plain column order
// and stored as A16 panels of rows by 16.
//
// The entry describes itself for the simulated card (.kernel_effect): the kernel takes blocks
// of 64 columns, the width of a matrix-multiply output block.

        .section .text.nuv_stack_relayout_f16_c16_to_a16, "ax", @progbits
        .globl nuv_stack_relayout_f16_c16_to_a16
        .type nuv_stack_relayout_f16_c16_to_a16, @function
        .align 4
nuv_stack_relayout_f16_c16_to_a16:
        .kernel_effect nuv_stack_relayout_f16_c16_to_a16, C16_BLOCK_COLUMNS=64
        setzi m11, .Lrelayout_slots
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_relayout_f16_c16_to_a16, . - nuv_stack_relayout_f16_c16_to_a16

        .section .rodata.nuv_stack_relayout_f16_c16_to_a16, "a", @progbits
        .align 4
.Lrelayout_slots:
        .word 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15
