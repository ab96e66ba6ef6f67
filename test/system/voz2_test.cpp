// The estimator on the host board from a fresh boot: the start-up script starts it in the
// background in multi mode (two IMUs, three wanted), so it holds its lock for the whole scan
// window unless a stop ends the scan; the selector then publishes a level vehicle_attitude, and instances started again
// align to a world that was tilted and turned meanwhile, then follow the vehicle's turns.
#include "firmware_process.h"

#include <gtest/gtest.h>

#include <math.h>
#include <memory>
#include <stdlib.h>
#include <string>

namespace
{

using vyr_test::FirmwareProcess;
using vyr_test::TempFolder;

using vyr_test::kTimeoutMs;

class SystemVoz2 : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// On the lockstep clock, as fast as the host computes it: the start-up scan's window and
		// the polls' pauses are the vehicle's time, and a loaded host slows that time down instead
		// of losing IMU samples (which would stretch the filter's prediction period checked below).
		_fc = std::make_unique<FirmwareProcess>(std::vector<std::string> {VYR_FIRMWARE_PATH, "--root", _root.path(), "--lockstep"});
		ASSERT_TRUE(_fc->started());
	}

	void TearDown() override
	{
		_fc->close_input();
		_fc->wait_exit(kTimeoutMs);
	}

	// Types the console's first line ahead, before the boot has ended: the console reads it as
	// soon as it starts, early in the start-up scan's window however fast the lockstep clock runs
	// (typed after the prompt, it would come as much of the vehicle's time later as the clock ran
	// while the test got round to it). The output after the boot's prompt.
	std::string first(const std::string &line)
	{
		_fc->send(line + "\n");
		const size_t booted = _fc->wait_for("nsh> ", kTimeoutMs);
		EXPECT_NE(booted, std::string::npos) << _fc->output();

		if (booted == std::string::npos) {
			return "";
		}

		EXPECT_NE(_fc->wait_for("nsh> ", kTimeoutMs, booted), std::string::npos) << line << "\n" << _fc->output();
		return _fc->output().substr(booted);
	}

	// Sends a line, waits for the prompt after it; the output of the line.
	std::string run(const std::string &line, int timeout_ms = kTimeoutMs)
	{
		const size_t from = _fc->output().size();
		_fc->send(line + "\n");
		EXPECT_NE(_fc->wait_for("nsh> ", timeout_ms, from), std::string::npos) << line << "\n" << _fc->output();
		return _fc->output().substr(from);
	}

	// Runs the line again (a little platform time apart) until done accepts its output or about
	// limit_s seconds passed; the last output.
	template<class Done>
	std::string poll(const std::string &line, int limit_s, Done done)
	{
		std::string out;

		for (int attempt = 0; attempt < limit_s * 4; attempt++) {
			out = run(line);

			if (done(out)) {
				break;
			}

			run("usleep 250000");
		}

		return out;
	}

	// Roll, pitch and yaw (degrees) as the listener prints them after a quaternion.
	static bool euler(const std::string &out, float *roll, float *pitch, float *yaw)
	{
		const size_t at = out.find("(Roll: ");

		if (at == std::string::npos) {
			return false;
		}

		return sscanf(out.c_str() + at, "(Roll: %f deg, Pitch: %f deg, Yaw: %f deg)", roll, pitch, yaw) == 3;
	}

	// The instance line of `voz2 status`: its update interval (s) and attitude validity.
	static bool instance_line(const std::string &out, int instance, float *dt, int *attitude)
	{
		const std::string head = "voz2:" + std::to_string(instance) + " EKF dt: ";
		const size_t at = out.find(head);
		return (at != std::string::npos)
		       && (sscanf(out.c_str() + at + head.size(), "%fs, attitude: %d", dt, attitude) == 2);
	}

	static bool attitude_near(const std::string &out, float roll, float pitch, float tolerance_deg)
	{
		float r, p, y;
		return (out.find("TOPIC: vehicle_attitude") != std::string::npos) && euler(out, &r, &p, &y)
		       && (fabsf(r - roll) < tolerance_deg) && (fabsf(p - pitch) < tolerance_deg);
	}

	// The estimated heading within tolerance_deg of yaw (degrees, either side of the wrap).
	static bool heading_near(const std::string &out, float yaw, float tolerance_deg)
	{
		float r, p, y;

		if ((out.find("TOPIC: vehicle_attitude") == std::string::npos) || !euler(out, &r, &p, &y)) {
			return false;
		}

		const float error = remainderf(y - yaw, 360.f);
		return fabsf(error) < tolerance_deg;
	}

	// The three values of a line of `hostsim status` ("field: 0.2069 -0.0585 0.4224 gauss").
	void world_vector(const std::string &name, float v[3])
	{
		const std::string out = run("hostsim status");
		const size_t at = out.find("\n" + name + ": ");
		v[0] = v[1] = v[2] = NAN;
		EXPECT_NE(at, std::string::npos) << out;

		if (at != std::string::npos) {
			EXPECT_EQ(sscanf(out.c_str() + at + name.size() + 3, "%f %f %f", &v[0], &v[1], &v[2]), 3) << out;
		}
	}

	// The world's yaw (degrees).
	float world_yaw()
	{
		float attitude[3];
		world_vector("attitude", attitude);
		return attitude[2];
	}

	// Waits until the magnetometer's reports carry the world's field as it is now. An instance
	// started takes the last report as its first sample, and that sample weighs on the heading it
	// aligns a second later: one from before `hostsim set attitude` turned it by several degrees.
	// A report is the mean over its interval, so the first that matches may still hold samples
	// from before the change; the next one holds none.
	void wait_for_world_field()
	{
		float field[3];
		world_vector("field", field);
		unsigned long long first_match = 0;
		bool fresh = false;
		const std::string report = poll("listener vehicle_magnetometer", 5, [&](const std::string & out) {
			const size_t time_at = out.find("timestamp: ");
			const size_t field_at = out.find("magnetometer_ga: [");
			unsigned long long time = 0;
			float m[3];

			if ((time_at == std::string::npos) || (field_at == std::string::npos)
			    || (sscanf(out.c_str() + time_at, "timestamp: %llu", &time) != 1)
			    || (sscanf(out.c_str() + field_at, "magnetometer_ga: [%f, %f, %f]", &m[0], &m[1], &m[2]) != 3)) {
				return false;
			}

			for (int axis = 0; axis < 3; axis++) {
				// The reports' noise is some thousandths of a gauss.
				if (!(fabsf(m[axis] - field[axis]) < 0.01f)) {
					return false;
				}
			}

			if (first_match == 0) {
				first_match = time;
			}

			fresh = (time != first_match);
			return fresh;
		});
		EXPECT_TRUE(fresh) << "world field " << field[0] << " " << field[1] << " " << field[2] << "\n" << report;
	}

	TempFolder _root;
	std::unique_ptr<FirmwareProcess> _fc;
};

TEST_F(SystemVoz2, TheStartHoldsItsLockThenTheSelectorPublishesALevelAttitude)
{
	// The start-up scan waits for a third IMU: the verbs that only look do not wait for it.
	const std::string locked = first("voz2 status");
	EXPECT_NE(locked.find("module locked, try again later"), std::string::npos) << locked;
	EXPECT_NE(run("echo rc=$?").find("rc=0"), std::string::npos);

	// After the window: one instance per IMU, and the selector's status.
	const std::string status = poll("voz2 status", 45, [](const std::string & out) {
		return out.find("available instances: 2") != std::string::npos && out.find("voz2:1 EKF") != std::string::npos;
	});
	for (int i = 0; i < 2; i++) {
		float dt = 0.f;
		int attitude = -1;
		ASSERT_TRUE(instance_line(status, i, &dt, &attitude)) << status;
		// The filter's mean prediction period: 10 ms.
		EXPECT_NEAR(dt, 0.01f, 0.0025f) << "the prediction period";
	}

	// Level once the tilt is aligned from gravity.
	const std::string attitude = poll("listener vehicle_attitude", 60, [](const std::string & out) {
		return attitude_near(out, 0.f, 0.f, 2.f);
	});
	EXPECT_TRUE(attitude_near(attitude, 0.f, 0.f, 2.f)) << attitude;
	EXPECT_NE(run("listener estimator_attitude").find("2 instances"), std::string::npos);
}

TEST_F(SystemVoz2, InstancesStartedAgainAlignToTheWorldAsItIsNow)
{
	// The stop ends the start-up scan (which would hold the lock for its 30 s window) and the
	// instances it made, and the console goes on.
	const std::string stopped = first("voz2 stop");
	vyr_test::expect_in_order(stopped, {"stopping voz2 selector", "stopping voz2 instance 0",
					    "stopping voz2 instance 1", "nsh> "});
	EXPECT_NE(run("echo AFTER").find("AFTER"), std::string::npos);
	EXPECT_EQ(run("voz2 status").find("voz2:0 EKF"), std::string::npos);

	// The world tilted and turned meanwhile. The instances are asked for the two IMUs there are
	// (no scan window to wait for) and start with a small tilt uncertainty (aligned at once).
	run("hostsim set attitude 10 -5 40");
	wait_for_world_field();
	run("param set VOZ2_MULTI_IMU 2");
	run("param set VOZ2_ANGERR_INIT 0.02");
	const std::string started = run("voz2 start");
	EXPECT_EQ(started.find("start failed"), std::string::npos) << started;

	const std::string attitude = poll("listener vehicle_attitude", 30, [](const std::string & out) {
		return attitude_near(out, 10.f, -5.f, 2.f);
	});
	EXPECT_TRUE(attitude_near(attitude, 10.f, -5.f, 2.f)) << attitude;

	const std::string status = poll("voz2 status", 10, [](const std::string & out) {
		float dt;
		int a0 = 0;
		int a1 = 0;
		return instance_line(out, 0, &dt, &a0) && instance_line(out, 1, &dt, &a1) && (a0 == 1) && (a1 == 1);
	});
	EXPECT_NE(status.find("attitude: 1"), std::string::npos) << status;
	EXPECT_EQ(status.find("attitude: 0"), std::string::npos) << status;

	// The heading comes from the magnetometer: the world's 40 degrees once the declination is
	// known. Before its first position fix an instance has no world-model field (nor declination)
	// and its heading is the magnetic one, the site's 2.5 degrees short.
	const auto model_known = [](const std::string & out) {
		return (out.find("mag_strength_ref_gs: ") != std::string::npos)
		       && (out.find("mag_strength_ref_gs: nan") == std::string::npos);
	};
	const std::string model = poll("listener estimator_status", 30, model_known);
	EXPECT_TRUE(model_known(model)) << model;
	const std::string aligned = poll("listener vehicle_attitude", 30, [](const std::string & out) {
		return heading_near(out, 40.f, 3.f);
	});
	EXPECT_TRUE(heading_near(aligned, 40.f, 3.f)) << aligned;

	// A turn of the vehicle is followed: the heading ends where the world's did.
	run("hostsim rotate 0 0 45");
	run("usleep 2000000");
	run("hostsim rotate 0 0 0");
	const float yaw = world_yaw();
	EXPECT_GT(fabsf(remainderf(yaw - 40.f, 360.f)), 45.f) << "the world turned";
	const std::string turned = poll("listener vehicle_attitude", 20, [yaw](const std::string & out) {
		return heading_near(out, yaw, 3.f);
	});
	EXPECT_TRUE(heading_near(turned, yaw, 3.f)) << "world yaw " << yaw << "\n" << turned;
}

} // namespace
