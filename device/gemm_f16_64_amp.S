// gemm_f16_64_amp.S: the blocked FP16 matrix-multiply kernels.
//
// init: the accumulator (m2) becomes left block (m3) x right block (m4); accumulate: the
// product is added to it. The left block has GEMM_SMALL_ROWS or GEMM_LARGE_ROWS rows and
// GEMM_INNER_BLOCK_DIMENSION columns, the right block GEMM_INNER_BLOCK_DIMENSION rows and
// GEMM_OUTPUT_COLUMNS columns; the accumulator is C16.
//
// Built three times: as the patch multiply with its own entry symbols
// ("gemm_f16_{init,accumulate}_{small,large}_rows"), and for the attention QK and PV products
// with the entry symbols passed as defines. Only .L labels are local, so the three objects
// link together. The attention products run over whole key blocks: the key and value packs
// leave a block's rows past its keys zero.
//
// Each entry describes itself for the simulated card (.kernel_effect): its operation and the
// build's numeric defines.

#ifndef GEMM_INNER_BLOCK_DIMENSION
#error GEMM_INNER_BLOCK_DIMENSION must be defined
#endif
#ifndef GEMM_OUTPUT_COLUMNS
#error GEMM_OUTPUT_COLUMNS must be defined
#endif
#ifndef GEMM_SMALL_ROWS
#error GEMM_SMALL_ROWS must be defined
#endif
#ifndef GEMM_LARGE_ROWS
#error GEMM_LARGE_ROWS must be defined
#endif
#ifndef GEMM_INIT_SMALL_SYMBOL
#define GEMM_INIT_SMALL_SYMBOL nuv_stack_gemm_f16_init_small_rows
#endif
#ifndef GEMM_INIT_LARGE_SYMBOL
#define GEMM_INIT_LARGE_SYMBOL nuv_stack_gemm_f16_init_large_rows
#endif
#ifndef GEMM_ACCUMULATE_SMALL_SYMBOL
#define GEMM_ACCUMULATE_SMALL_SYMBOL nuv_stack_gemm_f16_accumulate_small_rows
#endif
#ifndef GEMM_ACCUMULATE_LARGE_SYMBOL
#define GEMM_ACCUMULATE_LARGE_SYMBOL nuv_stack_gemm_f16_accumulate_large_rows
#endif

        .section .text.GEMM_INIT_SMALL_SYMBOL, "ax", @progbits
        .globl GEMM_INIT_SMALL_SYMBOL
        .type GEMM_INIT_SMALL_SYMBOL, @function
        .align 16
GEMM_INIT_SMALL_SYMBOL:
        .kernel_effect GEMM_INIT_SMALL_SYMBOL
        setzi m11, .Lshape_init_small
        call m12, .Lgemm_body
        ret
        .size GEMM_INIT_SMALL_SYMBOL, . - GEMM_INIT_SMALL_SYMBOL

        .section .rodata.GEMM_INIT_SMALL_SYMBOL, "a", @progbits
        .align 16
.Lshape_init_small:
        .word GEMM_SMALL_ROWS, GEMM_INNER_BLOCK_DIMENSION, GEMM_OUTPUT_COLUMNS, 1
        .word .Lgemm_body

        .section .text.GEMM_INIT_LARGE_SYMBOL, "ax", @progbits
        .globl GEMM_INIT_LARGE_SYMBOL
        .type GEMM_INIT_LARGE_SYMBOL, @function
        .align 16
GEMM_INIT_LARGE_SYMBOL:
        .kernel_effect GEMM_INIT_LARGE_SYMBOL
        setzi m11, .Lshape_init_large
        call m12, .Lgemm_body
        ret
        .size GEMM_INIT_LARGE_SYMBOL, . - GEMM_INIT_LARGE_SYMBOL

        .section .rodata.GEMM_INIT_LARGE_SYMBOL, "a", @progbits
        .align 16
.Lshape_init_large:
        .word GEMM_LARGE_ROWS, GEMM_INNER_BLOCK_DIMENSION, GEMM_OUTPUT_COLUMNS, 1
        .word .Lgemm_body

        .section .text.GEMM_ACCUMULATE_SMALL_SYMBOL, "ax", @progbits
        .globl GEMM_ACCUMULATE_SMALL_SYMBOL
        .type GEMM_ACCUMULATE_SMALL_SYMBOL, @function
        .align 16
GEMM_ACCUMULATE_SMALL_SYMBOL:
        .kernel_effect GEMM_ACCUMULATE_SMALL_SYMBOL
        setzi m11, .Lshape_accumulate_small
        call m12, .Lgemm_body
        ret
        .size GEMM_ACCUMULATE_SMALL_SYMBOL, . - GEMM_ACCUMULATE_SMALL_SYMBOL

        .section .rodata.GEMM_ACCUMULATE_SMALL_SYMBOL, "a", @progbits
        .align 16
.Lshape_accumulate_small:
        .word GEMM_SMALL_ROWS, GEMM_INNER_BLOCK_DIMENSION, GEMM_OUTPUT_COLUMNS, 0
        .word .Lgemm_body

        .section .text.GEMM_ACCUMULATE_LARGE_SYMBOL, "ax", @progbits
        .globl GEMM_ACCUMULATE_LARGE_SYMBOL
        .type GEMM_ACCUMULATE_LARGE_SYMBOL, @function
        .align 16
GEMM_ACCUMULATE_LARGE_SYMBOL:
        .kernel_effect GEMM_ACCUMULATE_LARGE_SYMBOL
        setzi m11, .Lshape_accumulate_large
        call m12, .Lgemm_body
        ret
        .size GEMM_ACCUMULATE_LARGE_SYMBOL, . - GEMM_ACCUMULATE_LARGE_SYMBOL

        .section .rodata.GEMM_ACCUMULATE_LARGE_SYMBOL, "a", @progbits
        .align 16
.Lshape_accumulate_large:
        .word GEMM_LARGE_ROWS, GEMM_INNER_BLOCK_DIMENSION, GEMM_OUTPUT_COLUMNS, 0
        .word .Lgemm_body

        .section .text.GEMM_INIT_SMALL_SYMBOL.body, "ax", @progbits
        .align 16
.Lgemm_body:
        call m10, nuv_stack_worker_dispatch
        br m12
