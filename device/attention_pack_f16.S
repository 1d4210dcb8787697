// attention_pack_f16.S: the kernels of operations "attention_pack_query_f16",
// "attention_pack_key_f16" and "attention_pack_value_f16".
//
// Each cuts one head's columns from a panel run of a row shard (m3) into the plan's buffer (m2);
// they differ only in the buffer they fill, passed to the codelet as m5. A key or value buffer
// is one whole key block: its rows past the shard's are zeroed, up to the key block width that
// the flash-attention codelet was built with, so that the score and weighted-value products
// over the whole block meet zeros there.
//
// Each entry describes itself for the simulated card (.kernel_effect) and links the description
// of the codelet, which carries the sizes the codelet was built with; the key and value entries
// link the flash-attention codelet's as well, for the key block width.

        .section .text.nuv_stack_attention_pack_query_f16, "ax", @progbits
        .globl nuv_stack_attention_pack_query_f16
        .type nuv_stack_attention_pack_query_f16, @function
        .align 4
nuv_stack_attention_pack_query_f16:
        .kernel_effect nuv_stack_attention_pack_query_f16, nuv_stack_attention_pack_codelet
        setzi m5, 0
        setzi m11, nuv_stack_attention_pack_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_attention_pack_query_f16, . - nuv_stack_attention_pack_query_f16

        .section .text.nuv_stack_attention_pack_key_f16, "ax", @progbits
        .globl nuv_stack_attention_pack_key_f16
        .type nuv_stack_attention_pack_key_f16, @function
        .align 4
nuv_stack_attention_pack_key_f16:
        .kernel_effect nuv_stack_attention_pack_key_f16, nuv_stack_attention_pack_codelet, nuv_stack_flash_attention_codelet
        setzi m5, 1
        setzi m11, nuv_stack_attention_pack_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_attention_pack_key_f16, . - nuv_stack_attention_pack_key_f16

        .section .text.nuv_stack_attention_pack_value_f16, "ax", @progbits
        .globl nuv_stack_attention_pack_value_f16
        .type nuv_stack_attention_pack_value_f16, @function
        .align 4
nuv_stack_attention_pack_value_f16:
        .kernel_effect nuv_stack_attention_pack_value_f16, nuv_stack_attention_pack_codelet, nuv_stack_flash_attention_codelet
        setzi m5, 2
        setzi m11, nuv_stack_attention_pack_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_attention_pack_value_f16, . - nuv_stack_attention_pack_value_f16
