/*
 * The CAN clock on the board's clock timer (TIM7 model) driven by the test clock: monotonic time
 * across overflows, UTC jumps and rate steering, and living beside PWM on the output timers.
 */
#include "clock.hpp"

#include <board_config.h>
#include <drivers/drv_pwm_output.h>
#include <vyr/clock.h>
#include <vyr/irq.h>
#include <vyr/tim.h>
#include <vyr/tim_model.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <math.h>
#include <string>

namespace
{

using namespace uavcan_stm32h7;

constexpr uint64_t kStartUs = 5000000;
const ClockTimer kBoardTimer = BOARD_CAN_CLOCK_TIMER;

class CanClockTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_test_clock_enable(kStartUs);
		ASSERT_EQ(clock::reinitForTests(kBoardTimer), 0);
	}

	void TearDown() override { vyr_test_clock_disable(); }

	static uint64_t mono() { return clock::getMonotonic().usec; }
	static void advance(uint64_t us) { vyr_test_clock_advance(us); }
	static void adjust(int64_t us) { clock::adjustUtc(uavcan::UtcDuration::fromUSec(us)); }
};

TEST_F(CanClockTest, MonotonicTimeCountsMicrosecondsAcrossOverflows)
{
	EXPECT_EQ(mono(), 0u) << "the count starts with the clock";
	EXPECT_EQ(&SystemClock::instance(), &SystemClock::instance());

	// Every 7919 us for four overflows: never a jump, never a step back.
	uint64_t elapsed = 0;

	while (elapsed < 4 * clock::USecPerOverflow + 1000) {
		advance(7919);
		elapsed += 7919;
		ASSERT_EQ(mono(), elapsed);
	}

	// Right at an overflow and one microsecond either side.
	const uint64_t next = (elapsed / clock::USecPerOverflow + 1) * clock::USecPerOverflow;
	advance(next - 1 - elapsed);
	EXPECT_EQ(mono(), next - 1);
	advance(1);
	EXPECT_EQ(mono(), next);
	advance(1);
	EXPECT_EQ(mono(), next + 1);
	EXPECT_EQ(SystemClock::instance().getMonotonic().usec, next + 1);
}

TEST_F(CanClockTest, OverflowNotYetServedIsCountedByReadingTheCounterAgain)
{
	advance(60000);
	ASSERT_EQ(vyr_tim_model_mask_irq(VYR_TIM7_BASE, true), 0);

	// The counter wrapped, its interrupt waits: the pending flag adds the overflow.
	advance(10000);
	EXPECT_EQ(mono(), 70000u);
	adjust(1000000);
	const uint64_t utc_before = clock::getUtc().usec;
	EXPECT_EQ(utc_before, 1000000u + 70000) << "UTC counts the pending overflow too";

	ASSERT_EQ(vyr_tim_model_mask_irq(VYR_TIM7_BASE, false), 0);
	advance(0); // the interrupt runs
	EXPECT_EQ(mono(), 70000u);
	EXPECT_EQ(clock::getUtc().usec, utc_before);
	advance(5);
	EXPECT_EQ(mono(), 70005u);
}

TEST_F(CanClockTest, UtcIsZeroUntilSetAndJumpsForLargeAdjustments)
{
	advance(1000);
	EXPECT_EQ(clock::getUtc().usec, 0u);
	EXPECT_EQ(clock::getUtcUSecFromCanInterrupt(), 0u);
	EXPECT_FALSE(clock::getUtcSyncState().set);

	// The first adjustment sets UTC whatever its size.
	adjust(1600000000000000);
	EXPECT_EQ(clock::getUtcJumpCount(), 1u);
	EXPECT_EQ(clock::getUtc().usec, 1600000000000000u + 1000);

	// 15 ms is above the 10 ms jump threshold.
	adjust(15000);
	EXPECT_EQ(clock::getUtcJumpCount(), 2u);
	EXPECT_EQ(clock::getUtc().usec, 1600000000016000u);
	EXPECT_FALSE(clock::isUtcLocked());

	// A negative jump larger than the time itself stops at 1.
	adjust(-1700000000000000);
	EXPECT_EQ(clock::getUtcJumpCount(), 3u);
	EXPECT_EQ(clock::getUtc().usec, 1u + 1000);
}

TEST_F(CanClockTest, SmallAdjustmentSteersTheRateAndTheCorrectionDecays)
{
	adjust(1000000000);
	advance(1000000);
	adjust(2000); // 2 ms, 1 s after the jump

	const clock::UtcSyncState s = clock::getUtcSyncState();
	EXPECT_EQ(s.jump_count, 1u) << "steered, not jumped";
	EXPECT_NEAR(s.rel_rate_ppm, -19.80, 0.005);
	EXPECT_NEAR(s.rate_error_ppm, 39.80, 0.005);
	EXPECT_NEAR(s.rate_error_integral, 0.796, 0.0005);
	EXPECT_NEAR(s.total_correction_ppm, 40.60, 0.005);
	EXPECT_NEAR(clock::getUtcRateCorrectionPPM(), 40.60, 0.005);
	EXPECT_EQ(s.correction_nsec_per_overflow, 2660);
	EXPECT_FALSE(s.locked);

	// Each overflow applies the correction and takes 1 ns off it; whole microseconds go into UTC.
	const uint64_t mono_now = mono();
	const uint64_t to_overflow = clock::USecPerOverflow - mono_now % clock::USecPerOverflow;
	const uint64_t utc0 = clock::getUtc().usec;
	advance(to_overflow);
	EXPECT_EQ(clock::getUtcSyncState().correction_nsec_per_overflow, 2659);
	EXPECT_EQ(clock::getUtcSyncState().accumulated_correction_nsec, 660);
	EXPECT_EQ(clock::getUtc().usec, utc0 + to_overflow + 2);
	advance(clock::USecPerOverflow);
	EXPECT_EQ(clock::getUtcSyncState().correction_nsec_per_overflow, 2658);
	EXPECT_EQ(clock::getUtcSyncState().accumulated_correction_nsec, (660 + 2659) % 1000);
	EXPECT_EQ(clock::getUtc().usec, utc0 + to_overflow + clock::USecPerOverflow + 2 + 3);
}

TEST_F(CanClockTest, CorrectionStaysWithinTheRateLimit)
{
	clock::UtcSyncParams params = clock::getUtcSyncParams();
	params.offset_p = 0.1F; // 9 ms of offset asks for 900 ppm
	clock::setUtcSyncParams(params);

	const struct {
		int64_t adjustment_us;
		float total_ppm;
		int32_t nsec_per_overflow;
	} rows[] = {
		{9000, 300.F, 19660},
		{-9000, -300.F, -19660},
	};

	for (const auto &row : rows) {
		SCOPED_TRACE(row.adjustment_us);
		adjust(20000000);
		advance(1000000);
		adjust(row.adjustment_us);
		EXPECT_FLOAT_EQ(clock::getUtcRateCorrectionPPM(), row.total_ppm);
		EXPECT_EQ(clock::getUtcSyncState().correction_nsec_per_overflow, row.nsec_per_overflow);
		EXPECT_LE(fabsf(clock::getUtcSyncState().rate_error_integral), 300.F);
	}
}

TEST_F(CanClockTest, LocksBelowTwoPpmAndFourMillisecondsUntilTheNextJump)
{
	adjust(1000000000);
	advance(1000000);
	adjust(5000); // relative rate -49.5 ppm: not locked
	EXPECT_FALSE(clock::isUtcLocked());

	clock::reinitForTests(kBoardTimer);
	adjust(1000000000);
	advance(2500000000); // 2500 s later: 1.8 ppm apart, but 4.5 ms off
	adjust(4500);
	EXPECT_LT(fabsf(clock::getUtcSyncState().rel_rate_ppm), 2.F);
	EXPECT_FALSE(clock::isUtcLocked());
	advance(2500000000);
	adjust(150);
	EXPECT_LT(fabsf(clock::getUtcSyncState().rel_rate_ppm), 2.F);
	EXPECT_TRUE(clock::isUtcLocked());

	advance(1000000);
	adjust(3000); // a larger step does not unlock
	EXPECT_TRUE(clock::isUtcLocked());
	adjust(20000);
	EXPECT_FALSE(clock::isUtcLocked()) << "a jump unlocks";
}

TEST_F(CanClockTest, TwoAdjustmentsAtTheSameInstantGiveNoRate)
{
	adjust(1000000000);
	advance(1000000);
	adjust(2000);
	const clock::UtcSyncState before = clock::getUtcSyncState();
	adjust(3000); // no time passed: no rate can be measured
	const clock::UtcSyncState after = clock::getUtcSyncState();
	EXPECT_EQ(after.correction_nsec_per_overflow, before.correction_nsec_per_overflow);
	EXPECT_FLOAT_EQ(after.rel_rate_ppm, before.rel_rate_ppm);
	EXPECT_TRUE(std::isfinite(after.rate_error_integral));
}

// TIM5 drives outputs 2-5: the clock runs on TIM7 and leaves their pulses alone; a clock
// configured onto TIM5 is refused while the outputs hold it.
TEST_F(CanClockTest, RunsBesidePwmOnOutputsTwoToFive)
{
	constexpr uint32_t kOutputs = 0x03c;
	ASSERT_EQ(up_pwm_servo_init(kOutputs), int(kOutputs));
	ASSERT_EQ(up_pwm_servo_set_rate_group_update(2, 400), 0);

	for (unsigned out = 2; out <= 5; out++) {
		ASSERT_EQ(up_pwm_servo_set(out, uint16_t(1100 + 100 * (out - 2))), 0);
	}

	ASSERT_EQ(up_pwm_servo_arm(true, kOutputs), 0);
	vyr_tim_view before{};
	ASSERT_EQ(vyr_tim_model_view(VYR_TIM5_BASE, &before), 0);
	ASSERT_DOUBLE_EQ(before.rate_hz, 400.0);

	ASSERT_EQ(clock::reinitForTests(kBoardTimer), 0);
	advance(3 * clock::USecPerOverflow + 123);
	EXPECT_EQ(mono(), 3 * clock::USecPerOverflow + 123);

	vyr_tim_view after{};
	ASSERT_EQ(vyr_tim_model_view(VYR_TIM5_BASE, &after), 0);
	EXPECT_EQ(after.owner, std::string("io_timer"));
	EXPECT_EQ(after.psc, before.psc);
	EXPECT_EQ(after.arr, before.arr);
	EXPECT_DOUBLE_EQ(after.rate_hz, 400.0);

	for (unsigned ch = 0; ch < 4; ch++) {
		SCOPED_TRACE(ch);
		EXPECT_EQ(after.ch[ch].compare, 1100u + 100 * ch);
		EXPECT_TRUE(after.ch[ch].driving);
	}

	vyr_tim_view clock_timer{};
	ASSERT_EQ(vyr_tim_model_view(VYR_TIM7_BASE, &clock_timer), 0);
	EXPECT_EQ(clock_timer.owner, std::string("can_clock"));
	EXPECT_DOUBLE_EQ(clock_timer.count_hz, 1e6);
	EXPECT_EQ(clock_timer.arr, 0xffffu);

	ClockTimer on_tim5 = kBoardTimer;
	on_tim5.base = VYR_TIM5_BASE;
	on_tim5.rcc_bit = VYR_RCC_APB1L_TIM5;
	::testing::internal::CaptureStderr();
	EXPECT_EQ(clock::reinitForTests(on_tim5), -EBUSY);
	EXPECT_EQ(::testing::internal::GetCapturedStderr(),
		  "TIM5: claim by \"can_clock\" refused: the timer is in use by \"io_timer\"\n");
	EXPECT_EQ(mono(), 0u) << "a clock that could not start reads 0";
	vyr_tim_view untouched{};
	ASSERT_EQ(vyr_tim_model_view(VYR_TIM5_BASE, &untouched), 0);
	EXPECT_EQ(untouched.psc, before.psc);

	up_pwm_servo_arm(false, kOutputs);
	up_pwm_servo_deinit(kOutputs);
}

} // namespace
