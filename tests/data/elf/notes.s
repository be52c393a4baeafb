# A note segment: maker-identifier notes of types 3, 4 (the linked loader.elf) and 5, a note of another
# owner, then 11 stray bytes, or with TRUNCATED defined a last note cut short.
    .macro textnote owner, type, text
    .long 2f - 1f
    .long 4f - 3f
    .long \type
1:  .asciz "\owner"
2:  .balign 4
3:  .ascii "\text"
4:  .balign 4
    .endm

    .text
    .globl _start
_start:
    ret

    .section .note.torvex, "", @note
    .balign 4
    textnote "tools.torvex.io", 3, "first"
    textnote "GNU", 3, "other owner"
    textnote "tools.torvex.io", 5, "type five"
    .long 2f - 1f
    .long 4f - 3f
    .long 4
1:  .asciz "tools.torvex.io"
2:  .balign 4
3:  .incbin "loader.elf"
4:  .balign 4
    textnote "tools.torvex.io", 3, "second"
.ifdef TRUNCATED
    .long 16, 64, 3
    .asciz "tools.torvex.io"
    .ascii "short"
.else
    .fill 11, 1, 0xAA
.endif
