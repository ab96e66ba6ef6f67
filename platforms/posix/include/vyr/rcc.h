/*
 * Reset and clock control of the processor: the peripheral clock enable and reset registers.
 *
 * A peripheral's registers can be used only while its clock enable bit is set. Firmware sets the
 * bits with vyr_rcc_modify (read-modify-write, the caller serialises writers of one register, as
 * on the chip). On the host the registers are kept by a model that the peripheral models ask
 * whether their clock is on; pulsing a peripheral's reset bit (set, then clear) returns a modelled
 * peripheral to its power-on register values. An address that is not one of the registers below
 * aborts with a message.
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
