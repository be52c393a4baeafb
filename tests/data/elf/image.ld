/* One load segment per section, so that every segment equals one section; .data runs at
   0x20000000 but loads at 0x3000; .bss is a load segment without file bytes; the note section
   travels in a note segment only. */
ENTRY(_start)
PHDRS
{
  text PT_LOAD;
  rodata PT_LOAD;
  data PT_LOAD;
  bss PT_LOAD;
  note PT_NOTE;
}
SECTIONS
{
  .text 0x1000 : { *(.text) } :text
  .rodata 0x2000 : { *(.rodata) } :rodata
  .data 0x20000000 : AT(0x3000) { *(.data) } :data
  .bss 0x20001000 (NOLOAD) : { *(.bss) } :bss
  .note.torvex 0x30000000 : { *(.note.torvex) } :note
  /DISCARD/ : { *(.note.gnu.property) *(.comment) }
}
