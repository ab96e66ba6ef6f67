/*
 * Runs the gyroscope calibration against two simulated gyroscopes and checks its result, texts,
 * command answers and saved parameters. GyroWorld produces the sensor records, and CalibrationRun
 * calls its feed() with the current time while the calibration runs. The cases cover a normal
 * rest, constant vibration, a sensor that falls silent, and commands arriving midway. Parameters
 * are reset before each scenario, so a nonzero calibration id afterwards proves that this run
 * saved it.
 */
#include "gyro_calibration.hpp"
#include "calibration_test_support.h"

#include <lib/sensor_calibration/Utilities.hpp>
#include <support/platform_environment.h>
#include <support/topic_watch.h>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>

#include <gtest/gtest.h>

#include <math.h>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using calibration_test::CalibrationRun;
using matrix::Vector3f;

namespace
{

// Two gyroscopes on one body: the rate (plus a small noise of its own for each) and, when set,
// a vibration whose three axes are out of phase (so that no attempt catches them all near zero).
class GyroWorld
{
public:
	// Publishes one record per gyroscope for time now, given in microseconds. Both share the same
	// rate and vibration because they sit on one body.
	void feed(uint64_t now)
	{
		const float t = static_cast<float>(now) * 1e-6f;
		const float w = 2.f * static_cast<float>(M_PI) * vibration_hz * t;
		const Vector3f vibration = Vector3f{sinf(w), cosf(w), sinf(w + 1.f)} * vibration_rad_s;

		for (int i = 0; i < 2; i++) {
			// A negative limit disables the stop. With 100, records 0 to 99 go out and the second
			// gyroscope is silent from then on, while the first continues.
			if (i == 1 && stop_second_after >= 0 && _published[1] >= stop_second_after) {
				continue;
			}

			// A small alternating noise keeps the records from repeating exactly.
			const float noise = ((_published[i] % 2) ? 1.f : -1.f) * 0.0005f;
			// The noise alternates between plus and minus 0.0005, so it cancels over an even
			// number of samples and leaves the mean at the configured rate.
			const Vector3f r = rate + vibration + Vector3f{noise, -noise, noise};
			sensor_gyro_s gyro{};
			gyro.timestamp = now;
			gyro.timestamp_sample = now;
			gyro.device_id = i == 0 ? calibration_test::kImu0 : calibration_test::kImu1;
			gyro.x = r(0);
			gyro.y = r(1);
			gyro.z = r(2);
			_pubs[i].publish(gyro);
			_published[i]++;
		}
	}

	Vector3f rate{};
	float vibration_hz{0.f};
	float vibration_rad_s{0.f};
	int stop_second_after{-1};

private:
	// Two publishers on the same topic provide two instances. The first is fed first, and the
	// tests expect its device in slot 0.
	vEDO::PublicationMulti<sensor_gyro_s> _pubs[2] {vEDO::PublicationMulti<sensor_gyro_s>{ORB_ID(sensor_gyro)},
		vEDO::PublicationMulti<sensor_gyro_s>{ORB_ID(sensor_gyro)}};
	int _published[2] {};
};

class GyroCalibrationTest : public ::testing::Test
{
protected:
	void SetUp() override { param_reset_all(); }

	static Vector3f offsets(int slot)
	{
		return calibration::GetCalibrationParamsVector3f("GYRO", "OFF", static_cast<uint8_t>(slot));
	}
};

// Each slot must hold the id of its own device and the configured rate, which shows that samples
// were not mixed between sensors.
TEST_F(GyroCalibrationTest, TheRestingRateOfEachGyroscopeIsItsOffset)
{
	GyroWorld world;
	world.rate = Vector3f{0.01f, -0.02f, 0.005f};
	CalibrationRun run{do_gyro_calibration};
	ASSERT_TRUE(run.drive([&](uint64_t now) { world.feed(now); }));

	EXPECT_EQ(run.result(), 0) << run.all_texts();
	EXPECT_EQ(run.index_of("[cal] calibration started: 2 gyro"), 0);
	EXPECT_TRUE(run.saw("[cal] progress <100>"));
	EXPECT_EQ(run.texts().back(), "[cal] calibration done: gyro");

	for (int slot = 0; slot < 2; slot++) {
		EXPECT_EQ(calibration::GetCalibrationParamInt32("GYRO", "ID", static_cast<uint8_t>(slot)),
			  static_cast<int32_t>(slot == 0 ? calibration_test::kImu0 : calibration_test::kImu1));

		for (int i = 0; i < 3; i++) {
			// The tolerance is four times the noise amplitude, yet well below the smallest
			// configured rate of 0.005, so an offset left at zero would fail.
			EXPECT_NEAR(offsets(slot)(i), world.rate(i), 0.002f) << slot << " " << i;
		}
	}
}

TEST_F(GyroCalibrationTest, VibrationFailsEveryAttempt)
{
	GyroWorld world;
	// The amplitude of 0.5 rad/s is nearly fifty times the motion limit of about 0.0105, so the
	// median of the last nine samples lands far from the mean on at least one axis.
	world.vibration_hz = 7.f;
	world.vibration_rad_s = 0.5f;
	CalibrationRun run{do_gyro_calibration};
	ASSERT_TRUE(run.drive([&](uint64_t now) { world.feed(now); }));

	EXPECT_EQ(run.result(), -1);
	// The number equals the calibration's attempt limit and must change together with it.
	EXPECT_EQ(run.count("motion, retrying.."), 21u) << run.all_texts();
	EXPECT_TRUE(run.saw("ERROR: Motion during calibration"));
	EXPECT_EQ(run.texts().back(), "[cal] calibration failed: gyro");
	EXPECT_EQ(calibration::GetCalibrationParamInt32("GYRO", "ID", 0), 0) << "nothing is saved";
}

TEST_F(GyroCalibrationTest, AGyroscopeThatStopsEarlyIsMissingData)
{
	GyroWorld world;
	// 100 samples are below the 125 an attempt needs. Collection still ends, because a gyroscope
	// 100 ms behind instance 0 no longer holds it, and the shortage is then reported. Retries
	// cannot succeed, since the second gyroscope stays silent.
	world.stop_second_after = 100;
	CalibrationRun run{do_gyro_calibration};
	ASSERT_TRUE(run.drive([&](uint64_t now) { world.feed(now); }));

	EXPECT_EQ(run.result(), -1);
	EXPECT_TRUE(run.saw("ERROR: missing data, sensor 1")) << run.all_texts();
	EXPECT_EQ(run.texts().back(), "[cal] calibration failed: gyro");
}

// Preflight-calibration commands that arrive while a calibration runs: one from a ground station
// with every parameter 0 cancels; any other from a ground station is refused (once) and the
// calibration goes on; internal ones are not looked at.
TEST_F(GyroCalibrationTest, CalibrationCommandsDuringACalibration)
{
	struct Case {
		const char *name;
		float param1;
		bool from_external;
		int result;
		const char *text;     // the answer's text, or null for none
		int ack;              // the answer's result, or -1 for no answer
	};

	const Case cases[] = {
		{"cancel from a ground station", 0.f, true, -1, "[cal] calibration cancelled", 0},
		{"another calibration from a ground station", 1.f, true, 0, "command denied during calibration: 241\t", 2},
		{"a cancel from inside", 0.f, false, 0, nullptr, -1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A calibration saved by an earlier case would otherwise make the final id check
		// meaningless.
		param_reset_all();
		GyroWorld world;
		vEDO::Publication<vehicle_command_s> command_pub{ORB_ID(vehicle_command)};
		// The recorder exists before the run starts, so that an answer sent during the calibration
		// is captured.
		vyr_test::TopicRecorder<vehicle_command_ack_s> acks{ORB_ID(vehicle_command_ack)};
		bool sent = false;
		CalibrationRun run{do_gyro_calibration};
		ASSERT_TRUE(run.drive([&](uint64_t now) {
			world.feed(now);

			// Waiting for a progress text ensures the command arrives while samples are being
			// collected. The flag keeps it to one command, which the single-answer check relies
			// on.
			if (!sent && run.saw("[cal] progress <", false)) {
				vehicle_command_s cmd{};
				cmd.timestamp = now;
				cmd.command = vehicle_command_s::VEHICLE_CMD_PREFLIGHT_CALIBRATION;
				cmd.param1 = c.param1;
				cmd.param5 = NAN; // unused
				// These ids must come back as the target of the answer, which shows that it is
				// addressed to the sender.
				cmd.source_system = 255;
				cmd.source_component = 190;
				cmd.from_external = c.from_external;
				command_pub.publish(cmd);
				sent = true;
			}
		}));

		// Without this, the internal-command case could pass simply because no command was ever
		// sent.
		EXPECT_TRUE(sent);
		EXPECT_EQ(run.result(), c.result) << run.all_texts();
		const std::vector<vehicle_command_ack_s> answers = acks.take();

		if (c.ack < 0) {
			EXPECT_TRUE(answers.empty());

		} else {
			// This must stop the test on failure, because the lines below index the first answer.
			ASSERT_EQ(answers.size(), 1u) << "answered once";
			EXPECT_EQ(answers[0].result, c.ack);
			EXPECT_EQ(answers[0].command, vehicle_command_s::VEHICLE_CMD_PREFLIGHT_CALIBRATION);
			EXPECT_EQ(answers[0].target_system, 255);
			EXPECT_EQ(answers[0].target_component, 190);
		}

		if (c.text != nullptr) {
			EXPECT_EQ(run.count(c.text), 1u);
		}

		EXPECT_EQ(run.texts().back(), c.result == 0 ? "[cal] calibration done: gyro" : "[cal] calibration failed: gyro");
		// An id is stored exactly when the calibration succeeded, so a cancelled run must leave
		// the slot empty.
		EXPECT_EQ(calibration::GetCalibrationParamInt32("GYRO", "ID", 0) != 0, c.result == 0);
	}
}

} // namespace
