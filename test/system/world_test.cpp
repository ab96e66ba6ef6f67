// The host world in the booted firmware: started dynamic, the motor a console motor test drives
// is the one that spins, and the body stays on the ground; started scripted, a rotation turns the
// field the magnetometer measures.
#include "console_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <math.h>
#include <stdio.h>
#include <string>
#include <vector>

namespace
{

using vyr_test::ConsoleSession;
using vyr_test::Record;

// The numbers on a line of hostsim status after its label.
std::vector<float> status_numbers(const std::string &status, const std::string &label)
{
	std::vector<float> values;
	const std::string out = "\n" + status;
	const size_t at = out.find("\n" + label);

	if (at == std::string::npos) {
		return values;
	}

	const char *p = out.c_str() + at + 1 + label.size();

	for (;;) {
		char *end = nullptr;
		const float v = strtof(p, &end);

		if (end == p) {
			break;
		}

		values.push_back(v);
		p = end;
	}

	return values;
}

// The yaw (degrees) of vehicle_attitude as the listener prints it, NAN while there is none.
float attitude_yaw(const std::string &listener_output)
{
	const size_t at = listener_output.find("(Roll: ");
	float roll, pitch, yaw;

	if (listener_output.find("TOPIC: vehicle_attitude") == std::string::npos || at == std::string::npos
	    || sscanf(listener_output.c_str() + at, "(Roll: %f deg, Pitch: %f deg, Yaw: %f deg)", &roll, &pitch, &yaw) != 3) {
		return NAN;
	}

	return yaw;
}

// a - b in degrees, wrapped into [-180, 180).
float yaw_difference(float a, float b)
{
	return fmodf(a - b + 540.f, 360.f) - 180.f;
}

class SystemDynamicWorld : public ConsoleSession
{
protected:
	SystemDynamicWorld() { _options = {"--dynamic"}; }

	// hostsim status, asked again until done(status) or the deadline.
	template<class Done>
	std::string status_until(Done done)
	{
		std::string out;

		for (int attempt = 0; attempt < 100; attempt++) {
			out = output_of("hostsim status");

			if (done(out)) {
				break;
			}

			run("usleep 50000");
		}

		return out;
	}
};

TEST_F(SystemDynamicWorld, AMotorTestSpinsThatMotorOnlyAndTheBodyStaysOnTheGround)
{
	// The airframe's four motors are read once the start-up script has set them.
	std::string out = status_until([](const std::string & s) { return status_numbers(s, "motors: ").size() == 4; });
	ASSERT_EQ(status_numbers(out, "motors: ").size(), 4u) << out;
	EXPECT_NE(out.find("\nmode: dynamic\n"), std::string::npos) << out;
	EXPECT_EQ(status_numbers(out, "motors: "), std::vector<float>(4, 0.f)) << "disarmed: stopped\n" << out;

	run("actuator_test set -m 1 -v 0.5 -t 3");
	out = status_until([](const std::string & s) {
		const std::vector<float> m = status_numbers(s, "motors: ");
		return m.size() == 4 && m[0] > 500.f;
	});
	const std::vector<float> motors = status_numbers(out, "motors: ");
	ASSERT_EQ(motors.size(), 4u) << out;
	EXPECT_GT(motors[0], 500.f) << out;

	for (int i = 1; i < 4; i++) {
		EXPECT_EQ(motors[i], 0.f) << "motor " << i + 1 << "\n" << out;
	}

	// One motor at half its command does not lift the body, nor tip it over.
	EXPECT_EQ(status_numbers(out, "position NED: "), std::vector<float>(3, 0.f)) << out;
	const std::vector<float> attitude = status_numbers(out, "attitude: ");
	ASSERT_EQ(attitude.size(), 3u) << out;
	EXPECT_NEAR(attitude[0], 0.f, 0.5f) << out;
	EXPECT_NEAR(attitude[1], 0.f, 0.5f) << out;

	// When the test's time is up the motor stops again.
	out = status_until([](const std::string & s) {
		const std::vector<float> m = status_numbers(s, "motors: ");
		return m.size() == 4 && m[0] < 1.f;
	});
	EXPECT_LT(status_numbers(out, "motors: ").at(0), 1.f) << out;
}

class SystemScriptedWorld : public ConsoleSession
{
};

TEST_F(SystemScriptedWorld, ARotationTurnsTheFieldTheMagnetometerMeasures)
{
	EXPECT_NE(output_of("hostsim status").find("\nmode: scripted\n"), std::string::npos);
	const Record before = poll("sensor_mag", 0, [](const Record & r) { return r.number("x") > 0.15f; });
	ASSERT_TRUE(before.found());

	// A quarter turn to the right: 45 deg/s for 2 s of the platform clock. All lines in one go:
	// the shell reads each as soon as the one before has ended. Sent one at a time, the time the
	// firmware waited for this test's next line (which goes on while it waits) added to the turn:
	// 21 degrees more in one run on a busy host.
	const size_t from = _fc->output().size();
	_fc->send("hostsim rotate 0 0 45\nusleep 2000000\nhostsim rotate 0 0 0\necho turn-over\n");
	const size_t over = _fc->wait_for("turn-over\n", kTimeoutMs, from);
	ASSERT_NE(over, std::string::npos) << _fc->output();
	ASSERT_NE(_fc->wait_for("nsh> ", kTimeoutMs, over), std::string::npos) << _fc->output();
	const std::string out = output_of("hostsim status");
	const std::vector<float> attitude = status_numbers(out, "attitude: ");
	ASSERT_EQ(attitude.size(), 3u) << out;
	EXPECT_GE(attitude[2], 88.f) << out;
	EXPECT_LT(attitude[2], 110.f) << out;
	const std::vector<float> rate = status_numbers(out, "rate: ");
	EXPECT_EQ(rate, std::vector<float>(3, 0.f)) << "held" << out;

	// Heading east: the field's north component now lies on the body's left (-y) by the
	// world's own angle, and the compass measures it.
	const float yaw = attitude[2] * static_cast<float>(M_PI / 180.0);
	const float north = before.number("x");
	const float east = before.number("y");
	const float x = north * cosf(yaw) + east * sinf(yaw);
	const float y = -north * sinf(yaw) + east * cosf(yaw);
	const Record after = poll("sensor_mag", 0, [&](const Record & r) {
		return fabsf(r.number("x") - x) < 0.02f && fabsf(r.number("y") - y) < 0.02f;
	});
	EXPECT_NEAR(after.number("x"), x, 0.02f);
	EXPECT_NEAR(after.number("y"), y, 0.02f);
	EXPECT_NEAR(after.number("z"), before.number("z"), 0.02f);
}

// On the lockstep clock the shell's sleep between the two rotate lines is 2 s of the world's
// time to the step, whatever the host's load: the yaw reached is a quarter turn, the gyroscopes
// measured the rate meanwhile and the compass the turned field afterwards.
class SystemLockstepWorld : public ConsoleSession {};

TEST_F(SystemLockstepWorld, TwoSecondsAt45DegreesPerSecondTurnTheBodyAQuarterTurn)
{
	const Record before = poll("sensor_mag", 0, [](const Record & r) { return r.number("x") > 0.15f; });
	ASSERT_TRUE(before.found());

	// The estimator's heading before the turn: it publishes once its start-up scan is over (half
	// a minute of the platform's time) and its yaw has settled.
	const auto attitude_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
	float yaw_before = NAN;
	float yaw_seen = NAN;

	while (std::chrono::steady_clock::now() < attitude_deadline) {
		const float yaw = attitude_yaw(output_of("listener vehicle_attitude"));

		if (isfinite(yaw) && isfinite(yaw_seen) && fabsf(yaw_difference(yaw, yaw_seen)) < 0.2f) {
			yaw_before = yaw;
			break;
		}

		yaw_seen = yaw;
		run("usleep 500000");
	}

	ASSERT_TRUE(isfinite(yaw_before)) << "no settled vehicle_attitude\n" << _fc->output();

	// All lines in one go: the shell reads each as soon as the one before has ended.
	const size_t from = _fc->output().size();
	_fc->send("hostsim rotate 0 0 45\nusleep 1000000\nlistener sensor_gyro\nusleep 1000000\n"
		  "hostsim rotate 0 0 0\necho turn-over\n");
	const size_t over = _fc->wait_for("turn-over\n", kTimeoutMs, from);
	ASSERT_NE(over, std::string::npos) << _fc->output();
	// The prompt after the last line, before the next command is sent (else that command's wait
	// for its prompt could take this one).
	ASSERT_NE(_fc->wait_for("nsh> ", kTimeoutMs, over), std::string::npos) << _fc->output();
	const std::string during = vyr_test::without_background_lines(_fc->output().substr(from));
	const size_t gyro = during.find("TOPIC: sensor_gyro");
	ASSERT_NE(gyro, std::string::npos) << during;
	const Record rate(during.substr(gyro, during.find("nsh> ", gyro) - gyro));
	EXPECT_NEAR(rate.number("z"), 45.f * static_cast<float>(M_PI / 180.0), 0.02f) << during;
	EXPECT_NEAR(rate.number("x"), 0.f, 0.02f) << during;
	EXPECT_NEAR(rate.number("y"), 0.f, 0.02f) << during;

	const std::string out = output_of("hostsim status");
	const std::vector<float> attitude = status_numbers(out, "attitude: ");
	ASSERT_EQ(attitude.size(), 3u) << out;
	EXPECT_NEAR(attitude[2], 90.f, 2.f) << out;
	EXPECT_NEAR(attitude[0], 0.f, 0.1f) << out;
	EXPECT_NEAR(attitude[1], 0.f, 0.1f) << out;

	const float north = before.number("x");
	const float east = before.number("y");
	const Record after = poll("sensor_mag", 0, [&](const Record & r) {
		return fabsf(r.number("x") - east) < 0.02f && fabsf(r.number("y") + north) < 0.02f;
	});
	EXPECT_NEAR(after.number("x"), east, 0.02f) << "heading east: the field's east part lies ahead";
	EXPECT_NEAR(after.number("y"), -north, 0.02f) << "and its north part on the left";
	EXPECT_NEAR(after.number("z"), before.number("z"), 0.02f);

	// The estimator turned with the body: its heading moved a quarter turn to the right.
	float yaw_after = NAN;
	const auto turn_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

	do {
		yaw_after = attitude_yaw(output_of("listener vehicle_attitude"));

		if (isfinite(yaw_after) && fabsf(yaw_difference(yaw_after, yaw_before) - 90.f) < 3.f) {
			break;
		}

		run("usleep 100000");
	} while (std::chrono::steady_clock::now() < turn_deadline);

	EXPECT_NEAR(yaw_difference(yaw_after, yaw_before), 90.f, 3.f) << "estimated yaw " << yaw_before << " -> " << yaw_after;
}

} // namespace
