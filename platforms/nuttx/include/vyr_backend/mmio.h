/*
 * The board's register accesses (the calls: vyr/mmio.h): a 32-bit volatile access at the address.
 */
#pragma once

#include <stdint.h>

inline uint32_t vyr_getreg32(uint32_t addr)
{
	return *(volatile uint32_t *)(uintptr_t)addr;
}

inline void vyr_putreg32(uint32_t addr, uint32_t value)
{
	*(volatile uint32_t *)(uintptr_t)addr = value;
}
