// The magnetometer side of the sensor pipeline and the background estimators from a fresh boot:
// vehicle_magnetometer on the host's one compass (calibration, a stopped compass), the
// magnetometer bias estimator and the gyroscope calibration that the start-up script starts on
// lp_default, at rest and with a held body rate.
#include "console_session.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <math.h>
#include <stdio.h>
#include <string>

namespace
{

using vyr_test::Record;

class SystemBackgroundCalibration : public vyr_test::ConsoleSession
{
protected:
	// Whether a work item is listed under a queue in `work_queue status`.
	bool on_queue(const std::string &queues, const std::string &queue, const std::string &item)
	{
		const size_t at = queues.find("wq:" + queue);
		const size_t next = queues.find("wq:", at + 1);
		const size_t found = queues.find(item, at);
		return at != std::string::npos && found != std::string::npos && found < next;
	}

	// The three elements of an array field ("[a, b, c]"); NaN when it is not there.
	static std::array<float, 3> three(const Record &r, const std::string &name)
	{
		std::array<float, 3> v{NAN, NAN, NAN};
		sscanf(r.text(name).c_str(), "[%f, %f, %f]", &v[0], &v[1], &v[2]);
		return v;
	}

	float param(const std::string &name)
	{
		const std::string out = output_of("param show " + name);
		const size_t p = out.find(name + " [");
		const size_t colon = out.find(": ", p);
		return (p == std::string::npos || colon == std::string::npos) ? NAN : strtof(out.c_str() + colon + 2, nullptr);
	}
};

TEST_F(SystemBackgroundCalibration, BothRunOnTheLowPriorityQueue)
{
	const std::string queues = output_of("work_queue status");
	EXPECT_TRUE(on_queue(queues, "lp_default", "mag_bias_estimator")) << queues;
	EXPECT_TRUE(on_queue(queues, "lp_default", "gyro_calibration")) << queues;

	const std::string status = output_of("gyro_calibration status");
	EXPECT_NE(status.find("gyro_calibration: interval: "), std::string::npos) << status;
	EXPECT_NE(status.find("gyro_calibration: calibration updated: "), std::string::npos) << status;
}

TEST_F(SystemBackgroundCalibration, TheCompassIsAggregatedWithItsCalibrationAndAStopIsReported)
{
	EXPECT_TRUE(on_queue(output_of("work_queue status"), "nav_and_controllers", "vehicle_magnetometer"));

	// The compass's slot with an offset on x.
	run("param set CAL_MAG0_ID 396809");
	run("param set CAL_MAG0_XOFF 0.05");
	run("hostsim set field 0.3 0.1 0.4");
	// A mean may span the change of field: wait for one wholly after it.
	const Record r = poll("vehicle_magnetometer", 0, [](const Record & rec) {
		const std::array<float, 3> f = three(rec, "magnetometer_ga");
		return fabsf(f[0] - 0.25f) < 0.02f && fabsf(f[1] - 0.1f) < 0.02f && fabsf(f[2] - 0.4f) < 0.02f;
	});
	const std::array<float, 3> field = three(r, "magnetometer_ga");
	EXPECT_NEAR(field[0], 0.25f, 0.02f) << _fc->output();
	EXPECT_NEAR(field[1], 0.1f, 0.02f);
	EXPECT_NEAR(field[2], 0.4f, 0.02f);
	EXPECT_EQ(r.text("device_id"), "396809 (Type: 0x06, I2C:1 (0x0E))");

	const std::string status = output_of("sensors status");
	EXPECT_NE(status.find("[vehicle_magnetometer] selected MAG: 396809 (0)"), std::string::npos) << status;

	// The compass stops: the voter's time-out is reported once. Reports come at most every 3 s, so
	// after a time-out of a starved boot (on a busy host) the stop waits out that interval.
	if (_fc->output().find("MAG #0 failed") != std::string::npos) {
		run("usleep 3500000");
	}

	const size_t from = _fc->output().size();
	run("hostsim fault ist8310 0 stop");
	EXPECT_NE(_fc->wait_for("MAG #0 failed:  TIMEOUT!", kTimeoutMs, from), std::string::npos) << _fc->output();
}

TEST_F(SystemBackgroundCalibration, TheMagnetometerBiasIsNeverValidAtRest)
{
	// The estimator publishes as soon as the compass and the rate filter deliver; at rest its
	// excitation test never passes.
	Record r = poll("magnetometer_bias_estimate", 0, [](const Record &) { return true; });
	ASSERT_TRUE(r.found()) << _fc->output();

	for (int i = 0; i < 15; i++) {
		r = record("magnetometer_bias_estimate", 0);
		EXPECT_EQ(r.text("valid"), "[False, False, False, False]");
		run("usleep 200000");
	}

	const std::string status = output_of("mag_bias_estimator status");
	EXPECT_NE(status.find("0 (396809) bias: ["), std::string::npos) << status;
}

TEST_F(SystemBackgroundCalibration, TheGyroscopesLearnAHeldRate)
{
	// A rate the gyroscopes read while the body stands still: what they read is their offset.
	// On a slow boot the gyroscopes may have stood still for 5 s before the rate is held, and
	// stored their noise's mean first: the held rate's estimate is the one that ends in it.
	run("hostsim set rate 0.01 -0.02 0.015");
	const size_t from = _fc->output().size();
	const std::string learned = "->[0.010, -0.020, 0.015] 25.0 degC";
	const size_t end = _fc->wait_for(learned, 60000, from);
	ASSERT_NE(end, std::string::npos) << _fc->output().substr(from);
	const size_t at = end - learned.size();
	const size_t line_start = _fc->output().rfind('\n', at) + 1;
	const std::string line = _fc->output().substr(line_start, at - line_start);
	EXPECT_NE(line.find("INFO  [gyro_calibration] gyro "), std::string::npos) << line;
	EXPECT_NE(line.find(") updating offsets ["), std::string::npos) << line;

	// The slot holds it (the parameters are written right after the message).
	float x = NAN;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

	while (!(fabsf(x - 0.01f) < 0.002f) && std::chrono::steady_clock::now() < deadline) {
		x = param("CAL_GYRO0_XOFF");
		run("usleep 20000");
	}

	EXPECT_NEAR(x, 0.01f, 0.002f);
	EXPECT_NEAR(param("CAL_GYRO0_YOFF"), -0.02f, 0.002f);
	EXPECT_NEAR(param("CAL_GYRO0_ZOFF"), 0.015f, 0.002f);
}

} // namespace
