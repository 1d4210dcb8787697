// gelu_relayout_f16.S: GeLU fused with the C16 to A16 relayout, operation "gelu_f16_c16_to_a16".
//
// Computes the GeLU of every element of the C16 block (m3) and writes the result as an A16
// block (m2) with the source block's rows and columns; the tanh approximation's constants sit
// in the read-only table below (sqrt(2/pi) and 0.044715 as FP32 bit patterns).
//
// The entry describes itself for the simulated card (.kernel_effect): the kernel takes blocks
// of 64 columns, the width of a matrix-multiply output block.

        .section .text.nuv_stack_gelu_f16_c16_to_a16, "ax", @progbits
        .globl nuv_stack_gelu_f16_c16_to_a16
        .type nuv_stack_gelu_f16_c16_to_a16, @function
        .align 4
nuv_stack_gelu_f16_c16_to_a16:
        .kernel_effect nuv_stack_gelu_f16_c16_to_a16, C16_BLOCK_COLUMNS=64
        setzi m11, .Lgelu_constants
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_gelu_f16_c16_to_a16, . - nuv_stack_gelu_f16_c16_to_a16

        .section .rodata.nuv_stack_gelu_f16_c16_to_a16, "a", @progbits
        .align 4
.Lgelu_constants:
        .word 0x3F4C422A, 0x3D372713, 0, 1, 8, 9
