/*
 * Splits each time into a 64-bit base, which the overflow handler moves on, and the timer's
 * running count, which readers add to it. Adjustments pass through adjustUtc, which either moves
 * the UTC base or has updateRatePID work out a correction that the handler then applies. Whatever
 * the handler shares with tasks is changed under a critical section, while the controller's own
 * state relies on the mutex. Where both are needed the mutex is taken first. init or
 * reinitForTests must have started the timer before the times advance.
 */
#include "clock.hpp"

#include <board_config.h>

#include <vyr/rcc.h>
#include <vyr/sem.h>
#include <vyr/tim.h>

#include <errno.h>
#include <math.h>
#include <stdlib.h>

namespace uavcan_stm32h7
{
namespace clock
{
namespace
{
constexpr const char *kOwner = "can_clock";

const vyr_tim_ops *timer = nullptr; // null until started: every time reads 0
uint32_t timer_base = 0;

// The time at the last served overflow, so a multiple of 65536; the samplers add the count.
uint64_t time_mono = 0;
uint64_t time_utc = 0;
uavcan::MonotonicTime prev_utc_adj_at;
int32_t utc_correction_nsec_per_overflow = 0;
int32_t utc_accumulated_correction_nsec = 0;
float utc_rel_rate_error_integral = 0;
float utc_rel_rate_ppm = 0;
float utc_prev_adj = 0;
float utc_rate_error_ppm = 0;
float utc_total_correction_ppm = 0;
UtcSyncParams utc_sync_params;
uint32_t utc_jump_cnt = 0;
bool utc_locked = false;
bool utc_set = false;
bool initialized = false;
int init_result = 0;

struct ClockMutex {
	ClockMutex() { vyr_mutex_init(&m); }
	vyr_mutex_t m;
};

// Built on first use, so a caller running during static initialisation still finds an initialised
// mutex.
vyr_mutex_t &mutex()
{
	static ClockMutex clock_mutex;
	return clock_mutex.m;
}

uint32_t reg(uint32_t offset)
{
	return timer->getreg(timer->ctx, offset);
}

void put(uint32_t offset, uint32_t value)
{
	timer->putreg(timer->ctx, offset, value);
}

// The overflow interrupt: the count's upper part, and the UTC correction spread over overflows.
void TIMX_IRQHandler(void *)
{
	// Clearing the flag goes with adding the overflow to the bases: a sampler that still sees the
	// flag adds those 65536 us itself.
	put(VYR_TIM_SR, 0);
	time_mono += USecPerOverflow;

	if (utc_set) {
		time_utc += USecPerOverflow;
		utc_accumulated_correction_nsec += utc_correction_nsec_per_overflow;

		// Only whole microseconds move into UTC and the signed remainder is kept. With a
		// correction of 2660 ns, the first overflow adds 2 us and keeps 660; the next adds 2659,
		// giving 3319, so 3 us go in and 319 stay.
		if (abs(utc_accumulated_correction_nsec) >= 1000) {
			time_utc = uint64_t(int64_t(time_utc) + utc_accumulated_correction_nsec / 1000);
			utc_accumulated_correction_nsec %= 1000;
		}

		// The correction fades out by itself when no new adjustment comes.
		if (utc_correction_nsec_per_overflow > 0) {
			utc_correction_nsec_per_overflow--;

		} else if (utc_correction_nsec_per_overflow < 0) {
			utc_correction_nsec_per_overflow++;
		}
	}
}

// With interrupts masked.
uint64_t sampleMonotonicFromCriticalSection()
{
	if (timer == nullptr) {
		return 0;
	}

	uint32_t cnt = reg(VYR_TIM_CNT);

	if (reg(VYR_TIM_SR) & VYR_TIM_SR_UIF) {
		// Overflowed after the last interrupt and before this read: the count restarted.
		cnt = reg(VYR_TIM_CNT);
		return time_mono + cnt + USecPerOverflow;
	}

	return time_mono + cnt;
}

uint64_t sampleUtcFromCriticalSection()
{
	if (timer == nullptr) {
		return 0;
	}

	uint32_t cnt = reg(VYR_TIM_CNT);

	if (reg(VYR_TIM_SR) & VYR_TIM_SR_UIF) {
		cnt = reg(VYR_TIM_CNT);
		// Anticipates the whole microseconds the waiting handler will add, so UTC does not step
		// when it runs.
		const int32_t add = (utc_correction_nsec_per_overflow + utc_accumulated_correction_nsec) / 1000;
		return uint64_t(int64_t(time_utc + cnt + USecPerOverflow) + add);
	}

	return time_utc + cnt;
}

int start(const ClockTimer &t)
{
	const vyr_tim_ops *ops = nullptr;
	// Claimed before any register is touched, so a timer held by another user keeps its settings.
	const int ret = vyr_tim_claim(t.base, kOwner, &ops);

	if (ret != 0) {
		return ret;
	}

	// The handler reaches the registers through timer, which is set only at the end, so it must
	// not run before then.
	CriticalSectionLocker locker;
	ops->irq_attach(ops->ctx, TIMX_IRQHandler, nullptr);
	vyr_rcc_modify(t.rcc_enable_reg, 0, t.rcc_bit);
	vyr_rcc_modify(t.rcc_reset_reg, 0, t.rcc_bit);
	vyr_rcc_modify(t.rcc_reset_reg, t.rcc_bit, 0);
	ops->putreg(ops->ctx, VYR_TIM_ARR, 0xffff);
	// The prescaler divides by its value plus one: 200 MHz gives 199. The input clock must be a
	// whole number of MHz for the count to step in microseconds.
	ops->putreg(ops->ctx, VYR_TIM_PSC, t.input_clock_hz / 1000000u - 1u);
	// With URS set, the UG event below does not raise the update flag, which would otherwise be
	// counted as an overflow at time 0.
	ops->putreg(ops->ctx, VYR_TIM_CR1, VYR_TIM_CR1_URS);
	ops->putreg(ops->ctx, VYR_TIM_SR, 0);
	ops->putreg(ops->ctx, VYR_TIM_EGR, VYR_TIM_EGR_UG); // loads the prescaler
	ops->putreg(ops->ctx, VYR_TIM_DIER, VYR_TIM_DIER_UIE);
	ops->putreg(ops->ctx, VYR_TIM_CR1, VYR_TIM_CR1_CEN);
	ops->irq_enable(ops->ctx);
	timer = ops;
	timer_base = t.base;
	return 0;
}

int init_locked(const ClockTimer &t)
{
	if (!initialized) {
		// Set before the result is known, so a failed start is not retried.
		initialized = true;
		init_result = start(t);
	}

	return init_result;
}

// Called with the mutex held and dt above 0. With the default parameters, 2000 us one second after
// a jump gives a raw rate of -2000 ppm, filtered to -2000 / 101 = -19.8. The rate error is 20 +
// 19.8 = 39.8, the integral 0.796 and the total 40.6 ppm, or 2660 ns per overflow.
void updateRatePID(uavcan::UtcDuration adjustment, float dt)
{
	const float adj_usec = float(adjustment.usec);
	const float inv_corner = 1.0F / utc_sync_params.rate_error_corner_freq;

	// Relative rate of the two clocks from the change of the offset, low-passed.
	const float rel_rate = (utc_prev_adj - adj_usec) / dt;
	utc_rel_rate_ppm = (dt * rel_rate + inv_corner * utc_rel_rate_ppm) / (dt + inv_corner);
	utc_prev_adj = adj_usec;

	const float max_ppm = utc_sync_params.max_rate_correction_ppm;
	const float rate_error = adj_usec * utc_sync_params.offset_p - utc_rel_rate_ppm;

	// After a gap of more than 10 s the integral is dropped rather than grown by a large dt.
	if (dt > 10.0F) {
		utc_rel_rate_error_integral = 0;

	} else {
		utc_rel_rate_error_integral += rate_error * dt * utc_sync_params.rate_i;
		// Limiting the integral by itself keeps it from winding up while the total is at its
		// limit.
		utc_rel_rate_error_integral = fmaxf(fminf(utc_rel_rate_error_integral, max_ppm), -max_ppm);
	}

	float total = rate_error + utc_rel_rate_error_integral;
	total = fmaxf(fminf(total, max_ppm), -max_ppm);
	utc_rate_error_ppm = rate_error;
	utc_total_correction_ppm = total;

	// 1 ppm is 65.536 ns per overflow, so the 300 ppm limit gives 19660 after truncation.
	const int32_t per_overflow = int32_t(total * 1e-6F * float(USecPerOverflow) * 1000.0F);

	{
		CriticalSectionLocker locker;
		utc_correction_nsec_per_overflow = per_overflow;
	}

	if (fabsf(utc_rel_rate_ppm) < utc_sync_params.lock_thres_rate_ppm &&
	    llabs(adjustment.usec) < utc_sync_params.lock_thres_offset_usec) {
		utc_locked = true;
	}
}

class MutexGuard
{
public:
	MutexGuard() { vyr_mutex_lock(&mutex()); }
	~MutexGuard() { vyr_mutex_unlock(&mutex()); }
	MutexGuard(const MutexGuard &) = delete;
	MutexGuard &operator=(const MutexGuard &) = delete;
};

} // namespace

int init()
{
	static const ClockTimer board_timer = BOARD_CAN_CLOCK_TIMER;
	MutexGuard guard;
	return init_locked(board_timer);
}

// Releasing needs the old timer_base, so it comes before start overwrites it. Clearing initialized
// is what makes init_locked claim and start a timer again.
int reinitForTests(const ClockTimer &t)
{
	MutexGuard guard;

	if (timer != nullptr) {
		CriticalSectionLocker locker;
		vyr_tim_release(timer_base, kOwner);
	}

	timer = nullptr;
	time_mono = 0;
	time_utc = 0;
	prev_utc_adj_at = uavcan::MonotonicTime();
	utc_correction_nsec_per_overflow = 0;
	utc_accumulated_correction_nsec = 0;
	utc_rel_rate_error_integral = 0;
	utc_rel_rate_ppm = 0;
	utc_prev_adj = 0;
	utc_rate_error_ppm = 0;
	utc_total_correction_ppm = 0;
	utc_sync_params = UtcSyncParams{};
	utc_jump_cnt = 0;
	utc_locked = false;
	utc_set = false;
	initialized = false;
	return init_locked(t);
}

uavcan::MonotonicTime getMonotonic()
{
	CriticalSectionLocker locker;
	return uavcan::MonotonicTime::fromUSec(sampleMonotonicFromCriticalSection());
}

uavcan::UtcTime getUtc()
{
	CriticalSectionLocker locker;

	if (!utc_set) {
		return uavcan::UtcTime();
	}

	return uavcan::UtcTime::fromUSec(sampleUtcFromCriticalSection());
}

uint64_t getUtcUSecFromCanInterrupt()
{
	return utc_set ? sampleUtcFromCriticalSection() : 0;
}

void adjustUtc(uavcan::UtcDuration adjustment)
{
	MutexGuard guard;
	const uavcan::MonotonicTime now = getMonotonic();

	if (!utc_set || llabs(adjustment.usec) > utc_sync_params.min_jump_usec) {
		{
			CriticalSectionLocker locker;

			// Keeps the unsigned base from wrapping below zero; it stops at 1, and the running
			// count still adds to that.
			if (adjustment.usec < 0 && uint64_t(-adjustment.usec) >= time_utc) {
				time_utc = 1;

			} else {
				time_utc = uint64_t(int64_t(time_utc) + adjustment.usec);
			}

			utc_set = true;
		}

		utc_locked = false;
		utc_jump_cnt++;
		// The jump has removed the old offset, so the next rate is measured from zero offset at
		// this instant.
		utc_prev_adj = 0;
		utc_rel_rate_ppm = 0;

	} else {
		const float dt = float((now - prev_utc_adj_at).usec) / 1e6F;

		// Two adjustments at the same instant give no rate: the first one stands.
		if (dt > 0.0F) {
			updateRatePID(adjustment, dt);
		}
	}

	// Stored after a jump as well, so the next dt runs from the latest adjustment.
	prev_utc_adj_at = now;
}

float getUtcRateCorrectionPPM()
{
	MutexGuard guard;
	return utc_total_correction_ppm;
}

uint32_t getUtcJumpCount()
{
	MutexGuard guard;
	return utc_jump_cnt;
}

bool isUtcLocked()
{
	MutexGuard guard;
	return utc_locked;
}

UtcSyncParams getUtcSyncParams()
{
	MutexGuard guard;
	return utc_sync_params;
}

void setUtcSyncParams(const UtcSyncParams &params)
{
	MutexGuard guard;
	utc_sync_params = params;
}

UtcSyncState getUtcSyncState()
{
	MutexGuard guard;
	UtcSyncState s{};
	s.rel_rate_ppm = utc_rel_rate_ppm;
	s.rate_error_ppm = utc_rate_error_ppm;
	s.rate_error_integral = utc_rel_rate_error_integral;
	s.total_correction_ppm = utc_total_correction_ppm;
	{
		// Taken together so that no overflow falls between the two values.
		CriticalSectionLocker locker;
		s.correction_nsec_per_overflow = utc_correction_nsec_per_overflow;
		s.accumulated_correction_nsec = utc_accumulated_correction_nsec;
	}
	s.jump_count = utc_jump_cnt;
	s.locked = utc_locked;
	s.set = utc_set;
	return s;
}

} // namespace clock

SystemClock &SystemClock::instance()
{
	static SystemClock self;
	// Runs on every call and takes the mutex, so this is for task context; the result is dropped,
	// and a failed start shows as times of 0.
	clock::init();
	return self;
}

} // namespace uavcan_stm32h7
