/* Terminal settings of the board OS's C library (the cross compiler's C library has none); the
 * firmware sets them through vyr/serial.h. */
#pragma once

#include <stdint.h>

typedef uint32_t tcflag_t;
typedef uint8_t cc_t;
typedef uint32_t speed_t;

#define NCCS 12
#define VMIN 4
#define VTIME 5

/* c_iflag */
#define IGNBRK (1 << 0)
#define BRKINT (1 << 1)
#define IGNPAR (1 << 2)
#define PARMRK (1 << 3)
#define INPCK (1 << 4)
#define ISTRIP (1 << 5)
#define INLCR (1 << 6)
#define IGNCR (1 << 7)
#define ICRNL (1 << 8)
#define IXON (1 << 10)
#define IXANY (1 << 11)
#define IXOFF (1 << 12)

/* c_oflag */
#define OPOST (1 << 0)
#define ONLCR (1 << 2)
#define OCRNL (1 << 3)

/* c_cflag */
#define CSIZE (3 << 4)
#define CS5 (0 << 4)
#define CS6 (1 << 4)
#define CS7 (2 << 4)
#define CS8 (3 << 4)
#define CSTOPB (1 << 6)
#define CREAD (1 << 7)
#define PARENB (1 << 8)
#define PARODD (1 << 9)
#define HUPCL (1 << 10)
#define CLOCAL (1 << 11)
#define CRTSCTS (1 << 12)

/* c_lflag */
#define ISIG (1 << 0)
#define ICANON (1 << 1)
#define ECHO (1 << 4)
#define ECHOE (1 << 5)
#define ECHOK (1 << 6)
#define ECHONL (1 << 7)
#define NOFLSH (1 << 8)
#define IEXTEN (1 << 15)

/* tcsetattr actions and flush selectors */
#define TCSANOW 0
#define TCSADRAIN 1
#define TCSAFLUSH 2
#define TCIFLUSH 0
#define TCOFLUSH 1
#define TCIOFLUSH 2

struct termios {
	tcflag_t c_iflag;
	tcflag_t c_oflag;
	tcflag_t c_cflag;
	tcflag_t c_lflag;
	cc_t c_cc[NCCS];
	speed_t c_speed;
};
