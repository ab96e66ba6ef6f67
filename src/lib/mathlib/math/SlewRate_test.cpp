/*
 * Tests the slew-rate limiter one update at a time from a forced start value, then over repeated
 * updates whose state carries from one call to the next.
 */
#include <gtest/gtest.h>

#include <lib/mathlib/math/SlewRate.hpp>

namespace
{

TEST(SlewRate, LimitsTheChangePerUpdateToRateTimesDt)
{
	struct Case {
		const char *name;
		float rate, start, target, dt, expected;
	};
	const Case cases[] = {
		{"small step passes", 2.f, 0.f, 0.01f, 0.01f, 0.01f},
		{"step exactly at the limit", 2.f, 0.f, 0.02f, 0.01f, 0.02f},
		{"large step up is limited", 2.f, 0.f, 5.f, 0.01f, 0.02f},
		{"large step down is limited", 2.f, 1.f, -5.f, 0.1f, 0.8f},
		{"zero dt holds", 2.f, 1.f, 5.f, 0.f, 1.f},
		{"zero rate holds", 0.f, 1.f, 5.f, 0.1f, 1.f},
		{"already there", 0.5f, 3.f, 3.f, 1.f, 3.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SlewRate<float> slew;
		slew.setSlewRate(c.rate);
		// update() steps from the stored output, so the start goes in first: from 1, rate 2 and dt
		// 0.1 allow 0.2, giving 0.8 for target -5.
		slew.setForcedValue(c.start);
		EXPECT_FLOAT_EQ(slew.update(c.target, c.dt), c.expected);
		EXPECT_FLOAT_EQ(slew.getState(), c.expected);
	}
}

TEST(SlewRate, RampsLinearlyToTheTargetAndStays)
{
	SlewRate<float> slew; // starts at 0
	slew.setSlewRate(0.5f);
	float out = 0.f;

	for (int i = 0; i < 10; i++) {
		out = slew.update(1.f, 0.1f);
	}

	EXPECT_NEAR(out, 0.5f, 1e-6f); // ten steps of 0.05; float sum rounding only

	for (int i = 0; i < 20; i++) {
		out = slew.update(1.f, 0.1f);
	}

	// Once less than 0.05 remains, the step is just that difference, so exact equality holds.
	EXPECT_EQ(out, 1.f);

	slew.setForcedValue(-2.f);
	EXPECT_EQ(slew.getState(), -2.f);
}

} // namespace
