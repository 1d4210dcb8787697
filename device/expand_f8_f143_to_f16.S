// expand_f8_f143_to_f16.S: the kernel of operation "expand_f8_f143_to_f16".
//
// The 8-bit 1-4-3 weight block (m3) becomes an FP16 block (m2) of the first argument's element
// count, scaled by the power of two in the second argument.
//
// The entry describes itself for the simulated card (.kernel_effect) and links the description
// of the codelet, which carries the sizes the codelet was built with.

        .section .text.nuv_stack_expand_f8_f143_to_f16, "ax", @progbits
        .globl nuv_stack_expand_f8_f143_to_f16
        .type nuv_stack_expand_f8_f143_to_f16, @function
        .align 4
nuv_stack_expand_f8_f143_to_f16:
        .kernel_effect nuv_stack_expand_f8_f143_to_f16, nuv_stack_expand_f8_f143_to_f16_codelet
        setzi m5, 0
        setzi m11, nuv_stack_expand_f8_f143_to_f16_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_expand_f8_f143_to_f16, . - nuv_stack_expand_f8_f143_to_f16
