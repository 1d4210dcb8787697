// add_bias_f16.S: the per-column bias add on a C16 output block, operation "add_bias_f16_c16".
//
// Adds the one-row FP16 bias (m3) to every row of the C16 matrix-multiply output block (m2), in
// place; the bias column order follows the C16 slot order of each 16-column group.
//
// The entry describes itself for the simulated card (.kernel_effect): the kernel takes blocks
// of 64 columns, the width of a matrix-multiply output block.

        .section .text.nuv_stack_add_bias_f16_c16, "ax", @progbits
        .globl nuv_stack_add_bias_f16_c16
        .type nuv_stack_add_bias_f16_c16, @function
        .align 4
nuv_stack_add_bias_f16_c16:
        .kernel_effect nuv_stack_add_bias_f16_c16, C16_BLOCK_COLUMNS=64
        setzi m11, .Lbias_c16_slots
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_add_bias_f16_c16, . - nuv_stack_add_bias_f16_c16

        .section .rodata.nuv_stack_add_bias_f16_c16, "a", @progbits
        .align 4
.Lbias_c16_slots:
        .word 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15
