/*
 * Shared state of the host models of the output timers, their DMA streams, the pins and the
 * clock control registers (one file each). All of them are guarded by one lock, taken by every
 * public entry point; the *_locked functions expect it held. Handlers (timer interrupt, DMA
 * completion) always run with the lock released, as interrupts (vyr/irq.h).
 *
 * Lock order: the critical section (firmware code holds it around register access), then the
 * chip lock.
 */
#pragma once

#include <vyr/dma.h>

#include <pthread.h>
#include <stdint.h>

namespace vyr
{
namespace chip
{

extern pthread_mutex_t g_lock;

class Lock
{
public:
	Lock() { pthread_mutex_lock(&g_lock); }
	~Lock() { pthread_mutex_unlock(&g_lock); }
	Lock(const Lock &) = delete;
	Lock &operator=(const Lock &) = delete;
};

[[noreturn]] void fault(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Clock control.
bool rcc_bit_set_locked(uint32_t reg, uint32_t bit);
void rcc_reset_locked();

// Output timers: a peripheral reset from the clock control returns the timer to power-on values.
void timers_peripheral_reset_locked(uint32_t rstr_reg, uint32_t bits);
void timers_reset_locked();

// DMA: the running stream whose peripheral address is `paddr`; false when none.
bool dma_running_locked(uint32_t paddr, vyr_dma_config *config);
void dma_reset_locked();

// Pins.
void gpio_reset_locked();

} // namespace chip
} // namespace vyr
