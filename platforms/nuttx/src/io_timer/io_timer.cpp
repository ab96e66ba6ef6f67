/*
 * Timer layer of the actuator outputs: allocation of outputs and timers to modes, the channel
 * set-up of each mode, enabling, compare values, PWM and OneShot rates, the capture interrupt,
 * and the DShot timer set-up.
 *
 * Channel set-up by mode:
 * - pulse modes (PWMOut, OneShot, Trigger, Dshot): PWM mode 1 (output high while the count is
 *   below the compare value) with compare preload; DshotInverted: PWM mode 2 (the inverse);
 *   compare value 0 and the output still disabled;
 * - Capture and CaptureDMA: the pin as the timer's input, the channel capturing its own pin, the
 *   capture and its interrupt enabled;
 * - PWMIn: the pin as the timer's input, the channel and its interrupt enabled, no input
 *   selection;
 * - NotUsed: the channel cleared.
 */
#include <vyr_arch/io_timer.h>

#include "io_timer_internal.h"

#include <vyr/gpio.h>
#include <vyr/irq.h>
#include <vyr/rcc.h>
#include <vyr/tim.h>

#include <errno.h>

namespace
{
// Passed to both vyr_tim_claim and vyr_tim_release, so a timer is given back under the name it was
// taken with.
constexpr const char *kOwner = "io_timer";
constexpr uint32_t kPwmCountHz = 1000000;
constexpr uint32_t kOneShotCountHz = 8000000;
constexpr uint32_t kDefaultPeriodCounts = 20000;          // 20 ms at 1 MHz
// Longest period of every output timer: their counters are 16 bits wide (TIM5's 32 bits would
// let a OneShot timer run for minutes before a new rate took effect).
constexpr uint32_t kLongestPeriod = 0xffffu;
constexpr uint32_t kDshotCountsPerBit = 20;
constexpr uint32_t kDshotAutoReload = 20;
// 1000000 / 65536 is 15 in integer division, plus 1 gives 16 Hz. At 16 Hz the period is 62500
// counts and fits 16 bits; at 15 Hz it would be 66666 and would not.
constexpr unsigned kLowestRateHz = kPwmCountHz / 0x10000 + 1; // period fits a 16-bit counter
constexpr unsigned kHighestRateHz = kPwmCountHz;
constexpr io_timer_channel_allocation_t kAllOutputs = (1u << MAX_TIMER_IO_CHANNELS) - 1;

// One set of outputs per mode, indexed by io_timer_channel_mode_t. The single initializer fills
// index 0, IOTimerChanMode_NotUsed, so every output starts in the free set. An output's bit is in
// one set only; move_channel keeps it that way.
io_timer_channel_allocation_t channel_allocations[IOTimerChanModeSize] = {kAllOutputs};
// Paired with timer_ops: a timer has its register operations exactly while its entry here is not
// IOTimerChanMode_NotUsed. allocate_timer and release_timer change the two together, so either can
// be tested to see whether the timer is held.
io_timer_channel_mode_t timer_allocations[MAX_IO_TIMERS] = {};
const vyr_tim_ops *timer_ops[MAX_IO_TIMERS] = {};

struct channel_stat_t {
	uint32_t isr_cout;
	uint32_t overflows;
};
channel_stat_t io_timer_channel_stats[MAX_TIMER_IO_CHANNELS] = {};

struct channel_handler_entry_t {
	channel_handler_t callback;
	void *context;
};
// Written under masked interrupts and read by io_timer_handler. A null callback is allowed: the
// capture is then only counted.
channel_handler_entry_t channel_handlers[MAX_TIMER_IO_CHANNELS] = {};

// Bit masks of outputs per timer, filled on the first call of timer_group. They derive from
// constant board tables, so they stay valid when timers are released or the state is reset.
uint32_t timer_groups[MAX_IO_TIMERS] = {};
bool timer_groups_computed = false;

// Rejects values outside the enum and the block LED to Other (7-10). DshotInverted (11) and
// CaptureDMA (12) lie above that block and pass.
bool mode_supported(io_timer_channel_mode_t mode)
{
	return mode >= IOTimerChanMode_NotUsed && mode < IOTimerChanModeSize &&
	       !(mode >= IOTimerChanMode_LED && mode <= IOTimerChanMode_Other);
}

bool is_pulse_mode(int mode)
{
	return mode == IOTimerChanMode_PWMOut || mode == IOTimerChanMode_OneShot || mode == IOTimerChanMode_Trigger ||
	       mode == IOTimerChanMode_Dshot || mode == IOTimerChanMode_DshotInverted;
}

bool is_capture_mode(int mode)
{
	return mode == IOTimerChanMode_Capture || mode == IOTimerChanMode_CaptureDMA;
}

// PWM and OneShot share a timer (io_timer_set_pwm_rate switches between them); every other mode
// needs the timer for itself.
io_timer_channel_mode_t family(io_timer_channel_mode_t mode)
{
	return mode == IOTimerChanMode_OneShot ? IOTimerChanMode_PWMOut : mode;
}

// Doubles as the bounds check: the index is tested first, so the table is not read past its end.
// An output whose table entry has no timer channel or no output pin counts as invalid, which lets
// the board leave entries empty.
int validate_channel(unsigned channel)
{
	if (channel >= MAX_TIMER_IO_CHANNELS || timer_io_channels[channel].timer_channel == 0 ||
	    timer_io_channels[channel].gpio_out == 0 || timer_io_channels[channel].timer_index >= MAX_IO_TIMERS) {
		return -EINVAL;
	}

	return 0;
}

// Searches the sets from mode 0 upwards. Call it with interrupts masked: move_channel clears the
// output's bit before setting it again, and a search cut by such a move could miss the bit and
// report a used output as free.
int channel_mode(unsigned channel)
{
	for (int mode = 0; mode < IOTimerChanModeSize; mode++) {
		if (channel_allocations[mode] & (1u << channel)) {
			return mode;
		}
	}

	return IOTimerChanMode_NotUsed;
}

// Clears the bit in every set before setting it in one, so the caller need not know the old mode.
// Interrupts must be masked, because the output is in no set between the two steps.
void move_channel(unsigned channel, io_timer_channel_mode_t mode)
{
	const io_timer_channel_allocation_t bit = 1u << channel;

	for (io_timer_channel_allocation_t &a : channel_allocations) {
		a &= ~bit;
	}

	channel_allocations[mode] |= bit;
}

// The register helpers go through timer_ops, which is null for a timer that is not held. The timer
// must therefore be claimed before the first access.
uint32_t reg_read(unsigned timer, uint32_t offset)
{
	const vyr_tim_ops *ops = timer_ops[timer];
	return ops->getreg(ops->ctx, offset);
}

void reg_write(unsigned timer, uint32_t offset, uint32_t value)
{
	const vyr_tim_ops *ops = timer_ops[timer];
	ops->putreg(ops->ctx, offset, value);
}

// Clears first, then sets, so a bit given in both masks ends up set. The read and the write are
// separate accesses; interrupts must be masked, or a handler's change to the same register in
// between would be lost.
void reg_modify(unsigned timer, uint32_t offset, uint32_t clear, uint32_t set)
{
	reg_write(timer, offset, (reg_read(timer, offset) & ~clear) | set);
}

// Timers with a break unit gate their outputs with the main output enable.
bool has_break_unit(uint32_t base)
{
	return base == VYR_TIM15_BASE;
}

uint32_t ccr_offset_of(unsigned timer_channel)
{
	return VYR_TIM_CCR1 + 4 * (timer_channel - 1);
}

// Builds the table for all timers on the first call. The fill is not guarded here: tasks come in
// with interrupts masked, and init_timer has already done it before the timer's interrupt is
// enabled. An index out of range gives an empty group.
uint32_t timer_group(unsigned timer)
{
	if (!timer_groups_computed) {
		for (unsigned c = 0; c < MAX_TIMER_IO_CHANNELS; c++) {
			if (validate_channel(c) == 0) {
				timer_groups[timer_io_channels[c].timer_index] |= 1u << c;
			}
		}

		timer_groups_computed = true;
	}

	return timer < MAX_IO_TIMERS ? timer_groups[timer] : 0;
}

// Does nothing for a timer that is not held, so it can be called repeatedly. The outputs keep
// their sets in channel_allocations; moving them is up to the caller.
void release_timer(unsigned timer)
{
	if (timer_allocations[timer] != IOTimerChanMode_NotUsed) {
		timer_allocations[timer] = IOTimerChanMode_NotUsed;
		(void)vyr_tim_release(io_timers[timer].base, kOwner);
		timer_ops[timer] = nullptr;
	}
}

// Serves all outputs of one timer, whose index travels in the interrupt argument. The status is
// read once, so an edge arriving later is not in `handled`; its flag gets a 1 written, stays set
// and raises the interrupt again.
void io_timer_handler(void *arg)
{
	const unsigned timer = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));

	if (timer_ops[timer] == nullptr) {
		return;
	}

	const hrt_abstime now = hrt_absolute_time();
	const uint32_t status = reg_read(timer, VYR_TIM_SR);
	const uint32_t enabled = reg_read(timer, VYR_TIM_CCER);
	uint32_t handled = 0;
	const uint32_t group = timer_group(timer);

	for (unsigned c = 0; c < MAX_TIMER_IO_CHANNELS; c++) {
		if (!(group & (1u << c))) {
			continue;
		}

		const timer_io_channels_t &chan = timer_io_channels[c];

		// A channel that is switched off is passed over entirely: it is not counted, its handler
		// is not called and its flags are left alone.
		if (!(enabled & VYR_TIM_CCER_CCE(chan.timer_channel))) {
			continue;
		}

		if (status & VYR_TIM_SR_CCIF(chan.timer_channel)) {
			io_timer_channel_stats[c].isr_cout++;
			const uint32_t count = reg_read(timer, chan.ccr_offset);

			if (channel_handlers[c].callback != nullptr) {
				channel_handlers[c].callback(channel_handlers[c].context, &io_timers[timer], c, &chan, now, count);
			}
		}

		if (status & VYR_TIM_SR_CCOF(chan.timer_channel)) {
			io_timer_channel_stats[c].overflows++;
		}

		// The masks hold the capture interrupt enable bit, which has the same position in the
		// enable register as the capture flag has in the status register. One mask thus picks both
		// the capture and the over-capture flag.
		handled |= status & chan.masks;
	}

	// Flags are cleared by writing 0; the ones not handled here are left as they are.
	reg_write(timer, VYR_TIM_SR, ~handled);
}

// First use of a timer: take it from the board, clock on, registers cleared, 1 MHz count with a
// 20 ms period, interrupt attached.
int init_timer(unsigned timer)
{
	const io_timers_t &t = io_timers[timer];
	const vyr_tim_ops *ops = nullptr;

	if (vyr_tim_claim(t.base, kOwner, &ops) != 0) {
		return -EBUSY;
	}

	// Must come before the first reg_write, which reaches the registers through this pointer. It
	// is set only after a successful claim, so a refused timer stays marked as not held.
	timer_ops[timer] = ops;
	vyr_rcc_modify(t.clock_register, 0, t.clock_bit);

	reg_write(timer, VYR_TIM_CR1, 0);
	reg_write(timer, VYR_TIM_CR2, 0);
	reg_write(timer, VYR_TIM_SMCR, 0);
	reg_write(timer, VYR_TIM_DIER, 0);
	reg_write(timer, VYR_TIM_CCER, 0);
	reg_write(timer, VYR_TIM_DCR, 0);

	// Only the compare registers of the channels the board wires: a two-channel timer has no
	// second mode register.
	const uint32_t group = timer_group(timer);

	for (unsigned c = 0; c < MAX_TIMER_IO_CHANNELS; c++) {
		if (group & (1u << c)) {
			const unsigned ch = timer_io_channels[c].timer_channel;
			reg_modify(timer, VYR_TIM_CCMR_REG(ch), VYR_TIM_CCMR_CHANNEL_MASK << VYR_TIM_CCMR_SHIFT(ch), 0);
			reg_write(timer, timer_io_channels[c].ccr_offset, 0);
		}
	}

	if (has_break_unit(t.base)) {
		reg_write(timer, VYR_TIM_BDTR, VYR_TIM_BDTR_MOE);
	}

	// Both registers take the count minus one. With a 240 MHz input clock, for example, the
	// prescaler is 240 - 1 = 239, and the period register 19999 gives 20000 counts of 1 µs.
	reg_write(timer, VYR_TIM_PSC, t.clock_freq / kPwmCountHz - 1);
	reg_write(timer, VYR_TIM_ARR, kDefaultPeriodCounts - 1);
	// The prescaler is buffered and takes effect only at an update event, so one is forced here.
	// It also raises the update flag, which the next write clears before the interrupt is enabled.
	reg_write(timer, VYR_TIM_EGR, VYR_TIM_EGR_UG);
	reg_write(timer, VYR_TIM_SR, 0);

	ops->irq_attach(ops->ctx, io_timer_handler, reinterpret_cast<void *>(static_cast<uintptr_t>(timer)));
	ops->irq_enable(ops->ctx);
	return 0;
}

// The mode is recorded only after init_timer succeeds, so a timer refused by the board stays free
// and the next allocation tries again.
int allocate_timer(unsigned timer, io_timer_channel_mode_t mode)
{
	if (timer_allocations[timer] == IOTimerChanMode_NotUsed) {
		const int rv = init_timer(timer);

		if (rv != 0) {
			return rv;
		}

		timer_allocations[timer] = mode;
		return 0;
	}

	// A OneShot output may join a timer held as PWMOut; the recorded mode then stays PWMOut. Dshot
	// and DshotInverted are different families, so going from one to the other needs the timer
	// released first.
	return family(timer_allocations[timer]) == family(mode) ? 0 : -EBUSY;
}

// Changes only this channel's fields and writes the rest back as read, since the other channels of
// the timer may be running. The timer must be held and interrupts masked. The channel's capture
// DMA request is cleared in every mode, so it has to be turned on after this call.
void configure_channel(unsigned channel, io_timer_channel_mode_t mode)
{
	const timer_io_channels_t &chan = timer_io_channels[channel];
	const unsigned timer = chan.timer_index;
	const unsigned ch = chan.timer_channel;
	const uint32_t shift = VYR_TIM_CCMR_SHIFT(ch);
	uint32_t ccmr = reg_read(timer, VYR_TIM_CCMR_REG(ch)) & ~(VYR_TIM_CCMR_CHANNEL_MASK << shift);
	uint32_t ccer = reg_read(timer, VYR_TIM_CCER) & ~VYR_TIM_CCER_CHANNEL_MASK(ch);
	uint32_t dier = reg_read(timer, VYR_TIM_DIER) & ~(VYR_TIM_DIER_CCIE(ch) | VYR_TIM_DIER_CCDE(ch));

	switch (mode) {
	case IOTimerChanMode_PWMOut:
	case IOTimerChanMode_OneShot:
	case IOTimerChanMode_Trigger:
	case IOTimerChanMode_Dshot:
		ccmr |= (VYR_TIM_CCMR_OCM(VYR_TIM_OCM_PWM1) | VYR_TIM_CCMR_OCPE) << shift;
		// With compare value 0 the count is never below it, so PWM mode 1 holds the line low until
		// a value is set. In the inverted case below the same 0 holds it high, the idle level of
		// bidirectional DShot.
		reg_write(timer, chan.ccr_offset, 0);
		break;

	case IOTimerChanMode_DshotInverted:
		ccmr |= (VYR_TIM_CCMR_OCM(VYR_TIM_OCM_PWM2) | VYR_TIM_CCMR_OCPE) << shift;
		reg_write(timer, chan.ccr_offset, 0);
		break;

	case IOTimerChanMode_Capture:
	case IOTimerChanMode_CaptureDMA:
		(void)vyr_gpio_config(chan.gpio_in);
		ccmr |= VYR_TIM_CCMR_CCS_INPUT << shift;
		ccer |= VYR_TIM_CCER_CCE(ch);
		dier |= VYR_TIM_DIER_CCIE(ch);
		break;

	case IOTimerChanMode_PWMIn:
		(void)vyr_gpio_config(chan.gpio_in);
		ccer |= VYR_TIM_CCER_CCE(ch);
		dier |= VYR_TIM_DIER_CCIE(ch);
		break;

	default: // NotUsed: the channel stays cleared
		break;
	}

	reg_write(timer, VYR_TIM_CCMR_REG(ch), ccmr);
	reg_write(timer, VYR_TIM_CCER, ccer);
	reg_write(timer, VYR_TIM_DIER, dier);
}

} // namespace

int io_timer_channel_init(unsigned channel, io_timer_channel_mode_t mode, channel_handler_t channel_handler,
			  void *context)
{
	if (validate_channel(channel) != 0 || !mode_supported(mode)) {
		return -EINVAL;
	}

	vyr::IrqGuard guard;
	const int previous = channel_mode(channel);

	// Asking for the mode the output already has is allowed: the channel is configured again and
	// its handler replaced. Any change of mode, including to NotUsed, needs
	// io_timer_unallocate_channel first.
	if (previous != IOTimerChanMode_NotUsed && previous != mode) {
		return -EBUSY;
	}

	const unsigned timer = timer_io_channels[channel].timer_index;

	if (mode == IOTimerChanMode_NotUsed) {
		if (timer_ops[timer] != nullptr) {
			configure_channel(channel, mode);
		}

		(void)io_timer_unallocate_channel(channel);
		return 0;
	}

	// Comes before the output is moved or configured: a failure must leave the output's set
	// untouched, and configure_channel needs the timer's registers. After
	// io_timer_unallocate_timer this call is also what claims and sets up the timer again.
	const int rv = allocate_timer(timer, mode);

	if (rv != 0) {
		return rv; // the output was not taken: nothing to give back
	}

	move_channel(channel, mode);
	configure_channel(channel, mode);
	// The capture interrupt may already be enabled at this point, but interrupts are masked until
	// the return, so no edge is delivered to the previous handler.
	channel_handlers[channel] = {channel_handler, context};
	return 0;
}

// Works in two passes: first the enable bits of the selected channels, then each timer touched is
// started or stopped once. Channels of one timer thus start together. Outputs in the mask that are
// in another mode are ignored, and a selection that comes out empty returns 0 without touching a
// register.
int io_timer_set_enable(bool state, io_timer_channel_mode_t mode, io_timer_channel_allocation_t masks)
{
	if (!mode_supported(mode)) {
		return -EINVAL;
	}

	vyr::IrqGuard guard;
	// A mask of 0 selects every output of the mode, so a caller that computes its mask must not
	// pass an empty one to mean no outputs.
	const io_timer_channel_allocation_t selected = channel_allocations[mode] & (masks == 0 ? kAllOutputs : masks);
	uint32_t timers_touched = 0;
	uint32_t pins_pending = 0;

	for (unsigned c = 0; c < MAX_TIMER_IO_CHANNELS; c++) {
		if (!(selected & (1u << c)) || validate_channel(c) != 0) {
			continue;
		}

		const timer_io_channels_t &chan = timer_io_channels[c];
		const unsigned timer = chan.timer_index;

		if (timer_ops[timer] == nullptr) {
			continue; // the timer was released: nothing to switch
		}

		const unsigned ch = chan.timer_channel;
		const uint32_t irq = (is_capture_mode(mode) || mode == IOTimerChanMode_PWMIn) ? VYR_TIM_DIER_CCIE(ch) : 0;

		if (state) {
			reg_modify(timer, VYR_TIM_CCER, 0, VYR_TIM_CCER_CCE(ch));
			reg_modify(timer, VYR_TIM_DIER, 0, irq);

			// Only pulse outputs have their pin switched when enabled. Input pins were already set
			// by configure_channel.
			if (is_pulse_mode(mode)) {
				pins_pending |= 1u << c;
			}

		} else {
			reg_modify(timer, VYR_TIM_CCER, VYR_TIM_CCER_CCE(ch), 0);
			reg_modify(timer, VYR_TIM_DIER, irq, 0);
		}

		timers_touched |= 1u << timer;
	}

	for (unsigned timer = 0; timer < MAX_IO_TIMERS; timer++) {
		if (!(timers_touched & (1u << timer))) {
			continue;
		}

		uint32_t enabled = 0;
		const uint32_t group = timer_group(timer);
		// Read back after the first pass, so it also shows channels that were enabled earlier and
		// are not in the mask. Disabling one of several outputs therefore leaves the timer running
		// for the others.
		const uint32_t ccer = reg_read(timer, VYR_TIM_CCER);

		for (unsigned c = 0; c < MAX_TIMER_IO_CHANNELS; c++) {
			if ((group & (1u << c)) && (ccer & VYR_TIM_CCER_CCE(timer_io_channels[c].timer_channel))) {
				enabled |= 1u << c;
			}
		}

		if (enabled != 0) {
			// Loads the buffered prescaler and compare values and restarts the count from 0. It
			// comes before the pins are handed to the timer, so they do not show a level from
			// older compare values.
			reg_write(timer, VYR_TIM_EGR, VYR_TIM_EGR_UG);

			for (unsigned c = 0; c < MAX_TIMER_IO_CHANNELS; c++) {
				if ((pins_pending & group) & (1u << c)) {
					(void)vyr_gpio_config(timer_io_channels[c].gpio_out);
				}
			}

			// With period preload a new rate waits for the end of the running period instead of
			// cutting it. The DShot modes go without, so their period register takes effect when
			// written. The bit does not carry over between families, as init_timer clears the
			// control register.
			const bool preload = mode == IOTimerChanMode_PWMOut || mode == IOTimerChanMode_OneShot ||
					     mode == IOTimerChanMode_Trigger;
			reg_modify(timer, VYR_TIM_CR1, 0, VYR_TIM_CR1_CEN | (preload ? VYR_TIM_CR1_ARPE : 0));

		} else {
			reg_modify(timer, VYR_TIM_CR1, VYR_TIM_CR1_CEN, 0);
		}
	}

	return 0;
}

int io_timer_set_ccr(unsigned channel, uint16_t value)
{
	if (validate_channel(channel) != 0) {
		return -EINVAL;
	}

	vyr::IrqGuard guard;

	// Keeps a compare write away from a capturing channel, such as a DShot output switched to
	// CaptureDMA to listen.
	if (!is_pulse_mode(channel_mode(channel))) {
		return -EIO;
	}

	const timer_io_channels_t &chan = timer_io_channels[channel];
	// Goes to the preload register: the value takes effect at the next update event, so a pulse
	// under way keeps its width. For OneShot that event comes from io_timer_trigger.
	reg_write(chan.timer_index, chan.ccr_offset, value);
	return 0;
}

// Compare values are not converted. A value of 1000 is 1000 µs at a PWM rate but 125 µs in
// OneShot, so widths must be set again after a change between the two.
int io_timer_set_pwm_rate(unsigned timer, unsigned rate)
{
	if (timer >= MAX_IO_TIMERS) {
		return -EINVAL;
	}

	vyr::IrqGuard guard;

	if (timer_allocations[timer] != IOTimerChanMode_PWMOut && timer_allocations[timer] != IOTimerChanMode_OneShot) {
		return -EINVAL;
	}

	if (rate != 0 && (rate < kLowestRateHz || rate > kHighestRateHz)) {
		return -ERANGE;
	}

	const uint32_t group = timer_group(timer);
	// Only outputs in the opposite pulse mode have to move. When the timer is already in the
	// wanted one, the loop finds nothing and just the registers are rewritten.
	const io_timer_channel_mode_t from = rate == 0 ? IOTimerChanMode_PWMOut : IOTimerChanMode_OneShot;
	const io_timer_channel_mode_t to = rate == 0 ? IOTimerChanMode_OneShot : IOTimerChanMode_PWMOut;

	for (unsigned c = 0; c < MAX_TIMER_IO_CHANNELS; c++) {
		if ((group & channel_allocations[from]) & (1u << c)) {
			move_channel(c, to);
		}
	}

	timer_allocations[timer] = to;

	if (rate == 0) {
		reg_write(timer, VYR_TIM_PSC, io_timers[timer].clock_freq / kOneShotCountHz - 1);
		reg_write(timer, VYR_TIM_ARR, kLongestPeriod);
		// Makes the 8 MHz count valid at once instead of after the rest of a PWM period, which can
		// last 62.5 ms at 16 Hz.
		reg_write(timer, VYR_TIM_EGR, VYR_TIM_EGR_UG);

	} else {
		reg_write(timer, VYR_TIM_PSC, io_timers[timer].clock_freq / kPwmCountHz - 1);
		// A rate of 400 Hz gives 1000000 / 400 - 1 = 2499. No update event is forced here, so on a
		// running timer the buffered prescaler changes at the end of the current period.
		reg_write(timer, VYR_TIM_ARR, kPwmCountHz / rate - 1);
	}

	return 0;
}

void io_timer_trigger(unsigned channel_mask)
{
	vyr::IrqGuard guard;
	// Drops outputs in other modes, so a PWM timer named in the mask does not have its period cut
	// short.
	const uint32_t oneshots = channel_mask & channel_allocations[IOTimerChanMode_OneShot];

	for (unsigned timer = 0; timer < MAX_IO_TIMERS; timer++) {
		if ((oneshots & timer_group(timer)) != 0 && timer_ops[timer] != nullptr) {
			// Restarts the count at 0 and loads the preloaded widths, which begins the pulses. The
			// event acts on the whole timer, so its OneShot outputs left out of the mask restart
			// as well.
			reg_write(timer, VYR_TIM_EGR, VYR_TIM_EGR_UG);
		}
	}
}

uint32_t io_timer_get_group(unsigned timer)
{
	vyr::IrqGuard guard;
	return timer_group(timer);
}

uint32_t get_timer_channels(unsigned timer)
{
	// Takes the guard in io_timer_get_group because the first call may fill the shared table.
	return io_timer_get_group(timer);
}

uint32_t io_timer_get_mode_channels(io_timer_channel_mode_t mode)
{
	if (mode < IOTimerChanMode_NotUsed || mode >= IOTimerChanModeSize) {
		return 0;
	}

	return channel_allocations[mode];
}

int io_timer_get_channel_mode(unsigned channel)
{
	if (validate_channel(channel) != 0) {
		return -EINVAL;
	}

	vyr::IrqGuard guard;
	return channel_mode(channel);
}

// Changes only the bookkeeping and writes no channel register. Calling it for a free output is
// harmless and returns IOTimerChanMode_NotUsed.
int io_timer_unallocate_channel(unsigned channel)
{
	if (validate_channel(channel) != 0) {
		return -EINVAL;
	}

	vyr::IrqGuard guard;
	const int previous = channel_mode(channel);
	move_channel(channel, IOTimerChanMode_NotUsed);
	channel_handlers[channel] = {nullptr, nullptr};

	// A timer without outputs goes back to the board, free for another mode or user.
	const unsigned timer = timer_io_channels[channel].timer_index;

	// Keeps the group's outputs that are not free. With group 0x00f and free set 0xffe, 0x001
	// remains and the timer is kept; once output 0 is free too, the result is 0 and the timer is
	// released.
	if ((timer_group(timer) & ~channel_allocations[IOTimerChanMode_NotUsed]) == 0) {
		release_timer(timer);
	}

	return previous;
}

int io_timer_unallocate_timer(unsigned timer)
{
	if (timer >= MAX_IO_TIMERS) {
		return -EINVAL;
	}

	vyr::IrqGuard guard;
	release_timer(timer);
	return 0;
}

uint32_t io_timer_channel_get_gpio_output(unsigned channel)
{
	if (validate_channel(channel) != 0) {
		return 0;
	}

	// Keeps only port and pin from the board's entry, so the alternate function and other pin
	// settings do not reach the plain output configuration.
	const uint32_t pin = timer_io_channels[channel].gpio_out & (VYR_GPIO_PORT_MASK | VYR_GPIO_PIN_MASK);
	return pin | VYR_GPIO_OUTPUT | VYR_GPIO_OUTPUT_CLEAR;
}

int io_timer_get_channel_stats(unsigned channel, uint32_t *isr_cout, uint32_t *overflows)
{
	if (validate_channel(channel) != 0) {
		return -EINVAL;
	}

	// Both counters are copied under one guard, so they belong to the same moment. The two
	// pointers are written unconditionally and must be valid.
	vyr::IrqGuard guard;
	*isr_cout = io_timer_channel_stats[channel].isr_cout;
	*overflows = io_timer_channel_stats[channel].overflows;
	return 0;
}

int io_timer_set_dshot_burst_mode(unsigned timer, unsigned dshot_pwm_freq, uint8_t dma_burst_length)
{
	if (timer >= MAX_IO_TIMERS || dma_burst_length < 1 || dma_burst_length > 4 || dshot_pwm_freq == 0) {
		return -1;
	}

	vyr::IrqGuard guard;

	if (timer_ops[timer] == nullptr) {
		return -1;
	}

	const uint32_t lowest = io_timers_channel_mapping.element[timer].lowest_timer_channel;
	reg_write(timer, VYR_TIM_ARR, kDshotAutoReload);
	// For example, 240 MHz at 600000 bit/s gives 400 clocks per bit, 20 clocks per count and a
	// prescaler of 19. Integer division rounds down when the clock is not a multiple.
	reg_write(timer, VYR_TIM_PSC, io_timers[timer].clock_freq / dshot_pwm_freq / kDshotCountsPerBit - 1);
	reg_write(timer, VYR_TIM_EGR, VYR_TIM_EGR_UG);
	// The burst writes consecutive compare registers: lowest channel 3 with length 2 covers
	// channels 3 and 4. The length must include gaps between the wired channels and must not run
	// past channel 4.
	reg_write(timer, VYR_TIM_DCR, VYR_TIM_DCR_DBA(ccr_offset_of(lowest)) | VYR_TIM_DCR_DBL(dma_burst_length));
	return 0;
}

int io_timer_set_dshot_capture_mode(unsigned timer, unsigned timer_channel_index, unsigned dshot_pwm_freq)
{
	if (timer >= MAX_IO_TIMERS || timer_channel_index > 3 || dshot_pwm_freq == 0) {
		return -1;
	}

	vyr::IrqGuard guard;

	if (timer_ops[timer] == nullptr) {
		return -1;
	}

	// The ESC answers at 5/4 of the DShot bit rate; 20 counts per answer bit.
	const uint32_t answer_bit_rate = dshot_pwm_freq * 5 / 4;
	const unsigned ch = timer_channel_index + 1;
	// At 600000 bit/s the answer comes at 750000 bit/s; a 240 MHz clock then gives 320 clocks per
	// bit, 16 per count and a prescaler of 15.
	reg_write(timer, VYR_TIM_PSC, io_timers[timer].clock_freq / answer_bit_rate / kDshotCountsPerBit - 1);
	// 65536 counts hold more than 3000 answer bits, so the time between two edges of one answer
	// stays well within a period.
	reg_write(timer, VYR_TIM_ARR, kLongestPeriod);
	// Setting both polarity bits selects both edges. The channel has to be in a capture mode
	// already, since this function does not choose the channel's input.
	reg_modify(timer, VYR_TIM_CCER, 0, VYR_TIM_CCER_CCP(ch) | VYR_TIM_CCER_CCNP(ch));
	reg_write(timer, VYR_TIM_EGR, VYR_TIM_EGR_UG);
	reg_modify(timer, VYR_TIM_DIER, 0, VYR_TIM_DIER_CCDE(ch));
	return 0;
}

void io_timer_update_dma_req(unsigned timer, bool enable)
{
	vyr::IrqGuard guard;

	if (timer < MAX_IO_TIMERS && timer_ops[timer] != nullptr) {
		reg_modify(timer, VYR_TIM_DIER, enable ? 0 : VYR_TIM_DIER_UDE, enable ? VYR_TIM_DIER_UDE : 0);
	}
}

void io_timer_capture_dma_req(unsigned timer, unsigned timer_channel_index, bool enable)
{
	vyr::IrqGuard guard;

	if (timer < MAX_IO_TIMERS && timer_channel_index <= 3 && timer_ops[timer] != nullptr) {
		const uint32_t bit = VYR_TIM_DIER_CCDE(timer_channel_index + 1);
		reg_modify(timer, VYR_TIM_DIER, enable ? 0 : bit, enable ? bit : 0);
	}
}

// Timers are released first, then the sets and handlers are cleared, all under one guard, so no
// interrupt sees outputs half reset. The timer groups are kept because they depend only on the
// board tables.
void io_timer_reset_state(void)
{
	vyr::IrqGuard guard;

	for (unsigned timer = 0; timer < MAX_IO_TIMERS; timer++) {
		release_timer(timer);
	}

	for (io_timer_channel_allocation_t &a : channel_allocations) {
		a = 0;
	}

	channel_allocations[IOTimerChanMode_NotUsed] = kAllOutputs;

	for (unsigned c = 0; c < MAX_TIMER_IO_CHANNELS; c++) {
		io_timer_channel_stats[c] = {};
		channel_handlers[c] = {nullptr, nullptr};
	}
}
