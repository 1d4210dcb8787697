// layer_norm_f16.S: the kernel of operation "layer_norm_affine_f16".
//
// Normalises each row of the A16 row shard (m3) with the epsilon argument, scales it by gamma
// and shifts it by beta (the affine rows, m4), writing the output shard (m2); the row body is
// the codelet in layer_norm_f16.cpp.
//
// The entry describes itself for the simulated card (.kernel_effect) and links the description
// of the codelet, which carries the sizes the codelet was built with.

        .section .text.nuv_stack_layer_norm_affine_f16, "ax", @progbits
        .globl nuv_stack_layer_norm_affine_f16
        .type nuv_stack_layer_norm_affine_f16, @function
        .align 4
nuv_stack_layer_norm_affine_f16:
        .kernel_effect nuv_stack_layer_norm_affine_f16, nuv_stack_layer_norm_affine_f16_codelet
        setzi m5, 1
        setzi m11, nuv_stack_layer_norm_affine_f16_codelet
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_layer_norm_affine_f16, . - nuv_stack_layer_norm_affine_f16
