/*
 * Reset and clock control of the processor: the peripheral clock enable and reset registers.
 *
 * A peripheral's registers can be used only while its clock enable bit is set. Firmware sets
 * the bits with vyr_rcc_modify (read-modify-write, the caller serialises writers of one
 * register, as on the chip). On the board the registers are memory-mapped at these addresses;
 * on the host they are kept by a model that the peripheral models ask whether their clock is
 * on; pulsing a peripheral's reset bit (set, then clear) returns a modelled peripheral to its
 * power-on register values. An address that is not one of the registers below aborts with a
 * message.
 *
 * The clock tree registers (oscillators, PLLs, system clock switch, bus prescalers) start at the
 * chip's reset values and follow its rules: an oscillator's or PLL's ready flag follows its on
 * bit, the switch status (CFGR.SWS) follows the switch (CFGR.SW) once the chosen source is
 * ready, the ready flags and SWS are read-only, and the source that drives the system clock
 * cannot be switched off (the write leaves its on bit set). The model does not compute
 * frequencies: the processor runs at VYR_CPU_CLOCK_HZ (vyr/core.h).
 */
#pragma once

#include <stdint.h>

#define VYR_RCC_AHB1RSTR  0x58024480u
#define VYR_RCC_AHB4RSTR  0x58024488u
#define VYR_RCC_APB1LRSTR 0x58024490u
#define VYR_RCC_APB1HRSTR 0x58024494u
#define VYR_RCC_APB2RSTR  0x58024498u
#define VYR_RCC_AHB1ENR   0x580244d8u
#define VYR_RCC_AHB4ENR   0x580244e0u
#define VYR_RCC_APB1LENR  0x580244e8u
#define VYR_RCC_APB1HENR  0x580244ecu
#define VYR_RCC_APB2ENR   0x580244f0u

/* Clock tree. */
#define VYR_RCC_CR        0x58024400u
#define VYR_RCC_CFGR      0x58024410u
#define VYR_RCC_D1CFGR    0x58024418u
#define VYR_RCC_D2CFGR    0x5802441Cu
#define VYR_RCC_D3CFGR    0x58024420u
#define VYR_RCC_PLLCKSELR 0x58024428u
#define VYR_RCC_PLLCFGR   0x5802442Cu
#define VYR_RCC_PLL1DIVR  0x58024430u
#define VYR_RCC_CIER      0x58024460u

/* Reset values of the clock tree registers. */
#define VYR_RCC_CR_RESET        0x00000025u /* internal oscillator (HSI) on and ready */
#define VYR_RCC_CFGR_RESET      0x00000000u /* system clock from HSI */
#define VYR_RCC_D1CFGR_RESET    0x00000000u
#define VYR_RCC_D2CFGR_RESET    0x00000000u
#define VYR_RCC_D3CFGR_RESET    0x00000000u
#define VYR_RCC_PLLCKSELR_RESET 0x02020200u
#define VYR_RCC_PLLCFGR_RESET   0x01FF0000u
#define VYR_RCC_PLL1DIVR_RESET  0x01010280u
#define VYR_RCC_CIER_RESET      0x00000000u

#define VYR_RCC_CR_HSION   (1u << 0)
#define VYR_RCC_CR_HSIRDY  (1u << 2)
#define VYR_RCC_CR_HSEON   (1u << 16)
#define VYR_RCC_CR_HSERDY  (1u << 17)
#define VYR_RCC_CR_PLL1ON  (1u << 24)
#define VYR_RCC_CR_PLL1RDY (1u << 25)
#define VYR_RCC_CR_PLL2ON  (1u << 26)
#define VYR_RCC_CR_PLL2RDY (1u << 27)
#define VYR_RCC_CR_PLL3ON  (1u << 28)
#define VYR_RCC_CR_PLL3RDY (1u << 29)

#define VYR_RCC_CFGR_SW_MASK   (7u << 0)
#define VYR_RCC_CFGR_SW_HSI    (0u << 0)
#define VYR_RCC_CFGR_SW_HSE    (2u << 0)
#define VYR_RCC_CFGR_SW_PLL1   (3u << 0)
#define VYR_RCC_CFGR_SWS_SHIFT 3
#define VYR_RCC_CFGR_SWS_MASK  (7u << VYR_RCC_CFGR_SWS_SHIFT)

/* Enable (and reset) bits of the USB device controller (OTG FS). */
#define VYR_RCC_AHB1_USB2OTGFS (1u << 27)

/* Enable (and reset) bits of the timers. */
#define VYR_RCC_APB1L_TIM2  (1u << 0)
#define VYR_RCC_APB1L_TIM3  (1u << 1)
#define VYR_RCC_APB1L_TIM4  (1u << 2)
#define VYR_RCC_APB1L_TIM5  (1u << 3)
#define VYR_RCC_APB1L_TIM7  (1u << 5)
#define VYR_RCC_APB2_TIM15  (1u << 16)

/* Enable (and reset) bit of the CAN controllers (their kernel and register clock). */
#define VYR_RCC_APB1H_FDCAN (1u << 8)

/* register = (register & ~clear) | set. Callable from tasks and interrupt handlers. */
void vyr_rcc_modify(uint32_t reg, uint32_t clear, uint32_t set);

/* Current value of the register. */
uint32_t vyr_rcc_read(uint32_t reg);
