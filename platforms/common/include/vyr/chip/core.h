/*
 * Peripherals of the processor core (Cortex-M7) that a boot image drives directly: the SysTick
 * timer, the vector table offset register VTOR and the coprocessor access register CPACR of the
 * system control block, and the jump into another image. Registers are reached through
 * vyr/mmio.h at their processor addresses (on the board memory-mapped; on the host the core
 * model answers them, vyr/core.h there):
 *   SysTick  VYR_SYST_CSR (control and status), VYR_SYST_RVR (reload), VYR_SYST_CVR (current
 *            value; any write clears it), VYR_SYST_CALIB (read-only)
 *   SCB      VYR_SCB_VTOR, VYR_SCB_CPACR
 */
#pragma once

#include <stdint.h>

#define VYR_CPU_CLOCK_HZ 480000000u

#define VYR_SYST_CSR 0xE000E010u
#define VYR_SYST_RVR 0xE000E014u
#define VYR_SYST_CVR 0xE000E018u
#define VYR_SYST_CALIB 0xE000E01Cu
#define VYR_SYST_CSR_ENABLE (1u << 0)
#define VYR_SYST_CSR_TICKINT (1u << 1)
#define VYR_SYST_CSR_CLKSOURCE (1u << 2)
#define VYR_SYST_CSR_COUNTFLAG (1u << 16)
#define VYR_SYST_RVR_MASK 0x00FFFFFFu

#define VYR_SCB_VTOR 0xE000ED08u
#define VYR_SCB_CPACR 0xE000ED88u
/* Full access to the floating-point unit (coprocessors 10 and 11). */
#define VYR_SCB_CPACR_FPU_FULL (0xFu << 20)

/* Exception number of SysTick. */
#define VYR_IRQ_SYSTICK 15

/* Where the processor starts after reset: the boot image at the start of flash. */
#define VYR_SCB_VTOR_RESET 0x08000000u

/* Loads the main stack pointer with msp and branches to pc (see above). */
void vyr_cpu_jump(uint32_t msp, uint32_t pc);
