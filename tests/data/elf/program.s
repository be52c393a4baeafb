# Main fixture: functions, objects, local twins (with helper_a.s and helper_b.s), note texts, an odd-sized
# .rodata and an undefined symbol. Symbol kinds here are what the queries tell apart.
    .text
    .globl _start
    .type _start, @function
_start:
    call main
    ret
    .size _start, .-_start

    .globl main
    .type main, @function
main:
    xor %eax, %eax
    ret
    .size main, .-main

    .type domain_init, @function
domain_init:
    ret
    .size domain_init, .-domain_init

# An object of 32 bytes with a function of 8 bytes inside it.
    .globl region
    .type region, @object
region:
    .fill 8, 1, 0x90
    .globl inner
    .type inner, @function
inner:
    .fill 8, 1, 0x90
    .size inner, 8
    .fill 16, 1, 0x90
    .size region, 32

no_size_label:
    ret

    .globl shared_name
    .type shared_name, @function
shared_name:
    ret
    .size shared_name, 1

    .weak weak_fn
    .type weak_fn, @function
weak_fn:
    ret
    .size weak_fn, 1

    .globl missing_fn

    .globl ABS_VALUE
    .set ABS_VALUE, 0x1234

    .section .rodata, "a"
    .globl table
    .type table, @object
table:
    .long missing_fn
    .byte 1, 2, 3, 4, 5
    .size table, .-table

    .data
    .globl KxNote_version
    .type KxNote_version, @object
KxNote_version:
    .asciz "v1.2"
    .size KxNote_version, .-KxNote_version
    .weak KxNote_weak
KxNote_weak:
    .asciz "weak"
    .type counter, @object
counter:
    .long 7
    .size counter, 4

    .bss
    .globl buffer
    .type buffer, @object
buffer:
    .skip 64
    .size buffer, 64
