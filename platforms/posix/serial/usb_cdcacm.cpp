/*
 * The USB CDC/ACM serial device on the host: a serial port of the host's serial model.
 */
#include <vyr/serial.h>
#include <vyr/usbdev.h>

int vyr_usbdev_cdcacm_register(void)
{
	return vyr_serial_port_create(VYR_USB_CDCACM_DEVICE);
}

int vyr_usbdev_cdcacm_unregister(void)
{
	return vyr_serial_port_remove(VYR_USB_CDCACM_DEVICE);
}
