// The takeoff state machine and its climb ramp.

#include "takeoff_handling.hpp"

#include <gtest/gtest.h>

namespace
{

constexpr uint64_t kSecondUs = 1000000;

TEST(TakeoffHandling, InitialRampValueCancelsTheHoverThrust)
{
	struct Case {
		float gain;
		float vz_init;
	};

	const Case cases[] = {{4.f, -2.451662f}, {0.f, -980.665f}, {-3.f, -980.665f}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.gain);
		TakeoffHandling takeoff;
		takeoff.generateInitialRampValue(c.gain);
		EXPECT_NEAR(takeoff.getInitialRampValue(), c.vz_init, 1e-3f);
	}
}

class TakeoffTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		_takeoff.setSpoolupTime(1.f);
		_takeoff.setTakeoffRampTime(3.f);
		_takeoff.generateInitialRampValue(4.f);
	}

	void step(bool armed, bool landed, bool want_takeoff, bool skip = false, uint64_t dt_us = 20000)
	{
		_now += dt_us;
		_takeoff.updateTakeoffState(armed, landed, want_takeoff, skip, _now);
	}

	TakeoffHandling _takeoff;
	uint64_t _now{kSecondUs};
};

TEST_F(TakeoffTest, SpoolupThenRampThenFlight)
{
	EXPECT_EQ(_takeoff.getTakeoffState(), TakeoffState::disarmed);
	step(true, true, true);
	EXPECT_EQ(_takeoff.getTakeoffState(), TakeoffState::spoolup);

	// Asking to take off before the motors spooled up changes nothing.
	step(true, true, true, false, kSecondUs - 40000);
	EXPECT_EQ(_takeoff.getTakeoffState(), TakeoffState::spoolup);
	EXPECT_NEAR(_takeoff.updateRamp(0.02f, 1.5f), -2.451662f, 1e-5f);

	step(true, true, false, false, 40000);
	EXPECT_EQ(_takeoff.getTakeoffState(), TakeoffState::ready_for_takeoff);
	EXPECT_NEAR(_takeoff.updateRamp(0.02f, 1.5f), -2.451662f, 1e-5f);

	step(true, true, true);
	ASSERT_EQ(_takeoff.getTakeoffState(), TakeoffState::rampup);

	// Ramp 3 s at dt 0.02 towards 1.5 m/s, a state step before each ramp step.
	struct Sample {
		int step;
		float limit;
	};

	const Sample samples[] = {{1, -2.425318f}, {75, -0.475831f}, {150, 1.5f}};
	float limit = 0.f;
	int n = 0;

	for (const Sample &s : samples) {
		for (; n < s.step; n++) {
			if (n > 0) {
				step(true, false, true);
				ASSERT_EQ(_takeoff.getTakeoffState(), TakeoffState::rampup) << n;
			}

			limit = _takeoff.updateRamp(0.02f, 1.5f);
		}

		EXPECT_NEAR(limit, s.limit, 2e-4f) << s.step;
	}

	// Whatever rounding left of the progress, the ramp ends within a step and the next state
	// update enters flight with the desired speed.
	if (_takeoff.getRampProgress() < 1.f) {
		step(true, false, true);
		limit = _takeoff.updateRamp(0.02f, 1.5f);
	}

	EXPECT_FLOAT_EQ(limit, 1.5f);
	step(true, false, true);
	EXPECT_EQ(_takeoff.getTakeoffState(), TakeoffState::flight);
	EXPECT_FLOAT_EQ(_takeoff.updateRamp(0.02f, 2.f), 2.f);

	// Landed: ready again; a new request starts a fresh ramp.
	step(true, true, false);
	EXPECT_EQ(_takeoff.getTakeoffState(), TakeoffState::ready_for_takeoff);
	step(true, true, true);
	EXPECT_EQ(_takeoff.getTakeoffState(), TakeoffState::rampup);
	EXPECT_FLOAT_EQ(_takeoff.getRampProgress(), 0.f);

	// Disarming ends it from any state.
	step(false, false, true);
	EXPECT_EQ(_takeoff.getTakeoffState(), TakeoffState::disarmed);
}

TEST_F(TakeoffTest, SkipGoesStraightToFlightAndZeroRampTimeEndsAtOnce)
{
	step(true, true, false, true);
	EXPECT_EQ(_takeoff.getTakeoffState(), TakeoffState::flight);
	step(false, true, false, true);
	EXPECT_EQ(_takeoff.getTakeoffState(), TakeoffState::disarmed);

	_takeoff.setTakeoffRampTime(0.f);
	step(true, true, true);
	step(true, true, true, false, kSecondUs);
	ASSERT_EQ(_takeoff.getTakeoffState(), TakeoffState::rampup);
	EXPECT_FLOAT_EQ(_takeoff.updateRamp(0.02f, 1.5f), 1.5f);
	EXPECT_FLOAT_EQ(_takeoff.getRampProgress(), 1.f);
	step(true, false, true);
	EXPECT_EQ(_takeoff.getTakeoffState(), TakeoffState::flight);
}

} // namespace
