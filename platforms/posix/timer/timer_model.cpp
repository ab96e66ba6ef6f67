#include "timer_model.hpp"

#include <vyr/tim.h>

#include <stdio.h>
#include <stdlib.h>

namespace vyr
{
namespace
{
constexpr uint32_t kCr1Unmodelled = VYR_TIM_CR1_UDIS | VYR_TIM_CR1_OPM | VYR_TIM_CR1_DIR |
				    VYR_TIM_CR1_CMS | VYR_TIM_CR1_ARPE;
constexpr uint32_t kCcmrPreload = (1u << 3) | (1u << 11); // OCxPE of both channels of a CCMR
constexpr uint64_t kNoTime = UINT64_MAX;

} // namespace

void TimerModel::refuse(const char *what, uint32_t value) const
{
	fprintf(stderr, "%s model: %s (0x%08x)\n", _config.name, what, static_cast<unsigned>(value));
	abort();
}

void TimerModel::reset()
{
	*this = TimerModel{_config};
}

bool TimerModel::has_register(uint32_t offset) const
{
	if (_config.channels > 0) {
		return true;
	}

	// A basic timer: control, interrupt enable, status, event generation, counter, prescaler
	// and auto-reload only.
	switch (offset) {
	case VYR_TIM_CR1:
	case VYR_TIM_CR2:
	case VYR_TIM_DIER:
	case VYR_TIM_SR:
	case VYR_TIM_EGR:
	case VYR_TIM_CNT:
	case VYR_TIM_PSC:
	case VYR_TIM_ARR:
		return true;

	default:
		return false;
	}
}

bool TimerModel::running() const
{
	return (_cr1 & VYR_TIM_CR1_CEN) != 0;
}

uint64_t TimerModel::time_base(uint64_t now_us)
{
	const uint64_t host = now_us * kCyclesPerUs;

	if (host < _last_host_cycles) {
		_rewind_cycles += _last_host_cycles - host;
		_steady_dirty = true;
	}

	_last_host_cycles = host;
	const uint64_t base = host + _rewind_cycles - _stolen_cycles;
	return _config.stall == StallRule::update_flag ? hold_at_pending_update(base) : base;
}

uint64_t TimerModel::hold_at_pending_update(uint64_t base)
{
	if (!running() || !(_dier & VYR_TIM_DIER_UIE) || _psc != _psc_active) {
		return base;
	}

	for (;;) {
		const uint64_t ov = next_overflow(pos(_eval_cycles));

		if (ov == kNoTime) {
			return base;
		}

		const uint64_t ov_cycles = _ref_cycles + ov * tick_cycles();

		if (base < ov_cycles) {
			return base;
		}

		if (!(_sr & VYR_TIM_SR_UIF)) {
			// The first overflow: its flag is set at its own time, then look at the next one.
			update_flags(ov_cycles);
			continue;
		}

		// A second overflow while the first one's interrupt has not been served: the counter
		// stops one cycle before it and the rest of the stall leaves the time base.
		const uint64_t shown = ov_cycles - 1;
		_stolen_cycles += base - shown;
		_steady_dirty = true;
		return shown;
	}
}

uint64_t TimerModel::host_us(uint64_t base_cycles, bool round_up) const
{
	const uint64_t shifted = base_cycles + _stolen_cycles;
	const uint64_t host = shifted > _rewind_cycles ? shifted - _rewind_cycles : 0;
	return (host + (round_up ? kCyclesPerUs - 1 : 0)) / kCyclesPerUs;
}

uint64_t TimerModel::pos(uint64_t base_cycles) const
{
	if (!running() || base_cycles <= _ref_cycles) {
		return 0;
	}

	return (base_cycles - _ref_cycles) / tick_cycles();
}

uint32_t TimerModel::counter_at(uint64_t k) const
{
	if (!running()) {
		return _ref_cnt;
	}

	if (_ref_cnt <= _arr) {
		return static_cast<uint32_t>((_ref_cnt + k) % period());
	}

	// Started above ARR (ARR was lowered under it): counts on to the counter's top, then wraps to 0.
	const uint64_t to_wrap = uint64_t(counter_mask()) + 1 - _ref_cnt;
	return k < to_wrap ? static_cast<uint32_t>(_ref_cnt + k)
	       : static_cast<uint32_t>((k - to_wrap) % period());
}

uint64_t TimerModel::next_match(uint64_t p0, uint32_t value) const
{
	if (_ref_cnt > _arr) {
		const uint64_t to_wrap = uint64_t(counter_mask()) + 1 - _ref_cnt;

		if (p0 < to_wrap) {
			const uint64_t c = _ref_cnt + p0;

			if (value > c) {
				return p0 + (value - c);
			}

			return value <= _arr ? to_wrap + value : kNoTime;
		}
	}

	if (value > _arr) {
		return kNoTime;
	}

	const uint64_t p = period();
	const uint64_t c = counter_at(p0);
	uint64_t d = (uint64_t(value) + p - c) % p;
	return p0 + (d == 0 ? p : d);
}

uint64_t TimerModel::next_overflow(uint64_t p0) const
{
	// Past the first wrap the counter shows 0 only right after an overflow.
	return next_match(p0, 0);
}

void TimerModel::set_flags_between(uint64_t p0, uint64_t p1)
{
	if (p1 <= p0) {
		return;
	}

	for (uint32_t ch = 0; ch < _config.channels; ch++) {
		if (next_match(p0, _ccr[ch]) <= p1) {
			_sr |= VYR_TIM_SR_CC1IF << ch;
		}
	}

	if (next_overflow(p0) <= p1) {
		_sr |= VYR_TIM_SR_UIF;
	}
}

void TimerModel::cache_matches()
{
	// Only the plain case: a prescaler change or a counter above ARR take the general path.
	_matches_cached = running() && _psc == _psc_active && _ref_cnt <= _arr;

	if (!_matches_cached) {
		return;
	}

	const uint64_t p0 = pos(_eval_cycles);

	for (uint32_t ch = 0; ch < _config.channels; ch++) {
		_match_pos[ch] = next_match(p0, _ccr[ch]);
	}

	_overflow_pos = next_overflow(p0);
	first_cached_match();
}

void TimerModel::first_cached_match()
{
	uint64_t first = _overflow_pos;

	for (uint32_t ch = 0; ch < _config.channels; ch++) {
		first = _match_pos[ch] < first ? _match_pos[ch] : first;
	}

	_first_match_pos = first;
}

void TimerModel::update_flags(uint64_t base)
{
	if (!running()) {
		_eval_cycles = base;
		return;
	}

	if (_matches_cached) {
		// The next match of each channel after the evaluated time is known, and there was none
		// in between (else it would have been flagged and moved on): only those up to now count.
		const uint64_t p1 = pos(base);

		if (p1 >= _first_match_pos) {
			for (uint32_t ch = 0; ch < _config.channels; ch++) {
				if (_match_pos[ch] <= p1) {
					_sr |= VYR_TIM_SR_CC1IF << ch;
					_match_pos[ch] = next_match(p1, _ccr[ch]);
				}
			}

			if (_overflow_pos <= p1) {
				_sr |= VYR_TIM_SR_UIF;
				_overflow_pos = next_overflow(p1);
			}

			first_cached_match();
		}

		_eval_cycles = base > _eval_cycles ? base : _eval_cycles;
		return;
	}

	update_flags_general(base);
	cache_matches();
}

void TimerModel::update_flags_general(uint64_t base)
{
	for (;;) {
		const uint64_t p0 = pos(_eval_cycles);
		const uint64_t p1 = pos(base);

		if (_psc != _psc_active) {
			// A new prescaler value takes effect at the next overflow.
			const uint64_t ov = next_overflow(p0);

			if (ov <= p1) {
				set_flags_between(p0, ov);
				_ref_cycles += ov * tick_cycles();
				_ref_cnt = 0;
				_psc_active = _psc;
				_eval_cycles = _ref_cycles;
				_steady_dirty = true;

				if (_read_cycles < _ref_cycles) {
					_read_cycles = _ref_cycles;
				}

				continue;
			}
		}

		set_flags_between(p0, p1);
		_eval_cycles = base > _eval_cycles ? base : _eval_cycles;
		return;
	}
}

void TimerModel::rebase(uint64_t base, uint32_t counter)
{
	_steady_dirty = true;
	_matches_cached = false;
	_ref_cycles = base;
	_ref_cnt = counter;
	_eval_cycles = base;
	_read_cycles = base;
}

uint32_t TimerModel::read_counter(uint64_t base)
{
	if (running() && _config.stall == StallRule::counter_reads) {
		const uint64_t period_cycles = period() * tick_cycles();

		if (base - _read_cycles >= period_cycles) {
			// Host stall: see the header. Keep 7/8 of a period, drop the rest.
			const uint64_t shown = _read_cycles + period_cycles - period_cycles / 8;
			_stolen_cycles += base - shown;
			_steady_dirty = true;
			base = shown;

			if (_eval_cycles > base) {
				_eval_cycles = base;
				_matches_cached = false;
			}
		}
	}

	update_flags(base);
	_read_cycles = base;
	return counter_at(pos(base));
}

void TimerModel::sync_steady()
{
	if (_steady) {
		_last_host_cycles = _steady_last_us * kCyclesPerUs;
		_read_cycles = (_steady_read_at_us + _steady_offset_us) * kCyclesPerUs;
	}
}

void TimerModel::refresh_steady()
{
	// The last read and time seen move at every access; the rest only with the registers, a
	// stall or a step back of the clock (_steady_dirty).
	if (_steady_dirty) {
		_steady_dirty = false;
		_steady = running() && _config.stall == StallRule::counter_reads && _psc == _psc_active && _ref_cnt <= _arr
			  && tick_cycles() == kCyclesPerUs && (period() & (period() - 1)) == 0 && _rewind_cycles % kCyclesPerUs == 0
			  && _stolen_cycles % kCyclesPerUs == 0 && _ref_cycles % kCyclesPerUs == 0;
		// Modulo 2^64, as the time base itself: it may lie below the platform time.
		_steady_offset_us = _rewind_cycles / kCyclesPerUs - _stolen_cycles / kCyclesPerUs;
		_steady_limit = _steady ? period() : 0;
		_steady_mask = static_cast<uint32_t>(period() - 1);
		_steady_pos_offset = _steady_offset_us - _ref_cycles / kCyclesPerUs;
		_steady_count_offset = _ref_cnt + _steady_pos_offset;
	}

	_steady_last_us = _last_host_cycles / kCyclesPerUs;
	_steady_read_at_us = _read_cycles / kCyclesPerUs - _steady_offset_us;
	const uint64_t since_read = _steady_last_us - _steady_read_at_us;
	_steady_window = since_read < _steady_limit ? _steady_limit - since_read : 0;
	refresh_compare_shortcut();
}

void TimerModel::refresh_compare_shortcut()
{
	// A pending prescaler change is no steady case (its overflow would wake the interrupt too).
	if (!_steady || !_matches_cached || _hot_ch >= _config.channels) {
		_hot_ccr_offset = kNoRegister;
		return;
	}

	uint64_t first = _overflow_pos;
	uint64_t first_irq = (_dier & VYR_TIM_DIER_UIE) ? _overflow_pos : kNoTime;

	for (uint32_t ch = 0; ch < _config.channels; ch++) {
		if (ch == _hot_ch) {
			continue;
		}

		const uint64_t k = _match_pos[ch];
		first = k < first ? k : first;

		if ((_dier & (VYR_TIM_DIER_CC1IE << ch)) && k < first_irq) {
			first_irq = k;
		}
	}

	_others_first_pos = first;
	_others_first_irq_pos = first_irq;
	_hot_ccr_offset = VYR_TIM_CCR1 + 4 * _hot_ch;
	_hot_flag = VYR_TIM_SR_CC1IF << _hot_ch;
}

void TimerModel::check_modelled() const
{
	if (_cr1 & kCr1Unmodelled) {
		refuse("CR1 mode not modelled (UDIS, OPM, DIR, CMS or ARPE set)", _cr1);
	}

	if (_smcr != 0) {
		refuse("slave mode / external clock not modelled", _smcr);
	}

	if ((_ccmr1 | _ccmr2) & kCcmrPreload) {
		refuse("compare preload not modelled", _ccmr1 | _ccmr2);
	}
}

uint32_t TimerModel::read(uint32_t offset, uint64_t now_us)
{
	sync_steady();
	const uint32_t value = read_register(offset, now_us);
	refresh_steady();
	return value;
}

uint32_t TimerModel::read_register(uint32_t offset, uint64_t now_us)
{
	if (!has_register(offset)) {
		refuse("read of a register this timer does not have", offset);
	}

	const uint64_t base = time_base(now_us);

	switch (offset) {
	case VYR_TIM_CR1: return _cr1;
	case VYR_TIM_CR2: return _cr2;
	case VYR_TIM_SMCR: return _smcr;
	case VYR_TIM_DIER: return _dier;
	case VYR_TIM_SR:
		update_flags(base);
		return _sr;
	case VYR_TIM_EGR: return 0;
	case VYR_TIM_CCMR1: return _ccmr1;
	case VYR_TIM_CCMR2: return _ccmr2;
	case VYR_TIM_CCER: return _ccer;
	case VYR_TIM_CNT: return read_counter(base);
	case VYR_TIM_PSC: return _psc;
	case VYR_TIM_ARR: return _arr;
	case VYR_TIM_CCR1: return _ccr[0];
	case VYR_TIM_CCR2: return _ccr[1];
	case VYR_TIM_CCR3: return _ccr[2];
	case VYR_TIM_CCR4: return _ccr[3];
	case VYR_TIM_DCR: return _dcr;
	default: refuse("read of an unmodelled register", offset);
	}
}

void TimerModel::write(uint32_t offset, uint32_t value, uint64_t now_us)
{
	sync_steady();
	write_register(offset, value, now_us);

	if (offset != VYR_TIM_SR && offset != VYR_TIM_DIER && (offset < VYR_TIM_CCR1 || offset > VYR_TIM_CCR4)) {
		_steady_dirty = true;
	}

	refresh_steady();
}

void TimerModel::write_register(uint32_t offset, uint32_t value, uint64_t now_us)
{
	if (!has_register(offset)) {
		refuse("write to a register this timer does not have", offset);
	}

	const uint64_t base = time_base(now_us);
	update_flags(base);

	switch (offset) {
	case VYR_TIM_CR1: {
			const bool was_running = running();
			const uint32_t frozen = counter_at(pos(base));
			_cr1 = value & 0xbff;
			check_modelled();

			if (running() != was_running) {
				// Starting: the prescaler counts from here. Stopping: the counter holds its value.
				rebase(base, frozen);
			}

			break;
		}

	case VYR_TIM_CR2: _cr2 = value; break;

	case VYR_TIM_SMCR:
		_smcr = value;
		check_modelled();
		break;

	case VYR_TIM_DIER: _dier = value & (_config.channels > 0 ? 0x5f5fu : (VYR_TIM_DIER_UIE | VYR_TIM_DIER_UDE)); break;

	case VYR_TIM_SR: _sr &= value; break; // cleared by writing 0

	case VYR_TIM_EGR:
		if (value & VYR_TIM_EGR_UG) {
			// Update event: counter and prescaler restart, the prescaler value is loaded.
			_psc_active = _psc;
			rebase(base, 0);

			if (!(_cr1 & VYR_TIM_CR1_URS)) {
				_sr |= VYR_TIM_SR_UIF;
			}
		}

		if (_config.channels > 0) {
			_sr |= value & 0x1e; // CCxG: a software compare event sets CCxIF
		}

		break;

	case VYR_TIM_CCMR1:
		_ccmr1 = value;
		check_modelled();
		break;

	case VYR_TIM_CCMR2:
		_ccmr2 = value;
		check_modelled();
		break;

	case VYR_TIM_CCER: _ccer = value; break;
	case VYR_TIM_CNT: rebase(base - (running() ? (base - _ref_cycles) % tick_cycles() : 0), value & counter_mask()); break;
	case VYR_TIM_PSC:
		_psc = value & 0xffff;
		_matches_cached = false;
		break;

	case VYR_TIM_ARR: {
			const uint32_t current = counter_at(pos(base));
			_arr = value & counter_mask();
			rebase(base, current);
			break;
		}

	case VYR_TIM_CCR1:
	case VYR_TIM_CCR2:
	case VYR_TIM_CCR3:
	case VYR_TIM_CCR4: {
			const uint32_t ch = (offset - VYR_TIM_CCR1) / 4;
			_ccr[ch] = value;
			_hot_ch = ch;

			// Host leniency (see the header): a value the counter passed since the last read.
			if (running()) {
				const uint64_t from = _read_cycles > _ref_cycles ? _read_cycles : _ref_cycles;
				const uint64_t now = pos(base);
				const uint64_t match = next_match(pos(from), value);

				if (match <= now) {
					_sr |= VYR_TIM_SR_CC1IF << ch;
				}

				if (_matches_cached) {
					// The flags are evaluated up to now at least (above), past the last read: the
					// channel's next match after that is the one after the last read unless that
					// one lies before it.
					const uint64_t evaluated = _eval_cycles == base ? now : pos(_eval_cycles);
					_match_pos[ch] = match > evaluated ? match : next_match(evaluated, value);
					first_cached_match();
				}
			}

			break;
		}

	case VYR_TIM_DCR: _dcr = value; break;
	default: refuse("write to an unmodelled register", offset);
	}
}

bool TimerModel::irq_pending(uint64_t now_us)
{
	sync_steady();
	update_flags(time_base(now_us));
	refresh_steady();
	return (_sr & _dier & kIrqFlags) != 0;
}

uint64_t TimerModel::next_irq_us() const
{
	if ((_sr & _dier & kIrqFlags) != 0) {
		return host_us(_eval_cycles, false);
	}

	if (!running()) {
		return kNever;
	}

	const uint64_t p0 = _matches_cached ? 0 : pos(_eval_cycles);
	uint64_t first = kNoTime;

	for (uint32_t ch = 0; ch < _config.channels; ch++) {
		if (_dier & (VYR_TIM_DIER_CC1IE << ch)) {
			const uint64_t k = _matches_cached ? _match_pos[ch] : next_match(p0, _ccr[ch]);
			first = k < first ? k : first;
		}
	}

	const uint64_t ov = _matches_cached ? _overflow_pos : next_overflow(p0);

	if ((_dier & VYR_TIM_DIER_UIE) || _psc != _psc_active) {
		// A pending prescaler change: wake at the overflow that loads it, then look again.
		first = ov < first ? ov : first;
	}

	if (first == kNoTime) {
		return kNever;
	}

	return host_us(_ref_cycles + first * tick_cycles(), true);
}

} // namespace vyr
