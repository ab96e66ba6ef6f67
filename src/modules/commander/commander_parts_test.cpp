// The commander's parts on their own: the user's mode intention, the throw launch state machine
// and the tune throttling of the indication.
#include "MulticopterThrowLaunch/MulticopterThrowLaunch.hpp"
#include "UserModeIntention.hpp"
#include "indication.hpp"

#include <support/platform_environment.h>
#include <support/topic_watch.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/tune_control.h>
#include <vEDO/topics/vehicle_local_position.h>

#include <vyr_common/log.h>

#include <gtest/gtest.h>

VYR_TEST_PLATFORM_ENVIRONMENT(10'000'000, true);

namespace
{

using vs = vehicle_status_s;

// Remembers what the intention told it; replaces nothing.
class RecordingHandler : public ModeChangeHandler
{
public:
	// Keeps only the latest nav_state and drops the source. last_change starts at -1, which no
	// uint8_t mode can equal, so an intention that never called the handler shows up as -1.
	void onUserIntendedNavStateChange(ModeChangeSource, uint8_t nav_state) override { last_change = nav_state; }
	uint8_t getReplacedModeIfAny(uint8_t nav_state) override { return nav_state; }
	uint8_t onDisarm(uint8_t stored_nav_state) override { return stored_nav_state; }
	int last_change{-1};
};

// Fixture for the intention tests. The tests edit status directly after the intention is built and
// expect its next decision to follow, so status stands in for the commander's live vehicle status.
class UserModeIntentionTest : public ::testing::Test
{
protected:
	UserModeIntentionTest()
	{
		status.arming_state = vs::ARMING_STATE_DISARMED;
		status.nav_state = vs::NAVIGATION_STATE_AUTO_LOITER;
	}

	// Members are built in declaration order: the checks take status, and the intention takes
	// status, checks and the handler. Moving intention above any of them would hand it objects
	// that are not built yet.
	vehicle_status_s status{};
	HealthAndArmingChecks checks{nullptr, status}; // nothing published: no mode can run
	RecordingHandler handler;
	UserModeIntention intention{status, checks, &handler};
};

TEST_F(UserModeIntentionTest, DisarmedAnythingGoesArmedOnlyWhatCanRunOrIsForced)
{
	EXPECT_FALSE(intention.everHadModeChange());
	EXPECT_TRUE(intention.change(vs::NAVIGATION_STATE_POSCTL));
	EXPECT_EQ(intention.get(), vs::NAVIGATION_STATE_POSCTL);
	EXPECT_EQ(handler.last_change, vs::NAVIGATION_STATE_POSCTL);
	// Reading this flag also clears it, so one change is reported once: the first call gives true,
	// the second false.
	EXPECT_TRUE(intention.getHadModeChangeAndClear());
	EXPECT_FALSE(intention.getHadModeChangeAndClear());

	status.arming_state = vs::ARMING_STATE_ARMED;
	// Now armed, and the checks have seen no data, so a mission cannot run and is refused. The
	// next request, for the mode already held, is refused too.
	EXPECT_FALSE(intention.change(vs::NAVIGATION_STATE_AUTO_MISSION));
	EXPECT_FALSE(intention.change(vs::NAVIGATION_STATE_POSCTL, ModeChangeSource::User, true));
	EXPECT_EQ(intention.get(), vs::NAVIGATION_STATE_POSCTL);
	// The two refusals above leave this flag alone, unlike everHadModeChange(), which the next
	// test shows to count a refused request.
	EXPECT_FALSE(intention.getHadModeChangeAndClear());
	// The last argument forces the change: landing is taken although the checks let no mode run.
	EXPECT_TRUE(intention.change(vs::NAVIGATION_STATE_AUTO_LAND, ModeChangeSource::User, false, true));
	EXPECT_EQ(intention.get(), vs::NAVIGATION_STATE_AUTO_LAND);
}

TEST_F(UserModeIntentionTest, TerminationRefusesEverythingAndARefusalStillCounts)
{
	status.arming_state = vs::ARMING_STATE_ARMED;
	status.nav_state = vs::NAVIGATION_STATE_TERMINATION;
	// The same forced landing that an armed vehicle accepts in the test above is refused here,
	// because nav_state is termination.
	EXPECT_FALSE(intention.change(vs::NAVIGATION_STATE_AUTO_LAND, ModeChangeSource::User, false, true));
	EXPECT_TRUE(intention.everHadModeChange());
	// The refused request left the intention at its starting mode, loiter.
	EXPECT_EQ(intention.get(), vs::NAVIGATION_STATE_AUTO_LOITER);
}

TEST_F(UserModeIntentionTest, DisarmRestoresTheModeChosenBeforeTakeoff)
{
	ASSERT_TRUE(intention.change(vs::NAVIGATION_STATE_STAB));
	// Takeoff replaces stabilized as the current intention, yet the earlier choice must be kept,
	// since onDisarm() has to bring it back.
	ASSERT_TRUE(intention.change(vs::NAVIGATION_STATE_AUTO_TAKEOFF));
	intention.onDisarm();
	EXPECT_EQ(intention.get(), vs::NAVIGATION_STATE_STAB);
}

class ThrowLaunchTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_log_initialize(); // console lines on log_message
		// Parameters outlive a test: DisablingReleasesTheLockdownAtOnce leaves COM_THROW_EN at 0,
		// so each test starts from defaults and enables it again.
		param_reset_all();
		const int32_t enabled = 1;
		param_set(param_find("COM_THROW_EN"), &enabled);
		// Built after the parameter is set, because the tests call updateParams() only when they
		// change it later.
		throw_launch = std::make_unique<MulticopterThrowLaunch>(nullptr);
	}

	// Publishes a local position that carries just a velocity and the current time. The z axis
	// points down, so a negative vz is climbing and a positive one falling.
	void velocity(float vx, float vy, float vz)
	{
		vehicle_local_position_s lpos{};
		lpos.timestamp = hrt_absolute_time();
		lpos.vx = vx;
		lpos.vy = vy;
		lpos.vz = vz;
		_lpos.publish(lpos);
	}

	using State = MulticopterThrowLaunch::ThrowLaunchState;
	std::unique_ptr<MulticopterThrowLaunch> throw_launch;
	vEDO::Publication<vehicle_local_position_s> _lpos{ORB_ID(vehicle_local_position)};
};

TEST_F(ThrowLaunchTest, MotorsStartOnlyAfterAFastEnoughThrowAndTheFall)
{
	vyr_test::LogLines lines;
	velocity(0.f, 0.f, 0.f);
	throw_launch->update(false);
	EXPECT_EQ(throw_launch->state(), State::IDLE);
	// Waiting on the ground already counts as in progress, so the motors are held back before the
	// vehicle is even armed.
	EXPECT_TRUE(throw_launch->isThrowLaunchInProgress());

	throw_launch->update(true);
	EXPECT_TRUE(throw_launch->isReadyToThrow());

	// Exactly COM_THROW_SPEED (5 m/s) is not a throw.
	velocity(3.f, 4.f, 0.f);
	throw_launch->update(true);
	EXPECT_EQ(throw_launch->state(), State::ARMED);
	EXPECT_FALSE(lines.contains("Throw detected"));

	// The speed is taken over all three axes: sqrt(9 + 16 + 1) is about 5.1 m/s, just above the
	// limit, while 3 and 4 alone give exactly 5.
	velocity(3.f, 4.f, -1.f);
	throw_launch->update(true);
	EXPECT_EQ(throw_launch->state(), State::UNSAFE);
	EXPECT_TRUE(lines.contains("Throw detected, motors will start once falling"));

	velocity(0.f, 0.f, -0.5f); // still rising
	throw_launch->update(true);
	EXPECT_EQ(throw_launch->state(), State::UNSAFE);
	EXPECT_FALSE(lines.contains("Throw and fall detected"));

	// The first downward velocity, even 0.2 m/s, ends the wait. The throw speed no longer matters
	// once the throw was detected.
	velocity(0.f, 0.f, 0.2f);
	throw_launch->update(true);
	EXPECT_EQ(throw_launch->state(), State::FLYING);
	EXPECT_FALSE(throw_launch->isThrowLaunchInProgress());
	EXPECT_TRUE(lines.contains("Throw and fall detected, starting motors"));

	throw_launch->update(false);
	EXPECT_EQ(throw_launch->state(), State::IDLE);
}

TEST_F(ThrowLaunchTest, DisablingReleasesTheLockdownAtOnce)
{
	throw_launch->update(false);
	throw_launch->update(true);
	ASSERT_TRUE(throw_launch->isThrowLaunchInProgress());

	const int32_t disabled = 0;
	param_set(param_find("COM_THROW_EN"), &disabled);
	// The new parameter value is handed over by this call; the update after it must leave the
	// armed state for DISABLED although the vehicle is still armed.
	throw_launch->updateParams();
	throw_launch->update(true);
	EXPECT_EQ(throw_launch->state(), State::DISABLED);
	EXPECT_FALSE(throw_launch->isThrowLaunchInProgress());
}

TEST(Indication, TunesAreThrottled)
{
	vyr_test::TopicRecorder<tune_control_s> tunes{ORB_ID(tune_control)};
	ASSERT_EQ(indication::buzzer_init(), 0);
	// take() hands over the records since the previous take, so each comparison below covers only
	// the tunes sent since the one before it.
	const auto ids = [&tunes]() {
		std::vector<int> out;

		for (const tune_control_s &t : tunes.take()) {
			out.push_back(t.tune_id);
		}

		return out;
	};

	// A stop requested every cycle goes out once.
	for (int i = 0; i < 5; i++) {
		indication::set_tune(tune_control_s::TUNE_ID_STOP);
		vyr_test_clock_advance(10'000);
	}

	EXPECT_EQ(ids(), std::vector<int>({tune_control_s::TUNE_ID_STOP}));
	indication::set_tune(tune_control_s::TUNE_ID_ARMING_WARNING);
	indication::set_tune(tune_control_s::TUNE_ID_STOP); // repeating: does not cut the 3 s tune
	indication::set_tune(tune_control_s::TUNE_ID_ARMING_WARNING); // nor does the same tune
	// Only 1 s of the 3 s arming warning has passed, so the next tune replaces it while it still
	// plays.
	vyr_test_clock_advance(1'000'000);
	indication::set_tune(tune_control_s::TUNE_ID_BATTERY_WARNING_SLOW); // another timed tune does
	EXPECT_EQ(ids(), std::vector<int>({tune_control_s::TUNE_ID_ARMING_WARNING, tune_control_s::TUNE_ID_BATTERY_WARNING_SLOW}));

	// After 0.9 s the battery tune is over, so a stop goes out again, and the second stop in a row
	// is swallowed.
	vyr_test_clock_advance(900'000);
	indication::set_tune(tune_control_s::TUNE_ID_STOP);
	indication::set_tune(tune_control_s::TUNE_ID_STOP);
	EXPECT_EQ(ids(), std::vector<int>({tune_control_s::TUNE_ID_STOP}));
	EXPECT_EQ(indication::buzzer_deinit(), 0);
	// The first deinit released the buzzer, so a second one has nothing to release and reports an
	// error.
	EXPECT_EQ(indication::buzzer_deinit(), -EINVAL);
}

} // namespace
