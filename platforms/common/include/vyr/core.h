/*
 * Peripherals of the processor core (Cortex-M7) that a boot image drives directly: the SysTick
 * timer, the vector table offset register VTOR and the coprocessor access register CPACR of the
 * system control block, and the jump into another image (vyr_cpu_jump).
 *
 * Registers are reached through vyr/mmio.h at their processor addresses (vyr/chip/core.h):
 *   SysTick  VYR_SYST_CSR (control and status), VYR_SYST_RVR (reload), VYR_SYST_CVR (current
 *            value; any write clears it), VYR_SYST_CALIB (read-only)
 *   SCB      VYR_SCB_VTOR, VYR_SCB_CPACR
 * On the board they are memory-mapped there and the jump is the processor's
 * (platforms/nuttx/src/registers); on the host both are models (vyr_backend/core.h).
 */
#pragma once

#include <vyr/chip/core.h>

/* The backend's own: on the host the model's view for tests. */
#include <vyr_backend/core.h>
