// attention_pack_f16.cpp: the body of the attention pack kernels (built with -O1).
//
// Cuts one head's ATTENTION_HEAD_DIMENSION columns out of a run of 16-column A16 panels and
// stores them as rows of ATTENTION_PADDED_HEAD_DIMENSION FP16 values, zero-filling the padding
// columns, in the attention plan's query, key or value buffer. A key or value buffer's rows past
// the shard's are zero-filled too, up to the key block width the wrapper links.
//
// Its entry describes itself with the build's defines (.kernel_effect); the wrappers'
// descriptions link it.
#ifndef ATTENTION_HEAD_DIMENSION
#error ATTENTION_HEAD_DIMENSION must be defined
#endif
#ifndef ATTENTION_PADDED_HEAD_DIMENSION
#error ATTENTION_PADDED_HEAD_DIMENSION must be defined
#endif
#define CODELET_SHAPE ATTENTION_HEAD_DIMENSION, ATTENTION_PADDED_HEAD_DIMENSION, 16

        .section .text.nuv_stack_attention_pack_codelet, "ax", @progbits
        .globl nuv_stack_attention_pack_codelet
        .type nuv_stack_attention_pack_codelet, @function
        .align 16
nuv_stack_attention_pack_codelet:
        .kernel_effect nuv_stack_attention_pack_codelet
        setzi m12, .Lcodelet_shape
        call m13, nuv_stack_worker_split
        br m11
        .size nuv_stack_attention_pack_codelet, . - nuv_stack_attention_pack_codelet

        .section .rodata.nuv_stack_attention_pack_codelet, "a", @progbits
        .align 16
.Lcodelet_shape:
        .word CODELET_SHAPE
