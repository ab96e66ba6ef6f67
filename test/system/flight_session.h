/*
 * A flight from the console: the default airframe booted on the dynamic host world in lockstep,
 * made ready to arm (sensors calibrated, the estimator aligned), flown with the commander's
 * verbs, watched through the world's and the estimator's positions, and its log kept. The logger
 * is on from arming to disarming (SDLOG_BACKEND 1, SDLOG_MODE 0, set on the SD card's config.txt
 * before the first boot); at the end the session copies the flight's log into the build tree
 * (flight_logs/<suite>.<test>.vori beside the test program) and prints where it went.
 */
#pragma once

#include "console_session.h"
#include "flight_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vyr_test
{

/* vehicle_status nav_state values the flights pass through. */
enum NavState : int {
	kNavManual = 0,
	kNavAltitude = 1,
	kNavPosition = 2,
	kNavMission = 3,
	kNavHold = 4,
	kNavReturn = 5,
	kNavStabilized = 15,
	kNavTakeoff = 17,
	kNavLand = 18,
};

constexpr long long kArmingStandby = 1;
constexpr long long kArmingArmed = 2;

class FlightSession : public ConsoleSession
{
protected:
	static constexpr int kFlightTimeoutMs = 120000; // a phase of a flight, in host time
	static constexpr double kTakeoffAltitude_m = 2.5; // MIS_TAKEOFF_ALT's default

	FlightSession() { _options = {"--dynamic"}; }

	void SetUp() override
	{
		std::error_code ec;
		std::filesystem::create_directories(_root.path() + "/fs/microsd/etc", ec);
		std::ofstream(_root.path() + "/fs/microsd/etc/config.txt") << config_lines();
		boot();
	}

	void TearDown() override
	{
		shut_down();
		keep_log();
	}

	/* What the SD card's config.txt sets before the modules start. */
	virtual std::string config_lines() const { return "param set SDLOG_BACKEND 1\nparam set SDLOG_MODE 0\n"; }

	/* The config.txt lines that map the pilot's transmitter: roll, pitch, throttle, yaw on
	 * channels 1 to 4. */
	static std::string transmitter_lines()
	{
		return "param set RC_MAP_ROLL 1\nparam set RC_MAP_PITCH 2\nparam set RC_MAP_THROTTLE 3\nparam set RC_MAP_YAW 4\n"
		       "param set RC_CHAN_CNT 8\n";
	}

	/* The transmitter's sticks: roll, pitch, throttle, yaw in us. */
	void sticks(int roll_us, int pitch_us, int throttle_us, int yaw_us)
	{
		run("hostsim rc " + std::to_string(roll_us) + " " + std::to_string(pitch_us) + " " + std::to_string(throttle_us) + " "
		    + std::to_string(yaw_us) + " 1000 1000 1000 1000");
	}

	/* Switches the mode and waits until vehicle_status shows it. */
	void switch_mode(const std::string &mode, int nav_state)
	{
		run("commander mode " + mode);
		ASSERT_EQ(status_until([nav_state](const Record & r) { return r.integer("nav_state") == nav_state; })
			  .integer("nav_state"), nav_state) << mode;
	}

	/* The true position of the vehicle (the host world's). */
	virtual GeoPosition truth() { return world_position(output_of("hostsim status")); }

	/* The estimator's global position and the firmware's time of it (0 when there is none). */
	GeoPosition estimate(uint64_t *time_us = nullptr)
	{
		const Record r = poll_single("vehicle_global_position", [](const Record &) { return true; });

		if (time_us != nullptr) {
			*time_us = static_cast<uint64_t>(r.integer("timestamp"));
		}

		return estimated_position(r);
	}

	/* vehicle_status, asked again until done accepts it or the deadline passes. */
	template<class Done>
	Record status_until(Done done, int timeout_ms = kFlightTimeoutMs)
	{
		Record r;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

		do {
			r = poll_single("vehicle_status", [](const Record &) { return true; });

			if (r.found() && done(r)) {
				break;
			}

			run("usleep 100000");
		} while (std::chrono::steady_clock::now() < deadline);

		return r;
	}

	/* Readies the sensors for the preflight check: the host world's chips calibrated as a
	 * finished calibration leaves them. */
	virtual void prepare_sensors() { calibrate_sensors(); }

	/* Readies the sensors, and waits until the preflight check passes (the estimator has aligned
	 * and its position is valid). */
	void make_ready_to_fly()
	{
		ASSERT_NO_FATAL_FAILURE(prepare_sensors());
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlightTimeoutMs);
		bool ok = false;

		while (!ok && std::chrono::steady_clock::now() < deadline) {
			ok = output_of("commander check").find("Preflight check: OK") != std::string::npos
			     && estimate().valid();

			if (!ok) {
				run("usleep 500000");
			}
		}

		ASSERT_TRUE(ok) << "not ready to fly\n" << _fc->output();
	}

	/* commander takeoff, then the wait for the navigator's Hold at the takeoff altitude, armed. */
	void take_off()
	{
		const size_t from = run("commander takeoff");
		ASSERT_NE(_fc->wait_for("Armed by internal command", kTimeoutMs, from), std::string::npos)
				<< _fc->output().substr(from);
		// Hold entered after the arming: the navigator's own switch once the takeoff is done.
		const Record s = status_until([](const Record & r) {
			return r.integer("nav_state") == kNavHold && r.integer("arming_state") == kArmingArmed
			       && r.integer("nav_state_timestamp") > r.integer("armed_time");
		});
		ASSERT_EQ(s.integer("nav_state"), kNavHold) << "the takeoff did not end in Hold\n" << _fc->output().substr(from);
		EXPECT_NE(_fc->output().find("Takeoff detected", from), std::string::npos);
	}

	/* The true height above ground, asked again (a little firmware time apart) until it is within
	 * tolerance_m of height_m or the deadline passes; the last one seen. */
	double height_until(const GeoPosition &ground, double height_m, double tolerance_m)
	{
		double height = NAN;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlightTimeoutMs);

		do {
			height = truth().alt_m - ground.alt_m;

			if (fabs(height - height_m) <= tolerance_m) {
				break;
			}

			run("usleep 100000");
		} while (std::chrono::steady_clock::now() < deadline);

		return height;
	}

	/* Samples the true and the estimated position every interval_us of the firmware's time until
	 * they span seconds_s. */
	HoverCheck watch_hover(double seconds_s, uint64_t interval_us = 500000)
	{
		HoverCheck check;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlightTimeoutMs);

		while (check.span_s() < seconds_s && std::chrono::steady_clock::now() < deadline) {
			uint64_t time_us = 0;
			const GeoPosition t = truth();
			const GeoPosition e = estimate(&time_us);
			check.add(time_us, t, e);
			run("usleep " + std::to_string(interval_us));
		}

		return check;
	}

	/* commander land, then the wait for the disarm the landing brings by itself. */
	void land()
	{
		const size_t from = run("commander land");
		const size_t disarmed = _fc->wait_for("Disarmed by landing", kFlightTimeoutMs, from);
		ASSERT_NE(disarmed, std::string::npos) << _fc->output().substr(from);
		expect_in_order(_fc->output().substr(from), {"Landing detected", "Disarmed by landing"});
	}

	/* The hover a pilot checks: takes off from ground to the takeoff altitude, holds a point
	 * straight above it within 1 m for hover_s (30 s unless the session chose another span), lands
	 * below the hover and disarms. landed runs between the landing's disarm and the look at where
	 * the vehicle came down. The hover's samples go to hover_out for the caller's own checks. Stops
	 * at a hover shorter than hover_s: callers wrap it in ASSERT_NO_FATAL_FAILURE. */
	void expect_hover_and_land(const GeoPosition &ground, HoverCheck *hover_out, const std::function<void()> &landed = {})
	{
		take_off();
		EXPECT_NEAR(height_until(ground, kTakeoffAltitude_m, 0.5), kTakeoffAltitude_m, 0.5);

		*hover_out = watch_hover(_hover_s);
		const HoverCheck &hover = *hover_out;
		ASSERT_GE(hover.span_s(), _hover_s) << "samples: " << hover.samples();
		EXPECT_EQ(hover.invalid_samples(), 0);
		EXPECT_LE(hover.max_drift_m(), 1.0);
		EXPECT_NEAR(hover.min_alt_m() - ground.alt_m, kTakeoffAltitude_m, 0.5);
		EXPECT_NEAR(hover.max_alt_m() - ground.alt_m, kTakeoffAltitude_m, 0.5);
		EXPECT_LE(ned_between(ground, hover.held_point()).horizontal(), 1.0) << "the takeoff climbs straight up";

		land();

		if (landed) {
			landed();
		}

		const GeoPosition touchdown = truth();
		EXPECT_NEAR(touchdown.alt_m, ground.alt_m, 0.05) << "on the ground";
		EXPECT_LE(ned_between(hover.held_point(), touchdown).horizontal(), 1.0) << "landed below the hover";
		EXPECT_EQ(status_until([](const Record & r) { return r.integer("arming_state") == vyr_test::kArmingStandby; })
			  .integer("arming_state"), vyr_test::kArmingStandby);
	}

	/* A parameter's value (the line of `param show -q` that is a number alone; NAN when none is). */
	double param_value(const std::string &name)
	{
		const std::string out = vyr_test::without_background_lines(output_of("param show -q " + name));
		size_t begin = 0;

		for (size_t end = out.find('\n'); end != std::string::npos; begin = end + 1, end = out.find('\n', begin)) {
			const std::string line = out.substr(begin, end - begin);
			char *rest = nullptr;
			const double v = strtod(line.c_str(), &rest);

			if (rest != line.c_str() && *rest == '\0') {
				return v;
			}
		}

		return NAN;
	}

	/* The newest log on the SD card ("" when there is none). */
	std::string newest_log() const
	{
		std::string newest;
		std::filesystem::file_time_type newest_time;
		std::error_code ec;
		const std::filesystem::path dir = _root.path() + "/fs/microsd/log";

		for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
		     !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
			if (it->path().extension() == ".vori" && (newest.empty() || it->last_write_time() > newest_time)) {
				newest = it->path().string();
				newest_time = it->last_write_time();
			}
		}

		return newest;
	}

	/* Copies the flight's log beside the test program and says where. */
	void keep_log()
	{
		const std::string log = newest_log();

		if (log.empty()) {
			return;
		}

		const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
		const std::string dir = std::string(VYR_FLIGHT_LOG_DIR);
		const std::string kept = dir + "/" + info->test_suite_name() + "." + info->name() + ".vori";
		std::error_code ec;
		// A parameterized test's names carry a slash: the copy goes to a folder per suite and test.
		std::filesystem::create_directories(std::filesystem::path(kept).parent_path(), ec);
		std::filesystem::copy_file(log, kept, std::filesystem::copy_options::overwrite_existing, ec);
		printf("flight log: %s%s\n", kept.c_str(), ec ? " (copy failed)" : "");
	}

	double _hover_s{30.0}; // the hover's span in expect_hover_and_land (set before it)
};

} // namespace vyr_test
