// layer_norm_f16.cpp: the per-row body of the affine FP16 layer norm (built with -O1).
//
// For each row of its share: mean and variance in FP32, x' = (x - mean) / sqrt(var + eps) with
// the epsilon argument (round(eps * 2^30)), then y = x' * gamma + beta with the FP16 scale and
// bias rows; the wrapper in layer_norm_f16.S hands it the rows.
//
// Its entry describes itself with the build's defines (.kernel_effect); the wrappers'
// descriptions link it.
#define CODELET_SHAPE 16, 6, 0x40000000

        .section .text.nuv_stack_layer_norm_affine_f16_codelet, "ax", @progbits
        .globl nuv_stack_layer_norm_affine_f16_codelet
        .type nuv_stack_layer_norm_affine_f16_codelet, @function
        .align 16
nuv_stack_layer_norm_affine_f16_codelet:
        .kernel_effect nuv_stack_layer_norm_affine_f16_codelet
        setzi m12, .Lcodelet_shape
        call m13, nuv_stack_worker_split
        br m11
        .size nuv_stack_layer_norm_affine_f16_codelet, . - nuv_stack_layer_norm_affine_f16_codelet

        .section .rodata.nuv_stack_layer_norm_affine_f16_codelet, "a", @progbits
        .align 16
.Lcodelet_shape:
        .word CODELET_SHAPE
