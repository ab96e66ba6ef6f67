/*
 * The board's timers (vyr/tim.h): their registers are memory-mapped at the base addresses of
 * vyr/chip/tim.h and the access tables are defined in platforms/nuttx/src/registers; nothing to
 * add here.
 */
#pragma once
