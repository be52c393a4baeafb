# Word-addressed fixture (e_machine is patched to 141 after linking): every segment has an even size, and
# note texts hold one character per 16-bit unit. KxNote_empty sits at unit 2 of KxNote_word, its zero.
    .text
    .globl _start
    .type _start, @function
_start:
    .short 0x1234, 0x5678, 0x9abc, 0xdef0
    .size _start, 8

    .section .rodata, "a"
    .globl obj8
    .type obj8, @object
obj8:
    .short 1, 2, 3, 4
    .size obj8, 8
    .globl obj3
    .type obj3, @object
obj3:
    .byte 1, 2, 3
    .size obj3, 3
    .byte 0

    .data
    .globl KxNote_word
    .type KxNote_word, @object
KxNote_word:
    .short '1', '2', 0
    .size KxNote_word, 6
    .globl KxNote_empty
    .set KxNote_empty, KxNote_word + 2
    .weak KxNote_weak
    .set KxNote_weak, KxNote_word
