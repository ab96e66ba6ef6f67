// The spine of the default airframe from a fresh boot: the body turns at +1 rad/s in roll, and
// the BMI270 models' gyro records go through the angular-velocity filter, the rate controller,
// the allocator and the PWM driver to the pulses of the timer outputs. A stand-in for the
// commander and the attitude controller (`standin`, only in the tests' build of the firmware)
// arms and turns rate control and allocation on, with a zero rate setpoint and half thrust, and
// watches the road: who publishes each stage, how many rate-control cycles the gyro records
// cause, and which gyro record each motor command answers.
#include "console_session.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string>

namespace
{

using vyr_test::ConsoleSession;
using vyr_test::Record;

// The number printed right after label in out (0 when the label is missing).
uint64_t number_after(const std::string &out, const std::string &label)
{
	const size_t at = out.find(label);
	return at == std::string::npos ? 0 : strtoull(out.c_str() + at + label.size(), nullptr, 10);
}

// The compare value of an output channel in `hostsim outputs` ("ch<n>: pwm <rate> on <value>").
long pulse(const std::string &outputs, int channel)
{
	const std::string label = "ch" + std::to_string(channel) + ": pwm 400 on ";
	const size_t at = outputs.find(label);
	return at == std::string::npos ? -1 : strtol(outputs.c_str() + at + label.size(), nullptr, 10);
}

class SystemSpine : public ConsoleSession
{
protected:
	struct Watch {
		std::string text;
		uint64_t gyro_publications;
		uint64_t rate_control_cycles;
		uint64_t motor_commands;
		uint64_t stamped;
		uint64_t last_gyro;
		uint64_t watched_gyros;
		uint64_t others;
	};

	Watch watch()
	{
		Watch w;
		w.text = output_of("standin status");
		w.gyro_publications = number_after(w.text, "gyro publications: ");
		w.rate_control_cycles = number_after(w.text, "rate control cycles: ");
		w.motor_commands = number_after(w.text, "motor commands: ");
		w.stamped = number_after(w.text, "stamped with a gyro record's sample time: ");
		w.last_gyro = number_after(w.text, "last gyro: ");
		w.watched_gyros = number_after(w.text, "gyro instances watched: ");
		w.others = number_after(w.text, "flight state records from others: ");
		return w;
	}
};

TEST_F(SystemSpine, RollRateFromTheGyroChipToThePulses)
{
	// The body turns (its attitude with it): a rate alone with the attitude held would be taken by
	// the estimator, more the longer the firmware runs, for a gyro bias that the filter takes off.
	run("hostsim rotate 57.29578 0 0");
	// The stand-in watches the gyros that publish when it starts: both IMUs, on a slow host too.
	ASSERT_TRUE(poll("sensor_gyro_fifo", 1, [](const Record &) { return true; }).found()) << _fc->output();
	// The stand-in takes the commander's place: the commander, which the start-up script started,
	// stops first, so that the flight state records are the stand-in's alone.
	run("commander stop");
	const std::string started = output_of("standin start");
	ASSERT_EQ(started.find("standin:"), std::string::npos) << started;

	// A second of motor commands: the outputs' 0.5 s ramp after arming is over.
	Watch before;

	for (int attempt = 0; attempt < 100; attempt++) {
		before = watch();

		if (before.motor_commands >= 800) {
			break;
		}

		run("usleep 100000");
	}

	ASSERT_GE(before.motor_commands, 800u) << before.text;

	// The filter's output follows the body's roll rate (noise is on: a few thousandths).
	const Record gyro = record("vehicle_angular_velocity", 0);
	ASSERT_TRUE(gyro.found()) << _fc->output();
	const std::string xyz = gyro.text("xyz");
	EXPECT_NEAR(strtof(xyz.c_str() + 1, nullptr), 1.f, 0.05f) << xyz << "\n" << output_of("sensors status");

	// The right-hand motors (1 front right, 4 rear right) push harder than the left-hand ones (2
	// rear left, 3 front left) to stop the roll to the right; all of them run.
	const std::string outputs = output_of("hostsim outputs");
	const long m1 = pulse(outputs, 1), m2 = pulse(outputs, 2), m3 = pulse(outputs, 3), m4 = pulse(outputs, 4);

	for (long p : {m1, m2, m3, m4}) {
		EXPECT_GT(p, 1100) << outputs;
		EXPECT_LT(p, 1900) << outputs;
	}

	EXPECT_GT(m1, m2) << outputs;
	EXPECT_GT(m1, m3) << outputs;
	EXPECT_GT(m4, m2) << outputs;
	EXPECT_GT(m4, m3) << outputs;

	// About half a second of filtered gyro samples (800 a second), however slowly the host runs.
	Watch after;

	for (int attempt = 0; attempt < 100; attempt++) {
		run("usleep 100000");
		after = watch();

		if (after.gyro_publications >= before.gyro_publications + 400) {
			break;
		}
	}

	// Every stage from the filter on publishes from wq:rate_ctrl only.
	for (const char *stage : {"vehicle_angular_velocity", "vehicle_torque_setpoint", "actuator_motors", "actuator_outputs"}) {
		EXPECT_NE(after.text.find(std::string(stage) + " published by: wq:rate_ctrl\n"), std::string::npos)
				<< stage << "\n" << after.text;
	}

	// One rate-control cycle per filtered gyro sample: the cycle counter rises with the
	// publications. A cycle takes the newest sample, so a
	// sample published while the previous one still waits for its cycle shares that cycle: the
	// count may fall behind by those, never run ahead (but for the one under way when the two
	// counts were read).
	const uint64_t publications = after.gyro_publications - before.gyro_publications;
	const uint64_t cycles = after.rate_control_cycles - before.rate_control_cycles;
	ASSERT_GE(publications, 400u) << before.text << after.text;
	EXPECT_LE(cycles, publications + 1) << before.text << after.text;
	EXPECT_GE(cycles, publications - publications / 10) << before.text << after.text;

	// Each motor command carries the sample time of the gyro record it answers: one of the two
	// BMI270s (their device ids). Nobody but the stand-in published the flight state.
	EXPECT_EQ(after.watched_gyros, 2u) << after.text;
	EXPECT_GT(after.motor_commands, before.motor_commands) << after.text;
	EXPECT_EQ(after.stamped - before.stamped, after.motor_commands - before.motor_commands) << before.text << after.text;
	EXPECT_TRUE(after.last_gyro == 3604490u || after.last_gyro == 3604514u) << after.text;
	EXPECT_EQ(after.others, 0u) << after.text;
}

} // namespace
