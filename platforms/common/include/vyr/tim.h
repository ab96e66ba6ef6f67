/*
 * The processor's general-purpose timers: the register facts and the access tables (vyr_tim2,
 * vyr_tim_claim) are the chip's (vyr/chip/tim.h). On the board the registers are memory-mapped at
 * the base addresses there and the tables reach them (platforms/nuttx/src/registers); on the host
 * register models stand behind the same tables (vyr_backend/tim.h).
 */
#pragma once

#include <vyr/chip/tim.h>

/* The backend's own: on the host what the timer models keep, and their reset for tests. */
#include <vyr_backend/tim.h>
