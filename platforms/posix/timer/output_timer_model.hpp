/*
 * Register model of one output timer (TIM3, TIM4, TIM5 or TIM15).
 *
 * Keeps the registers as the chip does, within what the output code uses: 16-bit timers mask
 * ARR, CCRx and CNT to 16 bits; PSC is 16 bits everywhere; SR flags are cleared by writing 0;
 * EGR.UG clears the counter and counts as an update event; an input edge (capture()) latches the
 * count and sets the channel's flag, or its over-capture flag when the flag was still set.
 * The counter does not run: outputs are judged by what was programmed (view()), not by a
 * waveform. A register the timer does not have (CCR3/CCR4/CCMR2 on a two-channel timer, BDTR on
 * one without a break unit, an unknown offset) aborts with a message naming the timer.
 *
 * Not thread-safe: the host glue serialises all calls.
 */
#pragma once

#include <vyr/tim_model.h>

#include <stdint.h>

namespace vyr
{

class OutputTimerModel
{
public:
	OutputTimerModel(const char *name, uint32_t base, unsigned channels, bool has_break, bool wide);

	/* Power-on register values: everything 0, ARR all ones. */
	void reset();

	uint32_t read(uint32_t offset);
	void write(uint32_t offset, uint32_t value);

	/* Input edge on channel ch (1..channels()); false when it is not an enabled input capture. */
	bool capture(unsigned ch, uint32_t count);

	/* True while a flag is set whose interrupt is enabled in DIER. */
	bool irq_pending() const;

	void view(vyr_tim_view *view) const;

	const char *name() const { return _name; }
	uint32_t base() const { return _base; }
	unsigned channels() const { return _channels; }
	bool channel_is_enabled_capture(unsigned ch) const;
	bool dier(uint32_t bits) const { return (_dier & bits) == bits; }

private:
	[[noreturn]] void refuse(const char *what, uint32_t value) const;
	uint32_t value_mask() const { return _wide ? 0xffffffffu : 0xffffu; }
	uint32_t ccmr_field(unsigned ch) const;
	bool has_register(uint32_t offset) const;

	const char *const _name;
	const uint32_t _base;
	const unsigned _channels;
	const bool _has_break;
	const bool _wide;

	uint32_t _cr1{0};
	uint32_t _cr2{0};
	uint32_t _smcr{0};
	uint32_t _dier{0};
	uint32_t _sr{0};
	uint32_t _ccmr1{0};
	uint32_t _ccmr2{0};
	uint32_t _ccer{0};
	uint32_t _cnt{0};
	uint32_t _psc{0};
	uint32_t _arr{0};
	uint32_t _ccr[4] {};
	uint32_t _bdtr{0};
	uint32_t _dcr{0};
	uint32_t _update_events{0};
};

} // namespace vyr
