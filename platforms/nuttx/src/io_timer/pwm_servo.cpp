/*
 * PWM and OneShot outputs on top of the timer layer.
 */
#include <drivers/drv_pwm_output.h>
#include <vyr_arch/io_timer.h>

#include <errno.h>

namespace
{
// Turns masks of outputs into calls to the timer layer, which holds all the state; nothing is kept
// here between calls. An output counts as a PWM output in either of two modes, PWMOut and OneShot,
// so release, arming and group queries cover both. up_pwm_servo_init sets outputs up in PWMOut,
// up_pwm_servo_arm then enables them, and a rate update can move a whole group between the modes.
uint32_t pwm_and_oneshot_outputs()
{
	return io_timer_get_mode_channels(IOTimerChanMode_PWMOut) | io_timer_get_mode_channels(IOTimerChanMode_OneShot);
}
} // namespace

int up_pwm_servo_init(uint32_t channel_mask)
{
	// Read once before the loop, because each release changes the mode masks.
	const uint32_t current = pwm_and_oneshot_outputs();

	for (unsigned channel = 0; channel < MAX_TIMER_IO_CHANNELS; channel++) {
		if (current & (1u << channel)) {
			const io_timer_channel_mode_t mode = static_cast<io_timer_channel_mode_t>(io_timer_get_channel_mode(channel));
			(void)io_timer_set_enable(false, mode, 1u << channel);
			(void)io_timer_unallocate_channel(channel);
		}
	}

	uint32_t initialised = 0;
	int last = 0;

	for (unsigned channel = 0; channel < MAX_TIMER_IO_CHANNELS; channel++) {
		if (!(channel_mask & (1u << channel))) {
			continue;
		}

		last = io_timer_channel_init(channel, IOTimerChanMode_PWMOut, nullptr, nullptr);

		if (last == 0) {
			initialised |= 1u << channel;

		} else if (last == -EBUSY) {
			last = 0; // used in another mode or its timer is taken: not ours to set up
		}
	}

	// The mask can be 0 without an error, for example when every requested output was busy.
	return last == 0 ? static_cast<int>(initialised) : last;
}

void up_pwm_servo_deinit(uint32_t channel_mask)
{
	(void)io_timer_set_enable(false, IOTimerChanMode_OneShot, channel_mask);
	(void)io_timer_set_enable(false, IOTimerChanMode_PWMOut, channel_mask);
}

int up_pwm_servo_arm(bool armed, uint32_t channel_mask)
{
	const int rv = io_timer_set_enable(armed, IOTimerChanMode_OneShot, channel_mask);
	return rv != 0 ? rv : io_timer_set_enable(armed, IOTimerChanMode_PWMOut, channel_mask);
}

int up_pwm_servo_set(unsigned channel, uint16_t value)
{
	return io_timer_set_ccr(channel, value);
}

int up_pwm_servo_set_rate_group_update(unsigned group, unsigned rate)
{
	if (group >= MAX_IO_TIMERS || io_timer_get_group(group) == 0) {
		return -1;
	}

	// Rate 0 passes this check and selects OneShot.
	if (rate > PWM_HIGHEST_RATE_HZ) {
		return -ERANGE;
	}

	return io_timer_set_pwm_rate(group, rate);
}

uint32_t up_pwm_servo_get_rate_group(unsigned group)
{
	return io_timer_get_group(group) & pwm_and_oneshot_outputs();
}

void up_pwm_update(unsigned channel_mask)
{
	io_timer_trigger(channel_mask);
}
