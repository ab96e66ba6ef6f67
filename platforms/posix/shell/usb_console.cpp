// sercon and serdis: register and remove the USB serial device. On this host the device is a
// pseudo-terminal that the start-up links into the root folder (or not); the commands cannot
// create or remove it, and say so instead of pretending.

#include <vyr/fs.h>
#include <vyr/print.h>

#include <sys/stat.h>

extern "C" int sercon_main(int argc, char *argv[]);
extern "C" int serdis_main(int argc, char *argv[]);

namespace
{

const char kUsbDevice[] = "/dev/ttyACM0";

bool usb_device_present()
{
	struct stat st;
	return vyr_stat(kUsbDevice, &st) == 0;
}

} // namespace

int sercon_main(int argc, char *argv[])
{
	if (usb_device_present()) {
		return 0; // already there
	}

	vyr_eprintf("sercon: no USB serial device on this host (%s is missing) and none can be created\n", kUsbDevice);
	return 1;
}

int serdis_main(int argc, char *argv[])
{
	if (!usb_device_present()) {
		return 0; // nothing registered
	}

	vyr_eprintf("serdis: %s belongs to the host and cannot be removed\n", kUsbDevice);
	return 1;
}
