// The hysteresis fed with the time of the high-resolution timer, driven by the test clock.

#include "hysteresis.h"

#include <drivers/drv_hrt.h>
#include <vyr/clock.h>
#include <vyr/tim.h>

#include <gtest/gtest.h>

namespace
{

class HysteresisTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_tim2_reset();
		vyr_test_clock_enable(0);
		hrt_init();
		vyr_test_clock_advance(5'000'000); // not at time 0, where a dwell would look satisfied
	}

	void TearDown() override
	{
		vyr_tim2_reset();
		vyr_test_clock_disable();
		hrt_init();
	}

	// Holds the input at value for duration_us, feeding it every 10 ms.
	void hold(systemlib::Hysteresis &h, bool value, uint64_t duration_us)
	{
		const hrt_abstime end = hrt_absolute_time() + duration_us;

		while (hrt_absolute_time() < end) {
			vyr_test_clock_advance(10'000);
			h.set_state_and_update(value, hrt_absolute_time());
		}
	}
};

TEST_F(HysteresisTest, SwitchesOnlyAfterTheInputHeldForTheDwellTime)
{
	systemlib::Hysteresis h(false);
	h.set_hysteresis_time_from(false, 1'000'000);

	h.set_state_and_update(true, hrt_absolute_time());
	EXPECT_FALSE(h.get_state());

	hold(h, true, 900'000);
	EXPECT_FALSE(h.get_state()) << "0.9 s is not enough";

	hold(h, true, 100'000);
	EXPECT_TRUE(h.get_state()) << "1 s after the first true input";
}

TEST_F(HysteresisTest, DroppingTheInputCancelsAPendingChange)
{
	systemlib::Hysteresis h(false);
	h.set_hysteresis_time_from(false, 1'000'000);

	h.set_state_and_update(true, hrt_absolute_time());
	hold(h, true, 800'000);
	h.set_state_and_update(false, hrt_absolute_time());

	// A second request starts a fresh dwell time: 0.9 s of it is still not enough.
	h.set_state_and_update(true, hrt_absolute_time());
	hold(h, true, 900'000);
	EXPECT_FALSE(h.get_state());
	hold(h, true, 100'000);
	EXPECT_TRUE(h.get_state());
}

TEST_F(HysteresisTest, EachDirectionHasItsOwnDwellTime)
{
	systemlib::Hysteresis h(true);
	h.set_hysteresis_time_from(true, 200'000);
	h.set_hysteresis_time_from(false, 3'000'000);

	h.set_state_and_update(false, hrt_absolute_time());
	hold(h, false, 190'000);
	EXPECT_TRUE(h.get_state());
	hold(h, false, 10'000);
	EXPECT_FALSE(h.get_state());

	h.set_state_and_update(true, hrt_absolute_time());
	hold(h, true, 2'990'000);
	EXPECT_FALSE(h.get_state());
	hold(h, true, 10'000);
	EXPECT_TRUE(h.get_state());
}

TEST_F(HysteresisTest, UpdateAloneCompletesAPendingChangeAndZeroDwellSwitchesAtOnce)
{
	systemlib::Hysteresis h(false);
	h.set_hysteresis_time_from(false, 500'000);
	h.set_state_and_update(true, hrt_absolute_time());

	vyr_test_clock_advance(499'999);
	h.update(hrt_absolute_time());
	EXPECT_FALSE(h.get_state());
	vyr_test_clock_advance(1);
	h.update(hrt_absolute_time());
	EXPECT_TRUE(h.get_state());

	// From true the dwell time is 0.
	h.set_state_and_update(false, hrt_absolute_time());
	EXPECT_FALSE(h.get_state());
}

} // namespace
