/*
 * The DroneCAN node's time base: a 1 MHz hardware count (the board's CAN clock timer, see
 * BOARD_CAN_CLOCK_TIMER) whose overflow interrupt every 65536 us extends it to 64 bits, giving a
 * monotonic time, and a UTC time that network time synchronisation sets and steers.
 *
 * UTC is 0 until the first adjustment. An adjustment larger than min_jump (or the first) moves
 * UTC at once (a jump); smaller ones steer its rate by a PI controller on the measured relative
 * rate, at most max_rate_correction_ppm, applied in nanoseconds at each overflow. The clock
 * counts as locked once the relative rate and the adjustment are below their thresholds, until
 * the next jump.
 *
 * Threads: reading times masks interrupts for a few register reads; adjustments serialise on the
 * clock's mutex. The overflow handler runs in interrupt context.
 */
#pragma once

#include "thread.hpp"

#include <lib/uavcan/driver.hpp>

#include <stdint.h>

namespace uavcan_stm32h7
{

/* A timer for the clock: base address, clock enable and reset registers, its bit in both, and
 * the timer's input clock in Hz. */
struct ClockTimer {
	uint32_t base;
	uint32_t rcc_enable_reg;
	uint32_t rcc_reset_reg;
	uint32_t rcc_bit;
	uint32_t input_clock_hz;
};

namespace clock
{

struct UtcSyncParams {
	float offset_p{0.01F};                // rate correction per microsecond of offset (ppm/us)
	float rate_i{0.02F};                  // integral gain
	float rate_error_corner_freq{0.01F};  // Hz, low-pass of the measured relative rate
	float max_rate_correction_ppm{300.0F};
	float lock_thres_rate_ppm{2.0F};
	int64_t lock_thres_offset_usec{4000};
	int64_t min_jump_usec{10000};
};

/* The steering state, for status output and tests. */
struct UtcSyncState {
	float rel_rate_ppm;          // low-passed measured relative rate
	float rate_error_ppm;        // of the last steering step
	float rate_error_integral;   // ppm
	float total_correction_ppm;  // of the last steering step
	int32_t correction_nsec_per_overflow;
	int32_t accumulated_correction_nsec;
	uint32_t jump_count;
	bool locked;
	bool set;
};

/* Microseconds per counter overflow. */
constexpr uint32_t USecPerOverflow = 65536;

/* Starts the board's clock timer (once; later calls return the first result). 0, or -EBUSY when
 * another user holds the timer (the timer claim prints who). Until it succeeds every time reads
 * 0. */
int init();

uavcan::MonotonicTime getMonotonic();
/* 0 until UTC has been set. */
uavcan::UtcTime getUtc();
void adjustUtc(uavcan::UtcDuration adjustment);

float getUtcRateCorrectionPPM();
uint32_t getUtcJumpCount();
bool isUtcLocked();
UtcSyncParams getUtcSyncParams();
void setUtcSyncParams(const UtcSyncParams &params);
UtcSyncState getUtcSyncState();

/* UTC in microseconds for a frame's time stamp, from interrupt context (or with interrupts
 * masked); 0 while UTC is not set. */
uint64_t getUtcUSecFromCanInterrupt();

/* Tests only: forgets everything and starts again on the given timer (as at power-on). */
int reinitForTests(const ClockTimer &timer);

} // namespace clock

class SystemClock : public uavcan::SystemClock, Noncopyable
{
public:
	/* The clock; the first call starts the timer (under the clock mutex). */
	static SystemClock &instance();

	uavcan::MonotonicTime getMonotonic() const override { return clock::getMonotonic(); }
	uavcan::UtcTime getUtc() const override { return clock::getUtc(); }
	void adjustUtc(uavcan::UtcDuration adjustment) override { clock::adjustUtc(adjustment); }

private:
	SystemClock() = default;
};

} // namespace uavcan_stm32h7
