// attention_unpack_f16.S: the kernel of operation "attention_unpack_head_f16".
//
// One head's output rows (m3) are written into its columns of an A16 row shard (m2); the row
// body is the codelet in attention_unpack_f16.cpp.
//
// The entry describes itself for the simulated card (.kernel_effect) and links the description
// of the codelet, which carries the sizes the codelet was built with.

        .section .text.nuv_stack_attention_unpack_head_f16, "ax", @progbits
        .globl nuv_stack_attention_unpack_head_f16
        .type nuv_stack_attention_unpack_head_f16, @function
        .align 4
nuv_stack_attention_unpack_head_f16:
        .kernel_effect nuv_stack_attention_unpack_head_f16, nuv_stack_attention_unpack_codelet
        setzi m5, 0
        setzi m11, nuv_stack_attention_unpack_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_attention_unpack_head_f16, . - nuv_stack_attention_unpack_head_f16
