/*
 * Memory-mapped peripheral registers, by their address on the processor's bus.
 *
 * Drivers that reach a peripheral directly (the CAN controller and its message RAM) read and
 * write 32-bit words by address, as on the chip: on the board a volatile access at that address.
 * On the host every address must belong to a modelled peripheral; any other access aborts with a
 * message naming the address (on the chip it would read garbage or fault).
 */
#pragma once

#include <stdint.h>

uint32_t vyr_getreg32(uint32_t addr);
void vyr_putreg32(uint32_t addr, uint32_t value);

/* register = (register & ~clear) | set (two accesses, as on the chip: not atomic). */
static inline void vyr_modifyreg32(uint32_t addr, uint32_t clear, uint32_t set)
{
	vyr_putreg32(addr, (vyr_getreg32(addr) & ~clear) | set);
}

/* The backend's own: the board's inline accesses, the host's model regions. */
#include <vyr_backend/mmio.h>
