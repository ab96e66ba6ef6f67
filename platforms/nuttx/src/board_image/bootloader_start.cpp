/*
 * The boot loader image's one task, as the board's OS starts it: the clock tree and the board's
 * boot-loader hooks (USB device, pins), then the loader, which starts the application or waits
 * for an upload.
 */
#include <bootloader/bl_platform.h>
#include <bootloader_main.h>
#include <vyr/start.h>

namespace
{

int bootloader_task(int argc, char *argv[])
{
	bl::clock_init();
	bl::board_init();
	return bootloader_main(argc, argv);
}

} // namespace

const vyr_builtin g_vyr_builtins[] = {
	{"bootloader", bootloader_task, BOOTLOADER_TASK_PRIORITY, BOOTLOADER_TASK_STACK},
};
const size_t g_vyr_builtin_count = sizeof(g_vyr_builtins) / sizeof(g_vyr_builtins[0]);
