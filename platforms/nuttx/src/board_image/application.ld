/* The application image: code and constants in the application's flash area (after the boot
 * loader's 128 KiB), data and the start-up stack in the processor's main SRAM (AXI SRAM). */
MEMORY
{
	FLASH (rx) : ORIGIN = 0x08020000, LENGTH = 0x1C0000
	RAM (rwx)  : ORIGIN = 0x24000000, LENGTH = 512K
}

INCLUDE image_sections.ld
