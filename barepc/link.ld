/* The bare-PC kernel: loaded by a multiboot loader at 1 MB, flat. */
ENTRY(_start)
SECTIONS
{
  . = 0x100000;
  /* First in the file, where the loader looks for it; data, not code. */
  .multiboot : { KEEP(*(.multiboot)) }
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .init_array : {
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  }
  .data : { *(.data .data.*) }
  .bss : {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __bss_end = .;
  }
  _end = .;
  end = .;
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note .note.*) *(.fini_array*) }
}
