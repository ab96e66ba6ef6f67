// The RC-loss alarm before any failsafe_flags record exists (a program of its own, so that no
// other test has published one): nothing is known about manual control, so a flight and a
// disarm without it never sound the alarm.

#include "rc_loss_alarm.hpp"

#include <support/platform_environment.h>
#include <support/topic_watch.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/failsafe_flags.h>
#include <vEDO/topics/tune_control.h>
#include <vEDO/topics/vehicle_status.h>

#include <gtest/gtest.h>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, false);

namespace
{

TEST(RcLossAlarm, WithoutFailsafeFlagsManualControlIsNotTakenAsPresent)
{
	ASSERT_NE(orb_exists(ORB_ID(failsafe_flags), 0), 0) << "no flags published before this point";

	vyr_test::TopicRecorder<tune_control_s> tunes{ORB_ID(tune_control)};
	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
	events::rc_loss::RC_Loss_Alarm alarm;

	for (const bool armed : {true, false, false}) {
		vehicle_status_s s{};
		s.arming_state = armed ? vehicle_status_s::ARMING_STATE_ARMED : vehicle_status_s::ARMING_STATE_DISARMED;
		status_pub.publish(s);
		alarm.process();
	}

	EXPECT_TRUE(tunes.take().empty());

	// Flags saying manual control is lost (it never was there): still nothing.
	failsafe_flags_s flags{};
	flags.manual_control_signal_lost = true;
	vEDO::Publication<failsafe_flags_s> flags_pub{ORB_ID(failsafe_flags)};
	flags_pub.publish(flags);
	vehicle_status_s s{};
	s.arming_state = vehicle_status_s::ARMING_STATE_DISARMED;
	status_pub.publish(s);
	alarm.process();
	EXPECT_TRUE(tunes.take().empty());
}

} // namespace
