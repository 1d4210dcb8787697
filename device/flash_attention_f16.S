// flash_attention_f16.S: the kernels of the flash-attention block steps.
//
// "attention_softmax_{small,large}_query_{small,large}_key_f16": block softmax of the scores
// (m3) into the weights buffer (m2). "attention_merge_{small,large}_query_{initial,middle,
// final,single}_block_f16": the weighted values (m3) merged into the FP32 accumulator (m2).
// "attention_f32_to_f16": the accumulator (m3) converted to FP16 output rows (m2). Each entry
// passes its step number to the codelet in flash_attention_f16.cpp as m5.
//
// Each entry describes itself for the simulated card (.kernel_effect) and links the description
// of the codelet, which carries the sizes the codelet was built with.

        .section .text.nuv_stack_attention_softmax_small_query_small_key_f16, "ax", @progbits
        .globl nuv_stack_attention_softmax_small_query_small_key_f16
        .type nuv_stack_attention_softmax_small_query_small_key_f16, @function
        .align 4
nuv_stack_attention_softmax_small_query_small_key_f16:
        .kernel_effect nuv_stack_attention_softmax_small_query_small_key_f16, nuv_stack_flash_attention_codelet
        setzi m5, 0
        setzi m11, nuv_stack_flash_attention_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_attention_softmax_small_query_small_key_f16, . - nuv_stack_attention_softmax_small_query_small_key_f16

        .section .text.nuv_stack_attention_softmax_small_query_large_key_f16, "ax", @progbits
        .globl nuv_stack_attention_softmax_small_query_large_key_f16
        .type nuv_stack_attention_softmax_small_query_large_key_f16, @function
        .align 4
nuv_stack_attention_softmax_small_query_large_key_f16:
        .kernel_effect nuv_stack_attention_softmax_small_query_large_key_f16, nuv_stack_flash_attention_codelet
        setzi m5, 1
        setzi m11, nuv_stack_flash_attention_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_attention_softmax_small_query_large_key_f16, . - nuv_stack_attention_softmax_small_query_large_key_f16

        .section .text.nuv_stack_attention_softmax_large_query_small_key_f16, "ax", @progbits
        .globl nuv_stack_attention_softmax_large_query_small_key_f16
        .type nuv_stack_attention_softmax_large_query_small_key_f16, @function
        .align 4
nuv_stack_attention_softmax_large_query_small_key_f16:
        .kernel_effect nuv_stack_attention_softmax_large_query_small_key_f16, nuv_stack_flash_attention_codelet
        setzi m5, 2
        setzi m11, nuv_stack_flash_attention_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_attention_softmax_large_query_small_key_f16, . - nuv_stack_attention_softmax_large_query_small_key_f16

        .section .text.nuv_stack_attention_softmax_large_query_large_key_f16, "ax", @progbits
        .globl nuv_stack_attention_softmax_large_query_large_key_f16
        .type nuv_stack_attention_softmax_large_query_large_key_f16, @function
        .align 4
nuv_stack_attention_softmax_large_query_large_key_f16:
        .kernel_effect nuv_stack_attention_softmax_large_query_large_key_f16, nuv_stack_flash_attention_codelet
        setzi m5, 3
        setzi m11, nuv_stack_flash_attention_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_attention_softmax_large_query_large_key_f16, . - nuv_stack_attention_softmax_large_query_large_key_f16

        .section .text.nuv_stack_attention_merge_small_query_initial_block_f16, "ax", @progbits
        .globl nuv_stack_attention_merge_small_query_initial_block_f16
        .type nuv_stack_attention_merge_small_query_initial_block_f16, @function
        .align 4
nuv_stack_attention_merge_small_query_initial_block_f16:
        .kernel_effect nuv_stack_attention_merge_small_query_initial_block_f16, nuv_stack_flash_attention_codelet
        setzi m5, 4
        setzi m11, nuv_stack_flash_attention_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_attention_merge_small_query_initial_block_f16, . - nuv_stack_attention_merge_small_query_initial_block_f16

        .section .text.nuv_stack_attention_merge_small_query_middle_block_f16, "ax", @progbits
        .globl nuv_stack_attention_merge_small_query_middle_block_f16
        .type nuv_stack_attention_merge_small_query_middle_block_f16, @function
        .align 4
nuv_stack_attention_merge_small_query_middle_block_f16:
        .kernel_effect nuv_stack_attention_merge_small_query_middle_block_f16, nuv_stack_flash_attention_codelet
        setzi m5, 5
        setzi m11, nuv_stack_flash_attention_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_attention_merge_small_query_middle_block_f16, . - nuv_stack_attention_merge_small_query_middle_block_f16

        .section .text.nuv_stack_attention_merge_small_query_final_block_f16, "ax", @progbits
        .globl nuv_stack_attention_merge_small_query_final_block_f16
        .type nuv_stack_attention_merge_small_query_final_block_f16, @function
        .align 4
nuv_stack_attention_merge_small_query_final_block_f16:
        .kernel_effect nuv_stack_attention_merge_small_query_final_block_f16, nuv_stack_flash_attention_codelet
        setzi m5, 6
        setzi m11, nuv_stack_flash_attention_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_attention_merge_small_query_final_block_f16, . - nuv_stack_attention_merge_small_query_final_block_f16

        .section .text.nuv_stack_attention_merge_small_query_single_block_f16, "ax", @progbits
        .globl nuv_stack_attention_merge_small_query_single_block_f16
        .type nuv_stack_attention_merge_small_query_single_block_f16, @function
        .align 4
nuv_stack_attention_merge_small_query_single_block_f16:
        .kernel_effect nuv_stack_attention_merge_small_query_single_block_f16, nuv_stack_flash_attention_codelet
        setzi m5, 7
        setzi m11, nuv_stack_flash_attention_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_attention_merge_small_query_single_block_f16, . - nuv_stack_attention_merge_small_query_single_block_f16

        .section .text.nuv_stack_attention_merge_large_query_initial_block_f16, "ax", @progbits
        .globl nuv_stack_attention_merge_large_query_initial_block_f16
        .type nuv_stack_attention_merge_large_query_initial_block_f16, @function
        .align 4
nuv_stack_attention_merge_large_query_initial_block_f16:
        .kernel_effect nuv_stack_attention_merge_large_query_initial_block_f16, nuv_stack_flash_attention_codelet
        setzi m5, 8
        setzi m11, nuv_stack_flash_attention_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_attention_merge_large_query_initial_block_f16, . - nuv_stack_attention_merge_large_query_initial_block_f16

        .section .text.nuv_stack_attention_merge_large_query_middle_block_f16, "ax", @progbits
        .globl nuv_stack_attention_merge_large_query_middle_block_f16
        .type nuv_stack_attention_merge_large_query_middle_block_f16, @function
        .align 4
nuv_stack_attention_merge_large_query_middle_block_f16:
        .kernel_effect nuv_stack_attention_merge_large_query_middle_block_f16, nuv_stack_flash_attention_codelet
        setzi m5, 9
        setzi m11, nuv_stack_flash_attention_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_attention_merge_large_query_middle_block_f16, . - nuv_stack_attention_merge_large_query_middle_block_f16

        .section .text.nuv_stack_attention_merge_large_query_final_block_f16, "ax", @progbits
        .globl nuv_stack_attention_merge_large_query_final_block_f16
        .type nuv_stack_attention_merge_large_query_final_block_f16, @function
        .align 4
nuv_stack_attention_merge_large_query_final_block_f16:
        .kernel_effect nuv_stack_attention_merge_large_query_final_block_f16, nuv_stack_flash_attention_codelet
        setzi m5, 10
        setzi m11, nuv_stack_flash_attention_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_attention_merge_large_query_final_block_f16, . - nuv_stack_attention_merge_large_query_final_block_f16

        .section .text.nuv_stack_attention_merge_large_query_single_block_f16, "ax", @progbits
        .globl nuv_stack_attention_merge_large_query_single_block_f16
        .type nuv_stack_attention_merge_large_query_single_block_f16, @function
        .align 4
nuv_stack_attention_merge_large_query_single_block_f16:
        .kernel_effect nuv_stack_attention_merge_large_query_single_block_f16, nuv_stack_flash_attention_codelet
        setzi m5, 11
        setzi m11, nuv_stack_flash_attention_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_attention_merge_large_query_single_block_f16, . - nuv_stack_attention_merge_large_query_single_block_f16

        .section .text.nuv_stack_attention_f32_to_f16, "ax", @progbits
        .globl nuv_stack_attention_f32_to_f16
        .type nuv_stack_attention_f32_to_f16, @function
        .align 4
nuv_stack_attention_f32_to_f16:
        .kernel_effect nuv_stack_attention_f32_to_f16, nuv_stack_flash_attention_codelet
        setzi m5, 12
        setzi m11, nuv_stack_flash_attention_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_attention_f32_to_f16, . - nuv_stack_attention_f32_to_f16
