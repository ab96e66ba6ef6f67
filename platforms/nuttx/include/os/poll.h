/* Poll event bits of the board OS's C library (the cross compiler's C library has none). */
#pragma once

#include <stdint.h>

typedef uint32_t pollevent_t;

#define POLLIN 0x01
#define POLLPRI 0x02
#define POLLOUT 0x04
#define POLLERR 0x08
#define POLLHUP 0x10
#define POLLNVAL 0x20
#define POLLRDNORM POLLIN
#define POLLWRNORM POLLOUT
