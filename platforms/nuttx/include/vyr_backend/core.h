/*
 * The board's processor core (vyr/core.h): its registers are memory-mapped at the addresses of
 * vyr/chip/core.h and the jump is defined in platforms/nuttx/src/registers; nothing to add here.
 */
#pragma once
