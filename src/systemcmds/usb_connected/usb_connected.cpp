/*
 * usb_connected: tells scripts whether USB power is present (exit status 0) or not (1).
 */
#define MODULE_NAME "usb_connected"

#include <board_common.h>
#include <vyr_platform_common/module_usage.h>

extern "C" int usb_connected_main(int argc, char *argv[]);

int usb_connected_main(int argc, char *argv[])
{
	if (argc > 1) {
		PRINT_MODULE_USAGE_NAME_SIMPLE("usb_connected", "command");
		return 0;
	}

	return board_read_VBUS_state();
}
