/*
 * hostsim outputs (see hostsim_outputs.hpp): what the timer models put on the board's output
 * pins.
 */
#include "hostsim_outputs.hpp"

#include <vyr/print.h>
#include <vyr/tim.h>
#include <vyr/tim_model.h>

#include <math.h>

namespace vyr
{
namespace sim
{
namespace
{
constexpr double kOneShotCountHz = 8e6;
constexpr double kDshotCountsPerBit = 20.0;
constexpr uint32_t kDshotOne = 14; // compare counts of a one bit in a frame

// The host board's output pins 1..12 as its tracks run: the timer and the channel (1..4) whose
// pin each is.
struct OutputPinWiring {
	uint32_t timer_base;
	unsigned channel;
};
constexpr OutputPinWiring kOutputPins[] = {
	{VYR_TIM3_BASE, 3}, {VYR_TIM3_BASE, 4},
	{VYR_TIM5_BASE, 1}, {VYR_TIM5_BASE, 2}, {VYR_TIM5_BASE, 3}, {VYR_TIM5_BASE, 4},
	{VYR_TIM4_BASE, 1}, {VYR_TIM4_BASE, 2}, {VYR_TIM4_BASE, 3}, {VYR_TIM4_BASE, 4},
	{VYR_TIM15_BASE, 1}, {VYR_TIM15_BASE, 2},
};
constexpr unsigned kOutputPinCount = sizeof(kOutputPins) / sizeof(kOutputPins[0]);

// The 11-bit value of the frame in the column of the timer's running burst, or -1.
long dshot_value(uint32_t base, unsigned column, unsigned columns)
{
	const uint32_t *words = nullptr;
	uint32_t count = 0;

	if (vyr_tim_model_burst(base, &words, &count) != 0 || columns == 0 || 16 * columns > count) {
		return -1;
	}

	unsigned frame = 0;

	for (unsigned bit = 0; bit < 16; bit++) {
		frame = frame << 1 | (words[bit * columns + column] == kDshotOne ? 1u : 0u);
	}

	return static_cast<long>(frame >> 5);
}

} // namespace

OutputPin output_pin(unsigned index)
{
	if (index >= kOutputPinCount) {
		return OutputPin{"none", 0, false, 0};
	}

	const OutputPinWiring &pin = kOutputPins[index];
	const uint32_t base = pin.timer_base;
	vyr_tim_view timer{};

	if (vyr_tim_model_view(base, &timer) != 0 || pin.channel < 1 || pin.channel > timer.channels) {
		return OutputPin{"none", 0, false, 0};
	}

	const vyr_tim_channel_view &ch = timer.ch[pin.channel - 1];
	const bool pulse_mode = ch.ccs == 0 && (ch.ocm == VYR_TIM_OCM_PWM1 || ch.ocm == VYR_TIM_OCM_PWM2);
	const uint32_t ccr_offset = VYR_TIM_CCR1 + 4 * (pin.channel - 1u);

	// A DShot timer sends its frames by DMA bursts into its compare registers: those channels are
	// DShot outputs, also while one listens for its ESC's answer.
	if (timer.burst_length > 0 && ccr_offset >= timer.burst_offset && ccr_offset < timer.burst_offset + 4 * timer.burst_length
	    && (pulse_mode || ch.ccs == 1)) {
		const unsigned column = (ccr_offset - timer.burst_offset) / 4;
		const long value = dshot_value(base, column, timer.burst_length);
		return OutputPin{"dshot", lround(timer.count_hz / kDshotCountsPerBit), ch.driving, value < 0 ? 0 : value};
	}

	if (!pulse_mode) {
		return OutputPin{"none", 0, false, 0};
	}

	if (fabs(timer.count_hz - kOneShotCountHz) < 0.5) {
		return OutputPin{"oneshot", 0, ch.driving, static_cast<long>(ch.compare)};
	}

	return OutputPin{"pwm", lround(timer.rate_hz), ch.driving, static_cast<long>(ch.compare)};
}

unsigned output_pin_count()
{
	return kOutputPinCount;
}

int print_outputs()
{
	for (unsigned i = 0; i < kOutputPinCount; i++) {
		const OutputPin o = output_pin(i);
		vyr_printf("ch%u: %s %ld %s %ld\n", i + 1, o.mode, o.rate, o.on ? "on" : "off", o.value);
	}

	return 0;
}

} // namespace sim
} // namespace vyr
