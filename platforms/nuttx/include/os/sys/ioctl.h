/* Device ioctl numbers of the board OS that the firmware uses on descriptors. */
#pragma once

#define FIONREAD 0x0101  /* int *: bytes waiting to be read */
#define FIONWRITE 0x0102 /* int *: bytes waiting to be sent */
