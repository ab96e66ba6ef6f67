/*
 * Test fixture of the timer outputs: chip models, timer layer and DShot state back to start-up,
 * the test clock running the high-resolution timer.
 */
#pragma once

#include <vyr_arch/io_timer.h>

#include "io_timer_internal.h"

#include <drivers/drv_hrt.h>
#include <vyr/clock.h>
#include <vyr/tim.h>
#include <vyr/tim_model.h>

#include <gtest/gtest.h>

class IoTimerFixture : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_tim2_reset();
		vyr_test_clock_enable(1000);
		hrt_init();
		reset();
	}

	void TearDown() override
	{
		reset();
		vyr_tim2_reset();
		vyr_test_clock_disable();
		hrt_init();
	}

	static void reset()
	{
		dshot_reset_state();
		io_timer_reset_state();
		vyr_tim_model_reset();
	}

	static vyr_tim_view view(uint32_t base)
	{
		vyr_tim_view v{};
		EXPECT_EQ(vyr_tim_model_view(base, &v), 0);
		return v;
	}

	// The model's view of an output's timer channel.
	static vyr_tim_channel_view channel_view(unsigned output)
	{
		const timer_io_channels_t &chan = timer_io_channels[output];
		return view(io_timers[chan.timer_index].base).ch[chan.timer_channel - 1];
	}
};
