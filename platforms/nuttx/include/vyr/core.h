/*
 * The processor core's registers on the board (memory-mapped at the addresses of
 * vyr/chip/core.h) and the jump into another image (platforms/nuttx/src/registers).
 */
#pragma once

#include <vyr/chip/core.h>
