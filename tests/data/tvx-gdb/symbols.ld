/* The symbols command's fixture: only the symbols the sources define, one section above 0x80000000. */
ENTRY(alpha_start)
SECTIONS
{
  .text 0x1000 : { *(.text) }
  .data 0x4000 : { *(.data) }
  .bss 0x5000 (NOLOAD) : { *(.bss) }
  .high 0x80000000 : { *(.high) }
  /DISCARD/ : { *(.note.gnu.property) *(.comment) }
}
