/*
 * The host's serial ports (the calls: vyr/serial.h).
 *
 * Ports
 * -----
 * The other end of a port (e.g. /dev/ttyS1) is a pseudo-terminal published in the root folder
 * at the same path (a link <root>/dev/ttyS1 to the pseudo-terminal's slave), which a ground
 * station or a test program opens like any serial device. Bytes written to the port come out
 * there and bytes written there arrive at the port, unchanged: the line settings (speed, framing,
 * flow control, signal inversion, single-wire and swap modes) are recorded and can be queried
 * (vyr_serial_port_line), but do not alter the bytes.
 *
 * Transmitting is the board's UART driver's: a port has a transmit buffer of VYR_SERIAL_TX_QUEUE
 * bytes that drains into the pseudo-terminal as fast as the other end takes bytes. A write puts
 * into it what fits: a non-blocking write returns that count (-EAGAIN when nothing fits), a
 * blocking one waits for room for the rest. Without a reader on the other end the
 * pseudo-terminal fills up, then the transmit buffer.
 *
 * Wiring: a test can say how the far device is wired (vyr_serial_port_set_wiring): at which rate,
 * on a normal or an inverted line, on two wires or on one (half duplex on the TX pin). Then bytes
 * pass only while the port's settings match: at another rate, or with the single-wire mode set
 * differently, they are lost; read with the other inversion they arrive as garbage (each byte
 * complemented); written with the other TX inversion the device gets garbage. Wired "any" (the
 * default), bytes pass whatever the settings. Independently of the wiring, a port in single-wire
 * mode receives what it writes itself, as on a half-duplex wire.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <termios.h>

/* Size of a port's transmit buffer in bytes. */
#define VYR_SERIAL_TX_QUEUE 4096

/* Terminal requests of registered ports (argument: struct termios * of <termios.h>). */
#define VYR_TCGETATTR 0x7601
#define VYR_TCSETATTR 0x7602
#define VYR_TCFLUSH 0x7603           /* argument: TCIFLUSH, TCOFLUSH or TCIOFLUSH */

/* Most ports that exist at once. */
#define VYR_SERIAL_PORTS_MAX 12

/*
 * Creates the port at path (e.g. "/dev/ttyS1", shorter than 32 characters): registers the
 * device and publishes the other end in the root folder (creating <root>/dev when missing and
 * replacing a link left from an earlier run). A fresh port starts at 57600 baud, 8 data bits, no
 * parity, one stop bit, with the usual terminal processing flags set (as a port that nobody has
 * configured yet). 0, -EINVAL, -ENAMETOOLONG, -ENOENT (no root folder), -EEXIST (path taken by
 * a device or by a file that is not a link), -ENOSPC (too many ports), or the host's error.
 * Called by the board start-up (and tests).
 */
int vyr_serial_port_create(const char *path);

/* Removes the port and its link. Open descriptors keep working on nothing (reads give 0 bytes,
 * writes -EIO). 0 or -ENOENT. */
int vyr_serial_port_remove(const char *path);

/* A host descriptor of the port itself (a duplicate of the pseudo-terminal's firmware end), for
 * a task that needs a host terminal as its standard streams (a shell on the port). The caller
 * closes it with vyr_close. A descriptor, or -ENOENT. */
int vyr_serial_port_host_fd(const char *path);

/* The host path of the other end (the pseudo-terminal's slave). 0, -ENOENT, -ENAMETOOLONG. */
int vyr_serial_port_peer(const char *path, char *out, size_t size);

/* How the device at the other end of a port is wired (see Wiring above). */
enum vyr_serial_wiring {
	VYR_SERIAL_WIRING_ANY = 0,          /* bytes pass whatever the port's settings */
	VYR_SERIAL_WIRING_NORMAL,           /* two wires, idle high */
	VYR_SERIAL_WIRING_INVERTED,         /* two wires, inverted levels */
	VYR_SERIAL_WIRING_SINGLE,           /* one wire on the TX pin */
	VYR_SERIAL_WIRING_SINGLE_INVERTED,  /* one wire on the TX pin, inverted levels */
};

/* A port's line settings as last set, and what was done to it. */
struct vyr_serial_line {
	uint32_t ispeed;        /* baud */
	uint32_t ospeed;        /* baud */
	unsigned data_bits;     /* 5 to 8 */
	char parity;            /* 'N', 'O' or 'E' */
	unsigned stop_bits;     /* 1 or 2 */
	bool rtscts;            /* hardware flow control */
	bool raw;               /* no input, output or local processing at all */
	bool single_wire;
	bool swap;
	bool invert_rx;
	bool invert_tx;
	uint32_t configurations; /* attribute sets */
	uint32_t flushes;
	uint32_t tx_bytes;       /* bytes written to the line (whether the device could take them) */
	struct termios termios;  /* as last set (speeds in baud) */
	enum vyr_serial_wiring wiring; /* how the device is wired (vyr_serial_port_set_wiring) */
	uint32_t wiring_baud;    /* the device's rate; 0 for VYR_SERIAL_WIRING_ANY */
};

/* 0 and *line, or -ENOENT. */
int vyr_serial_port_line(const char *path, struct vyr_serial_line *line);

/* The wiring's name as the console gives it ("any", "normal", "inverted", "single",
 * "single_inverted"): 0 and *wiring, or -EINVAL. */
int vyr_serial_wiring_from_name(const char *name, enum vyr_serial_wiring *wiring);

/* Sets a port's wiring; baud is the device's rate (ignored for VYR_SERIAL_WIRING_ANY). 0, -ENOENT
 * (no such port) or -EINVAL (a rate of 0 or an unknown wiring). */
int vyr_serial_port_set_wiring(const char *path, enum vyr_serial_wiring wiring, uint32_t baud);

/* For a device model of the host that sends from a thread of its own: with judge set, the port
 * no longer drops what arrives at another rate; the device judges the rate when it sends (from
 * the port's receive rate at that moment, vyr_serial_port_line) and sends noise while the rates
 * differ, as a UART sampling at the wrong rate reads. Bytes sent before the port changes its
 * rate are then read as they were sent. What the port writes is still judged by the wiring.
 * 0 or -ENOENT. */
int vyr_serial_port_device_judges_rate(const char *path, bool judge);

/* A device model of the host connected to the port inside the process, in place of a program at
 * the pseudo-terminal's other end: what the port sends goes to heard() (from the writing thread,
 * with no lock of the port held, in order), and what the device sends comes in through
 * vyr_serial_port_device_send(), which wakes the port's readers through the platform's waits. So
 * the device's bytes arrive at the platform clock's times, the lockstep clock's too, whatever
 * the host's scheduler does. */
struct vyr_serial_device {
	void *ctx;
	void (*heard)(void *ctx, const uint8_t *data, size_t len);
};

/* Connects device to the port (null: disconnects it, after a delivery in progress). 0, -ENOENT,
 * -EEXIST (another device is connected), -EINVAL. */
int vyr_serial_port_connect_device(const char *path, const struct vyr_serial_device *device);

/* Bytes the connected device sends: they pass the line as its wiring and the port's settings let
 * them; what the port's receive buffer cannot take is lost, as in an overrun. Not with a lock
 * of the port's. The count taken, or -ENOENT. */
int vyr_serial_port_device_send(const char *path, const uint8_t *data, size_t len);

/* The other end holds the line (hold set): the port sends nothing, and what is written stays in
 * its transmit buffer, as behind a peer that holds its handshake line or a USB host that stops
 * polling; released, the buffer drains again. 0 or -ENOENT. */
int vyr_serial_port_hold_transmit(const char *path, bool hold);
