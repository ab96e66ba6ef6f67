/*
 * Register model of a counting timer of the processor: the 32-bit general-purpose TIM2 (the
 * default configuration) or a 16-bit basic timer (TIM6/TIM7: counter, prescaler, auto-reload and
 * the update event only; the compare, capture and slave registers do not exist on it).
 *
 * Owns the timer's registers and its counter. The counter is a function of the time handed in
 * (microseconds of the platform clock, `now_us`) and of the prescaler, so the model itself needs
 * no clock and no thread; the host glue (timer_host.cpp) feeds it the platform clock and delivers
 * its interrupt. Register rules and refused modes are listed in vyr/tim.h.
 *
 * Host-only rules keep the timer's reader correct when the host, unlike the chip, stops a thread
 * for a while. For a reader that looks at the counter at least once per wrap (the
 * high-resolution timer; StallRule::counter_reads):
 * - A compare value written after the counter has already passed it since the previous counter
 *   read counts as reached: the writer computed it from that read and was preempted before the
 *   write, which on the chip, with interrupts masked, takes far less than the counter needs.
 *   Without this the match would come one full wrap late.
 * - A counter read that comes a full counter period or more after the previous read would hide
 *   a wrap from the reader. The model then shows the counter 7/8 of a period after the previous
 *   read and drops the rest of that host stall from its time base: the timer falls behind the
 *   platform clock by the dropped time instead of losing a whole period.
 * For a reader that counts wraps in its update interrupt (StallRule::update_flag): while the
 * update flag of one overflow is still set with its interrupt enabled (the handler has not run
 * yet), the counter stops just before the next overflow and the rest of the stall is dropped
 * from the time base, so no overflow is ever lost and counter plus counted wraps never go back.
 *
 * Not thread-safe: the caller serialises all calls. A `now_us` below an earlier one (the platform
 * switched between its real and test clock) counts as no time passed: the counter goes on from
 * where it was.
 */
#pragma once

#include <vyr/tim.h>

#include <stdint.h>

namespace vyr
{

class TimerModel
{
public:
	static constexpr uint64_t kNever = UINT64_MAX;

	enum class StallRule : uint8_t {
		counter_reads,
		update_flag,
	};

	struct Config {
		const char *name;     // in refusal messages ("TIM2")
		uint8_t counter_bits; // 16 or 32
		uint8_t channels;     // compare channels: 4, or 0 for a basic timer
		StallRule stall;
	};

	static constexpr Config kTim2{"TIM2", 32, 4, StallRule::counter_reads};
	static constexpr Config kTim7{"TIM7", 16, 0, StallRule::update_flag};

	TimerModel() : TimerModel(kTim2) {}
	explicit TimerModel(const Config &config) : _config(config), _arr(counter_mask()) {}

	/* Power-on register values (ARR all ones, everything else 0), counter stopped at 0. */
	void reset();

	/* Register access by offset (VYR_TIM_*); an unknown offset or an unmodelled mode aborts. */
	uint32_t read(uint32_t offset, uint64_t now_us);
	void write(uint32_t offset, uint32_t value, uint64_t now_us);

	/* Brings the status flags up to now_us; true while a flag is set whose interrupt is enabled. */
	bool irq_pending(uint64_t now_us);

	/* Platform time (us) at which the next enabled flag will be set, counted from the state the
	 * last call left; kNever when none will. Call irq_pending(now_us) first (or write(), which
	 * brings the flags up to its now_us as well). */
	uint64_t next_irq_us() const;

	/* Microseconds dropped from the time base by the stall rule (for tests and diagnostics). */
	uint64_t dropped_us() const { return _stolen_cycles / kCyclesPerUs; }

	/* The counter at now_us, as read(VYR_TIM_CNT, now_us) gives it, in the common case only: a
	 * running counter at 1 MHz whose period is a power of two (the high-resolution timer's), with
	 * the counter-read stall rule, no prescaler change pending, no host stall and no step back of
	 * the platform clock since the last access. Returns kNotSteady (and changes nothing)
	 * otherwise: call read() then. The status flags are not brought up to date here; every access
	 * that shows or uses them does that itself from the same state, so a read of the counter needs
	 * none of that work (the clock's reader reads it at kilohertz rates). */
	static constexpr uint64_t kNotSteady = UINT64_MAX;

	uint64_t read_counter_steady(uint64_t now_us)
	{
		// Both in platform microseconds, which are counts here (the time base, the counter's
		// reference and the last read all lie on whole microseconds, see refresh_steady()); the
		// window is 0 outside the common case, so the test refuses every time then. A step back
		// of the clock wraps the difference past any window.
		if (now_us - _steady_last_us >= _steady_window) {
			return kNotSteady;
		}

		_steady_last_us = now_us;
		_steady_read_at_us = now_us;
		return static_cast<uint32_t>(now_us + _steady_count_offset) & _steady_mask;
	}

	/* A compare register write (CCR1..CCR4) at now_us in the same common case, to the channel
	 * written last, when no compare match and no overflow has come due since the flags were last
	 * brought up to date: does what write() does and returns next_irq_us() after it. Returns kNotSteady (and changes nothing)
	 * otherwise: call write() then. The high-resolution timer writes its compare whenever a
	 * callout becomes the first of its queue, about once per control cycle. */
	uint64_t write_compare_steady(uint32_t offset, uint32_t value, uint64_t now_us);

private:
	static constexpr uint64_t kCyclesPerUs = 240; // 240 MHz timer clock
	static constexpr uint32_t kMaxChannels = 4;
	static constexpr uint32_t kIrqFlags = 0x5f; // UIF, CC1IF..CC4IF, TIF: flags whose DIER enable bit has the same position

	[[noreturn]] void refuse(const char *what, uint32_t value) const;
	uint32_t counter_mask() const { return _config.counter_bits >= 32 ? 0xffffffffu : (1u << _config.counter_bits) - 1u; }
	bool has_register(uint32_t offset) const;
	uint64_t hold_at_pending_update(uint64_t base);
	bool running() const;
	uint64_t period() const { return uint64_t(_arr) + 1; }
	uint64_t tick_cycles() const { return uint64_t(_psc_active) + 1; }
	uint64_t time_base(uint64_t now_us);
	uint64_t host_us(uint64_t base_cycles, bool round_up) const;
	uint64_t pos(uint64_t base_cycles) const;
	uint32_t counter_at(uint64_t k) const;
	uint64_t next_match(uint64_t p0, uint32_t value) const;
	uint64_t next_overflow(uint64_t p0) const;
	uint64_t steady_next_match(uint64_t p0, uint32_t value) const;
	void set_flags_between(uint64_t p0, uint64_t p1);
	void update_flags(uint64_t base);
	void update_flags_general(uint64_t base);
	void cache_matches();
	void first_cached_match();
	void rebase(uint64_t base, uint32_t counter);
	uint32_t read_counter(uint64_t base);
	uint32_t read_register(uint32_t offset, uint64_t now_us);
	void write_register(uint32_t offset, uint32_t value, uint64_t now_us);
	void check_modelled() const;
	void sync_steady();
	void refresh_steady();
	void refresh_compare_shortcut();

	Config _config;

	// Registers.
	uint32_t _cr1{0};
	uint32_t _cr2{0};
	uint32_t _smcr{0};
	uint32_t _dier{0};
	uint32_t _sr{0};
	uint32_t _ccmr1{0};
	uint32_t _ccmr2{0};
	uint32_t _ccer{0};
	uint32_t _psc{0};
	uint32_t _arr;
	uint32_t _ccr[kMaxChannels] {};
	uint32_t _dcr{0};

	// Counter: in the model's time base (host cycles of the timer clock, plus the time the
	// platform clock went back, minus the dropped stall time), the counter showed `_ref_cnt` at `_ref_cycles` and advances by one every
	// `_psc_active + 1` cycles while enabled; stopped, it keeps `_ref_cnt`.
	uint32_t _psc_active{0};
	uint32_t _ref_cnt{0};
	uint64_t _ref_cycles{0};
	uint64_t _eval_cycles{0};   // flags are up to date for this time
	uint64_t _read_cycles{0};   // time of the last counter read
	uint64_t _stolen_cycles{0}; // dropped host stall time
	uint64_t _rewind_cycles{0}; // how far the platform clock went back
	uint64_t _last_host_cycles{0};

	// The counter position of each channel's next match and of the next overflow after the
	// evaluated time, while _matches_cached (the plain case, see cache_matches()): bringing the
	// flags up to date is then a comparison until one of them comes due.
	bool _matches_cached{false};
	uint64_t _match_pos[kMaxChannels] {};
	uint64_t _overflow_pos{0};
	uint64_t _first_match_pos{0};

	// What read_counter_steady() needs, refreshed at the end of every other access, in
	// microseconds; the steady reads keep the last platform time and counter read here, and the
	// other accesses take them over first (sync_steady()).
	bool _steady{false};
	bool _steady_dirty{true};
	uint64_t _steady_offset_us{0};      // time base minus the platform time
	uint64_t _steady_limit{0};          // the period while _steady, else 0
	uint32_t _steady_mask{0};           // the period minus one (a counter has at most 32 bits)
	uint64_t _steady_count_offset{0};   // the counter minus the platform time, modulo the period
	uint64_t _steady_pos_offset{0};     // the counter's position (pos()) minus the platform time
	uint64_t _steady_last_us{0};        // latest platform time seen
	// How far past the latest time seen a counter read or compare write is still the common case:
	// the limit minus the time from the last counter read to the latest time seen, no host stall
	// (0 when that is not below the limit, or outside the common case). A steady read leaves it
	// as it was, which may then be less than that (the read restarts the host-stall count): a
	// window too short only sends an access the full way, which sets it anew.
	uint64_t _steady_window{0};
	uint64_t _steady_read_at_us{0};     // platform time of the last counter read

	// What write_compare_steady() needs: the compare register it answers for (the channel last
	// written, which is the one the high-resolution timer moves; kNoRegister while the matches are
	// not cached or the counter is not steady), and the first cached position of the overflow and every other channel, of
	// all of them and of those whose interrupt is enabled. A write to that channel moves only its
	// own position, so the first of all follows without a pass over the channels. Refreshed at
	// the end of every other access.
	static constexpr uint32_t kNoRegister = UINT32_MAX;
	uint32_t _hot_ccr_offset{kNoRegister};
	uint32_t _hot_ch{0};
	uint32_t _hot_flag{VYR_TIM_SR_CC1IF}; // its compare flag
	uint64_t _others_first_pos{0};
	uint64_t _others_first_irq_pos{0};
};

inline uint64_t TimerModel::steady_next_match(uint64_t p0, uint32_t value) const
{
	// next_match() for a counter at or below ARR whose period is a power of two.
	if (value > _arr) {
		return kNever;
	}

	const uint32_t d = (value - static_cast<uint32_t>(_ref_cnt + p0)) & _steady_mask;
	return p0 + (d == 0 ? period() : d);
}

inline uint64_t TimerModel::write_compare_steady(uint32_t offset, uint32_t value, uint64_t now_us)
{
	// The channel last written, in the common case (see refresh_compare_shortcut()), and the
	// check of read_counter_steady() (no host stall, no step back of the clock), then the flags
	// evaluated up to a time no later than now.
	const uint64_t since_seen = now_us - _steady_last_us;

	if (offset != _hot_ccr_offset || since_seen >= _steady_window) {
		return kNotSteady;
	}

	// In steady mode every time here lies on whole microseconds, so a position is a time plus
	// _steady_pos_offset and the time base a time plus _steady_offset_us (in cycles).
	const uint64_t base = (now_us + _steady_offset_us) * kCyclesPerUs;
	const uint64_t now = now_us + _steady_pos_offset;
	const uint64_t read = _steady_read_at_us + _steady_pos_offset;

	// A match or overflow due by now sets its flag and moves its cached position: the full way.
	if (now >= _first_match_pos || read > now || _eval_cycles > base) {
		return kNotSteady;
	}

	// As write(): the flags brought up to now (nothing came due), the register, the leniency for
	// a value the counter passed since the last read, and the channel's next match after now.
	const uint32_t ch = _hot_ch;
	_eval_cycles = base;
	_steady_window -= since_seen;
	_steady_last_us = now_us;
	_ccr[ch] = value;
	const uint64_t match = steady_next_match(read, value);

	if (match <= now) {
		_sr |= _hot_flag;
	}

	const uint64_t k = match > now ? match : steady_next_match(now, value);
	_match_pos[ch] = k;

	// first_cached_match() and next_irq_us() from the other channels' first positions, which
	// this write leaves as they were.
	_first_match_pos = k < _others_first_pos ? k : _others_first_pos;

	if ((_sr & _dier & kIrqFlags) != 0) {
		return now_us;
	}

	// The channel's flag and its interrupt enable bit sit at the same position.
	const uint64_t first_irq = (_dier & _hot_flag) && k < _others_first_irq_pos ? k : _others_first_irq_pos;
	return first_irq == kNever ? kNever : first_irq - _steady_pos_offset;
}

} // namespace vyr
