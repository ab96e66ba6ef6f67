// A fresh root folder as `make run` prepares it, booted on the dynamic world with nothing typed:
// the console tells "Preflight check: OK" by itself once the estimator has aligned its tilt and
// heading and fuses GNSS. The times from the application's start to each of these come from a
// log kept from boot (the firmware's clock) and from the host's clock; the test prints them.
#include "flight_session.h"
#include "host_root.h"

#include <support/vori_reader.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdio.h>
#include <string>

namespace
{

class SystemReadiness : public vyr_test::FlightSession
{
protected:
	static constexpr int kReadyTimeoutMs = 120000; // host time; generous for a loaded host

	void SetUp() override {} // each test boots on the clock it names

	/* The set-up of `make run`, a log from boot to shutdown of what the times are read from,
	 * then the boot; the host's clock starts with the application. */
	void boot_fresh(bool lockstep)
	{
		ASSERT_NO_FATAL_FAILURE(vyr_test::host_root_setup(_root.path()));
		const std::string card = _root.path() + "/fs/microsd/etc/";
		std::ofstream(card + "config.txt", std::ios::app) << "param set SDLOG_BACKEND 1\nparam set SDLOG_MODE 2\n";
		std::filesystem::create_directories(card + "logging");
		std::ofstream(card + "logging/logger_topics.txt") << "estimator_status_flags 0\nvehicle_status 0\n";
		_real_time = !lockstep;
		_started = std::chrono::steady_clock::now();
		boot();
	}

	/* Host seconds since the application's start. */
	double host_seconds() const
	{
		return std::chrono::duration<double>(std::chrono::steady_clock::now() - _started).count();
	}

	/* Firmware seconds of the first record of a topic whose field is true (-1: none). */
	static double first_true(const vori_test::Log &log, const std::string &topic, const std::string &field)
	{
		const auto formats = log.formats();
		const vori_test::FieldPlace place = vori_test::field_place(formats, topic, field);
		const vori_test::FieldPlace stamp = vori_test::field_place(formats, topic, "timestamp");

		for (const vori_test::Message *m : log.data(topic)) {
			if (vori_test::field_number(m->body, place) > 0.5) {
				return vori_test::field_number(m->body, stamp) * 1e-6;
			}
		}

		return -1.0;
	}

	struct Times {
		double tilt_align, yaw_align, gnss_fusion, ready; // firmware seconds
		double ready_host;                                 // host seconds to the console's line
	};

	/* Waits for the console's readiness line with nothing typed, shuts down and reads the
	 * times. */
	Times ready_times()
	{
		Times t{-1, -1, -1, -1, -1};
		const size_t at = _fc->wait_for("Preflight check: OK", kReadyTimeoutMs);
		t.ready_host = host_seconds();
		EXPECT_NE(at, std::string::npos) << "no readiness line\n" << _fc->output();
		const std::string before = _fc->output().substr(0, at == std::string::npos ? std::string::npos : at);
		EXPECT_EQ(before.find("Preflight check: FAILED"), std::string::npos) << "failing from boot is not told";
		EXPECT_EQ(before.find("uncalibrated"), std::string::npos) << before;
		shut_down();

		const std::string file = newest_log();
		EXPECT_FALSE(file.empty()) << "no log on the SD card";

		if (!file.empty()) {
			const vori_test::Log log = vori_test::parse_file(file);
			t.tilt_align = first_true(log, "estimator_status_flags", "cs_tilt_align");
			t.yaw_align = first_true(log, "estimator_status_flags", "cs_yaw_align");
			t.gnss_fusion = first_true(log, "estimator_status_flags", "cs_gnss_pos");
			t.ready = first_true(log, "vehicle_status", "pre_flight_checks_pass");
		}

		return t;
	}

	static void print(const char *clock, const Times &t)
	{
		printf("%s: tilt_align %.2f s, yaw_align %.2f s, GNSS fusion %.2f s, \"Preflight check: OK\" %.2f s "
		       "(firmware clock); the console's line %.2f s after the start on the host's clock\n",
		       clock, t.tilt_align, t.yaw_align, t.gnss_fusion, t.ready, t.ready_host);
	}

	static void expect_in_order(const Times &t)
	{
		EXPECT_GT(t.tilt_align, 0.0);
		EXPECT_GE(t.yaw_align, t.tilt_align);
		EXPECT_GE(t.gnss_fusion, t.yaw_align);
		EXPECT_GE(t.ready, t.gnss_fusion) << "ready once the position is known";
	}

	/* The value `param show` prints for a parameter ("" when none). */
	std::string param_value(const std::string &name)
	{
		const std::string out = output_of("param show " + name);
		const size_t line = out.find(" " + name + " [");
		const size_t colon = line == std::string::npos ? std::string::npos : out.find(" : ", line);
		return colon == std::string::npos ? "" : out.substr(colon + 3, out.find('\n', colon) - colon - 3);
	}

	std::chrono::steady_clock::time_point _started;
};

// On the lockstep clock the firmware's times do not depend on the host: ready within 15 s.
TEST_F(SystemReadiness, AFreshRootIsReadyWithinFifteenSecondsOfTheLockstepClock)
{
	ASSERT_NO_FATAL_FAILURE(boot_fresh(true));
	const Times t = ready_times();
	print("lockstep clock", t);
	expect_in_order(t);
	EXPECT_LT(t.ready, 15.0);
	EXPECT_LT(t.tilt_align, 3.0) << "once the land detector reports rest";
}

// On the host's clock the times follow the host's load: they are shown, and only the order and
// the readiness itself are checked.
TEST_F(SystemReadiness, AFreshRootIsReadyOnTheHostClock)
{
	ASSERT_NO_FATAL_FAILURE(boot_fresh(false));
	const Times t = ready_times();
	print("host clock", t);
	expect_in_order(t);
}

// The set-up only ever fills what is unset: a calibration of the user's own and a transmitter
// mapped otherwise stay through a restart, and a root folder that holds anything is not set up
// again.
TEST_F(SystemReadiness, TheSetUpKeepsWhatTheUserSet)
{
	ASSERT_NO_FATAL_FAILURE(boot_fresh(true));
	EXPECT_EQ(param_value("CAL_ACC0_ID"), "3604490") << "set up";
	EXPECT_EQ(param_value("CAL_ACC0_XSCALE"), "1.0000");
	EXPECT_EQ(param_value("RC_CHAN_CNT"), "18");
	EXPECT_EQ(param_value("RC_MAP_YAW"), "4");
	EXPECT_EQ(param_value("RC_INPUT_PROTO"), "2") << "the host's receiver speaks SBUS";
	run("param set CAL_ACC0_XSCALE 1.02");
	run("param set CAL_MAG0_ID 123");
	run("param set RC_MAP_YAW 5");
	run("param set RC_INPUT_PROTO 6");
	shut_down();

	const std::string config = _root.path() + "/fs/microsd/etc/config.txt";
	std::ifstream before_in(config);
	const std::string before((std::istreambuf_iterator<char>(before_in)), std::istreambuf_iterator<char>());
	ASSERT_NO_FATAL_FAILURE(vyr_test::host_root_setup(_root.path()));
	std::ifstream after_in(config);
	const std::string after((std::istreambuf_iterator<char>(after_in)), std::istreambuf_iterator<char>());
	EXPECT_EQ(after, before) << "a root folder that has booted is left as it is";

	boot();
	EXPECT_EQ(param_value("CAL_ACC0_XSCALE"), "1.0200");
	EXPECT_EQ(param_value("CAL_MAG0_ID"), "123");
	EXPECT_EQ(param_value("RC_MAP_YAW"), "5");
	EXPECT_EQ(param_value("RC_INPUT_PROTO"), "6");
	EXPECT_EQ(param_value("CAL_ACC1_ID"), "3604514");

	// A root folder without the set-up (made before it, or by hand) does not get it.
	std::filesystem::remove(config);
	shut_down();
	ASSERT_NO_FATAL_FAILURE(vyr_test::host_root_setup(_root.path()));
	EXPECT_FALSE(std::filesystem::exists(config));
}

} // namespace
