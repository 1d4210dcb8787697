// expand_f8_f143_to_f16.cpp: the body of the 8-bit weight expansion.
//
// Turns 8-bit 1-4-3 floats (sign, 4 exponent bits with bias 8, 3 mantissa bits; 0x80 is NaN)
// into FP16, multiplied by the power of two whose signed exponent is the second argument word;
// the table holds the FP16 bits of the eight mantissa steps.
//
// Its entry describes itself with the build's defines (.kernel_effect); the wrappers'
// descriptions link it.
#define CODELET_SHAPE 0x3C00, 0x3C80, 0x3D00, 0x3D80, 0x3E00, 0x3E80, 0x3F00, 0x3F80

        .section .text.nuv_stack_expand_f8_f143_to_f16_codelet, "ax", @progbits
        .globl nuv_stack_expand_f8_f143_to_f16_codelet
        .type nuv_stack_expand_f8_f143_to_f16_codelet, @function
        .align 16
nuv_stack_expand_f8_f143_to_f16_codelet:
        .kernel_effect nuv_stack_expand_f8_f143_to_f16_codelet
        setzi m12, .Lcodelet_shape
        call m13, nuv_stack_worker_split
        br m11
        .size nuv_stack_expand_f8_f143_to_f16_codelet, . - nuv_stack_expand_f8_f143_to_f16_codelet

        .section .rodata.nuv_stack_expand_f8_f143_to_f16_codelet, "a", @progbits
        .align 16
.Lcodelet_shape:
        .word CODELET_SHAPE
