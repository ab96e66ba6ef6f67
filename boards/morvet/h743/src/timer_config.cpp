/*
 * Timer map of the board: outputs 0-1 on TIM3 channels 3-4 (port B pins 0-1), outputs 2-5 on
 * TIM5 channels 1-4 (port A pins 0-3), outputs 6-9 on TIM4 channels 1-4 (port D pins 12-15),
 * outputs 10-11 on TIM15 channels 1-2 (port E pins 5-6). All timers are clocked at 240 MHz.
 * TIM15 has no DMA for DShot; TIM4 has no capture DMA on its channel 4. The DroneCAN clock runs
 * on TIM7, outside this map (BOARD_CAN_CLOCK_TIMER in board_config.h).
 */
#include <vyr_arch/io_timer.h>

#include <vyr/dma.h>
#include <vyr/gpio.h>
#include <vyr/rcc.h>
#include <vyr/tim.h>

namespace
{
constexpr uint32_t kTimerClockHz = 240000000;

// Alternate functions of the timer pins.
constexpr uint32_t kAfTim3To5 = 2;
constexpr uint32_t kAfTim15 = 4;

constexpr uint32_t pin_out(uint32_t port, uint32_t pin, uint32_t af)
{
	return port | VYR_GPIO_PIN(pin) | VYR_GPIO_ALT | VYR_GPIO_AF(af);
}

// As an input the pin is pulled up: the line idles high between an ESC's answers.
constexpr uint32_t pin_in(uint32_t port, uint32_t pin, uint32_t af)
{
	return pin_out(port, pin, af) | VYR_GPIO_PULLUP;
}

constexpr timer_io_channels_t channel(uint32_t port, uint32_t pin, uint32_t af, uint8_t timer_index,
				      uint8_t timer_channel)
{
	return timer_io_channels_t{
		pin_out(port, pin, af), pin_in(port, pin, af), timer_index, timer_channel,
		static_cast<uint16_t>(VYR_TIM_SR_CCIF(timer_channel) | VYR_TIM_SR_CCOF(timer_channel)),
		static_cast<uint8_t>(VYR_TIM_CCR1 + 4 * (timer_channel - 1)),
	};
}
} // namespace

const io_timers_t io_timers[MAX_IO_TIMERS] = {
	{
		VYR_TIM3_BASE, VYR_RCC_APB1LENR, VYR_RCC_APB1L_TIM3, kTimerClockHz, VYR_IRQ_TIM3,
		{1, VYR_DMAMUX1_TIM3_UP, {VYR_DMAMUX1_TIM3_CH1, VYR_DMAMUX1_TIM3_CH2, VYR_DMAMUX1_TIM3_CH3, VYR_DMAMUX1_TIM3_CH4}},
	},
	{
		VYR_TIM4_BASE, VYR_RCC_APB1LENR, VYR_RCC_APB1L_TIM4, kTimerClockHz, VYR_IRQ_TIM4,
		{1, VYR_DMAMUX1_TIM4_UP, {VYR_DMAMUX1_TIM4_CH1, VYR_DMAMUX1_TIM4_CH2, VYR_DMAMUX1_TIM4_CH3, 0}},
	},
	{
		VYR_TIM5_BASE, VYR_RCC_APB1LENR, VYR_RCC_APB1L_TIM5, kTimerClockHz, VYR_IRQ_TIM5,
		{1, VYR_DMAMUX1_TIM5_UP, {VYR_DMAMUX1_TIM5_CH1, VYR_DMAMUX1_TIM5_CH2, VYR_DMAMUX1_TIM5_CH3, VYR_DMAMUX1_TIM5_CH4}},
	},
	{
		VYR_TIM15_BASE, VYR_RCC_APB2ENR, VYR_RCC_APB2_TIM15, kTimerClockHz, VYR_IRQ_TIM15,
		{0, 0, {0, 0, 0, 0}},
	},
};

const timer_io_channels_t timer_io_channels[MAX_TIMER_IO_CHANNELS] = {
	channel(VYR_GPIO_PORTB, 0, kAfTim3To5, 0, 3),
	channel(VYR_GPIO_PORTB, 1, kAfTim3To5, 0, 4),
	channel(VYR_GPIO_PORTA, 0, kAfTim3To5, 2, 1),
	channel(VYR_GPIO_PORTA, 1, kAfTim3To5, 2, 2),
	channel(VYR_GPIO_PORTA, 2, kAfTim3To5, 2, 3),
	channel(VYR_GPIO_PORTA, 3, kAfTim3To5, 2, 4),
	channel(VYR_GPIO_PORTD, 12, kAfTim3To5, 1, 1),
	channel(VYR_GPIO_PORTD, 13, kAfTim3To5, 1, 2),
	channel(VYR_GPIO_PORTD, 14, kAfTim3To5, 1, 3),
	channel(VYR_GPIO_PORTD, 15, kAfTim3To5, 1, 4),
	channel(VYR_GPIO_PORTE, 5, kAfTim15, 3, 1),
	channel(VYR_GPIO_PORTE, 6, kAfTim15, 3, 2),
};

const io_timers_channel_mapping_t io_timers_channel_mapping = {
	{
		{0, 2, 3, 2},
		{6, 4, 1, 4},
		{2, 4, 1, 4},
		{10, 2, 1, 2},
	}
};
