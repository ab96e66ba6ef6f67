// fw_rate_control driven through its topics: each test publishes the vehicle state, setpoints and
// gyro samples on the test clock and reads the torque and thrust the module publishes.

#include "fw_rate_control.hpp"

#include <lib/parameters/param.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <support/command.h>
#include <support/platform_environment.h>
#include <support/test_clock_driver.h>
#include <support/test_params.h>
#include <support/rate_control_topic_test.h>
#include <support/topic_watch.h>

#include <gtest/gtest.h>

#include <math.h>

// Declared here because the fixture takes the command as a template argument and the module's
// header does not declare it.
extern "C" int fw_rate_control_main(int argc, char *argv[]);

namespace
{

using matrix::Vector3f;
using vyr_test::PublicationCounter;
using vyr_test::set_param;
using vyr_test::set_params;

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

// One degree in radians, for the acro rate limits, which are set in degrees per second.
constexpr float kFwRateDeg = 0.017453292f;

// The tests fill these by position: {true, false, true} is acro, {true, false, false} is direct
// manual, and {} leaves the attitude and rate loops on without sticks.
struct FwRateFlags {
	bool manual{false};
	bool attitude{true};
	bool rates{true};
};

// A named array is needed because a string literal cannot be a template argument.
constexpr char kFwRateModuleName[] = "fw_rate_control";

class FwRateControlTest : public vyr_test::RateControlTopicTest<fw_rate_control_main, kFwRateModuleName,
	vyr::wq_configurations::nav_and_controllers>
{
protected:
	void SetUp() override
	{
		ModuleTopicTest::SetUp();
		// The zero timestamp makes this record too old to be used, so tests that never call
		// airspeed() run at a scaling of 1.
		_airspeed_pub.publish(airspeed_validated_s{}); // stale: trim airspeed
	}

	// A fixed wing in flight with the attitude and rate loops unless told otherwise.
	void vehicle(const FwRateFlags &f = {}, bool landed = false, bool tailsitter = false,
		     uint8_t type = vehicle_status_s::VEHICLE_TYPE_FIXED_WING, bool vtol = false)
	{
		vehicle_status_s s{};
		s.vehicle_type = type;
		// A tailsitter is marked as a VTOL too, so a test cannot set up the one without the other.
		s.is_vtol = vtol || tailsitter;
		s.is_vtol_tailsitter = tailsitter;
		s.timestamp = hrt_absolute_time();
		_vehicle_status_pub.publish(s);

		vehicle_control_mode_s m{};
		m.flag_armed = true;
		m.flag_control_manual_enabled = f.manual;
		m.flag_control_attitude_enabled = f.attitude;
		m.flag_control_rates_enabled = f.rates;
		m.timestamp = hrt_absolute_time();
		_mode_pub.publish(m);

		vehicle_land_detected_s l{};
		l.landed = landed;
		l.timestamp = hrt_absolute_time();
		_land_pub.publish(l);
	}

	void rates_setpoint(float roll, float pitch, float yaw, float thrust_x = 0.5f, bool reset_integral = false)
	{
		vehicle_rates_setpoint_s sp{};
		sp.roll = roll;
		sp.pitch = pitch;
		sp.yaw = yaw;
		sp.thrust_body[0] = thrust_x;
		sp.reset_integral = reset_integral;
		sp.timestamp = hrt_absolute_time();
		_rates_sp_pub.publish(sp);
	}

	void sticks(float roll, float pitch, float yaw, float throttle, float flaps = 0.f, float aux1 = 0.f)
	{
		manual_control_setpoint_s m{};
		m.roll = roll;
		m.pitch = pitch;
		m.yaw = yaw;
		m.throttle = throttle;
		m.flaps = flaps;
		m.aux1 = aux1;
		m.timestamp = hrt_absolute_time();
		_manual_pub.publish(m);
	}

	void airspeed(float calibrated)
	{
		airspeed_validated_s a{};
		a.calibrated_airspeed_m_s = calibrated;
		// Stamped one spacing ahead because gyro() moves the clock by that much before the module
		// runs; the record is then exactly as old as the cycle that reads it.
		a.timestamp = hrt_absolute_time() + _spacing_us;
		_airspeed_pub.publish(a);
	}

	// One gyro sample _spacing_us after the previous one; returns after the module's cycle.
	void gyro(Vector3f rates = {}, Vector3f accel = {})
	{
		vyr_test_clock_advance(_spacing_us);
		vehicle_angular_velocity_s sample{};
		rates.copyTo(sample.xyz);
		accel.copyTo(sample.xyz_derivative);
		sample.timestamp = sample.timestamp_sample = hrt_absolute_time();
		_gyro_pub.publish(sample);
		ASSERT_TRUE(_probe->flush());
	}

	// Takes the record out of the subscription, so each call needs a new cycle before it. A
	// missing record is only an expectation failure, because gtest's fatal assertions need a
	// function returning void.
	Vector3f torque()
	{
		vehicle_torque_setpoint_s record{};
		EXPECT_TRUE(_torque_sub.update(&record)) << "no new torque setpoint";
		return Vector3f(record.xyz);
	}

	// Also checks with each reading that no sideways or vertical thrust goes out.
	float thrust_x()
	{
		vehicle_thrust_setpoint_s record{};
		EXPECT_TRUE(_thrust_sub.update(&record)) << "no new thrust setpoint";
		EXPECT_EQ(record.xyz[1], 0.f);
		EXPECT_EQ(record.xyz[2], 0.f);
		return record.xyz[0];
	}

	// Gives the integral as it stands after the cycle, resets included, because the module fills
	// the status after its update.
	Vector3f integral()
	{
		rate_ctrl_status_s record{};
		EXPECT_TRUE(_status_sub.update(&record)) << "no new rate controller status";
		return Vector3f(record.rollspeed_integ, record.pitchspeed_integ, record.yawspeed_integ);
	}

	// Adds the surface topics and the counters to what the base class empties, so that one case
	// does not see the output of the case before it. A new subscription or counter in this fixture
	// belongs here too.
	void drain() override
	{
		RateControlTopicTest::drain();
		normalized_unsigned_setpoint_s surface;
		_flaps_sub.update(&surface);
		_spoilers_sub.update(&surface);
		_torque_count.take();
		_torque_fw_count.take();
		_thrust_fw_count.take();
		_controls_count.take();
		_controls1_count.take();
	}

	// 4 ms lies between the module's shortest and longest step, so after the first cycle the step
	// equals the spacing.
	uint64_t _spacing_us{4000};

	vEDO::Publication<airspeed_validated_s> _airspeed_pub{ORB_ID(airspeed_validated)};

	vEDO::Subscription _flaps_sub{ORB_ID(flaps_setpoint)};
	vEDO::Subscription _spoilers_sub{ORB_ID(spoilers_setpoint)};

	PublicationCounter _torque_fw_count{ORB_ID(vehicle_torque_setpoint_virtual_fw)};
	PublicationCounter _thrust_fw_count{ORB_ID(vehicle_thrust_setpoint_virtual_fw)};
	PublicationCounter _controls1_count{ORB_ID(actuator_controls_status_1)};
};

TEST_F(FwRateControlTest, LandedGivesProportionalAndFeedForwardOnly)
{
	// The attitude loop's answer to half roll and half pitch stick, level, at trim airspeed.
	start();
	// On the ground the integral stays at zero, so repeated cycles must give identical torque.
	vehicle({}, true);
	rates_setpoint(0.981748f, -0.654498f, 0.f, 0.5f, true);

	for (int i = 0; i < 3; i++) {
		gyro();
		const Vector3f t = torque();
		// With zero gyro rates the error equals the setpoint: roll gives 0.981748 * (0.05 + 0.5) =
		// 0.539961, and pitch gives -0.654498 * 0.58 = -0.379609.
		EXPECT_NEAR(t(0), 0.539961f, 1e-5f);
		EXPECT_NEAR(t(1), -0.379609f, 1e-5f);
		EXPECT_NEAR(t(2), 0.f, 1e-6f);
		EXPECT_FLOAT_EQ(thrust_x(), 0.5f);
		EXPECT_EQ(integral().norm(), 0.f);
	}
}

TEST_F(FwRateControlTest, AirspeedScalesTheEffort)
{
	struct Case {
		const char *name;
		float airspeed; // NAN: none
		bool scale_enabled;
		float scaling;
	};

	const Case cases[] = {
		{"no airspeed: trim", NAN, true, 1.f},
		{"twice the trim airspeed", 30.f, true, 0.5f},
		{"half the trim airspeed", 7.5f, true, 2.f},
		{"below the stall speed: as at the stall speed", 3.f, true, 15.f / 7.f},
		{"scaling off", 30.f, false, 1.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The damping gain and the roll trim are set to non-zero values so that each term of the
		// torque, with its own power of the scaling, shows up in the sum.
		set_params({{"FW_ARSP_SCALE_EN", c.scale_enabled ? 1.f : 0.f}, {"FW_RR_D", 0.01f}, {"TRIM_ROLL", 0.05f}});
		start();
		vehicle();

		if (isfinite(c.airspeed)) {
			airspeed(c.airspeed);
		}

		// Error 0.2 rad/s, setpoint 0.4 rad/s, angular acceleration 2 rad/s^2.
		rates_setpoint(0.4f, 0.f, 0.f);
		gyro(Vector3f(0.2f, 0.f, 0.f), Vector3f(2.f, 0.f, 0.f));
		const float s = c.scaling;
		const float first = torque()(0);
		// At a scaling of 1 this is 0.01 - 0.02 + 0.2 + 0.05 = 0.24. At 0.5 the feed-forward
		// halves while the other terms are quartered: -0.0025 + 0.1 + 0.0125 = 0.11.
		EXPECT_NEAR(first, s * s * (0.05f * 0.2f - 0.01f * 2.f) + s * 0.5f * 0.4f + s * s * 0.05f, 1e-5f);

		// The integral acts with the square of the scaling too.
		if (isfinite(c.airspeed)) {
			airspeed(c.airspeed);
		}

		// A cycle's output uses the integral from before its own step. The first torque therefore
		// holds none of it, and the second differs from the first by exactly this value times the
		// square of the scaling.
		const float i = integral()(0);
		ASSERT_GT(i, 0.f);
		gyro(Vector3f(0.2f, 0.f, 0.f), Vector3f(2.f, 0.f, 0.f));
		EXPECT_NEAR(torque()(0) - first, s * s * i, 1e-6f);
		stop();
		param_reset_all();
	}
}

TEST_F(FwRateControlTest, TrimIsScheduledWithAirspeed)
{
	struct Case {
		const char *name;
		float airspeed;
		float roll_trim;
	};

	// Increments 0.1 at FW_AIRSPD_MIN 10, 0 at TRIM 15, 0.2 at MAX 20.
	const Case cases[] = {
		{"halfway to the minimum", 12.5f, 0.05f},
		{"exactly trim: the upper branch adds nothing", 15.f, 0.f},
		{"halfway to the maximum", 17.5f, 0.1f},
		{"below the minimum: held", 5.f, 0.1f},
		{"above the maximum: held", 25.f, 0.2f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// With scaling off and the roll gains at zero, the scheduled increment is all that is left
		// in the roll torque.
		set_params({{"FW_ARSP_SCALE_EN", 0.f}, {"FW_RR_P", 0.f}, {"FW_RR_I", 0.f}, {"FW_RR_FF", 0.f},
			{"FW_DTRIM_R_VMIN", 0.1f}, {"FW_DTRIM_R_VMAX", 0.2f}});
		start();
		vehicle();
		airspeed(c.airspeed);
		rates_setpoint(0.f, 0.f, 0.f);
		gyro();
		EXPECT_NEAR(torque()(0), c.roll_trim, 1e-6f);
		stop();
		param_reset_all();
	}
}

TEST_F(FwRateControlTest, AcroTurnsTheSticksIntoRates)
{
	struct Case {
		const char *name;
		bool tailsitter;
		float roll, pitch, yaw; // published rate setpoint, rad/s
	};

	// Sticks: roll 0.5, pitch 0.5, yaw 0.2.
	const Case cases[] = {
		{"plane", false, 45.f * kFwRateDeg, -45.f * kFwRateDeg, 9.f * kFwRateDeg},
		{"tailsitter: given in the hover frame", true, 9.f * kFwRateDeg, -45.f * kFwRateDeg, -45.f * kFwRateDeg},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		start();
		// Attitude control is off and rate control on, which makes the module turn the sticks into
		// rates itself.
		vehicle({true, false, true}, false, c.tailsitter);
		sticks(0.5f, 0.5f, 0.2f, 0.f);
		gyro();

		vehicle_rates_setpoint_s sp{};
		ASSERT_TRUE(_rates_sp_sub.update(&sp));
		EXPECT_NEAR(sp.roll, c.roll, 1e-5f);
		EXPECT_NEAR(sp.pitch, c.pitch, 1e-5f);
		EXPECT_NEAR(sp.yaw, c.yaw, 1e-5f);
		// The centred throttle stick, 0, maps to half thrust.
		EXPECT_FLOAT_EQ(sp.thrust_body[0], 0.5f);
		EXPECT_FLOAT_EQ(thrust_x(), 0.5f);

		if (!c.tailsitter) {
			// Without the yaw loop the rudder follows the stick and the yaw integral stays 0.
			const Vector3f t = torque();
			// The stick value itself must come out. Flying the yaw rate of 9 deg/s would have
			// given about 0.055 instead.
			EXPECT_NEAR(t(2), 0.2f, 1e-6f);
			gyro();
			const Vector3f i = integral();
			EXPECT_EQ(i(2), 0.f);
			EXPECT_GT(i(0), 0.f);
		}

		stop();
	}

	// With the yaw loop, the yaw rate setpoint is flown.
	set_param("FW_ACRO_YAW_EN", 1.f);
	start();
	vehicle({true, false, true});
	sticks(0.f, 0.f, 0.2f, 0.f);
	gyro();
	// The gyro reads zero, so error and setpoint are both 9 deg/s, 0.157 rad/s: the proportional
	// gain 0.05 and the feed-forward 0.3 together give about 0.055.
	EXPECT_NEAR(torque()(2), (0.05f + 0.3f) * 9.f * kFwRateDeg, 1e-5f);
}

TEST_F(FwRateControlTest, DirectManualPassesTheSticksThrough)
{
	set_params({{"FW_MAN_R_SC", 0.5f}, {"TRIM_PITCH", 0.1f}, {"TRIM_YAW", -0.1f}});
	start();
	vehicle({true, false, false});
	sticks(0.8f, 0.5f, -1.f, 0.5f);
	gyro();
	const Vector3f t = torque();
	// Roll is 0.8 * 0.5 = 0.4. Pitch is -0.5 + 0.1 = -0.4, with the stick's sign turned but not
	// the trim's. Yaw would be -1 - 0.1 = -1.1 and is held at -1.
	EXPECT_NEAR(t(0), 0.4f, 1e-6f);
	EXPECT_NEAR(t(1), -0.4f, 1e-6f);
	EXPECT_NEAR(t(2), -1.f, 1e-6f) << "limited";
	// The throttle stick at 0.5 gives (0.5 + 1) / 2 = 0.75.
	EXPECT_FLOAT_EQ(thrust_x(), 0.75f);
}

TEST_F(FwRateControlTest, FlapsAndSpoilersFromTheSticks)
{
	struct Case {
		const char *name;
		float spoilers_man;
		float flaps_stick, aux1;
		float flaps, spoilers;
	};

	const Case cases[] = {
		{"flaps stick fully back", 0.f, -1.f, 0.5f, 0.f, 0.f},
		{"flaps half", 0.f, 0.5f, 0.5f, 0.5f, 0.f},
		{"spoilers on the flaps channel", 1.f, 0.6f, 0.2f, 0.6f, 0.6f},
		{"spoilers on aux1", 2.f, 0.6f, 0.2f, 0.6f, 0.2f},
		{"non-finite sticks", 2.f, NAN, NAN, 0.f, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_param("FW_SPOILERS_MAN", c.spoilers_man);
		start();
		// Direct manual flight, so no rate setpoint is needed for the module to publish the
		// surfaces.
		vehicle({true, false, false});
		sticks(0.f, 0.f, 0.f, 0.f, c.flaps_stick, c.aux1);
		gyro();
		normalized_unsigned_setpoint_s flaps{};
		normalized_unsigned_setpoint_s spoilers{};
		ASSERT_TRUE(_flaps_sub.update(&flaps));
		ASSERT_TRUE(_spoilers_sub.update(&spoilers));
		EXPECT_FLOAT_EQ(flaps.normalized_setpoint, c.flaps);
		EXPECT_FLOAT_EQ(spoilers.normalized_setpoint, c.spoilers);
		stop();
		param_reset_all();
	}

	// Outside manual flight none are published.
	start();
	vehicle();
	rates_setpoint(0.f, 0.f, 0.f);
	gyro();
	normalized_unsigned_setpoint_s flaps{};
	EXPECT_FALSE(_flaps_sub.update(&flaps));
}

TEST_F(FwRateControlTest, TailsitterControlsTheWingAxesInTheHoverFrame)
{
	start();
	// Landed, so the integral stays at zero and the expected torques hold only the proportional
	// and feed-forward parts.
	vehicle({}, true, true);
	gyro(); // the tailsitter flag counts from the next cycle on

	// A hover-frame yaw-rate setpoint of 0.4 rad/s is the wing's roll rate -0.4; the hover yaw
	// gyro 0.1 rad/s its roll rate -0.1. The wing's roll torque goes out as hover yaw torque.
	rates_setpoint(0.f, 0.f, 0.4f);
	gyro(Vector3f(0.f, 0.f, 0.1f));
	const Vector3f t = torque();
	// The rate error is -0.4 - (-0.1) = -0.3, so the wing's roll torque is -0.015 - 0.2 = -0.215,
	// and +0.215 is expected on the hover yaw axis.
	const float wing_roll = 0.05f * (-0.3f) + 0.5f * (-0.4f);
	EXPECT_NEAR(t(0), 0.f, 1e-6f);
	EXPECT_NEAR(t(2), -wing_roll, 1e-6f);

	// And a hover roll-rate setpoint is the wing's yaw rate.
	rates_setpoint(0.2f, 0.f, 0.f);
	gyro(Vector3f(0.2f, 0.f, 0.f));
	// The measured rate equals the setpoint, so only the yaw feed-forward is left: 0.3 * 0.2 =
	// 0.06.
	EXPECT_NEAR(torque()(0), 0.3f * 0.2f, 1e-6f);
}

TEST_F(FwRateControlTest, ControlPowerAfterEveryHalfSecondOfCycleTime)
{
	struct Case {
		const char *name;
		uint64_t spacing_us;
		int silent; // cycles after the first without a record
		int published_at;
	};

	// The first cycle counts 40 ms (the longest step); each step counts at least 2 ms.
	const Case cases[] = {
		{"3 ms steps", 3000, 153, 154},
		{"1 ms steps count 2 ms", 1000, 229, 230},
	};

	// At 3 ms the sum is 0.04 + 153 * 0.003 = 0.499 s in the last silent cycle and 0.502 s in the
	// next. At 1 ms it is 0.498 s and then nominally 0.5 s; the case relies on the sum of float
	// steps ending just above the limit.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		_spacing_us = c.spacing_us;
		start();
		vehicle({true, false, false});
		// The sticks do not move again, so the torque changes only in the first cycle and that
		// single step is all the energy in the window.
		sticks(0.5f, 0.f, 0.f, 0.f);
		gyro(); // the torque steps from 0 to 0.5 within 40 ms

		for (int i = 0; i < c.silent; i++) {
			gyro();
		}

		EXPECT_EQ(_controls_count.take(), 0u);

		for (int i = c.silent; i < c.published_at; i++) {
			gyro();
		}

		EXPECT_EQ(_controls_count.take(), 1u);
		actuator_controls_status_s status{};
		ASSERT_TRUE(_controls_sub.update(&status));
		const float period = 0.04f + c.published_at * fmaxf(c.spacing_us * 1e-6f, 0.002f);
		// The step adds 0.5 squared times 40 ms, 0.01, which averages to about 0.0199 over 0.502
		// s.
		EXPECT_NEAR(status.control_power[0], 0.25f * 0.04f / period, 1e-5f);
		EXPECT_EQ(status.control_power[1], 0.f);

		vehicle_torque_setpoint_s torque{};
		ASSERT_TRUE(_torque_sub.update(&torque));
		// The power record takes its time from the torque setpoint of the cycle that closed the
		// window, which is the newest one here.
		EXPECT_EQ(status.timestamp, torque.timestamp);
		stop();
	}
}

TEST_F(FwRateControlTest, IntegralIsResetOnTheGroundOnRequestAndOnANonFiniteOutput)
{
	// A trim different from zero tells the fallback to the trim apart from a plain zero output.
	set_param("TRIM_ROLL", 0.1f);
	start();
	vehicle();
	rates_setpoint(0.3f, 0.f, 0.f);
	gyro();
	gyro();
	EXPECT_GT(integral()(0), 0.f);

	// A non-finite output gives the trim and forgets the integral.
	gyro(Vector3f(NAN, 0.f, 0.f));
	EXPECT_NEAR(torque()(0), 0.1f, 1e-6f);
	EXPECT_EQ(integral()(0), 0.f);

	// The request of a setpoint counts from the cycle after it arrived: each cycle then starts
	// from 0 and integrates one step.
	struct Case {
		const char *name;
		bool landed;
		bool reset_request;
		int steps_after_three_cycles;
	};

	// The module keeps running through these cases. With a standing request the first cycle adds a
	// step, and the second and third each clear it and add one again, so one step remains instead
	// of three.
	const Case cases[] = {
		{"flying", false, false, 3},
		{"landed", true, false, 0},
		{"asked by the attitude loop", false, true, 1},
	};

	float one_step = 0.f;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vehicle({}, c.landed);
		rates_setpoint(0.3f, 0.f, 0.f, 0.5f, c.reset_request);
		gyro();

		// Measured once, in the first cycle of the flying case. The error stays at 0.3 rad/s
		// throughout, so each later step has the same size.
		if (one_step == 0.f) {
			one_step = integral()(0);
			ASSERT_GT(one_step, 0.f);
		}

		gyro();
		gyro();
		EXPECT_NEAR(integral()(0), c.steps_after_three_cycles * one_step, 1e-7f);
		// A landed cycle clears the integral, so the next case starts from zero without a restart.
		vehicle({}, true);
		gyro();
		drain();
	}
}

TEST_F(FwRateControlTest, SaturationFromTheAllocationThatFliesTheAxis)
{
	struct Case {
		const char *name;
		bool vtol;
		float diff_thrust; // VT_FW_DIFTHR_EN
		uint8_t saturated_instance;
		bool frozen;
	};

	// A positive roll error against an allocation that cannot give more positive roll torque:
	// the roll integral must not grow, if that allocation is the one flying roll.
	const Case cases[] = {
		{"plane: its only allocation", false, 0.f, 0, true},
		{"VTOL: the surfaces' allocation", true, 0.f, 1, true},
		{"VTOL: the rotors' allocation does not fly roll", true, 0.f, 0, false},
		{"VTOL with rotor roll: the rotors' allocation", true, 2.f, 0, true},
		{"VTOL with rotor roll: not the surfaces'", true, 2.f, 1, false},
	};

	vEDO::PublicationMulti<control_allocator_status_s> status_pub[2] {
		vEDO::PublicationMulti<control_allocator_status_s>{ORB_ID(control_allocator_status)},
		vEDO::PublicationMulti<control_allocator_status_s>{ORB_ID(control_allocator_status)},
	};
	// The order of advertising assigns the instances: the first publisher becomes instance 0 and
	// the second instance 1, the indices by which the module subscribes.
	ASSERT_TRUE(status_pub[0].advertise());
	ASSERT_TRUE(status_pub[1].advertise());

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The value 2 is the roll bit, which hands the roll axis to the rotors' allocation.
		set_param("VT_FW_DIFTHR_EN", c.diff_thrust);
		start(c.vtol ? "start vtol" : "start");
		vehicle({}, false, false, vehicle_status_s::VEHICLE_TYPE_FIXED_WING, c.vtol);
		rates_setpoint(0.3f, 0.f, 0.f);
		gyro(); // the vehicle status counts from here

		control_allocator_status_s status{};
		status.unallocated_torque[0] = 0.2f;
		status.timestamp = hrt_absolute_time();
		// Only the instance under test reports saturation, so a roll integral that follows the
		// wrong allocation gives the opposite result.
		status_pub[c.saturated_instance].publish(status);
		integral();
		gyro();
		const float before = integral()(0);
		gyro();
		// The flags are read before the rate update, so the cycle above already ran with them.
		// From then on a frozen integral must stay exactly equal, not merely close.
		EXPECT_EQ(integral()(0) == before, c.frozen) << before;

		// Saturation gone: it grows again.
		status.unallocated_torque[0] = 0.f;
		status.timestamp = hrt_absolute_time();
		// Besides letting the integral grow again, this leaves an unsaturated record as the last
		// one on the topic, so the module started for the next case does not begin with a stale
		// saturation.
		status_pub[c.saturated_instance].publish(status);
		gyro();
		const float after = integral()(0);
		gyro();
		EXPECT_GT(integral()(0), after);
		stop();
		param_reset_all();
	}
}

TEST_F(FwRateControlTest, BatteryScalesTheThrust)
{
	vEDO::Publication<battery_status_s> battery_pub{ORB_ID(battery_status)};
	set_param("FW_BAT_SCALE_EN", 1.f);
	start();
	vehicle();
	// One battery record is enough for the whole test, as the module keeps the last valid scale.
	battery_status_s battery{};
	battery.connected = true;
	battery.scale = 1.2f;
	battery.timestamp = hrt_absolute_time();
	battery_pub.publish(battery);

	rates_setpoint(0.f, 0.f, 0.f, 0.05f);
	gyro();
	EXPECT_FLOAT_EQ(thrust_x(), 0.05f) << "idle thrust is not scaled";

	rates_setpoint(0.f, 0.f, 0.f, 0.5f);
	gyro();
	// The scale applies above a thrust of 0.1: 0.5 * 1.2 = 0.6.
	EXPECT_FLOAT_EQ(thrust_x(), 0.6f);

	rates_setpoint(0.f, 0.f, 0.f, NAN);
	gyro();
	// A thrust that is not a number becomes 0 before the scaling is considered.
	EXPECT_EQ(thrust_x(), 0.f);
}

TEST_F(FwRateControlTest, VtolAndMulticopterOutputs)
{
	struct Case {
		const char *name;
		const char *args;
		uint8_t type;
		bool vtol;
		uint32_t plain, virtual_fw;
	};

	const Case cases[] = {
		{"VTOL flavour: the virtual topics", "start vtol", vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, true, 0, 1},
		{"multicopter: nothing", "start", vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, false, 0, 0},
		{"plane: the allocator's topics", "start", vehicle_status_s::VEHICLE_TYPE_FIXED_WING, false, 1, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		start(c.args);
		vehicle({}, false, false, c.type, c.vtol);
		rates_setpoint(0.f, 0.f, 0.f);
		gyro();
		// Counts and not values are compared, so a cycle that published twice, or on both sets of
		// topics, would fail as well.
		EXPECT_EQ(_torque_count.take(), c.plain);
		EXPECT_EQ(_torque_fw_count.take(), c.virtual_fw);
		EXPECT_EQ(_thrust_fw_count.take(), c.virtual_fw);
		stop();
	}

	// The VTOL flavour's control power goes out on the second instance.
	_spacing_us = 10000;
	start("start vtol");
	vehicle({}, false, false, vehicle_status_s::VEHICLE_TYPE_FIXED_WING, true);

	// The first cycle counts 40 ms and the other 49 count 10 ms each, 0.53 s in all, which is
	// enough to close one half-second window.
	for (int i = 0; i < 50; i++) {
		gyro();
	}

	EXPECT_EQ(_controls_count.take(), 0u);
	EXPECT_GE(_controls1_count.take(), 1u);
}

} // namespace
