/* The boot loader image: its own 128 KiB at the start of flash, where the processor starts after
 * a reset; data and the start-up stack in the main SRAM (AXI SRAM), which the application takes
 * over after the hand-over. */
MEMORY
{
	FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 128K
	RAM (rwx)  : ORIGIN = 0x24000000, LENGTH = 512K
}

INCLUDE image_sections.ld
