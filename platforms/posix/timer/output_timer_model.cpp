/*
 * Holds the register values of one timer and turns them into a decoded snapshot. Nothing counts
 * here: state changes only through write(), capture() and reset(). Both register accessors ask
 * has_register() first, so their switches can leave the last register to the default case.
 * Captures and register writes meet in the status flags, which irq_pending() compares with the
 * enabled interrupts, while view() derives rates and channel states from the stored values without
 * changing them.
 */
#include "output_timer_model.hpp"

#include <stdio.h>
#include <stdlib.h>

namespace vyr
{

// Only the name pointer is stored, so the string must outlive the model.
OutputTimerModel::OutputTimerModel(const char *name, uint32_t base, unsigned channels, bool has_break,
				   bool wide) :
	_name(name), _base(base), _channels(channels), _has_break(has_break), _wide(wide)
{
	reset();
}

void OutputTimerModel::reset()
{
	_cr1 = _cr2 = _smcr = _dier = _sr = _ccmr1 = _ccmr2 = _ccer = _cnt = _psc = 0;
	// Depends on the width chosen at construction: 0xffff, or 0xffffffff on a wide timer.
	_arr = value_mask();

	for (uint32_t &ccr : _ccr) { ccr = 0; }

	_bdtr = _dcr = 0;
	_update_events = 0;
}

void OutputTimerModel::refuse(const char *what, uint32_t value) const
{
	fprintf(stderr, "%s model: %s (0x%08x)\n", _name, what, static_cast<unsigned>(value));
	abort();
}

bool OutputTimerModel::has_register(uint32_t offset) const
{
	switch (offset) {
	case VYR_TIM_CR1:
	case VYR_TIM_CR2:
	case VYR_TIM_SMCR:
	case VYR_TIM_DIER:
	case VYR_TIM_SR:
	case VYR_TIM_EGR:
	case VYR_TIM_CCMR1:
	case VYR_TIM_CCER:
	case VYR_TIM_CNT:
	case VYR_TIM_PSC:
	case VYR_TIM_ARR:
	case VYR_TIM_CCR1:
	case VYR_TIM_CCR2:
	case VYR_TIM_DCR:
		return true;

	case VYR_TIM_CCMR2:
	case VYR_TIM_CCR3:
	case VYR_TIM_CCR4:
		return _channels == 4;

	case VYR_TIM_BDTR:
		return _has_break;

	default:
		return false;
	}
}

uint32_t OutputTimerModel::ccmr_field(unsigned ch) const
{
	// Callers pass ch 1 to 4. The shift moves the channel's field down to bit 0, so one set of
	// masks serves every channel.
	const uint32_t reg = ch <= 2 ? _ccmr1 : _ccmr2;
	return (reg >> VYR_TIM_CCMR_SHIFT(ch)) & VYR_TIM_CCMR_CHANNEL_MASK;
}

uint32_t OutputTimerModel::read(uint32_t offset)
{
	if (!has_register(offset)) {
		refuse("read of a register this timer does not have", offset);
	}

	switch (offset) {
	case VYR_TIM_CR1: return _cr1;
	case VYR_TIM_CR2: return _cr2;
	case VYR_TIM_SMCR: return _smcr;
	case VYR_TIM_DIER: return _dier;
	case VYR_TIM_SR: return _sr;
	case VYR_TIM_EGR: return 0;
	case VYR_TIM_CCMR1: return _ccmr1;
	case VYR_TIM_CCMR2: return _ccmr2;
	case VYR_TIM_CCER: return _ccer;
	case VYR_TIM_CNT: return _cnt;
	case VYR_TIM_PSC: return _psc;
	case VYR_TIM_ARR: return _arr;
	case VYR_TIM_CCR1: return _ccr[0];
	case VYR_TIM_CCR2: return _ccr[1];
	case VYR_TIM_CCR3: return _ccr[2];
	case VYR_TIM_CCR4: return _ccr[3];
	case VYR_TIM_BDTR: return _bdtr;
	// Only DCR is left here; a register added to has_register() needs its own case in both
	// switches, or it would alias DCR.
	default: return _dcr;
	}
}

void OutputTimerModel::write(uint32_t offset, uint32_t value)
{
	if (!has_register(offset)) {
		refuse("write to a register this timer does not have", offset);
	}

	switch (offset) {
	case VYR_TIM_CR1: _cr1 = value & 0x3ff; break;
	case VYR_TIM_CR2: _cr2 = value; break;
	case VYR_TIM_SMCR: _smcr = value; break;
	case VYR_TIM_DIER: _dier = value & 0x7fff; break;
	case VYR_TIM_SR: _sr &= value; break; // flags are cleared by writing 0

	case VYR_TIM_EGR:
		if (value & VYR_TIM_EGR_UG) {
			_cnt = 0;
			_update_events++;

			// With URS set, a forced update still counts as an event but raises no flag, and so no
			// interrupt.
			if (!(_cr1 & VYR_TIM_CR1_URS)) {
				_sr |= VYR_TIM_SR_UIF;
			}
		}

		break;

	case VYR_TIM_CCMR1: _ccmr1 = value; break;
	case VYR_TIM_CCMR2: _ccmr2 = value; break;
	case VYR_TIM_CCER: _ccer = value; break;
	case VYR_TIM_CNT: _cnt = value & value_mask(); break;
	case VYR_TIM_PSC: _psc = value & 0xffff; break;
	case VYR_TIM_ARR: _arr = value & value_mask(); break;
	case VYR_TIM_CCR1: _ccr[0] = value & value_mask(); break;
	case VYR_TIM_CCR2: _ccr[1] = value & value_mask(); break;
	case VYR_TIM_CCR3: _ccr[2] = value & value_mask(); break;
	case VYR_TIM_CCR4: _ccr[3] = value & value_mask(); break;
	case VYR_TIM_BDTR: _bdtr = value; break;
	default: _dcr = value & 0x1f1f; break;
	}
}

bool OutputTimerModel::channel_is_enabled_capture(unsigned ch) const
{
	// The range test must come first, as ccmr_field() is meaningful only for existing channels.
	return ch >= 1 && ch <= _channels && (ccmr_field(ch) & VYR_TIM_CCMR_CCS_MASK) != 0 &&
	       (_ccer & VYR_TIM_CCER_CCE(ch)) != 0;
}

bool OutputTimerModel::capture(unsigned ch, uint32_t count)
{
	if (!channel_is_enabled_capture(ch)) {
		return false;
	}

	// Tested before the flag is set below; the other way round, every first edge would count as an
	// over-capture.
	if (_sr & VYR_TIM_SR_CCIF(ch)) {
		_sr |= VYR_TIM_SR_CCOF(ch);
	}

	_sr |= VYR_TIM_SR_CCIF(ch);
	_ccr[ch - 1] = count & value_mask();
	return true;
}

bool OutputTimerModel::irq_pending() const
{
	return (_sr & _dier & 0x5f) != 0; // UIF, CCxIF, TIF share their DIER bit positions
}

void OutputTimerModel::view(vyr_tim_view *v) const
{
	v->running = (_cr1 & VYR_TIM_CR1_CEN) != 0;
	v->auto_reload_preload = (_cr1 & VYR_TIM_CR1_ARPE) != 0;
	v->psc = _psc;
	v->arr = _arr;
	v->count_hz = double(VYR_TIM_CLOCK_HZ) / (double(_psc) + 1.0);
	// Adding 1 in double keeps an ARR of 0xffffffff from wrapping to 0 and dividing by zero.
	v->rate_hz = v->running ? v->count_hz / (double(_arr) + 1.0) : 0.0;
	v->update_events = _update_events;
	v->update_dma = (_dier & VYR_TIM_DIER_UDE) != 0;
	v->burst_offset = (_dcr & 0x1f) * 4;
	// The length is stored less one: DCR 0x030d gives offset 13 * 4 = 52 bytes and length 4.
	v->burst_length = ((_dcr >> 8) & 0x1f) + 1;
	v->main_output = (_bdtr & VYR_TIM_BDTR_MOE) != 0;
	v->channels = _channels;

	for (unsigned ch = 1; ch <= 4; ch++) {
		vyr_tim_channel_view &c = v->ch[ch - 1];
		// Cleared before the channel check, so absent channels read as zeros and not as the
		// caller's old data.
		c = vyr_tim_channel_view{};

		if (ch > _channels) {
			continue;
		}

		const uint32_t field = ccmr_field(ch);
		c.ccs = field & VYR_TIM_CCMR_CCS_MASK;
		// The mode's fourth bit sits apart, at bit 16 of the field; shifting by 13 brings it to
		// bit 3, above the three low bits.
		c.ocm = static_cast<uint8_t>(((field >> 4) & 7u) | ((field >> 13) & 8u));
		c.preload = (field & VYR_TIM_CCMR_OCPE) != 0;
		c.enabled = (_ccer & VYR_TIM_CCER_CCE(ch)) != 0;
		c.polarity = (_ccer & VYR_TIM_CCER_CCP(ch)) != 0;
		c.npolarity = (_ccer & VYR_TIM_CCER_CCNP(ch)) != 0;
		c.irq_enabled = (_dier & VYR_TIM_DIER_CCIE(ch)) != 0;
		c.dma_enabled = (_dier & VYR_TIM_DIER_CCDE(ch)) != 0;
		// Without a break unit BDTR cannot be written, so main_output stays false there and must
		// not count.
		c.driving = c.ccs == 0 && c.enabled && v->running && (!_has_break || v->main_output);
		c.compare = _ccr[ch - 1];
	}
}

} // namespace vyr
