// The sensor pipeline on the host board from a fresh boot: both BMI270s integrated into
// vehicle_imu and voted into sensor_combined, following the world set with hostsim; the
// integration rate, the work queues of both IMU modes, failover of a stopped IMU in mode 1,
// clipping; the selected gyro and accelerometer filtered, vibration cut by the low-pass, found by
// the gyro FFT and notched.
#include "firmware_process.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <math.h>
#include <stdio.h>
#include <memory>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using vyr_test::FirmwareProcess;
using vyr_test::TempFolder;

using vyr_test::kTimeoutMs;
using vyr_test::field;

// The numbers of an array field "[a, b, c]".
std::vector<float> numbers(const std::string &text)
{
	std::vector<float> v;
	const char *s = text.c_str();

	while (*s != '\0') {
		if (*s == '[' || *s == ',' || *s == ' ') {
			s++;
			continue;
		}

		char *end = nullptr;
		const float f = strtof(s, &end);

		if (end == s) {
			break;
		}

		v.push_back(f);
		s = end;
	}

	return v;
}

class SystemSensors : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The pipeline alone: the estimator (which the start-up script starts too) is left out
		// through the SD card's configuration file; so is the background gyro calibration, which
		// would take a rate held at rest for the gyros' offset. On the lockstep clock, so that the
		// rates measured here are the firmware's own and not the share of a loaded host it got.
		const std::string etc = _root.path() + "/fs/microsd/etc";
		ASSERT_EQ(system(("mkdir -p " + etc).c_str()), 0);
		FILE *config = fopen((etc + "/config.txt").c_str(), "w");
		ASSERT_NE(config, nullptr);
		fputs("param set VOZ2_EN 0\nparam set IMU_GYRO_CAL_EN 0\n", config);
		fclose(config);

		_fc = std::make_unique<FirmwareProcess>(std::vector<std::string> {VYR_FIRMWARE_PATH, "--root", _root.path(), "--lockstep"});
		ASSERT_TRUE(_fc->started());
		ASSERT_NE(_fc->wait_for("nsh> ", kTimeoutMs), std::string::npos) << _fc->output();
	}

	void TearDown() override
	{
		_fc->close_input();
		_fc->wait_exit(kTimeoutMs);
	}

	// Sends a line and waits for the prompt after it; returns where its output starts. One line
	// at a time: the listener reads the console while it runs.
	size_t run(const std::string &line)
	{
		const size_t from = _fc->output().size();
		_fc->send(line + "\n");
		EXPECT_NE(_fc->wait_for("nsh> ", kTimeoutMs, from), std::string::npos) << line << "\n" << _fc->output();
		return from;
	}

	std::string run_text(const std::string &line)
	{
		const size_t at = run(line);
		return _fc->output().substr(at);
	}

	// The latest record of a topic instance, read again (a little platform time apart) until
	// done accepts it or the deadline passes; the printout of the last one read.
	template<class Done>
	std::string poll(const std::string &topic, int instance, Done done)
	{
		std::string record;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

		while (std::chrono::steady_clock::now() < deadline) {
			record = run_text("listener " + topic + " -i " + std::to_string(instance));

			if (record.find("TOPIC: " + topic) != std::string::npos && done(record)) {
				break;
			}

			run("usleep 50000");
		}

		return record;
	}

	// Polls until the record's field (an unsigned number) is within tolerance of value.
	std::string poll_field_near(const std::string &topic, int instance, const std::string &name, float value,
				    float tolerance)
	{
		return poll(topic, instance, [&](const std::string & r) {
			const std::string f = field(r, 0, name);
			return !f.empty() && fabsf(strtof(f.c_str(), nullptr) - value) <= tolerance;
		});
	}

	// Waits for a text in the console output from position from.
	bool wait_output(const std::string &text, size_t from)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

		while (_fc->output().find(text, from) == std::string::npos) {
			if (std::chrono::steady_clock::now() >= deadline) {
				return false;
			}

			run("usleep 50000");
		}

		return true;
	}

	// The output of `sensors status` once both the gyro and the accelerometer of IMU 1 are
	// selected (or the deadline has passed).
	std::string status_once_imu1_selected()
	{
		std::string status;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

		while (std::chrono::steady_clock::now() < deadline) {
			status = run_text("sensors status");

			if (status.find("selected gyro: 3604514 (1)") != std::string::npos
			    && status.find("selected accel: 3604514 (1)") != std::string::npos) {
				break;
			}

			run("usleep 50000");
		}

		return status;
	}

	// The largest x rate in 12 records of vehicle_angular_velocity (some milliseconds apart).
	float largest_rate()
	{
		const std::string records = run_text("listener vehicle_angular_velocity -n 12");
		float largest = 0.f;
		int count = 0;

		for (size_t p = records.find("    xyz: "); p != std::string::npos; p = records.find("    xyz: ", p + 1)) {
			const std::vector<float> v = numbers(field(records, p, "xyz"));
			EXPECT_EQ(v.size(), 3u) << records;
			largest = std::max(largest, v.empty() ? 0.f : fabsf(v[0]));
			count++;
		}

		EXPECT_EQ(count, 12) << records;
		return largest;
	}

	TempFolder _root;
	std::unique_ptr<FirmwareProcess> _fc;
};

TEST_F(SystemSensors, BothIMUsAreIntegratedAt200HzAndVotedIntoSensorCombined)
{
	run("hostsim set rate 0.1 0.2 0.3");

	for (int instance = 0; instance < 2; instance++) {
		SCOPED_TRACE(instance);
		// The board frame is the body frame here (SENS_BOARD_ROT 0): delta angle = rate x dt.
		// (A busy host can delay a record now and then; the regular ones span 5 ms.)
		const std::string imu = poll("vehicle_imu", instance, [](const std::string & r) {
			const std::vector<float> da = numbers(field(r, 0, "delta_angle"));
			const float dt = strtof(field(r, 0, "delta_angle_dt").c_str(), nullptr) * 1e-6f;
			const float dv_dt = strtof(field(r, 0, "delta_velocity_dt").c_str(), nullptr) * 1e-6f;
			return da.size() == 3 && fabsf(dt - 0.005f) < 0.001f && fabsf(dv_dt - 0.005f) < 0.001f
			       && fabsf(da[2] / dt - 0.3f) < 0.02f;
		});
		const float dt_us = strtof(field(imu, 0, "delta_angle_dt").c_str(), nullptr);
		EXPECT_NEAR(dt_us, 5000.f, 1000.f) << imu;
		EXPECT_NEAR(strtof(field(imu, 0, "delta_velocity_dt").c_str(), nullptr), 5000.f, 1000.f) << imu;
		const std::vector<float> da = numbers(field(imu, 0, "delta_angle"));
		ASSERT_EQ(da.size(), 3u) << imu;
		EXPECT_NEAR(da[0] / (dt_us * 1e-6f), 0.1f, 0.02f) << imu;
		EXPECT_NEAR(da[1] / (dt_us * 1e-6f), 0.2f, 0.02f) << imu;
		EXPECT_NEAR(da[2] / (dt_us * 1e-6f), 0.3f, 0.02f) << imu;

		// 2-sample bursts at 800 Hz: records at 800 Hz, samples at 1600 Hz.
		// A status of the new rate. The first ones after boot cover the chips' start, and the
		// measured rates are means since then, which the start's gaps (and a busy host's, which
		// delay reads or overflow the chip's FIFO) pull down for a while.
		const std::string status = poll("vehicle_imu_status", instance, [](const std::string & r) {
			const std::vector<float> gyro = numbers(field(r, 0, "mean_gyro"));
			const std::vector<float> accel = numbers(field(r, 0, "mean_accel"));
			const auto near = [&](const char *name, float value) {
				return fabsf(strtof(field(r, 0, name).c_str(), nullptr) - value) <= 0.05f * value;
			};
			return gyro.size() == 3 && accel.size() == 3 && fabsf(gyro[2] - 0.3f) < 0.02f && fabsf(accel[2] + 9.80665f) < 0.1f
			       && near("gyro_rate_hz", 800.f) && near("gyro_raw_rate_hz", 1600.f) && near("accel_raw_rate_hz", 1600.f);
		});
		EXPECT_NEAR(strtof(field(status, 0, "gyro_rate_hz").c_str(), nullptr), 800.f, 40.f) << status;
		EXPECT_NEAR(strtof(field(status, 0, "gyro_raw_rate_hz").c_str(), nullptr), 1600.f, 80.f) << status;
		EXPECT_NEAR(strtof(field(status, 0, "accel_raw_rate_hz").c_str(), nullptr), 1600.f, 80.f) << status;
		const std::vector<float> mean_accel = numbers(field(status, 0, "mean_accel"));
		ASSERT_EQ(mean_accel.size(), 3u) << status;
		EXPECT_NEAR(mean_accel[2], -9.80665f, 0.1f) << status;
		const std::vector<float> var_accel = numbers(field(status, 0, "var_accel"));
		ASSERT_EQ(var_accel.size(), 3u) << status;
		EXPECT_GT(var_accel[2], 0.f) << "noise is on: " << status;
		EXPECT_LT(var_accel[2], 0.01f) << status;
	}

	// About 200 Hz each. One second's count can fall short when a loaded host stalls the
	// firmware for a while: looked at again then.
	std::string top;

	for (int attempt = 0; attempt < 10; attempt++) {
		top = run_text("vedo top -1 vehicle_imu");
		bool near = true;

		for (const char *line : {"vehicle_imu         0 ", "vehicle_imu         1 "}) {
			const size_t p = top.find(line);
			int instance = 0, subscribers = 0, rate = 0;
			near = near && (p != std::string::npos)
			       && (sscanf(top.c_str() + p + strlen("vehicle_imu"), "%d %d %d", &instance, &subscribers, &rate) == 3)
			       && (abs(rate - 200) <= 20);
		}

		if (near) {
			break;
		}
	}

	for (const char *line : {"vehicle_imu         0 ", "vehicle_imu         1 "}) {
		const size_t p = top.find(line);
		ASSERT_NE(p, std::string::npos) << top;
		int instance = 0, subscribers = 0, rate = 0;
		ASSERT_EQ(sscanf(top.c_str() + p + strlen("vehicle_imu"), "%d %d %d", &instance, &subscribers, &rate), 3) << top;
		EXPECT_NEAR(rate, 200, 20) << top;
	}

	const std::string combined = poll("sensor_combined", 0, [](const std::string & r) {
		const float dt = strtof(field(r, 0, "gyro_integral_dt").c_str(), nullptr);
		return fabsf(numbers(field(r, 0, "gyro_rad")).at(0) - 0.1f) < 0.02f && fabsf(dt - 5000.f) <= 1000.f;
	});
	EXPECT_NEAR(strtof(field(combined, 0, "gyro_integral_dt").c_str(), nullptr), 5000.f, 1000.f) << combined;
	EXPECT_EQ(field(combined, 0, "accelerometer_timestamp_relative"), "0") << combined;

	// Mode 0 (the board's default): one INS queue per IMU, the module on nav_and_controllers.
	const std::string queues = run_text("work_queue status");
	EXPECT_NE(queues.find("wq:nav_and_controllers"), std::string::npos) << queues;
	const size_t nav = queues.find("wq:nav_and_controllers");
	EXPECT_NE(queues.find("sensors", nav), std::string::npos) << queues;
	const size_t ins0 = queues.find("wq:INS0");
	const size_t ins1 = queues.find("wq:INS1");
	ASSERT_NE(ins0, std::string::npos) << queues;
	ASSERT_NE(ins1, std::string::npos) << queues;
	EXPECT_NE(queues.find("vehicle_imu", ins0), std::string::npos) << queues;
	EXPECT_NE(queues.find("vehicle_imu", ins1), std::string::npos) << queues;
}

TEST_F(SystemSensors, TheIntegrationRateFollowsItsParameterWithinLimits)
{
	struct Step {
		const char *set;
		float dt_us;
		const char *warning;
		const char *stored;
	};
	// 20 is below the parameter's declared range, which the console refuses; a start-up script's
	// default is not held to it (the user value of the step before is removed for it to apply).
	const Step steps[] = {
		{"param set IMU_INTEG_RATE 400", 2500.f, nullptr, "400"},
		{"param set-default IMU_INTEG_RATE 20", 20000.f, "WARN  [sensors] IMU_INTEG_RATE updated 20 -> 50", "50"},
	};

	for (const Step &s : steps) {
		SCOPED_TRACE(s.set);

		if (strstr(s.set, "set-default") != nullptr) {
			run("param reset IMU_INTEG_RATE");
		}

		const size_t at = run(s.set);

		for (int instance = 0; instance < 2; instance++) {
			const std::string imu = poll_field_near("vehicle_imu", instance, "delta_angle_dt", s.dt_us, 0.2f * s.dt_us);
			EXPECT_NEAR(strtof(field(imu, 0, "delta_angle_dt").c_str(), nullptr), s.dt_us, 0.2f * s.dt_us) << imu;
		}

		if (s.warning != nullptr) {
			EXPECT_NE(_fc->output().find(s.warning, at), std::string::npos) << _fc->output().substr(at);
		}

		const std::string shown = run_text("param show IMU_INTEG_RATE");
		EXPECT_NE(shown.find(std::string(": ") + s.stored + "\n"), std::string::npos) << shown;
	}
}

TEST_F(SystemSensors, InModeOneAStoppedIMUIsReplacedAndReportedAndVotesLowAfterwards)
{
	EXPECT_NE(run_text("sensors stop").find("nsh> "), std::string::npos);
	const std::string refused = run_text("sensors start -x");
	EXPECT_NE(refused.find("WARN  [sensors] unrecognized flag"), std::string::npos) << refused;
	EXPECT_NE(run_text("sensors status").find("not running"), std::string::npos);

	// Mode 1, and IMU 1 (SPI4) preferred by its slots.
	run("param set SENS_IMU_MODE 1");
	run("param set CAL_ACC1_ID 3604514");
	run("param set CAL_ACC1_PRIO 75");
	run("param set CAL_GYRO1_ID 3604514");
	run("param set CAL_GYRO1_PRIO 75");

	// IMU 1 takes over by priority, not as a failure. The voter takes 40 ms without data for a
	// failure: a host too busy to run the IMU queue that long shows as a failover before the
	// fault is set. The module is then started afresh and the story told again (at most three
	// times); a failover that comes every time is the module's own.
	size_t started = std::string::npos;
	std::string status;
	bool quiet = false;

	for (int attempt = 0; attempt < 3 && !quiet; attempt++) {
		SCOPED_TRACE(attempt);

		if (attempt > 0) {
			run("sensors stop");
		}

		started = run("sensors start");
		status = status_once_imu1_selected();
		ASSERT_NE(status.find("selected gyro: 3604514 (1)"), std::string::npos) << status;
		ASSERT_NE(status.find("selected accel: 3604514 (1)"), std::string::npos) << status;

		// Reports come at most every 3 s, counted from boot too.
		run("usleep 3000000");
		status = run_text("sensors status");
		quiet = status.find("selected gyro: 3604514 (1)") != std::string::npos
			&& status.find("selected accel: 3604514 (1)") != std::string::npos
			&& status.find("failsafe: YES") == std::string::npos;
	}

	ASSERT_TRUE(quiet) << "priority, not failure: " << status;
	EXPECT_EQ(_fc->output().find("fail:", started), std::string::npos) << _fc->output().substr(started);

	// Both units on INS0 in this mode.
	const std::string queues = run_text("work_queue status");
	const size_t ins0 = queues.find("wq:INS0");
	ASSERT_NE(ins0, std::string::npos) << queues;
	const size_t first = queues.find("vehicle_imu", ins0);
	ASSERT_NE(first, std::string::npos) << queues;
	EXPECT_NE(queues.find("vehicle_imu", first + 1), std::string::npos) << queues;
	EXPECT_EQ(queues.find("wq:INS1"), std::string::npos) << queues;

	const size_t fault = run("hostsim fault bmi270 1 stop");
	ASSERT_TRUE(wait_output("ERROR [sensors] Accel #1 fail:  TIMEOUT!", fault)) << _fc->output().substr(fault);
	EXPECT_EQ(_fc->output().find("Gyro #1 fail", fault), std::string::npos) << "held back by the 3 s limit";

	status = run_text("sensors status");
	EXPECT_NE(status.find("selected gyro: 3604490 (0)\nvalidator: best: 0, prev best: 1, failsafe: YES (1 events)"),
		  std::string::npos) << status;
	EXPECT_NE(status.find("selected accel: 3604490 (0)\nvalidator: best: 0, prev best: 1, failsafe: YES (1 events)"),
		  std::string::npos) << status;

	const std::string text = run_text("listener mavlink_log");
	EXPECT_NE(text.find("Accel #1 fail:  TIMEOUT!"), std::string::npos) << text;
	const std::string event = run_text("listener event");
	EXPECT_NE(event.find("id: 29671274"), std::string::npos) << "sensor_failover, 0x1C4BF6A: " << event;

	// Back again: it votes with priority 1, IMU 0 stays chosen.
	run("hostsim fault bmi270 1 resume");
	const std::string voting = poll("sensors_status_imu", 0, [](const std::string & r) {
		return r.find("accel_healthy: [True, True") != std::string::npos;
	});
	EXPECT_NE(voting.find("accel_priority: [50, 1, 0, 0]"), std::string::npos) << voting;
	EXPECT_NE(voting.find("gyro_priority: [50, 1, 0, 0]"), std::string::npos) << voting;
	EXPECT_EQ(field(voting, 0, "gyro_device_id_primary").rfind("3604490", 0), 0u) << voting;
}

TEST_F(SystemSensors, TheSelectedGyroAndAccelerometerAreFilteredOnTheirQueues)
{
	run("hostsim set rate 0.1 -0.2 0.3");
	const std::string rate = poll("vehicle_angular_velocity", 0, [](const std::string & r) {
		const std::vector<float> v = numbers(field(r, 0, "xyz"));
		return v.size() == 3 && fabsf(v[0] - 0.1f) < 0.01f && fabsf(v[1] + 0.2f) < 0.01f && fabsf(v[2] - 0.3f) < 0.01f;
	});
	const std::vector<float> w = numbers(field(rate, 0, "xyz"));
	ASSERT_EQ(w.size(), 3u) << rate;
	EXPECT_NEAR(w[0], 0.1f, 0.01f) << rate;
	EXPECT_NEAR(w[1], -0.2f, 0.01f) << rate;
	EXPECT_NEAR(w[2], 0.3f, 0.01f) << rate;

	const std::string accel = poll("vehicle_acceleration", 0, [](const std::string & r) {
		const std::vector<float> a = numbers(field(r, 0, "xyz"));
		return a.size() == 3 && fabsf(a[2] + 9.80665f) < 0.1f;
	});
	const std::vector<float> a = numbers(field(accel, 0, "xyz"));
	ASSERT_EQ(a.size(), 3u) << accel;
	EXPECT_NEAR(a[0], 0.f, 0.1f) << accel;
	EXPECT_NEAR(a[2], -9.80665f, 0.1f) << accel;

	// The gyro in use, in 2-sample bursts of 1600 Hz samples; no estimator, so no bias.
	const std::string gyro = field(run_text("listener sensor_selection"), 0, "gyro_device_id");
	ASSERT_FALSE(gyro.empty());
	const std::string status = run_text("sensors status");
	const std::string head = "[vehicle_angular_velocity] selected sensor: " + gyro.substr(0, gyro.find(' ')) + ", rate: ";
	const size_t at = status.find(head);
	ASSERT_NE(at, std::string::npos) << status;
	char *end = nullptr;
	EXPECT_NEAR(strtof(status.c_str() + at + head.size(), &end), 1600.f, 80.f) << status;
	EXPECT_EQ(std::string(end).rfind(" Hz FIFO, estimated bias: [0.00000 0.00000 0.00000]\n", 0), 0u) << status;
	EXPECT_NE(status.find("[vehicle_acceleration] selected sensor: "), std::string::npos) << status;

	// The filter on rate_ctrl with the rate controller, the acceleration on nav_and_controllers.
	const std::string queues = run_text("work_queue status");
	const size_t rate_ctrl = queues.find("wq:rate_ctrl");
	const size_t nav = queues.find("wq:nav_and_controllers");
	ASSERT_NE(rate_ctrl, std::string::npos) << queues;
	ASSERT_NE(nav, std::string::npos) << queues;
	const size_t filter = queues.find("vehicle_angular_velocity");
	EXPECT_GT(filter, rate_ctrl) << queues;
	EXPECT_EQ(queues.find("wq:", rate_ctrl + 1), queues.find("wq:", filter)) << "on rate_ctrl: " << queues;
	const size_t acceleration = queues.find("vehicle_acceleration");
	EXPECT_GT(acceleration, nav) << queues;
	EXPECT_EQ(queues.find("wq:", nav + 1), queues.find("wq:", acceleration)) << "on nav_and_controllers: " << queues;

	// A vibration of 1 rad/s: at 190 Hz the 40 Hz low-pass leaves about 4 %, at 10 Hz it passes.
	// Samples a stalled host lost (an overflowed FIFO) make steps the filter passes for a while:
	// the records are read again until a window shows the filter (or the deadline passes).
	struct Case {
		const char *hz;
		bool passes;
	};

	for (const Case &c : {Case{"190", false}, Case{"10", true}}) {
		SCOPED_TRACE(c.hz);
		run("hostsim set rate 0 0 0");
		run(std::string("hostsim vibration ") + c.hz + " 1");
		run("usleep 200000");
		float largest = largest_rate();
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

		while ((c.passes ? largest <= 0.5f : largest >= 0.1f) && std::chrono::steady_clock::now() < deadline) {
			run("usleep 100000");
			largest = largest_rate();
		}

		if (c.passes) {
			EXPECT_GT(largest, 0.5f);

		} else {
			EXPECT_LT(largest, 0.1f);
		}
	}

	run("hostsim vibration 0 0");
}

TEST_F(SystemSensors, TheGyroFftFindsAVibrationAndItsNotchesRemoveIt)
{
	// Started at boot (IMU_GYRO_FFT_EN is 1 on this board), on hp_default, on the selected gyro's
	// 1600 Hz samples: 512 points give bins of 3.125 Hz.
	const std::string queues = run_text("work_queue status");
	const size_t hp = queues.find("wq:hp_default");
	ASSERT_NE(hp, std::string::npos) << queues;
	const size_t fft = queues.find("gyro_fft", hp);
	ASSERT_NE(fft, std::string::npos) << queues;
	EXPECT_EQ(queues.find("wq:", hp + 1), queues.find("wq:", fft)) << "on hp_default: " << queues;

	// The rate as the IMU measures it, once the gyro is selected and its IMU reports (before, the
	// 8000 Hz assumed at the start).
	const std::string rate = "INFO  [gyro_fft] gyro sample rate: ";
	std::string status;
	float sample_rate_hz = 0.f;

	for (int attempt = 0; attempt < 100 && fabsf(sample_rate_hz - 1600.f) > 80.f; attempt++) {
		run("usleep 50000");
		status = run_text("gyro_fft status");
		const size_t at = status.find(rate);
		ASSERT_NE(at, std::string::npos) << status;
		sample_rate_hz = strtof(status.c_str() + at + rate.size(), nullptr);
	}

	EXPECT_NEAR(sample_rate_hz, 1600.f, 80.f) << status;

	// Lost samples (a stalled host) pull the measured rate, and so the resolution, down for a
	// while: the record is read again until it shows both.
	run("hostsim vibration 80 1");
	const std::string peaks = poll("sensor_gyro_fft", 0, [](const std::string & r) {
		if (fabsf(strtof(field(r, 0, "resolution_hz").c_str(), nullptr) - 3.125f) > 0.1f) {
			return false;
		}

		for (float f : numbers(field(r, 0, "peak_frequencies_x"))) {
			if (fabsf(f - 80.f) < 2.f) {
				return true;
			}
		}

		return false;
	});
	EXPECT_NEAR(strtof(field(peaks, 0, "resolution_hz").c_str(), nullptr), 3.125f, 0.1f) << peaks;
	const std::vector<float> x = numbers(field(peaks, 0, "peak_frequencies_x"));
	EXPECT_TRUE(std::any_of(x.begin(), x.end(), [](float f) { return fabsf(f - 80.f) < 2.f; })) << peaks;
	EXPECT_EQ(field(peaks, 0, "device_id").rfind(field(run_text("listener sensor_selection"), 0, "gyro_device_id"), 0), 0u)
			<< peaks;

	// The 40 Hz low-pass alone leaves about a quarter of 80 Hz; the FFT's notches take it out.
	// Records lost on a stalled host restart the FFT's buffers (a third of a second of samples
	// each), so the notches may take a while to come.
	EXPECT_GT(largest_rate(), 0.15f);
	run("param set IMU_GYRO_DNF_EN 2");
	float largest = 1.f;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

	while (largest > 0.08f && std::chrono::steady_clock::now() < deadline) {
		run("usleep 100000");
		largest = largest_rate();
	}

	EXPECT_LT(largest, 0.08f);
	run("hostsim vibration 0 0");
}

TEST_F(SystemSensors, AccelerationBeyondTheRangeIsCountedAndReported)
{
	const size_t at = run("hostsim set accel 0 0 -200");
	ASSERT_TRUE(wait_output("WARN  [sensors] Accel 0 clipping, not safe to fly!", at)) << _fc->output().substr(at);

	const std::string imu = poll("vehicle_imu", 0, [](const std::string & r) {
		return field(r, 0, "delta_velocity_clipping") == "4";
	});
	EXPECT_EQ(field(imu, 0, "delta_velocity_clipping"), "4") << "z: " << imu;

	const std::string status = run_text("listener vehicle_imu_status -i 0");
	const std::vector<float> clipping = numbers(field(status, 0, "accel_clipping"));
	ASSERT_EQ(clipping.size(), 3u) << status;
	EXPECT_EQ(clipping[0], 0.f) << status;
	EXPECT_GT(clipping[2], 1000.f) << status;
}

} // namespace
