// control_allocator driven through its topics and parameters: allocation of a quadcopter X,
// publication rules, limits per actuator, model and method selection with their errors, motor
// failures, and a VTOL's second matrix.

#include "control_allocator.hpp"
#include "VehicleActuatorEffectiveness/effectiveness_test_support.hpp"

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <vEDO/topics/tiltrotor_extra_controls.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <support/command.h>
#include <support/platform_environment.h>
#include <support/test_clock_driver.h>
#include <support/test_params.h>
#include <support/topic_watch.h>
#include <support/work_queue_probe.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <math.h>
#include <utility>

// The module's shell entry point. control_allocator.hpp doesn't declare it, so the tests do; the C
// linkage has to match the definition for command() to link.
extern "C" int control_allocator_main(int argc, char *argv[]);

namespace
{

using vyr_test::PublicationCounter;
using vyr_test::set_param;
using vyr_test::set_params;

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

// Each test starts the real module through its shell command, publishes setpoints, waits until the
// work queue has drained and then reads the output topics. The clock is a test clock, so time
// moves just when a helper moves it, and expectations can name exact times and publication counts.
class ControlAllocatorTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		// The work queue manager and the log are set up once per process, since suite set-up can
		// run again, for example with --gtest_repeat. The flag is set last, so a failed start is
		// tried again.
		static bool started = false;

		if (!started) {
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			vyr_log_initialize();
			started = true;
		}

		// Created after the manager has started, because it attaches to the queue the module runs
		// on. As a function-local static it lives until the process ends, which keeps the pointer
		// in _probe valid for every test.
		static vyr_test::WorkQueueProbe probe{vyr::wq_configurations::rate_ctrl};
		_probe = &probe;
	}

	void SetUp() override
	{
		// The reset comes first so that nothing from an earlier test survives; the quadcopter X is
		// then the base that tests change before start().
		param_reset_all();
		effectiveness_test::set_quad_x();
		// Instance 0 carries the rotors' setpoints, instance 1 a VTOL's surfaces.
		ASSERT_TRUE(_torque_pub.advertise());
		// The order of advertising decides the instance numbers: the first publisher of a topic
		// gets 0 and the second gets 1. Advertising _torque1_pub before _torque_pub would swap
		// rotors and surfaces.
		ASSERT_TRUE(_thrust_pub.advertise());
		ASSERT_TRUE(_torque1_pub.advertise());
		ASSERT_TRUE(_thrust1_pub.advertise());
		// The module subscribes to instance 1 by number, so a different number here would mean
		// that the VTOL setpoints never reach it.
		ASSERT_EQ(_torque1_pub.get_instance(), 1);
	}

	void TearDown() override
	{
		// A test may have stopped the module itself, as the looping ones do at the end of each
		// case; then there is nothing left to stop. Parameters are reset after the stop, so a
		// running module doesn't see the reset.
		if (ControlAllocator::get_instance() != nullptr) {
			EXPECT_EQ(stop(), 0);
		}

		param_reset_all();
	}

	vyr_test::CommandResult command(const char *words)
	{
		return vyr_test::run_entry(control_allocator_main, "control_allocator", words);
	}

	// Keeps what the command printed, because errors in model or method selection at start are
	// looked for there. The fatal assertion needs a void function and ends just this helper; the
	// test itself goes on.
	void start()
	{
		const vyr_test::CommandResult result = command("start");
		ASSERT_EQ(result.status, 0) << result.out;
		_start_output = result.out;
	}

	// The stop command waits in sleeps of the test clock, which another thread moves on.
	int stop()
	{
		// Has to stay alive until the command has returned: without a moving clock the sleeps in
		// stop would not end.
		vyr_test::TestClockDriver clock;
		return command("stop").status;
	}

	// Moves the clock on (backup runs due meanwhile happen) and waits for the queue.
	void advance(uint64_t us)
	{
		vyr_test_clock_advance(us);
		ASSERT_TRUE(_probe->flush());
	}

	// Thrust, then torque (which runs the allocation), by default 5 ms after the previous
	// setpoint so that each allocation also publishes its status.
	void setpoint(float roll, float pitch, float yaw, float thrust_z, uint8_t instance = 0, uint64_t spacing_us = 5000)
	{
		// The clock moves before the messages are stamped, so they carry the new time. A spacing
		// below 5000 still runs the allocation, but that cycle can fall inside the minimum
		// interval between two status publications.
		vyr_test_clock_advance(spacing_us);
		vehicle_thrust_setpoint_s thrust{};
		// The z axis points down, so lift is negative: -0.6 asks for upward thrust and gives motor
		// commands around 0.6. Thrust along x and y stays 0.
		thrust.xyz[2] = thrust_z;
		// The sample time lies 100 us before the publication time, so a test can tell whether the
		// module passed on timestamp_sample or used another time.
		thrust.timestamp_sample = hrt_absolute_time() - 100;
		thrust.timestamp = hrt_absolute_time();
		vehicle_torque_setpoint_s torque{};
		torque.xyz[0] = roll;
		torque.xyz[1] = pitch;
		torque.xyz[2] = yaw;
		torque.timestamp_sample = thrust.timestamp_sample;
		torque.timestamp = thrust.timestamp;

		if (instance == 0) {
			// Thrust has to go first. The torque publication wakes the module, and with the order
			// reversed the cycle could still read the previous thrust.
			_thrust_pub.publish(thrust);
			_torque_pub.publish(torque);

		} else {
			// Instance 1 doesn't wake the module. These values are used in the next cycle, which
			// comes from an instance 0 torque setpoint or from the backup run.
			_thrust1_pub.publish(thrust);
			_torque1_pub.publish(torque);
		}

		// Waits for the cycle to finish on its own thread, so that the outputs can be read as soon
		// as setpoint() returns.
		ASSERT_TRUE(_probe->flush());
	}

	// Uses copy(), which gives the latest message even when it has been read before, so tests can
	// call this repeatedly in a loop. It fails the test when no message was ever published.
	actuator_motors_s motors()
	{
		actuator_motors_s m{};
		EXPECT_TRUE(_motors_sub.copy(&m));
		return m;
	}

	actuator_servos_s servos()
	{
		actuator_servos_s s{};
		EXPECT_TRUE(_servos_sub.copy(&s));
		return s;
	}

	control_allocator_status_s status(uint8_t instance = 0)
	{
		control_allocator_status_s s{};
		// Subscribed on each call, as the instance is an argument: there is one status instance
		// per effectiveness matrix.
		vEDO::Subscription sub{ORB_ID(control_allocator_status), instance};
		EXPECT_TRUE(sub.copy(&s));
		return s;
	}

	// Changes parameters while running: announced, then a cycle more than 1 s after the last
	// parameter update takes them.
	void change_params(std::initializer_list<std::pair<const char *, float>> values)
	{
		set_params(values);
		param_notify_changes();
		// The parameter subscription passes on at most one update per 1,000,000 us, so 1,100,000
		// us gets past that limit even straight after another change. The backup runs in that time
		// pick the update up, so no setpoint is needed.
		advance(1'100'000);
	}

	static vyr_test::WorkQueueProbe *_probe;
	std::string _start_output;

	vEDO::PublicationMulti<vehicle_torque_setpoint_s> _torque_pub{ORB_ID(vehicle_torque_setpoint)};
	vEDO::PublicationMulti<vehicle_thrust_setpoint_s> _thrust_pub{ORB_ID(vehicle_thrust_setpoint)};
	vEDO::PublicationMulti<vehicle_torque_setpoint_s> _torque1_pub{ORB_ID(vehicle_torque_setpoint)};
	vEDO::PublicationMulti<vehicle_thrust_setpoint_s> _thrust1_pub{ORB_ID(vehicle_thrust_setpoint)};
	vEDO::Publication<vehicle_control_mode_s> _mode_pub{ORB_ID(vehicle_control_mode)};
	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
	vEDO::Publication<failure_detector_status_s> _failure_pub{ORB_ID(failure_detector_status)};

	vEDO::Subscription _motors_sub{ORB_ID(actuator_motors)};
	vEDO::Subscription _servos_sub{ORB_ID(actuator_servos)};
	vEDO::Subscription _trim_sub{ORB_ID(actuator_servos_trim)};

	// take() returns the publications since the previous take(). Tests therefore call it once and
	// drop the result before the part they want to count.
	PublicationCounter _motors_count{ORB_ID(actuator_motors)};
	PublicationCounter _status_count{ORB_ID(control_allocator_status)};
	vyr_test::LogLines _log;
};

vyr_test::WorkQueueProbe *ControlAllocatorTest::_probe = nullptr;


TEST_F(ControlAllocatorTest, QuadXMotorsFromTorqueAndThrust)
{
	start();
	setpoint(0.1f, -0.05f, 0.02f, -0.6f);

	const actuator_motors_s m = motors();
	// The mean is the thrust, 0.6. Roll and pitch count with 0.7071 and yaw with 1, signed per
	// motor. Motor 0 has roll -, pitch +, yaw +: 0.6 - 0.0707 - 0.0354 + 0.02 = 0.5139. Motor 1
	// has roll +, pitch -, yaw +: 0.6 + 0.0707 + 0.0354 + 0.02 = 0.7261.
	const float expected[4] {0.5139f, 0.7261f, 0.6154f, 0.5446f};

	for (int i = 0; i < 4; i++) {
		EXPECT_NEAR(m.control[i], expected[i], 1e-4f) << i;
	}

	// Outputs without a configured motor are NaN, not 0, since 0 is a valid command.
	for (int i = 4; i < 12; i++) {
		EXPECT_TRUE(isnan(m.control[i])) << i;
	}

	EXPECT_EQ(m.reversible_flags, 0);
	// Exact equality works because the test clock has not moved since setpoint() stamped the
	// message.
	EXPECT_EQ(m.timestamp_sample, hrt_absolute_time() - 100);

	const actuator_servos_s sv = servos();

	for (int i = 0; i < 8; i++) {
		EXPECT_TRUE(isnan(sv.control[i])) << i;
	}

	const control_allocator_status_s st = status();
	EXPECT_TRUE(st.torque_setpoint_achieved);
	EXPECT_TRUE(st.thrust_setpoint_achieved);
	EXPECT_NEAR(st.unallocated_torque[0], 0.f, 1e-5f);
}

TEST_F(ControlAllocatorTest, SaturationIsReportedForTheRateController)
{
	start();
	// Unlimited, motors 0 and 1 would need 0.9 + 0.3 = 1.2. The allocation settles at thrust 0.75
	// and yaw 0.25, which gives 1.0 on motors 0 and 1 and 0.5 on motors 2 and 3. What remains is
	// 0.3 - 0.25 = 0.05 yaw and -0.9 + 0.75 = -0.15 thrust.
	setpoint(0.f, 0.f, 0.3f, -0.9f);
	const control_allocator_status_s st = status();
	EXPECT_FALSE(st.torque_setpoint_achieved);
	EXPECT_NEAR(st.unallocated_torque[2], 0.05f, 1e-4f);
	EXPECT_NEAR(st.unallocated_thrust[2], -0.15f, 1e-4f);
	EXPECT_EQ(st.actuator_saturation[0], control_allocator_status_s::ACTUATOR_SATURATION_UPPER);
	EXPECT_EQ(st.actuator_saturation[2], control_allocator_status_s::ACTUATOR_SATURATION_OK);

	// Entries beyond the configured actuators have minimum = maximum = 0.
	for (int i = 4; i < 16; i++) {
		// With both limits at 0 the output 0 touches the two at once, and upper is the one
		// reported. A reader of the status can't take this flag as a sign that a motor is at full
		// power.
		EXPECT_EQ(st.actuator_saturation[i], control_allocator_status_s::ACTUATOR_SATURATION_UPPER) << i;
	}

	setpoint(0.f, 0.f, 0.f, 0.f);
	// A configured motor at 0 has the range 0 to 1, so here the same output counts as the lower
	// limit.
	EXPECT_EQ(status().actuator_saturation[1], control_allocator_status_s::ACTUATOR_SATURATION_LOWER);
}

TEST_F(ControlAllocatorTest, BackupRunRepublishesTheLastCommandsEvery50ms)
{
	start();
	setpoint(0.1f, 0.f, 0.f, -0.5f);
	const actuator_motors_s first = motors();
	// Drops the publications made by the start and the first setpoint.
	_motors_count.take();

	advance(50'000);
	EXPECT_EQ(_motors_count.take(), 1u);
	const actuator_motors_s again = motors();
	// No new setpoint arrived, so the sample time stays the old one while the publication time
	// moves on. This lets a subscriber see how old the data behind a command is.
	EXPECT_EQ(again.timestamp_sample, first.timestamp_sample);
	EXPECT_GT(again.timestamp, first.timestamp);

	for (int i = 0; i < 4; i++) {
		EXPECT_FLOAT_EQ(again.control[i], first.control[i]);
	}

	// The 50 ms count from the last cycle: nothing happens after 49 ms, and one more millisecond
	// brings the next run.
	advance(49'000);
	EXPECT_EQ(_motors_count.take(), 0u);
	advance(1'000);
	EXPECT_EQ(_motors_count.take(), 1u);
}

TEST_F(ControlAllocatorTest, NoCommandsWhileAllocationIsDisabledButStatusGoesOn)
{
	start();
	vehicle_control_mode_s mode{};
	mode.flag_control_allocation_enabled = false;
	_mode_pub.publish(mode);
	_motors_count.take();
	_status_count.take();

	setpoint(0.1f, 0.f, 0.f, -0.5f);
	advance(50'000);
	EXPECT_EQ(_motors_count.take(), 0u);
	// One status from the setpoint cycle and at least one from the backup run 50 ms later.
	EXPECT_GE(_status_count.take(), 2u);

	mode.flag_control_allocation_enabled = true;
	_mode_pub.publish(mode);
	setpoint(0.1f, 0.f, 0.f, -0.5f);
	EXPECT_EQ(_motors_count.take(), 1u);
}

TEST_F(ControlAllocatorTest, SlewRateLimitsEachMotorPerCycle)
{
	set_param("CA_R1_SLEW", 2.f);
	start();
	// Gives the limiter a known starting point: all motors at 0, with the time of the last cycle
	// set.
	setpoint(0.f, 0.f, 0.f, 0.f);
	float previous = motors().control[1];

	// 4 ms apart: motor 1 rises by 0.002 per cycle (full range in 2 s); motor 0 jumps.
	for (int i = 0; i < 5; i++) {
		// The step allowed is the elapsed time over the slew time: 0.004 s / 2 s = 0.002. Motor 0
		// has no slew time set and reaches 1 in the first cycle.
		setpoint(0.f, 0.f, 0.f, -1.f, 0, 4000);
		const actuator_motors_s m = motors();
		EXPECT_NEAR(m.control[1] - previous, 0.002f, 1e-6f);
		EXPECT_FLOAT_EQ(m.control[0], 1.f);
		previous = m.control[1];
	}
}

TEST_F(ControlAllocatorTest, ReversibleMotorsGoDownToMinusOne)
{
	// Bits 0 and 2 make motors 0 and 2 reversible, so their lower limit is -1 instead of 0. Motors
	// 1 and 3 can't push downward and stop at 0.
	set_param("CA_R_REV", 0b0101);
	start();
	setpoint(0.f, 0.f, 0.f, 0.5f); // downward thrust
	const actuator_motors_s m = motors();
	EXPECT_EQ(m.reversible_flags, 0b0101);
	EXPECT_LT(m.control[0], 0.f);
	EXPECT_FLOAT_EQ(m.control[1], 0.f);
	EXPECT_LT(m.control[2], 0.f);
}

TEST_F(ControlAllocatorTest, StatusShowsMethodModelMatrixAndLimits)
{
	start();
	const vyr_test::CommandResult result = command("status");
	EXPECT_EQ(result.status, 0);
	const std::string &out = result.out;
	EXPECT_NE(out.find("INFO  [control_allocator] Running"), std::string::npos) << out;
	EXPECT_NE(out.find("Method: Auto"), std::string::npos);
	EXPECT_NE(out.find("Effectiveness Source: Multirotor"), std::string::npos);
	// The matrix is printed transposed: one row per actuator and one column per axis, three of
	// torque and then three of thrust.
	EXPECT_NE(out.find("  Effectiveness.T =\n  | 0      | 1      | 2      | 3      | 4      | 5      \n"), std::string::npos)
			<< out;
	// Motor 0: roll -6.5, pitch 6.5, yaw 0.325, no thrust along x and y, thrust z -6.5.
	EXPECT_NE(out.find(" 0|-6.50000  6.50000  0.32500  0        0       -6.50000 \n"), std::string::npos) << out;
	EXPECT_NE(out.find("  minimum =\n"), std::string::npos);
	EXPECT_NE(out.find(" 0| 0        0        0        0        0        0        0        0        0        0        0        0        0        0        0        0       \n"),
		  std::string::npos);
	EXPECT_NE(out.find("  maximum =\n"), std::string::npos);
	EXPECT_NE(out.find(" 0| 1.00000  1.00000  1.00000  1.00000  0        0 "), std::string::npos);
	EXPECT_NE(out.find("  Configured actuators: 4\n"), std::string::npos);
	EXPECT_NE(out.find("control_allocator: cycle"), std::string::npos);
	// The instance heading is left out when there is a single matrix; the VTOL test below covers
	// the case with two.
	EXPECT_EQ(out.find("Instance:"), std::string::npos);
}

TEST_F(ControlAllocatorTest, MethodSelection)
{
	struct Case {
		const char *name;
		int method;
		const char *text;
	};

	const Case cases[] = {
		{"pseudo-inverse", 0, "Method: Pseudo-inverse"},
		{"sequential desaturation", 1, "Method: Sequential desaturation"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_param("CA_METHOD", static_cast<float>(c.method));
		start();
		EXPECT_NE(command("status").out.find(c.text), std::string::npos);

		// Pseudo-inverse clips a roll beyond the top; desaturation lowers the thrust instead.
		setpoint(0.5f, 0.f, 0.f, -0.8f);
		// Motor 0 needs 0.8 - 0.5 * 0.7071 = 0.4464 and motor 1 needs 1.1536. Pseudo-inverse cuts
		// motor 1 to 1 and leaves motor 0 alone. Desaturation takes the excess of 0.1536 off every
		// motor, so motor 0 gets 0.2929 and the full roll is kept.
		EXPECT_NEAR(motors().control[0], c.method == 0 ? 0.4464f : 0.2929f, 1e-4f);
		// The next case sets CA_METHOD before its own start, so the module has to be gone by then.
		EXPECT_EQ(stop(), 0);
	}
}

TEST_F(ControlAllocatorTest, UnknownMethodAllocatesNothing)
{
	// The start command still returns 0, as start() asserts: the module runs without an allocation
	// object and publishes neither commands nor status.
	set_param("CA_METHOD", 5);
	start();
	EXPECT_NE(_start_output.find("ERROR [control_allocator] Unknown allocation method"), std::string::npos);
	EXPECT_NE(_start_output.find("ERROR [control_allocator] alloc failed"), std::string::npos);
	_motors_count.take();
	setpoint(0.1f, 0.f, 0.f, -0.5f);
	advance(50'000);
	EXPECT_EQ(_motors_count.take(), 0u);
	EXPECT_EQ(_status_count.take(), 0u);
}

TEST_F(ControlAllocatorTest, AirframeMinusOneAtStartNeverAllocates)
{
	// -1 is EffectivenessSource::NONE, the value _effectiveness_source_id has from construction,
	// and with it no model is built at start.
	set_param("CA_AIRFRAME", -1);
	start();
	EXPECT_NE(_start_output.find("ERROR [control_allocator] _actuator_effectiveness null"), std::string::npos)
			<< _start_output;
	_motors_count.take();
	setpoint(0.1f, 0.f, 0.f, -0.5f);
	EXPECT_EQ(_motors_count.take(), 0u);
	EXPECT_EQ(command("status").out.find("Effectiveness Source"), std::string::npos);

	// Changed to -1 from another value, it builds the multirotor.
	change_params({{"CA_AIRFRAME", 1}});
	change_params({{"CA_AIRFRAME", -1}});
	EXPECT_NE(command("status").out.find("Effectiveness Source: Multirotor"), std::string::npos);
}

TEST_F(ControlAllocatorTest, AirframeWithoutModelKeepsThePreviousOne)
{
	start();

	// 6 is a value of EffectivenessSource but has no model, so the failed init is reported without
	// the message for an unknown airframe. 20, used below, lies outside the enum and gives both
	// messages.
	change_params({{"CA_AIRFRAME", 6}});
	EXPECT_TRUE(_log.contains("[control_allocator] Actuator effectiveness init failed")) << _log.text();
	EXPECT_FALSE(_log.contains("Unknown airframe"));
	EXPECT_NE(command("status").out.find("Effectiveness Source: Multirotor"), std::string::npos);
	setpoint(0.1f, 0.f, 0.f, -0.5f);
	// Shows that the old model still allocates, and isn't just named in the status: 0.5 - 0.1 *
	// 0.7071 = 0.4293.
	EXPECT_NEAR(motors().control[0], 0.4293f, 1e-4f);

	// Without this the init error of the first change would satisfy the check for the second one.
	_log.clear();
	change_params({{"CA_AIRFRAME", 20}});
	EXPECT_TRUE(_log.contains("[control_allocator] Unknown airframe")) << _log.text();
	EXPECT_TRUE(_log.contains("[control_allocator] Actuator effectiveness init failed"));
	EXPECT_NE(command("status").out.find("Effectiveness Source: Multirotor"), std::string::npos);

	// Two failed selections must not block a later valid one.
	change_params({{"CA_AIRFRAME", 1}});
	EXPECT_NE(command("status").out.find("Effectiveness Source: Fixed Wing"), std::string::npos);
}

TEST_F(ControlAllocatorTest, RotorCountAboveTwelveCountsAsTwelve)
{
	set_param("CA_ROTOR_COUNT", 13);
	start();
	EXPECT_NE(command("status").out.find("  Configured actuators: 12\n"), std::string::npos);
	setpoint(0.f, 0.f, 0.f, -0.5f);
	// Index 11 is the last motor output there is, so a finite value means that all twelve are in
	// use.
	EXPECT_FALSE(isnan(motors().control[11]));
}

TEST_F(ControlAllocatorTest, TooManyActuatorsLeaveTheAffectedTypeEmpty)
{
	struct Case {
		const char *name;
		std::initializer_list<std::pair<const char *, float>> params;
		const char *error;
		int motors;
	};

	const Case cases[] = {
		// A standard VTOL with 12 motors and 8 surfaces: 20 actuators.
		{"twenty actuators", {{"CA_AIRFRAME", 2}, {"CA_ROTOR_COUNT", 12}, {"CA_SV_CS_COUNT", 8}}, "Too many actuators", 12},
		// A tiltrotor without rotors: 8 surfaces and 4 tilts are 12 servos.
		{"twelve servos", {{"CA_AIRFRAME", 3}, {"CA_ROTOR_COUNT", 0}, {"CA_SV_CS_COUNT", 8}, {"CA_SV_TL_COUNT", 4}}, "Too many servos", 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Keeps one case's parameters out of the next. It also discards the values from SetUp(),
		// so a case must list whatever it depends on.
		param_reset_all();
		set_params(c.params);
		start();
		EXPECT_NE(_start_output.find(c.error), std::string::npos) << _start_output;
		setpoint(0.f, 0.f, 0.f, -0.5f);

		for (int i = 0; i < 12; i++) {
			// Outputs below c.motors must be finite and the rest NaN: all twelve are finite in the
			// first case, none in the second. The surplus falls on the servos in both, which is
			// why all of those are NaN.
			EXPECT_EQ(isnan(motors().control[i]), i >= c.motors) << i;
		}

		for (int i = 0; i < 8; i++) {
			EXPECT_TRUE(isnan(servos().control[i])) << i;
		}

		EXPECT_EQ(stop(), 0);
	}
}

TEST_F(ControlAllocatorTest, OnlyTheFirstFailedMotorIsRemoved)
{
	set_param("CA_FAILURE_MODE", 1);
	start();
	setpoint(0.f, 0.f, 0.f, -0.5f);

	failure_detector_status_s failure{};
	failure.fd_motor = true;
	// Bit 2 stands for motor 2. The failure is published before the setpoint, because the cycle
	// that the setpoint starts is the one that reads it.
	failure.motor_failure_mask = 0b0100;
	_failure_pub.publish(failure);
	setpoint(0.f, 0.f, 0.f, -0.5f);
	EXPECT_TRUE(_log.contains("[control_allocator] Removing motor from allocation (0x4)")) << _log.text();

	actuator_motors_s m = motors();
	EXPECT_TRUE(isnan(m.control[2]));
	EXPECT_FALSE(isnan(m.control[3]));
	control_allocator_status_s st = status();
	EXPECT_EQ(st.handled_motor_failure_mask, 0b0100);
	EXPECT_NE(command("status").out.find("Failed motors: 1 (0x4)"), std::string::npos);

	// The remaining three still lift (the removed one no longer counts in the mix).
	EXPECT_GT(m.control[0], 0.f);

	// Another motor failing while one is handled is ignored.
	failure.motor_failure_mask = 0b0001;
	// The mask now names motor 0 alone, yet motor 2 stays removed: the removal holds until the
	// detector reports no motor failure at all.
	_failure_pub.publish(failure);
	setpoint(0.f, 0.f, 0.f, -0.5f);
	m = motors();
	EXPECT_FALSE(isnan(m.control[0]));
	EXPECT_TRUE(isnan(m.control[2]));
	EXPECT_EQ(status().handled_motor_failure_mask, 0b0100);

	// Parameter changes wait while a failure is handled.
	change_params({{"CA_ROTOR_COUNT", 6}});
	// The new count of 6 was announced and its interval has passed, but the status still shows
	// four actuators. Rebuilding the model during a failure could undo the removal.
	EXPECT_NE(command("status").out.find("  Configured actuators: 4\n"), std::string::npos);

	failure.fd_motor = false;
	failure.motor_failure_mask = 0;
	_failure_pub.publish(failure);
	setpoint(0.f, 0.f, 0.f, -0.5f);
	EXPECT_TRUE(_log.contains("[control_allocator] Restoring all motors"));
	m = motors();
	// With all four motors back, level thrust of 0.5 is again 0.5 on each.
	EXPECT_NEAR(m.control[2], 0.5f, 1e-4f);
	EXPECT_EQ(status().handled_motor_failure_mask, 0);
}

TEST_F(ControlAllocatorTest, TwoFailedMotorsAtOnceAreIgnored)
{
	set_param("CA_FAILURE_MODE", 1);
	start();
	failure_detector_status_s failure{};
	failure.fd_motor = true;
	// Two bits set in the same message. Removal handles a single motor, so neither is taken out
	// and both go on getting commands.
	failure.motor_failure_mask = 0b0011;
	// The stop mask works separately from failure handling: motor 3 is stopped although the
	// failures in the same message are ignored.
	failure.motor_stop_mask = 0b1000;
	_failure_pub.publish(failure);
	setpoint(0.f, 0.f, 0.f, -0.5f);

	const actuator_motors_s m = motors();
	EXPECT_FALSE(isnan(m.control[0]));
	EXPECT_FALSE(isnan(m.control[1]));
	// A motor the failure detector asks to stop is stopped.
	EXPECT_TRUE(isnan(m.control[3]));
	EXPECT_TRUE(_log.contains("[control_allocator] Stopping motors (8)"));
	EXPECT_EQ(status().motor_stop_mask, 0b1000);
	EXPECT_EQ(status().handled_motor_failure_mask, 0);
}

TEST_F(ControlAllocatorTest, VtolSurfacesFollowInstanceOneAndStatusHasTwoInstances)
{
	set_params({{"CA_AIRFRAME", 2}, {"CA_SV_CS_COUNT", 2}, {"CA_SV_CS0_TRQ_R", 1.f}, {"CA_SV_CS1_TRQ_P", 1.f},
		{"CA_SV_CS0_TRIM", 0.1f}});
	start();

	actuator_servos_trim_s trim{};
	// The trims are published at start, before any setpoint has arrived.
	ASSERT_TRUE(_trim_sub.copy(&trim));
	EXPECT_FLOAT_EQ(trim.trim[0], 0.1f);
	EXPECT_EQ(trim.trim[1], 0.f);

	// The surfaces' setpoint goes first, since it doesn't start a cycle. The instance 0 setpoint
	// after it does, and that cycle allocates both matrices.
	setpoint(0.3f, -0.2f, 0.f, 0.f, 1);
	setpoint(0.f, 0.f, 0.f, -0.5f, 0);

	const actuator_servos_s sv = servos();
	// The trim is added to the allocated roll, giving 0.4. Surface 1 has no trim and follows pitch
	// alone.
	EXPECT_NEAR(sv.control[0], 0.1f + 0.3f, 1e-5f);
	EXPECT_NEAR(sv.control[1], -0.2f, 1e-5f);
	EXPECT_TRUE(isnan(sv.control[2]));
	// Exactly the thrust: the roll and pitch of instance 1 must not leak into the rotors.
	EXPECT_NEAR(motors().control[0], 0.5f, 1e-4f);

	const vyr_test::CommandResult out = command("status");
	EXPECT_NE(out.out.find("Instance: 0"), std::string::npos);
	EXPECT_NE(out.out.find("Instance: 1"), std::string::npos);
	EXPECT_NE(out.out.find("Effectiveness Source: Standard VTOL"), std::string::npos);

	vEDO::Subscription status1{ORB_ID(control_allocator_status), 1};
	control_allocator_status_s st{};
	ASSERT_TRUE(status1.copy(&st));
	EXPECT_TRUE(st.torque_setpoint_achieved);

	// In forward flight the lift rotors are stopped.
	vehicle_status_s vehicle_status{};
	vehicle_status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
	vehicle_status.is_vtol = true;
	_status_pub.publish(vehicle_status);
	// The same lift setpoint that gave 0.5 before now gives NaN, so the stop comes from the flight
	// phase and not from the setpoint.
	setpoint(0.f, 0.f, 0.f, -0.5f, 0);

	for (int i = 0; i < 4; i++) {
		EXPECT_TRUE(isnan(motors().control[i])) << i;
	}
}

TEST_F(ControlAllocatorTest, NonFiniteOutputsArePublishedAsNaN)
{
	// A tiltrotor in hover holds its forward tilts (NaN) until spooled up.
	set_params({{"CA_AIRFRAME", 3}, {"CA_SV_TL_COUNT", 1}, {"CA_ROTOR0_TILT", 1}});
	vEDO::Publication<tiltrotor_extra_controls_s> extra_pub{ORB_ID(tiltrotor_extra_controls)};
	tiltrotor_extra_controls_s extra{};
	// Published before the start so that the module finds a message already in its first cycle.
	extra_pub.publish(extra);
	start();
	setpoint(0.f, 0.f, 0.f, -0.5f);
	EXPECT_TRUE(isnan(servos().control[0]));
	// The NaN stays with the tilt servo; the rotors of the same model still get finite commands.
	EXPECT_FALSE(isnan(motors().control[0]));
}

TEST_F(ControlAllocatorTest, HelicopterTailServoTrimAndMixing)
{
	set_params({{"CA_AIRFRAME", 11}, {"CA_SV_CS0_TRIM", 0.05f}, {"CA_SV_CS1_TRIM", -0.05f}});
	start();
	actuator_servos_trim_s trim{};
	ASSERT_TRUE(_trim_sub.copy(&trim));
	// The tail takes servo output 0, so the swash-plate servos move up by one: CA_SV_CS0_TRIM ends
	// up in trim[1] and CA_SV_CS1_TRIM in trim[2].
	EXPECT_EQ(trim.trim[0], 0.f);         // the tail
	EXPECT_FLOAT_EQ(trim.trim[1], 0.05f);  // swash-plate servo 0
	EXPECT_FLOAT_EQ(trim.trim[2], -0.05f); // swash-plate servo 1

	setpoint(0.f, 0.f, 0.f, -0.5f);
	EXPECT_FLOAT_EQ(motors().control[0], 1.f);
	// The mix gives 0.2 for swash-plate servo 0 and its trim comes on top: 0.25 at output 1.
	EXPECT_NEAR(servos().control[1], 0.2f + 0.05f, 1e-5f);
}

} // namespace
