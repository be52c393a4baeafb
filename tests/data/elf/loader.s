# A loader image of four bytes, embedded into notes.s.
    .text
    .globl _start
_start:
    .byte 0xAA, 0xBB, 0xCC, 0xDD
