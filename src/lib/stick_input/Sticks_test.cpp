// Stick input: usability of the record, shaping with dead zone and expo, and the horizontal
// stick helpers.

#include "Sticks.hpp"

#include <lib/parameters/param.h>

#include <support/platform_environment.h>
#include <vEDO/Publication.hpp>

#include <gtest/gtest.h>

#include <math.h>

using matrix::Vector2f;

namespace
{

// Publishes stick records and failsafe flags, runs checkAndUpdateStickInputs() and compares the
// getters with worked values. The fixture holds one Sticks object with its publishers, so state
// carries over between the calls inside a test, and some tests rely on that. The geometry helpers
// are static and are tested without the fixture.
VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

class SticksTest : public ::testing::Test
{
protected:
	// The expected shaped values hold only for the default dead zone.
	void SetUp() override { param_reset_all(); }

	void publish(float roll, float pitch, float yaw, float throttle, bool valid = true)
	{
		manual_control_setpoint_s manual{};
		manual.roll = roll;
		manual.pitch = pitch;
		manual.yaw = yaw;
		manual.throttle = throttle;
		// A non-zero value in one aux channel shows that aux3 arrives at index 2.
		manual.aux3 = 0.25f;
		manual.valid = valid;
		manual.timestamp = hrt_absolute_time();
		_manual_pub.publish(manual);
	}

	Sticks _sticks{nullptr};
	vEDO::Publication<manual_control_setpoint_s> _manual_pub{ORB_ID(manual_control_setpoint)};
	vEDO::Publication<failsafe_flags_s> _failsafe_pub{ORB_ID(failsafe_flags)};
};

TEST_F(SticksTest, ShapedWithDeadZoneAndExpo)
{
	// Worked for 0.55: (0.55 - 0.1) / 0.9 = 0.5, then 0.4 * 0.5 + 0.6 * 0.5^3 = 0.275. Negative
	// sticks mirror this, and 0.1 itself still gives zero.
	struct Case {
		float stick;
		float shaped;
	};

	// MAN_DEADZONE 0.1, expo 0.6: 0.55 lies halfway through the live travel.
	const Case cases[] = {{0.1f, 0.f}, {0.55f, 0.275f}, {0.8f, 0.593416f}, {1.f, 1.f}, {-0.55f, -0.275f}, {0.05f, 0.f}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.stick);
		// The same value on all four axes lets one expected number check each shaping getter.
		publish(c.stick, c.stick, c.stick, c.stick);
		ASSERT_TRUE(_sticks.checkAndUpdateStickInputs());
		EXPECT_NEAR(_sticks.getPitchRollExpo()(0), c.shaped, 1e-5f);
		EXPECT_NEAR(_sticks.getPitchRollExpo()(1), c.shaped, 1e-5f);
		// The expo is passed in here; 0.6 matches the constant built into getPitchRollExpo().
		EXPECT_NEAR(_sticks.getYawExpo(0.6f), c.shaped, 1e-5f);
		EXPECT_NEAR(_sticks.getThrottleZeroCenteredExpo(0.6f), c.shaped, 1e-5f);
	}
}

TEST_F(SticksTest, UnusableInputGivesZeroPositions)
{
	struct Case {
		const char *name;
		float roll;
		bool valid;
		bool available;
	};

	// The valid case runs first, so the zeros expected afterwards show that stored positions were
	// cleared, not that they were never set.
	const Case cases[] = {
		{"valid", 0.3f, true, true},
		{"not valid", 0.3f, false, false},
		{"a NaN stick", NAN, true, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		publish(c.roll, 0.4f, -0.2f, 0.5f, c.valid);
		EXPECT_EQ(_sticks.checkAndUpdateStickInputs(), c.available);
		EXPECT_EQ(_sticks.isAvailable(), c.available);

		if (c.available) {
			EXPECT_TRUE(matrix::isEqual(_sticks.getPosition(), matrix::Vector4f(0.3f, 0.4f, -0.2f, 0.5f), 0.f));
			// The pair is (pitch, roll), the reverse of the order in getPosition().
			EXPECT_TRUE(matrix::isEqual(_sticks.getPitchRoll(), Vector2f(0.4f, 0.3f), 0.f));
			EXPECT_FLOAT_EQ(_sticks.getAux()(2), 0.25f);

		} else {
			// Pitch, yaw and throttle are finite in the NaN case too, yet they are zeroed along
			// with roll.
			EXPECT_TRUE(matrix::isEqual(_sticks.getPosition(), matrix::Vector4f(0.f, 0.f, 0.f, 0.f), 0.f));
		}
	}
}

TEST_F(SticksTest, LostSignalEndsInputAndNothingNewKeepsIt)
{
	publish(0.3f, 0.f, 0.f, 0.f);
	ASSERT_TRUE(_sticks.checkAndUpdateStickInputs());

	// Nothing new: as before.
	EXPECT_TRUE(_sticks.checkAndUpdateStickInputs());
	// The stick keeps its last value, since a call without a new record leaves the positions
	// alone.
	EXPECT_FLOAT_EQ(_sticks.getRoll(), 0.3f);

	failsafe_flags_s flags{};
	flags.manual_control_signal_lost = false;
	_failsafe_pub.publish(flags);
	// A flag message without a lost signal leaves the input available.
	EXPECT_TRUE(_sticks.checkAndUpdateStickInputs());

	flags.manual_control_signal_lost = true;
	_failsafe_pub.publish(flags);
	// No stick record is waiting, so this call gets as far as reading the flags.
	EXPECT_FALSE(_sticks.checkAndUpdateStickInputs());
	EXPECT_FLOAT_EQ(_sticks.getRoll(), 0.f);
}

TEST(SticksGeometry, UnitLengthAndHeadingFrame)
{
	Vector2f diagonal(1.f, 1.f);
	Sticks::limitStickUnitLengthXY(diagonal);
	EXPECT_NEAR(diagonal(0), 0.70710678f, 1e-6f);
	EXPECT_NEAR(diagonal(1), 0.70710678f, 1e-6f);

	Vector2f half(0.5f, 0.5f);
	// Length 0.707 is below 1, so the vector must come back unchanged, hence the zero tolerance.
	Sticks::limitStickUnitLengthXY(half);
	EXPECT_TRUE(matrix::isEqual(half, Vector2f(0.5f, 0.5f), 0.f));

	struct Case {
		const char *name;
		float yaw, yaw_setpoint;
		Vector2f rotated;
	};

	// In the first case the setpoint of 90 degrees wins over a heading of 0 and turns forward into
	// east. In the second the NaN setpoint leaves the heading of 180 degrees, which turns forward
	// into south.
	const Case cases[] = {
		{"heading setpoint east", 0.f, 1.5707963f, Vector2f(0.f, 1.f)},
		{"no setpoint: the heading", 3.1415927f, NAN, Vector2f(-1.f, 0.f)},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Vector2f forward(1.f, 0.f);
		Sticks::rotateIntoHeadingFrameXY(forward, c.yaw, c.yaw_setpoint);
		EXPECT_NEAR(forward(0), c.rotated(0), 1e-6f);
		EXPECT_NEAR(forward(1), c.rotated(1), 1e-6f);
	}
}

} // namespace
