/* The sections of a board image (the application, the boot loader): the vector table first in its
 * flash area, code and constants, initialised data loaded from flash, zeroed data in RAM. The
 * image's own script sets the areas (FLASH, RAM) and includes this one. */
ENTRY(g_vyr_vectors)

SECTIONS
{
	.vectors : {
		KEEP(*(.vectors))
	} > FLASH

	.text : {
		/* What the OS calls into (the application's os_hooks.cpp). */
		KEEP(*(.vyr_os_hooks))
		*(.text .text.*)
		*(.rodata .rodata.*)
		. = ALIGN(4);
	} > FLASH

	.ARM.exidx : {
		*(.ARM.exidx .ARM.exidx.* .gnu.linkonce.armexidx.*)
	} > FLASH

	.init_array : {
		. = ALIGN(4);
		__init_array_start = .;
		KEEP(*(SORT(.init_array.*)))
		KEEP(*(.init_array))
		__init_array_end = .;
	} > FLASH

	.data : {
		. = ALIGN(4);
		_vyr_data_start = .;
		*(.data .data.*)
		. = ALIGN(4);
		_vyr_data_end = .;
	} > RAM AT > FLASH
	_vyr_data_load = LOADADDR(.data);

	/* Per-task variables: the OS gives each task its copy of this template. */
	.tdata : {
		*(.tdata .tdata.*)
	} > RAM AT > FLASH

	.tbss : {
		*(.tbss .tbss.*)
	} > RAM

	.bss (NOLOAD) : {
		. = ALIGN(4);
		_vyr_bss_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(4);
		_vyr_bss_end = .;
	} > RAM

	/* The start-up stack until the OS runs its tasks on their own stacks. */
	_vyr_stack_top = ORIGIN(RAM) + LENGTH(RAM);

}
