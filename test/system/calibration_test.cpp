// The operator's calibrations on the host board, asked for with `commander calibrate` as on the
// bench: the commander runs them on its worker thread while the host world is turned, tilted and
// changed by `hostsim` as an operator would handle the vehicle.
#include "console_session.h"

#include <gtest/gtest.h>

#include <array>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <utility>

namespace
{

// Generous: a sanitizer build on a loaded host computes the lockstep time slowly.
constexpr int kStepMs = 180000;

class SystemCalibration : public vyr_test::ConsoleSession
{
protected:
	void SetUp() override
	{
		ConsoleSession::SetUp();
		// The background estimators write the same slots: out of the way.
		run("gyro_calibration stop");
		run("mag_bias_estimator stop");

		// A calibration binds the sensors that publish when it starts: wait for the board's.
		for (const auto &sensor : {std::make_pair("sensor_accel", 1), std::make_pair("sensor_gyro", 1),
					   std::make_pair("sensor_mag", 0), std::make_pair("sensor_baro", 0)}) {
			ASSERT_TRUE(poll(sensor.first, sensor.second, [](const vyr_test::Record &) { return true; }).found())
					<< sensor.first;
		}
	}

	// Asks the commander for a calibration ("gyro", "accel quick", ...); the position in the
	// output where its texts begin.
	size_t start(const std::string &type)
	{
		const size_t from = _fc->output().size();
		run("commander calibrate " + type);
		return from;
	}

	// Waits for a text of the calibration (after from); false on the deadline.
	bool saw(const std::string &text, size_t from, int timeout_ms = kStepMs)
	{
		return _fc->wait_for(text, timeout_ms, from) != std::string::npos;
	}

	// Whether the commander has collected the finished job (called once the job's last text is
	// out): its calibration flag is down again, and arming is no longer held off.
	bool collected()
	{
		return poll_single("vehicle_status", [](const vyr_test::Record & r) {
			return r.text("calibration_enabled") == "False";
		}).text("calibration_enabled") == "False";
	}

	// Waits until the topic has a record (listener prints it).
	bool published(const std::string &topic)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);

		while (std::chrono::steady_clock::now() < deadline) {
			if (output_of("listener " + topic).find("TOPIC: " + topic) != std::string::npos) {
				return true;
			}

			run("usleep 200000");
		}

		return false;
	}

	// Waits until the attitude estimate shows the roll and pitch (degrees, as printed to 0.1).
	bool attitude_settles(float roll_deg, float pitch_deg)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);

		while (std::chrono::steady_clock::now() < deadline) {
			const std::string out = output_of("listener vehicle_attitude");
			const size_t at = out.find("(Roll: ");
			float roll, pitch, yaw;

			if (at != std::string::npos
			    && sscanf(out.c_str() + at, "(Roll: %f deg, Pitch: %f deg, Yaw: %f deg)", &roll, &pitch, &yaw) == 3
			    && fabsf(roll - roll_deg) < 0.05f && fabsf(pitch - pitch_deg) < 0.05f) {
				return true;
			}

			run("usleep 500000");
		}

		return false;
	}

	// The body field the world holds (hostsim status), gauss.
	std::array<float, 3> world_field()
	{
		std::array<float, 3> f{NAN, NAN, NAN};
		const std::string out = output_of("hostsim status");
		const size_t at = out.find("field: ");

		if (at != std::string::npos) {
			sscanf(out.c_str() + at, "field: %f %f %f", &f[0], &f[1], &f[2]);
		}

		return f;
	}

	std::array<float, 3> mag_offsets()
	{
		return {param("CAL_MAG0_XOFF"), param("CAL_MAG0_YOFF"), param("CAL_MAG0_ZOFF")};
	}

	float param(const std::string &name)
	{
		const std::string out = output_of("param show " + name);
		const size_t p = out.find(name + " [");
		const size_t colon = out.find(": ", p);
		return (p == std::string::npos || colon == std::string::npos) ? NAN : strtof(out.c_str() + colon + 2, nullptr);
	}
};

// The board powered up standing tilted. The estimator takes its tilt from gravity once, when it
// starts: one that started on the level world would take part of a later tilt for an
// accelerometer bias, and stay that much short of it.
class SystemCalibrationTilted : public SystemCalibration
{
protected:
	SystemCalibrationTilted() { _config = "hostsim set attitude 2 -1.5 0\n"; }
};

struct Side {
	const char *name;
	const char *attitude;   // roll pitch yaw, degrees
	const char *turn;       // a body rate about the axis that points up, deg/s
};

// The order an operator would take.
const Side kSides[] = {
	{"down", "0 0 0", "0 0 60"},
	{"up", "180 0 0", "0 0 60"},
	{"back", "0 90 0", "60 0 0"},
	{"front", "0 -90 0", "60 0 0"},
	{"right", "90 0 0", "0 60 0"},
	{"left", "-90 0 0", "0 60 0"},
};

TEST_F(SystemCalibration, SixSidesCalibrateBothAccelerometers)
{
	const size_t from = start("accel");
	ASSERT_TRUE(saw("[cal] calibration started: 2 accel", from)) << _fc->output();

	for (const Side &side : kSides) {
		run(std::string("hostsim set attitude ") + side.attitude);
		const std::string name = side.name;
		ASSERT_TRUE(saw("[cal] " + name + " orientation detected", from)) << _fc->output().substr(from);
		ASSERT_TRUE(saw("[cal] " + name + " side done, rotate to a different side", from)) << _fc->output().substr(from);
	}

	ASSERT_TRUE(saw("[cal] calibration done: accel", from)) << _fc->output().substr(from);
	EXPECT_NE(_fc->output().find("[cal] pending: back front left right up down", from), std::string::npos);
	EXPECT_TRUE(collected());

	EXPECT_EQ(param("CAL_ACC0_ID"), 3604490.f);
	EXPECT_EQ(param("CAL_ACC1_ID"), 3604514.f);

	for (const char *slot : {"CAL_ACC0_", "CAL_ACC1_"}) {
		for (const char *axis : {"X", "Y", "Z"}) {
			const std::string s = slot;
			EXPECT_NEAR(param(s + axis + "OFF"), 0.f, 0.05f) << s << axis;
			EXPECT_NEAR(param(s + axis + "SCALE"), 1.f, 0.01f) << s << axis;
		}
	}
}

TEST_F(SystemCalibration, GyroscopeOffsetsAreTheRestingRate)
{
	run("hostsim set rate 0.01 -0.02 0.005");
	const size_t from = start("gyro");
	ASSERT_TRUE(saw("[cal] calibration done: gyro", from)) << _fc->output().substr(from);
	EXPECT_TRUE(collected());

	for (const char *slot : {"CAL_GYRO0_", "CAL_GYRO1_"}) {
		const std::string s = slot;
		EXPECT_NEAR(param(s + "XOFF"), 0.01f, 0.002f) << s;
		EXPECT_NEAR(param(s + "YOFF"), -0.02f, 0.002f) << s;
		EXPECT_NEAR(param(s + "ZOFF"), 0.005f, 0.002f) << s;
	}
}

TEST_F(SystemCalibration, AVibratingVehicleFailsTheGyroscopeCalibration)
{
	run("hostsim vibration 7 15");
	const size_t from = start("gyro");
	ASSERT_TRUE(saw("motion, retrying..", from)) << _fc->output().substr(from);
	ASSERT_TRUE(saw("ERROR: Motion during calibration", from)) << _fc->output().substr(from);
	EXPECT_TRUE(saw("[cal] calibration failed: gyro", from));
	EXPECT_TRUE(collected());
}

TEST_F(SystemCalibration, TheCompassTurnedOnEachSide)
{
	const size_t from = start("mag");
	ASSERT_TRUE(saw("[cal] calibration started: 2 mag", from)) << _fc->output();

	for (const Side &side : kSides) {
		run("hostsim rotate 0 0 0");
		run(std::string("hostsim set attitude ") + side.attitude);
		run(std::string("hostsim rotate ") + side.turn);
		const std::string name = side.name;
		ASSERT_TRUE(saw("[cal] " + name + " side done, rotate to a different side", from)) << _fc->output().substr(from);
	}

	ASSERT_TRUE(saw("[cal] calibration done: mag", from)) << _fc->output().substr(from);
	run("hostsim rotate 0 0 0");
	EXPECT_TRUE(collected());

	const std::string out = _fc->output();
	const size_t at = out.find("Mag: 0 sphere radius: ", from);
	ASSERT_NE(at, std::string::npos);
	const float radius = strtof(out.c_str() + at + 22, nullptr);
	EXPECT_GE(radius, 0.2f);
	EXPECT_LT(radius, 0.7f);
	EXPECT_EQ(param("CAL_MAG0_ID"), 396809.f);
}

TEST_F(SystemCalibration, TheCompassCalibrationNeedsRotation)
{
	const size_t from = start("mag");
	ASSERT_TRUE(saw("[cal] down orientation detected", from)) << _fc->output().substr(from);
	ASSERT_TRUE(saw("Failed: This calibration requires rotation.", from)) << _fc->output().substr(from);
	EXPECT_TRUE(saw("[cal] calibration failed: mag", from));
	EXPECT_TRUE(collected());
}

TEST_F(SystemCalibrationTilted, LevelTakesTheBoardsTilt)
{
	ASSERT_TRUE(attitude_settles(2.f, -1.5f)) << _fc->output();
	const size_t from = start("level");
	ASSERT_TRUE(saw("[cal] calibration done: level", from)) << _fc->output().substr(from);
	EXPECT_NE(_fc->output().find("Updating SENS_BOARD_X_OFF 0.0 -> 2.0 degrees", from), std::string::npos) << _fc->output().substr(from);
	EXPECT_NE(_fc->output().find("Updating SENS_BOARD_Y_OFF 0.0 -> -1.5 degrees", from), std::string::npos) << _fc->output().substr(from);
	EXPECT_TRUE(collected());
	EXPECT_NEAR(param("SENS_BOARD_X_OFF"), 2.f, 0.1f);
	EXPECT_NEAR(param("SENS_BOARD_Y_OFF"), -1.5f, 0.1f);

	// The stop waits for the estimator's start-up scan (30 s of the firmware's time) to end.
	const size_t stop = _fc->output().size();
	_fc->send("voz2 stop\n");
	ASSERT_NE(_fc->wait_for("nsh> ", kStepMs, stop), std::string::npos) << _fc->output().substr(stop);
	const size_t again = start("level");
	ASSERT_TRUE(saw("attitude estimator not running - check system boot", again)) << _fc->output().substr(again);
	EXPECT_TRUE(collected());
}

TEST_F(SystemCalibration, QuickCompassOffsetsFollowAFieldBias)
{
	ASSERT_TRUE(attitude_settles(0.f, 0.f)) << _fc->output();
	size_t from = start("mag quick");
	ASSERT_TRUE(saw("Mag quick calibration finished", from)) << _fc->output().substr(from);
	EXPECT_TRUE(collected());
	const std::array<float, 3> plain = mag_offsets();

	const std::array<float, 3> field = world_field();
	const float bias[3] = {0.1f, -0.05f, 0.08f};
	char line[96];
	snprintf(line, sizeof(line), "hostsim set field %.4f %.4f %.4f", field[0] + bias[0], field[1] + bias[1], field[2] + bias[2]);
	run(line);
	// The calibration takes the compass's latest reading: wait until it has the bias (the
	// field's strength is the same in any frame).
	const float biased_strength = hypotf(hypotf(field[0] + bias[0], field[1] + bias[1]), field[2] + bias[2]);
	const auto strength = [](const vyr_test::Record & r) { return hypotf(hypotf(r.number("x"), r.number("y")), r.number("z")); };
	EXPECT_NEAR(strength(poll("sensor_mag", 0, [&](const vyr_test::Record & r) { return fabsf(strength(r) - biased_strength) < 0.02f; })),
		    biased_strength, 0.02f);
	from = start("mag quick");
	ASSERT_TRUE(saw("Mag quick calibration finished", from)) << _fc->output().substr(from);
	EXPECT_TRUE(collected());
	const std::array<float, 3> biased = mag_offsets();

	for (int i = 0; i < 3; i++) {
		EXPECT_NEAR(biased[i] - plain[i], bias[i], 0.01f) << i;
	}

	run("hostsim set gnss 0 0 1500 1500");
	EXPECT_GE(poll_single("vehicle_gps_position", [](const vyr_test::Record & r) { return r.number("eph") >= 1000.f; }).number("eph"),
		  1000.f);
	from = start("mag quick");
	ASSERT_TRUE(saw("GPS required for mag quick cal", from)) << _fc->output().substr(from);
	EXPECT_TRUE(collected());
}

TEST_F(SystemCalibration, BarometersAgreeWithTheSatelliteAltitude)
{
	run("param set SENS_BAR_AUTOCAL 0");
	// Noise-free: the receiver's altitude noise (about a metre) is 12 Pa.
	run("hostsim noise off");
	run("hostsim set pressure 95000");
	// A new subscription sees the latest record: one from before the change would weigh in.
	EXPECT_NEAR(poll("sensor_baro", 0, [](const vyr_test::Record & r) { return fabsf(r.number("pressure") - 95000.f) < 2.f; }).number("pressure"),
		    95000.f, 2.f);
	const size_t from = start("baro");
	ASSERT_TRUE(saw("[cal] calibration done: baro", from)) << _fc->output().substr(from);
	EXPECT_TRUE(collected());
	// p(400 m) = 96611.9 Pa against 1013.25 hPa.
	EXPECT_NEAR(param("CAL_BARO0_OFF"), -1611.9f, 5.f);

	run("hostsim set gnss 0 0 1500 1500");
	// The receiver's solutions already on their way still have the fix.
	EXPECT_EQ(poll("sensor_gps", 0, [](const vyr_test::Record & r) { return r.integer("fix_type") == 0; }).integer("fix_type"), 0);
	const size_t again = start("baro");
	ASSERT_TRUE(saw("[cal] calibration failed: GPS required for baro cal", again)) << _fc->output().substr(again);
	EXPECT_TRUE(collected());
}

TEST_F(SystemCalibration, AirspeedOffsetAndPitotCheck)
{
	// The pitot sensor is off by default.
	run("param set SENS_EN_MS4525DO 1");
	run("param save");
	shut_down();
	boot();
	ASSERT_TRUE(published("differential_pressure")) << _fc->output();

	// Noise-free, 1.5 Pa reads as one count of the sensor's 1.05 Pa.
	run("hostsim noise off");
	run("hostsim set diff_pressure 1.5");
	const size_t from = start("airspeed");
	ASSERT_TRUE(saw("[cal] Offset of 1 Pascal", from)) << _fc->output().substr(from);
	run("hostsim set diff_pressure 80");
	ASSERT_TRUE(saw("[cal] calibration done: airspeed", from)) << _fc->output().substr(from);
	const size_t ok = _fc->output().find("[cal] Positive pressure: OK (", from);
	ASSERT_NE(ok, std::string::npos);
	const int pa = atoi(_fc->output().c_str() + ok + 29);
	EXPECT_GE(pa, 76);
	EXPECT_LE(pa, 79);
	EXPECT_TRUE(collected());
	EXPECT_NEAR(param("SENS_DPRES_OFF"), 1.5f, 0.6f);
}

TEST_F(SystemCalibration, EscCalibrationWaitsForTheBattery)
{
	const auto ack_of_calibration = [](long long result) {
		return [result](const vyr_test::Record & r) { return r.integer("command") == 241 && r.integer("result") == result; };
	};

	// Refused while a battery is connected: the ESCs must see the high signal first.
	size_t from = start("esc");
	EXPECT_TRUE(saw("Disconnect battery and try again", from)) << _fc->output().substr(from);
	EXPECT_EQ(poll_single("vehicle_command_ack", ack_of_calibration(2)).integer("result"), 2) << "denied";

	run("hostsim set battery 0 0");
	// The battery monitor reports the pack gone after its own filtering.
	EXPECT_EQ(poll("battery_status", 0, [](const vyr_test::Record & r) { return r.text("connected") == "False"; },
		       kStepMs).text("connected"), "False");
	from = start("esc");
	ASSERT_TRUE(saw("[cal] Connect battery now", from)) << _fc->output().substr(from);

	// Meanwhile another calibration and arming wait.
	run("commander calibrate gyro");
	EXPECT_EQ(poll_single("vehicle_command_ack", ack_of_calibration(1)).integer("result"), 1) << "temporarily rejected";
	const size_t arm = run("commander arm");
	EXPECT_TRUE(saw("Arming denied: calibrating", arm)) << _fc->output().substr(arm);

	run("hostsim set battery 16 0");
	ASSERT_TRUE(saw("[cal] Battery connected", from)) << _fc->output().substr(from);
	ASSERT_TRUE(saw("[cal] calibration done: esc", from)) << _fc->output().substr(from);
	EXPECT_TRUE(collected());
	EXPECT_EQ(output_of("listener actuator_armed").find("in_esc_calibration_mode: True"), std::string::npos);

	// The worker is free again: the next calibration starts.
	from = start("gyro");
	EXPECT_TRUE(saw("[cal] calibration done: gyro", from)) << _fc->output().substr(from);
	EXPECT_TRUE(collected());
}

} // namespace
