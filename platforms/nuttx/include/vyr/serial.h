/*
 * Serial ports (UARTs) of the board's OS: devices of the registry (vyr/fs.h) at their board paths,
 * and the terminal calls on their descriptors. Speeds are plain numbers of baud. All calls return
 * 0 (or a count) or a negated errno.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <termios.h>

/* Port ioctl requests. */
#define TIOCSSINGLEWIRE 304          /* argument: SER_SINGLEWIRE_ENABLED or 0 */
#define SER_SINGLEWIRE_ENABLED (1 << 0)
#define TIOCSINVERT 307              /* argument: SER_INVERT_ENABLED_* bits */
#define SER_INVERT_ENABLED_RX (1 << 0)
#define SER_INVERT_ENABLED_TX (1 << 1)
#define TIOCSSWAP 309                /* argument: SER_SWAP_ENABLED or 0 */
#define SER_SWAP_ENABLED (1 << 0)
/* Free room of the transmit queue (int *). */
#define FIONSPACE 0x7604

int vyr_tcgetattr(int fd, struct termios *t);
int vyr_tcsetattr(int fd, int optional_actions, const struct termios *t);
int vyr_tcflush(int fd, int queue_selector);
int vyr_cfsetispeed(struct termios *t, uint32_t baud);
int vyr_cfsetospeed(struct termios *t, uint32_t baud);
uint32_t vyr_cfgetispeed(const struct termios *t);
uint32_t vyr_cfgetospeed(const struct termios *t);
