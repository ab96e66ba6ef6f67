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
#include <vyr/lockstep.h>
#include <vyr/tim.h>
#include <vyr/tim_model.h>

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
	Lock()
	{
		pthread_mutex_lock(&g_lock);
		vyr_lockstep_model_lock(true);
	}
	~Lock()
	{
		vyr_lockstep_model_lock(false);
		pthread_mutex_unlock(&g_lock);
	}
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

// The basic timer TIM7 (basic_timer_host.cpp): -ENODEV for another address.
int basic_timer_claim_locked(uint32_t base, const char *owner, const vyr_tim_ops **ops);
int basic_timer_release_locked(uint32_t base, const char *owner);
void basic_timer_peripheral_reset_locked(uint32_t rstr_reg, uint32_t bits);
void basic_timer_reset_locked();
int basic_timer_view_locked(uint32_t base, vyr_tim_view *view);

// Models of other folders that a reset pulse from the clock control returns to their power-on
// values (the CAN controller, can/fdcan_host.cpp) register here when their program has them, so a
// program without them (the boot loader) does not carry them. Called with the lock held.
typedef void (*peripheral_reset_hook_t)(uint32_t rstr_reg, uint32_t bits);
void rcc_add_peripheral_reset_hook(peripheral_reset_hook_t hook);

// DMA: the running stream whose peripheral address is `paddr`; false when none.
bool dma_running_locked(uint32_t paddr, vyr_dma_config *config);
void dma_reset_locked();

// Pins.
void gpio_reset_locked();

} // namespace chip
} // namespace vyr
