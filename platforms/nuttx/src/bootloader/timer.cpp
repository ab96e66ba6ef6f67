/*
 * The boot loader's 1 ms tick (SysTick), its four software timers, the LED blinking and the two
 * LEDs.
 */
#include "bl.h"
#include "bl_platform.h"

#include <bootloader_board.h>
#include <vyr/clock.h>
#include <vyr/core.h>
#include <vyr/gpio.h>
#include <vyr/mmio.h>
#include <vyr/nvic.h>

#include <atomic>

namespace bl
{
namespace
{

// Set by the loader's task, counted down by the tick: on the board the tick interrupts the task,
// on the host it runs in another thread, so each count-down is one atomic step that never
// overwrites a value the task has just set.
std::atomic<uint32_t> g_timers[NTIMERS];
std::atomic<int> g_led_state{LED_BLINK};

constexpr uint32_t kBlinkHalfPeriodMs = 50;

void count_down(std::atomic<uint32_t> &t)
{
	uint32_t v = t.load(std::memory_order_relaxed);

	while (v > 0 && !t.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
	}
}

int systick_isr(int irq, void *context, void *arg)
{
	sys_tick_handler();
	return 0;
}

uint32_t led_pin(unsigned led)
{
	switch (led) {
	case LED_ACTIVITY: return BOARD_PIN_LED_ACTIVITY;

	case LED_BOOTLOADER: return BOARD_PIN_LED_BOOTLOADER;

	default: return 0;
	}
}

} // namespace

uint32_t timer_get(unsigned which)
{
	return which < NTIMERS ? g_timers[which].load(std::memory_order_relaxed) : 0;
}

void timer_set(unsigned which, uint32_t ms)
{
	if (which < NTIMERS) {
		g_timers[which].store(ms, std::memory_order_relaxed);
	}
}

void sys_tick_handler()
{
	for (std::atomic<uint32_t> &t : g_timers) {
		count_down(t);
	}

	if (g_led_state.load(std::memory_order_relaxed) == LED_BLINK && timer_get(TIMER_LED) == 0) {
		led_toggle(LED_BOOTLOADER);
		timer_set(TIMER_LED, kBlinkHalfPeriodMs);
	}
}

void led_set(led_state state)
{
	g_led_state.store(state, std::memory_order_relaxed);

	switch (state) {
	case LED_ON: led_on(LED_BOOTLOADER); break;

	case LED_OFF: led_off(LED_BOOTLOADER); break;

	case LED_BLINK: timer_set(TIMER_LED, 1); break; // the next tick toggles it
	}
}

void arch_systic_init()
{
	vyr_irq_attach(VYR_IRQ_SYSTICK, systick_isr, nullptr);
	vyr_up_enable_irq(VYR_IRQ_SYSTICK);
	vyr_putreg32(VYR_SYST_RVR, board_info.systick_mhz * 1000);
	vyr_putreg32(VYR_SYST_CVR, 0);
	vyr_putreg32(VYR_SYST_CSR, VYR_SYST_CSR_CLKSOURCE | VYR_SYST_CSR_TICKINT | VYR_SYST_CSR_ENABLE);
}

void arch_systic_deinit()
{
	vyr_putreg32(VYR_SYST_CSR, 0);
	vyr_putreg32(VYR_SYST_RVR, 0);
	vyr_putreg32(VYR_SYST_CVR, 0);
	vyr_up_disable_irq(VYR_IRQ_SYSTICK);
	vyr_irq_attach(VYR_IRQ_SYSTICK, nullptr, nullptr);
}

void delay(unsigned ms)
{
	timer_set(TIMER_DELAY, ms);

	while (timer_get(TIMER_DELAY) > 0) {
		// Until the next tick at most.
		vyr_usleep(1000);
	}
}

void led_on(unsigned led)
{
	const uint32_t pin = led_pin(led);

	if (pin != 0) {
		vyr_gpio_write(pin, false);
	}
}

void led_off(unsigned led)
{
	const uint32_t pin = led_pin(led);

	if (pin != 0) {
		vyr_gpio_write(pin, true);
	}
}

void led_toggle(unsigned led)
{
	const uint32_t pin = led_pin(led);

	if (pin != 0) {
		vyr_gpio_write(pin, !vyr_gpio_read(pin));
	}
}

} // namespace bl
