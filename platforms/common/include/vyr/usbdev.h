/*
 * The processor's USB device port as a CDC/ACM serial device, as the board OS registers it.
 *
 * Registration makes VYR_USB_CDCACM_DEVICE appear; it reads and writes like a serial port
 * (vyr/serial.h: on the host a pseudo-terminal whose other end is linked in the root folder at the
 * same path, for the computer's program). The application registers it from the shell (sercon,
 * serdis) once a computer powers the port; the boot loader's board start-up registers it at
 * once. Both use these calls.
 */
#pragma once

#define VYR_USB_CDCACM_DEVICE "/dev/ttyACM0"

/* Registers the device. 0, or -EEXIST when it is registered already, or the errors of
 * vyr_serial_port_create. */
int vyr_usbdev_cdcacm_register(void);

/* Removes it. 0, or -ENOENT when it is not registered. */
int vyr_usbdev_cdcacm_unregister(void);
