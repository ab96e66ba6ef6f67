/*
 * The processor's general-purpose timers on the board: their registers are memory-mapped at the
 * base addresses of vyr/chip/tim.h, and the access tables (vyr_tim2, vyr_tim_claim) reach them
 * there (platforms/nuttx/src/registers).
 */
#pragma once

#include <vyr/chip/tim.h>
