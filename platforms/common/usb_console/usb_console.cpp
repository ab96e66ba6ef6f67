// sercon and serdis: register and remove the USB serial device /dev/ttyACM0 (vyr/usbdev.h). On
// the host the device is a serial port of the host's serial model: a pseudo-terminal whose other
// end appears in the root folder as dev/ttyACM0 while it is registered, for a computer-side
// program to open.

#include <vyr/print.h>
#include <vyr/shell.h>
#include <vyr/usbdev.h>

#include <errno.h>

int sercon_main(int argc, char *argv[])
{
	const int ret = vyr_usbdev_cdcacm_register();

	if (ret == 0 || ret == -EEXIST) {
		return 0; // registered now, or already
	}

	vyr_eprintf("sercon: cannot register %s (%d)\n", VYR_USB_CDCACM_DEVICE, ret);
	return 1;
}

int serdis_main(int argc, char *argv[])
{
	const int ret = vyr_usbdev_cdcacm_unregister();
	return (ret == 0 || ret == -ENOENT) ? 0 : 1; // removed, or nothing registered
}
