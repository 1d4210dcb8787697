// add_f16.S: the in-place FP16 residual add, operation "add_f16".
//
// Adds the source row shard (m3) to the destination row shard (m2) element by element, in
// place: destination rows += source rows, rounded to FP16. The first argument word (m5) is the
// element count, spread over the six workers by the worker support.

        .section .text.nuv_stack_add_f16, "ax", @progbits
        .globl nuv_stack_add_f16
        .type nuv_stack_add_f16, @function
        .align 4
nuv_stack_add_f16:
        .kernel_effect nuv_stack_add_f16
        setzi m11, .Ladd_f16_shape
        call m10, nuv_stack_worker_dispatch
        ret
        .size nuv_stack_add_f16, . - nuv_stack_add_f16

        .section .rodata.nuv_stack_add_f16, "a", @progbits
        .align 4
.Ladd_f16_shape:
        .word 2, 6, 16
