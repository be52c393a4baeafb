# Code that runs over a 64 KiB page border and data on a page of its own, so that objcopy's Intel hex
# output carries extended linear address (04) records and a start linear address (05) record.
.section .text
.globl _start
_start:
  .fill 70, 1, 0x5A
  .byte 1, 2, 3
.section .data
  .ascii "a text that lands on its own page"
