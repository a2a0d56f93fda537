/* The guest as one flat image loaded at 1 MiB by a Multiboot loader: the header first, code and
   data next, zero-filled memory last (the loader clears it up to the header's bss_end_addr). */
ENTRY(GuestStart32)

SECTIONS
{
  . = 0x100000;
  __GuestLoadStart = .;
  .multiboot : { KEEP(*(.multiboot)) }
  /* The interrupt handler tells the guest's own code from the image's by these. */
  .text : {
    __GuestTextStart = .;
    *(.text.start32) *(.text .text.*)
    __GuestTextEnd = .;
  }
  .rodata : { *(.rodata .rodata.*) }
  /* The loader reads the file up to load_end_addr: the symbol must lie inside the file. */
  .data : {
    *(.data .data.*)
    . = ALIGN(16);
    __GuestLoadEnd = .;
  }
  .bss (NOLOAD) : ALIGN(4096) {
    __GuestBssStart = .;
    *(.bss .bss.*) *(COMMON)
    . = ALIGN(16);
    __GuestBssEnd = .;
  }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
