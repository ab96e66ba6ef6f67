/*
 * The board's flash controller (vyr/flash_ctrl.h): its lock registers are memory-mapped at the
 * addresses of vyr/chip/flash_ctrl.h; nothing to add here.
 */
#pragma once
