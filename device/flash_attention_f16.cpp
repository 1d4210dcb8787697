// flash_attention_f16.cpp: the bodies of the flash-attention block steps.
//
// For one task and one key block: the block softmax of the FP32 score rows (running maximum and
// sum kept in the 8 extra bytes per row), the merge of the block's weighted values into the
// FP32 accumulator (first, middle, last or only block), and the final conversion of the
// accumulator to FP16 output rows. Sizes come from the attention plan as defines.
//
// Its entry describes itself with the build's defines (.kernel_effect); the wrappers'
// descriptions link it.
#ifndef ATTENTION_HEAD_DIMENSION
#error ATTENTION_HEAD_DIMENSION must be defined
#endif
#ifndef ATTENTION_PADDED_HEAD_DIMENSION
#error ATTENTION_PADDED_HEAD_DIMENSION must be defined
#endif
#ifndef ATTENTION_KEY_BLOCK_COLUMNS
#error ATTENTION_KEY_BLOCK_COLUMNS must be defined
#endif
#ifndef ATTENTION_SMALL_QUERY_ROWS
#error ATTENTION_SMALL_QUERY_ROWS must be defined
#endif
#ifndef ATTENTION_LARGE_QUERY_ROWS
#error ATTENTION_LARGE_QUERY_ROWS must be defined
#endif
#ifndef ATTENTION_SMALL_KEY_ROWS
#error ATTENTION_SMALL_KEY_ROWS must be defined
#endif
#ifndef ATTENTION_LARGE_KEY_ROWS
#error ATTENTION_LARGE_KEY_ROWS must be defined
#endif
#define CODELET_SHAPE ATTENTION_HEAD_DIMENSION, ATTENTION_PADDED_HEAD_DIMENSION, ATTENTION_KEY_BLOCK_COLUMNS, ATTENTION_SMALL_QUERY_ROWS, ATTENTION_LARGE_QUERY_ROWS, ATTENTION_SMALL_KEY_ROWS, ATTENTION_LARGE_KEY_ROWS

        .section .text.nuv_stack_flash_attention_codelet, "ax", @progbits
        .globl nuv_stack_flash_attention_codelet
        .type nuv_stack_flash_attention_codelet, @function
        .align 16
nuv_stack_flash_attention_codelet:
        .kernel_effect nuv_stack_flash_attention_codelet
        setzi m12, .Lcodelet_shape
        call m13, nuv_stack_worker_split
        br m11
        .size nuv_stack_flash_attention_codelet, . - nuv_stack_flash_attention_codelet

        .section .rodata.nuv_stack_flash_attention_codelet, "a", @progbits
        .align 16
.Lcodelet_shape:
        .word CODELET_SHAPE
