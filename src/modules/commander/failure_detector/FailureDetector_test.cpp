// The failure detector on records published as the estimator, the ESCs and the controllers would,
// with the test clock driven by hand, and the failure injector on commands.
#include "FailureDetector.hpp"

#include <lib/matrix/matrix/math.hpp>
#include <support/platform_environment.h>
#include <support/stdout_capture.h>
#include <support/test_params.h>
#include <support/topic_watch.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/vehicle_command_ack.h>

#include <gtest/gtest.h>

#include <math.h>
#include <memory>
#include <string>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using vs = vehicle_status_s;
// One simulated commander cycle. The first bad record only starts a delay, so n records span n - 1
// cycles; the expected trigger times below depend on this.
constexpr hrt_abstime kCycle = 10'000;

float rad(float deg) { return deg * static_cast<float>(M_PI) / 180.f; }

// Owns the publishers and the two structures that update() hands to the detector. Tests change
// status and control_mode directly, and the change counts from the next update(). The helpers
// advance the clock, publish and then update, in that order, so each record is new and carries the
// current time.
class FailureDetectorTest : public ::testing::Test
{
protected:
	// Also called by tests that loop over cases: a new detector on default parameters (after
	// the ones given, which the injector reads at construction).
	void SetUp() override { reset({}); }

	void reset(std::initializer_list<std::pair<const char *, float>> params)
	{
		param_reset_all();
		vyr_test::set_params(params);
		// Destroys the old detector first; assigning the new one alone would construct it while
		// the old one still exists.
		detector.reset();
		// A new subscriber sees the latest command: make it one for somebody else.
		vehicle_command_s other{};
		other.command = vehicle_command_s::VEHICLE_CMD_DO_SET_MODE;
		_command_pub.publish(other);
		detector = std::make_unique<FailureDetector>(nullptr);
		status = {};
		// Armed by default, because the ESC and motor checks raise nothing while disarmed.
		status.arming_state = vs::ARMING_STATE_ARMED;
		status.vehicle_type = vs::VEHICLE_TYPE_ROTARY_WING;
		control_mode = {};
		control_mode.flag_control_attitude_enabled = true;
		// Drops acknowledgements left from an earlier case, so that a test counts only its own.
		_acks.take();
	}

	bool update() { return detector->update(status, control_mode); }

	void publishAttitude(float roll_deg, float pitch_deg)
	{
		vehicle_attitude_s att{};
		att.timestamp = hrt_absolute_time();
		// Goes through a quaternion as the topic does, so the detector's own conversion back to
		// angles is tested too.
		matrix::Quatf(matrix::Eulerf(rad(roll_deg), rad(pitch_deg), 0.f)).copyTo(att.q);
		_attitude_pub.publish(att);
	}

	// Holds an attitude for a while, one record and one update per cycle.
	void holdAttitude(float roll_deg, float pitch_deg, hrt_abstime duration)
	{
		for (hrt_abstime t = 0; t < duration; t += kCycle) {
			vyr_test_clock_advance(kCycle);
			publishAttitude(roll_deg, pitch_deg);
			update();
		}
	}

	// Four motor ESCs reporting now: armed as the mask says, each drawing current_a.
	void publishEscs(uint8_t armed_flags, float current_a, float throttle)
	{
		actuator_motors_s motors{};
		motors.timestamp = hrt_absolute_time();

		// Motors beyond the four in use keep NaN; the loop below fills in the first four.
		for (float &c : motors.control) { c = NAN; }

		esc_status_s esc{};
		esc.timestamp = hrt_absolute_time();
		esc.esc_count = 4;
		esc.esc_online_flags = 0x0f;
		esc.esc_armed_flags = armed_flags;

		for (int i = 0; i < 4; i++) {
			esc.esc[i].timestamp = hrt_absolute_time();
			// Function 101 is the first motor, so slot i reports for motor index i.
			esc.esc[i].actuator_function = 101 + i;
			esc.esc[i].esc_current = current_a;
			esc.esc[i].esc_voltage = 16.f;
			esc.esc[i].esc_rpm = 5000;
			motors.control[i] = throttle;
		}

		_motors_pub.publish(motors);
		_esc_pub.publish(esc);
	}

	void runEscs(uint8_t armed_flags, float current_a, float throttle, hrt_abstime duration)
	{
		for (hrt_abstime t = 0; t < duration; t += kCycle) {
			vyr_test_clock_advance(kCycle);
			publishEscs(armed_flags, current_a, throttle);
			update();
		}
	}

	// The values used in this file are unit 101 for motors, type 0 for OK, 1 for off, 2 for
	// blocked and 4 for wrong telemetry, and instance 0 for all motors or the motor number counted
	// from 1.
	void inject(float unit, float type, float instance)
	{
		vehicle_command_s cmd{};
		cmd.timestamp = hrt_absolute_time();
		cmd.command = vehicle_command_s::VEHICLE_CMD_INJECT_FAILURE;
		cmd.param1 = unit;
		cmd.param2 = type;
		cmd.param3 = instance;
		_command_pub.publish(cmd);
	}

	std::vector<vehicle_command_ack_s> acks() { return _acks.take(); }

	std::unique_ptr<FailureDetector> detector;
	vehicle_status_s status{};
	vehicle_control_mode_s control_mode{};

private:
	vEDO::Publication<vehicle_attitude_s> _attitude_pub{ORB_ID(vehicle_attitude)};
	vEDO::Publication<esc_status_s> _esc_pub{ORB_ID(esc_status)};
	vEDO::Publication<actuator_motors_s> _motors_pub{ORB_ID(actuator_motors)};
	vEDO::Publication<vehicle_command_s> _command_pub{ORB_ID(vehicle_command)};
	vyr_test::TopicRecorder<vehicle_command_ack_s> _acks{ORB_ID(vehicle_command_ack)};
};

TEST_F(FailureDetectorTest, RollBeyondTheLimitIsAFailureAfterTheTriggerTimeAndClearsAtOnce)
{
	// 29 records span 280 ms, short of the 0.3 s trigger time. The two more below bring the span
	// to exactly 300 ms, which is enough.
	holdAttitude(65.f, 0.f, 290'000);
	EXPECT_FALSE(detector->getStatusFlags().roll) << "not before 0.3 s";
	holdAttitude(65.f, 0.f, 2 * kCycle);
	EXPECT_TRUE(detector->getStatusFlags().roll);
	// Roll is the lowest bit of the set, so a value of 1 also shows that no other flag is up.
	EXPECT_EQ(detector->getStatus().value, 1u);
	EXPECT_FALSE(detector->getStatusFlags().pitch);

	vyr_test_clock_advance(kCycle);
	// A single record below the limit is enough, as leaving the failure state has no delay.
	publishAttitude(59.f, 0.f);
	EXPECT_TRUE(update()) << "a change is reported";
	EXPECT_FALSE(detector->getStatusFlags().roll);
}

// Each case holds one attitude for 1 s, well past the trigger time, and compares the whole flag
// set, where 2 is the pitch bit. In the last case a body pitch of -20 degrees is 70 degrees away
// from level forward flight, so it raises pitch, not roll.
TEST_F(FailureDetectorTest, AttitudeLimitsTable)
{
	struct Case {
		const char *name;
		std::initializer_list<std::pair<const char *, float>> params;
		float roll_deg, pitch_deg;
		bool tailsitter_in_forward_flight;
		uint16_t expected;
	};
	const Case cases[] = {
		{"roll check off", {{"FD_FAIL_R", 0}}, 120.f, 0.f, false, 0},
		{"pitch beyond its limit", {}, 0.f, -70.f, false, 2},
		{"pitch within a raised limit", {{"FD_FAIL_P", 80}}, 0.f, -70.f, false, 0},
		{"tailsitter level in forward flight", {}, 0.f, -90.f, true, 0},
		{"tailsitter rolled in forward flight", {}, 0.f, -20.f, true, 2},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		reset(c.params);

		// Must follow reset(), which replaces status with a multicopter's.
		if (c.tailsitter_in_forward_flight) {
			status.is_vtol = status.is_vtol_tailsitter = true;
			status.vehicle_type = vs::VEHICLE_TYPE_FIXED_WING;
		}

		holdAttitude(c.roll_deg, c.pitch_deg, 1'000'000);
		EXPECT_EQ(detector->getStatus().value, c.expected);
	}
}

TEST_F(FailureDetectorTest, WithoutAttitudeControlTheAttitudeFlagsClear)
{
	holdAttitude(70.f, 70.f, 500'000);
	// Roll and pitch together: 1 + 2 = 3.
	ASSERT_EQ(detector->getStatus().value, 3u);

	control_mode.flag_control_attitude_enabled = false;
	// No new attitude is published here: losing attitude control alone clears the flags.
	EXPECT_TRUE(update());
	EXPECT_EQ(detector->getStatus().value, 0u);
	holdAttitude(70.f, 70.f, 500'000);
	EXPECT_EQ(detector->getStatus().value, 0u);
}

TEST_F(FailureDetectorTest, AnEscThatDoesNotArmLatchesUntilDisarmed)
{
	// The fourth of four ESCs is missing from the mask. As with roll, 29 records stay below the
	// 0.3 s delay and 31 reach it.
	runEscs(0b0111, 5.f, 0.5f, 290'000);
	EXPECT_FALSE(detector->getStatusFlags().arm_escs);
	runEscs(0b0111, 5.f, 0.5f, 2 * kCycle);
	EXPECT_TRUE(detector->getStatusFlags().arm_escs);

	// Half a second with all four armed would clear a flag that followed its input.
	runEscs(0b1111, 5.f, 0.5f, 500'000);
	EXPECT_TRUE(detector->getStatusFlags().arm_escs) << "kept while armed";

	status.arming_state = vs::ARMING_STATE_DISARMED;
	// One record is needed after disarming, because the ESC check runs only when a new esc_status
	// arrives.
	runEscs(0b1111, 5.f, 0.5f, kCycle);
	EXPECT_FALSE(detector->getStatusFlags().arm_escs);
}

// A ratio of 2 A asks for at least 1 A at throttle 0.5, so 0.8 A fails and 1.2 A passes. In the
// third case the current is too low as well, but the throttle is below the level from which motors
// are judged.
TEST_F(FailureDetectorTest, MotorCurrentBelowItsThrottleShareIsAFailureAfterTheTimeout)
{
	struct Case {
		const char *name;
		float current_a;
		float throttle;
		bool failed;
	};
	const Case cases[] = {
		{"0.8 A at throttle 0.5", 0.8f, 0.5f, true},
		{"1.2 A at throttle 0.5", 1.2f, 0.5f, false},
		{"0.1 A below the throttle threshold", 0.1f, 0.15f, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		reset({{"FD_ACT_MOT_C2T", 2}});
		// Nine records span 80 ms; the two that follow reach the 100 ms timeout.
		runEscs(0x0f, c.current_a, c.throttle, 100'000 - kCycle);
		EXPECT_FALSE(detector->getStatusFlags().motor) << "not before 100 ms";
		runEscs(0x0f, c.current_a, c.throttle, 2 * kCycle);
		EXPECT_EQ(detector->getStatusFlags().motor, c.failed);
		// All four motors draw the same current, so either the four lowest bits are set or none.
		EXPECT_EQ(detector->getMotorFailures(), c.failed ? 0x0f : 0);
	}

	// The under-current verdict stays until disarmed.
	runEscs(0x0f, 0.8f, 0.5f, 200'000);
	// A healthy current resets the timers but not the latched verdict.
	runEscs(0x0f, 5.f, 0.5f, 200'000);
	EXPECT_TRUE(detector->getStatusFlags().motor);
	status.arming_state = vs::ARMING_STATE_DISARMED;
	runEscs(0x0f, 5.f, 0.5f, kCycle);
	EXPECT_FALSE(detector->getStatusFlags().motor);
}

// Covers the way from a command to the stop mask, the acknowledgement and the console lines. Motor
// n maps to bit n - 1, so motor 3 gives 0x04 and all eight give 0xff. The rounding case would fail
// with truncation, which would turn 100.6, 0.7 and 2.9 into 100, 0 and 2. With injection disabled
// the command gets no answer at all, not even a refusal.
TEST_F(FailureDetectorTest, InjectionStopsMotorsOnlyWhenEnabled)
{
	struct Case {
		const char *name;
		bool enabled;
		float unit, type, instance;
		int expected_result; // -1: no acknowledgement
		uint16_t expected_stop_mask;
		int expected_lines;
	};
	const Case cases[] = {
		{"all motors off", true, 101, 1, 0, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED, 0xff, 8},
		{"motor 3 off", true, 101, 1, 3, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED, 0x04, 1},
		{"rounded parameters", true, 100.6f, 0.7f, 2.9f, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED, 0x04, 1},
		{"not a motor", true, 100, 1, 0, vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED, 0, 0},
		{"no ninth motor", true, 101, 1, 9, vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED, 0, 0},
		{"instance not a number", true, 101, 1, NAN, vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED, 0, 0},
		{"injection disabled", false, 101, 1, 0, -1, 0, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		reset({{"SYS_FAILURE_EN", c.enabled ? 1.f : 0.f}});
		inject(c.unit, c.type, c.instance);
		vyr_test::StdoutCapture out;
		// The injector runs at the start of update(), so one call handles the command. The capture
		// has to exist by then to catch the lines.
		update();
		const std::string text = out.text();

		const std::vector<vehicle_command_ack_s> answers = acks();

		if (c.expected_result < 0) {
			EXPECT_TRUE(answers.empty());

		} else {
			ASSERT_EQ(answers.size(), 1u);
			EXPECT_EQ(answers[0].command, vehicle_command_s::VEHICLE_CMD_INJECT_FAILURE);
			EXPECT_EQ(answers[0].result, c.expected_result);
		}

		EXPECT_EQ(detector->getMotorStopMask(), c.expected_stop_mask);

		int lines = 0;

		for (int motor = 1; motor <= 8; motor++) {
			const std::string line = "INFO  [failure_detector] CMD_INJECT_FAILURE, motor " + std::to_string(motor) + " off\n";
			// Adds 1 for each motor whose exact line was printed; motors that are not named add
			// nothing.
			lines += text.find(line) != std::string::npos;
		}

		EXPECT_EQ(lines, c.expected_lines) << text;
	}
}

TEST_F(FailureDetectorTest, InjectedTelemetryFailuresReachTheMotorCheck)
{
	reset({{"SYS_FAILURE_EN", 1}});
	// Gives each motor a history of healthy current, without which neither check would judge it.
	runEscs(0x0f, 5.f, 0.5f, 100'000);
	ASSERT_FALSE(detector->getStatusFlags().motor);

	// Wrong telemetry: a tenth of the current looks like a failing motor.
	inject(101, 4, 2);
	// The injected 0.5 A instead of 5 A has to last past the under-current timeout, hence 200 ms.
	// Only motor 2, bit 1, may fail.
	runEscs(0x0f, 5.f, 0.5f, 200'000);
	EXPECT_EQ(detector->getMotorFailures(), 0x02);

	// Blocked telemetry of a motor that reported current: its reports look timed out.
	reset({{"SYS_FAILURE_EN", 1}});
	// The new detector has no current history, and a motor without one cannot time out.
	runEscs(0x0f, 5.f, 0.5f, 100'000);
	inject(101, 2, 4);
	// One cycle suffices: the timeout verdict has no delay of its own once a report looks old.
	runEscs(0x0f, 5.f, 0.5f, kCycle);
	EXPECT_EQ(detector->getMotorFailures(), 0x08);

	inject(101, 0, 4);
	// The timeout bit does not latch, so the first fresh report clears it while still armed.
	runEscs(0x0f, 5.f, 0.5f, kCycle);
	EXPECT_EQ(detector->getMotorFailures(), 0x00) << "an OK injection restores the telemetry";
}

TEST_F(FailureDetectorTest, ImbalancedPropellerFromTheSelectedAccelerometer)
{
	vEDO::Publication<sensor_selection_s> selection_pub{ORB_ID(sensor_selection)};
	vEDO::PublicationMulti<vehicle_imu_status_s> imu0{ORB_ID(vehicle_imu_status)};
	vEDO::PublicationMulti<vehicle_imu_status_s> imu1{ORB_ID(vehicle_imu_status)};

	sensor_selection_s selection{};
	selection.timestamp = hrt_absolute_time();
	selection.accel_device_id = 2222;
	// Published once; the detector remembers the selected id for the whole loop.
	selection_pub.publish(selection);

	// Strong horizontal vibration on the selected IMU (the second instance) only.
	for (int i = 0; i < 300; i++) {
		vyr_test_clock_advance(100'000);
		vehicle_imu_status_s calm{};
		calm.timestamp = hrt_absolute_time();
		calm.accel_device_id = 1111;
		// Equal variances on the three axes give a metric of 0, so reading this IMU by mistake
		// could not reach the expected value.
		calm.var_accel[0] = calm.var_accel[1] = calm.var_accel[2] = 0.01f;
		imu0.publish(calm);

		vehicle_imu_status_s shaking = calm;
		shaking.accel_device_id = 2222;
		shaking.var_accel[0] = shaking.var_accel[1] = 4900.f; // sqrt 70
		// Counts as no vertical vibration, leaving the full 70 as the metric, and shows that NaN
		// does not spoil the filter.
		shaking.var_accel[2] = NAN;
		imu1.publish(shaking);
		update();
	}

	// 300 steps of 0.1 s are 30 s, six times the 5 s time constant, so the filter is within about
	// 0.3 percent of 70.
	EXPECT_NEAR(detector->getImbalancedPropMetric(), 70.f, 1.f);
	EXPECT_TRUE(detector->getStatusFlags().imbalanced_prop);
}

} // namespace
