// attention_unpack_f16.cpp: the body of the attention unpack kernel (built with -O1).
//
// Writes one head's FP16 output rows, ATTENTION_HEAD_DIMENSION values each, into that head's
// columns of an A16 row shard of the full hidden width.
//
// Its entry describes itself with the build's defines (.kernel_effect); the wrappers'
// descriptions link it.
#ifndef ATTENTION_HEAD_DIMENSION
#error ATTENTION_HEAD_DIMENSION must be defined
#endif
#define CODELET_SHAPE ATTENTION_HEAD_DIMENSION, 16

        .section .text.nuv_stack_attention_unpack_codelet, "ax", @progbits
        .globl nuv_stack_attention_unpack_codelet
        .type nuv_stack_attention_unpack_codelet, @function
        .align 16
nuv_stack_attention_unpack_codelet:
        .kernel_effect nuv_stack_attention_unpack_codelet
        setzi m12, .Lcodelet_shape
        call m13, nuv_stack_worker_split
        br m11
        .size nuv_stack_attention_unpack_codelet, . - nuv_stack_attention_unpack_codelet

        .section .rodata.nuv_stack_attention_unpack_codelet, "a", @progbits
        .align 16
.Lcodelet_shape:
        .word CODELET_SHAPE
