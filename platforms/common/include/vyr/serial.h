/*
 * Serial ports (UARTs) and the terminal calls on descriptors.
 *
 * A serial port is a device of the registry (vyr/fs.h) at its board path, e.g. /dev/ttyS1.
 * Descriptors of a port (vyr_open) read and write as the board OS's do: O_NONBLOCK gives -EAGAIN
 * instead of waiting; vyr_poll waits for POLLIN / POLLOUT. ioctl requests: FIONREAD (bytes
 * waiting, int*), FIONSPACE (free room of the transmit queue, int*), TIOCSSINGLEWIRE, TIOCSINVERT,
 * TIOCSSWAP (below), and the terminal requests that the calls below use.
 *
 * FIONSPACE is the free room of the transmit buffer, exact at the moment of the call: room only
 * grows until the next write, so a writer that found room for a message and writes it (while no
 * other thread writes to the port) has all of it taken, never part, and never waits.
 *
 * On the host the other end of a port is a pseudo-terminal (vyr_backend/serial.h).
 *
 * Terminal calls
 * --------------
 * vyr_tcgetattr / vyr_tcsetattr / vyr_tcflush work on a port of the registry and on a terminal
 * of the host (a host descriptor from vyr_open). Speeds are plain numbers of baud in this
 * interface (vyr_cfsetispeed(&t, 420000)), as on the board OS; any rate is accepted for a port of
 * the registry, while a host terminal takes only the rates its driver knows (-EINVAL otherwise).
 * Do not mix these with the host's cfset*speed on the same structure. The flag fields are the
 * host's (<termios.h>).
 *
 * All calls return 0 (or a count) or a negated errno.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <termios.h>

/* Serial-port requests of the board OS (numbers as on the board). */
#define TIOCSSINGLEWIRE 304          /* argument: SER_SINGLEWIRE_ENABLED or 0 */
#define SER_SINGLEWIRE_ENABLED (1 << 0) /* half duplex on the TX pin */
#define TIOCSINVERT 307              /* argument: SER_INVERT_ENABLED_* bits */
#define SER_INVERT_ENABLED_RX (1 << 0)
#define SER_INVERT_ENABLED_TX (1 << 1)
#define TIOCSSWAP 309                /* argument: SER_SWAP_ENABLED or 0 */
#define SER_SWAP_ENABLED (1 << 0)

/* Free room of the transmit queue in bytes (argument: int *). */
#define FIONSPACE 0x7604

int vyr_tcgetattr(int fd, struct termios *t);
/* optional_actions: TCSANOW, TCSADRAIN or TCSAFLUSH. */
int vyr_tcsetattr(int fd, int optional_actions, const struct termios *t);
/* queue_selector: TCIFLUSH (received, not read), TCOFLUSH (written, not sent) or TCIOFLUSH. */
int vyr_tcflush(int fd, int queue_selector);

/* Speeds in baud. 0, or -EINVAL for a null structure. */
int vyr_cfsetispeed(struct termios *t, uint32_t baud);
int vyr_cfsetospeed(struct termios *t, uint32_t baud);
uint32_t vyr_cfgetispeed(const struct termios *t);
uint32_t vyr_cfgetospeed(const struct termios *t);

/* The backend's own: on the host the ports' other ends and their wiring. */
#include <vyr_backend/serial.h>
