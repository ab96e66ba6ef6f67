// Flights of the default airframe on the dynamic host world in lockstep, checked as a pilot would:
// the takeoff reaches its altitude, the hover holds its point while the estimator knows where the
// vehicle is, the landing ends in a disarm by itself, and the flight's log covers it all.
#include "boot_chain.h"
#include "flight_session.h"
#include "host_root.h"

#include <support/vori_reader.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <math.h>
#include <string>
#include <vector>

namespace
{

using vyr_test::FlightSession;
using vyr_test::GeoPosition;
using vyr_test::HoverCheck;
using vyr_test::ned_between;

class SystemFlight : public FlightSession
{
protected:
	// The newest log once the logger has let it go: its status says "Not logging" and the file
	// ends with a whole message. The disarm only asks the writer thread to stop; it drains its
	// buffer and closes the file after that, so a log read at once may still be growing. The
	// last one read when the deadline passes first.
	vori_test::Log closed_log(std::string *file)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
		vori_test::Log log;

		for (;;) {
			const bool stopped = output_of("logger status").find("Not logging") != std::string::npos;
			*file = newest_log();
			log = file->empty() ? vori_test::Log{} : vori_test::parse_file(*file);

			if ((stopped && log.header_ok && log.trailing_bytes == 0) || std::chrono::steady_clock::now() >= deadline) {
				return log;
			}
		}
	}
};

TEST_F(SystemFlight, HoversAtTheTakeoffAltitudeThenLandsAndDisarms)
{
	make_ready_to_fly();
	const GeoPosition ground = truth();
	ASSERT_TRUE(ground.valid()) << output_of("hostsim status");
	uint64_t armed_us = 0;
	estimate(&armed_us);

	// The navigator hands over to Hold near the takeoff altitude; Hold climbs the rest. 30 s of
	// hover: the point held within 1 m, at the takeoff altitude, the estimate within 0.5 m of the
	// truth all along.
	HoverCheck hover;
	uint64_t disarmed_us = 0;
	ASSERT_NO_FATAL_FAILURE(expect_hover_and_land(ground, &hover, [&] { estimate(&disarmed_us); }));
	EXPECT_LE(hover.max_estimate_error_m(), 0.5);

	// The log: one file of the flight, complete, from the arming (its first status armed) over the
	// climb to the landing.
	std::string file;
	const vori_test::Log log = closed_log(&file);
	ASSERT_FALSE(file.empty()) << "no log on the SD card";
	ASSERT_TRUE(log.header_ok);
	EXPECT_EQ(log.trailing_bytes, 0u);
	const auto formats = log.formats();
	const auto status = log.data("vehicle_status");
	ASSERT_FALSE(status.empty());
	const vori_test::FieldPlace arming = vori_test::field_place(formats, "vehicle_status", "arming_state");
	const vori_test::FieldPlace stamp = vori_test::field_place(formats, "vehicle_status", "timestamp");
	EXPECT_EQ(vori_test::field_number(status.front()->body, arming), vyr_test::kArmingArmed);
	const double first_us = vori_test::field_number(status.front()->body, stamp);
	const double last_us = vori_test::field_number(status.back()->body, stamp);
	EXPECT_NEAR(first_us, static_cast<double>(armed_us), 10e6) << "logging began with the arming";
	EXPECT_GE(last_us - first_us, static_cast<double>(disarmed_us - armed_us) - 15e6) << "and lasted the flight";

	const auto position = log.data("vehicle_local_position");
	const vori_test::FieldPlace z = vori_test::field_place(formats, "vehicle_local_position", "z");
	ASSERT_FALSE(position.empty());
	double lowest = 1e9, highest = -1e9;

	for (const vori_test::Message *m : position) {
		const double v = -vori_test::field_number(m->body, z);
		lowest = std::min(lowest, v);
		highest = std::max(highest, v);
	}

	EXPECT_NEAR(highest - lowest, kTakeoffAltitude_m, 0.6) << "the climb is in the log";
}

// Flights with the pilot's transmitter: its sticks mapped, switched on centred (mid-throttle is
// hover thrust in Stabilized and holds the height in Altitude and Position mode).
class SystemFlightWithTransmitter : public FlightSession
{
protected:
	std::string config_lines() const override
	{
		return FlightSession::config_lines() + transmitter_lines();
	}

	/* Ready, the transmitter on with its sticks centred, then the takeoff to the takeoff altitude;
	 * the ground's position is left in *ground. */
	void take_off_with_transmitter(GeoPosition *ground)
	{
		make_ready_to_fly();
		*ground = truth();
		sticks(1500, 1500, 1500, 1500);
		ASSERT_EQ(poll_single("manual_control_setpoint", [](const vyr_test::Record & r) { return r.text("valid") == "True"; })
			  .text("valid"), "True");
		take_off();
		EXPECT_NEAR(height_until(*ground, kTakeoffAltitude_m, 0.5), kTakeoffAltitude_m, 0.5);
	}
};

using SystemFlightStabilized = SystemFlightWithTransmitter;

TEST_F(SystemFlightStabilized, RecoversFromAPushWithinASecond)
{
	GeoPosition ground;
	take_off_with_transmitter(&ground);
	switch_mode("stabilized", vyr_test::kNavStabilized);

	const struct {
		const char *push;
		int axis; // 0 roll, 1 pitch
	} pushes[] = {
		{"20 0 0", 0},
		{"0 20 0", 1},
		{"-20 0 0", 0},
	};

	for (const auto &p : pushes) {
		SCOPED_TRACE(p.push);
		// All lines in one go: the shell reads each as soon as the one before has ended, so the
		// two looks at the world come 0.1 s and 1 s of the world's time after the push.
		const size_t from = _fc->output().size();
		_fc->send(std::string("hostsim push ") + p.push + "\nusleep 100000\nhostsim status\necho recovering\n"
			  "usleep 900000\nhostsim status\necho recovered\n");
		const size_t over = _fc->wait_for("recovered\n", kTimeoutMs, from);
		ASSERT_NE(over, std::string::npos) << _fc->output().substr(from);
		ASSERT_NE(_fc->wait_for("nsh> ", kTimeoutMs, over), std::string::npos);
		const std::string out = vyr_test::without_background_lines(_fc->output().substr(from));
		const size_t middle = out.find("recovering\n");
		ASSERT_NE(middle, std::string::npos) << out;
		const std::vector<double> pushed = vyr_test::numbers_after(out.substr(0, middle), "attitude: ");
		const std::vector<double> after = vyr_test::numbers_after(out.substr(middle), "attitude: ");
		ASSERT_EQ(pushed.size(), 3u) << out;
		ASSERT_EQ(after.size(), 3u) << out;
		EXPECT_GT(fabs(pushed[p.axis]), 5.0) << "the push tilted the body\n" << out;
		EXPECT_LE(fabs(after[0]), 2.0) << "roll after 1 s\n" << out;
		EXPECT_LE(fabs(after[1]), 2.0) << "pitch after 1 s\n" << out;
		// Level again before the next push.
		run("usleep 2000000");
	}

	land();
}

// Failsafes met in flight: the GNSS receiver stopping in Position mode, the battery drained to its
// critical level (Return at critical, Land at emergency: COM_LOW_BAT_ACT 3; the remaining charge
// from the voltage of a 4-cell pack).
class SystemFlightFailsafe : public SystemFlightWithTransmitter
{
protected:
	std::string config_lines() const override
	{
		return SystemFlightWithTransmitter::config_lines() + "param set COM_LOW_BAT_ACT 3\nparam set BAT1_N_CELLS 4\n";
	}

	/* The true height above ground seen every 0.5 s of the firmware's time for seconds_s (by the
	 * firmware's clock); the lowest and the highest. */
	void watch_height(const GeoPosition &ground, double seconds_s, double *lowest, double *highest)
	{
		*lowest = 1e9;
		*highest = -1e9;
		uint64_t first_us = 0;
		uint64_t now_us = 0;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlightTimeoutMs);

		do {
			const double height = truth().alt_m - ground.alt_m;
			*lowest = std::min(*lowest, height);
			*highest = std::max(*highest, height);
			now_us = static_cast<uint64_t>(poll_single("vehicle_status", [](const vyr_test::Record &) { return true; })
						       .integer("timestamp"));
			first_us = first_us == 0 ? now_us : first_us;
			run("usleep 500000");
		} while (now_us - first_us < static_cast<uint64_t>(seconds_s * 1e6) && std::chrono::steady_clock::now() < deadline);
	}
};

TEST_F(SystemFlightFailsafe, AReceiverStoppedInPositionModeFallsBackToAltitudeMode)
{
	GeoPosition ground;
	take_off_with_transmitter(&ground);
	switch_mode("posctl", vyr_test::kNavPosition);

	const size_t from = run("hostsim fault ublox 0 stop");
	const vyr_test::Record fallback = status_until([](const vyr_test::Record & r) {
		return r.integer("nav_state") == vyr_test::kNavAltitude;
	});
	ASSERT_EQ(fallback.integer("nav_state"), vyr_test::kNavAltitude) << _fc->output().substr(from);
	EXPECT_EQ(fallback.text("failsafe"), "True");
	EXPECT_EQ(fallback.integer("nav_state_user_intention"), vyr_test::kNavPosition) << "the pilot's choice stays";
	EXPECT_NE(_fc->output().find("Failsafe activated", from), std::string::npos) << _fc->output().substr(from);

	// Without a position the vehicle drifts, but Altitude mode keeps its height.
	double lowest, highest;
	watch_height(ground, 5.0, &lowest, &highest);
	EXPECT_NEAR(lowest, kTakeoffAltitude_m, 1.0);
	EXPECT_NEAR(highest, kTakeoffAltitude_m, 1.0);

	// The receiver back, the pilot's Position mode comes back.
	run("hostsim fault ublox 0 resume");
	const vyr_test::Record back = status_until([](const vyr_test::Record & r) {
		return r.integer("nav_state") == vyr_test::kNavPosition && r.text("failsafe") == "False";
	});
	EXPECT_EQ(back.integer("nav_state"), vyr_test::kNavPosition);
	EXPECT_EQ(back.text("failsafe"), "False");
	land();
}

TEST_F(SystemFlightFailsafe, ACriticalBatteryReturnsAndLandsAtHome)
{
	GeoPosition home;
	take_off_with_transmitter(&home);
	switch_mode("posctl", vyr_test::kNavPosition);

	// Pitch forward until 15 m north of home, then the sticks centred: Position mode stops there.
	sticks(1500, 1800, 1500, 1500);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlightTimeoutMs);

	while (ned_between(home, truth()).n < 15.0 && std::chrono::steady_clock::now() < deadline) {
		run("usleep 200000");
	}

	sticks(1500, 1500, 1500, 1500);
	ASSERT_GE(ned_between(home, truth()).n, 15.0);

	// The host board keeps its supply and battery checks off (no sense lines are routed): on for
	// this flight, once armed, so that the battery's state reaches the failsafe. Then the pack
	// is drained to 3.625 V a cell: 5.6 % left, below the critical 7 %, above the emergency 5 %.
	run("param set CBRK_SUPPLY_CHK 0");
	const size_t from = run("hostsim set battery 14.5 0");
	const vyr_test::Record ret = status_until([](const vyr_test::Record & r) { return r.integer("nav_state") == vyr_test::kNavReturn; });
	ASSERT_EQ(ret.integer("nav_state"), vyr_test::kNavReturn) << _fc->output().substr(from);
	EXPECT_EQ(ret.text("failsafe"), "True");
	EXPECT_NE(_fc->output().find("Failsafe activated", from), std::string::npos) << _fc->output().substr(from);
	EXPECT_EQ(poll_single("failsafe_flags", [](const vyr_test::Record &) { return true; }).integer("battery_warning"), 2)
			<< "critical";

	ASSERT_NE(_fc->wait_for("Disarmed by landing", kFlightTimeoutMs, from), std::string::npos) << _fc->output().substr(from);
	const GeoPosition touchdown = truth();
	EXPECT_LE(ned_between(home, touchdown).horizontal(), 1.0) << "landed at home";
	EXPECT_NEAR(touchdown.alt_m, home.alt_m, 0.05);
}

// As the README tells a user to fly: a fresh root folder given the set-up of `make run`, the
// board's chain as `make run LOCKSTEP=1` starts it (the supervisor, the boot loader given the built
// image by the uploader, the application on the dynamic world), the console's readiness line
// awaited with nothing typed, then the README's flight pasted as it stands, in one write: the
// transmitter switched on, the takeoff, Position mode flown north with the sticks, back to Hold, and
// the landing. What the pasted lines print, and the world, tell how it flew.
class SystemFlightRun : public FlightSession
{
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(vyr_test::host_root_setup(_root.path()));
		std::vector<std::string> argv = vyr_test::boot_chain(_root.path());
		argv.insert(argv.end(), {"--dynamic", "--lockstep"});
		_fc = std::make_unique<vyr_test::FirmwareProcess>(argv);
		ASSERT_TRUE(_fc->started());
		std::string log;
		ASSERT_EQ(vyr_test::upload_image(_root.path(), false, &log), 0) << log;
		ASSERT_NE(_fc->wait_for("nsh> ", kTimeoutMs), std::string::npos) << _fc->output();
	}

	void TearDown() override
	{
		_fc->close_input();
		EXPECT_EQ(_fc->wait_exit(kTimeoutMs), 0) << "the supervisor stops at the end of the input";
		_fc.reset();
	}

	/* The README's first flight: the indented lines after "## First flight" that follow the
	 * `make run` line, as a user copies them (comments included). */
	static std::vector<std::string> readme_flight()
	{
		std::ifstream in(VYR_README_PATH);
		std::string line;
		std::vector<std::string> lines;
		bool in_section = false;
		bool started = false;

		while (std::getline(in, line)) {
			if (line.rfind("## ", 0) == 0) {
				if (in_section && started) {
					break;
				}

				in_section = line == "## First flight";
				continue;
			}

			const bool indented = line.rfind("    ", 0) == 0;

			if (!in_section || (!indented && !started) || line.rfind("    make run", 0) == 0) {
				continue;
			}

			if (!indented) {
				break;
			}

			started = true;
			lines.push_back(line.substr(4));
		}

		return lines;
	}

	/* Every place the world's `hostsim status` lines in text name (its "position: " lines). */
	static std::vector<GeoPosition> world_positions(const std::string &text)
	{
		std::vector<GeoPosition> out;

		for (size_t at = text.find("\nposition: "); at != std::string::npos; at = text.find("\nposition: ", at + 1)) {
			out.push_back(vyr_test::world_position(text.substr(at + 1, text.find('\n', at + 1) - at)));
		}

		return out;
	}
};

TEST_F(SystemFlightRun, TheReadmesFlightPastedInOneWriteTakesOffFliesInPositionModeAndLands)
{
	// Nothing typed: the set-up calibrated the sensors, and the console says when it is ready.
	ASSERT_NE(_fc->wait_for("Preflight check: OK", kFlightTimeoutMs), std::string::npos)
			<< "no readiness line on a fresh root folder\n" << _fc->output();
	const GeoPosition ground = truth();
	ASSERT_TRUE(ground.valid());
	const std::vector<std::string> flight = readme_flight();
	ASSERT_GE(flight.size(), 10u) << "the README's first flight";
	EXPECT_EQ(flight.front().rfind("hostsim rc 1500 1500 1500 1500", 0), 0u) << "the transmitter on first";
	EXPECT_EQ(flight.back().rfind("commander land", 0), 0u);
	std::string block;

	for (const std::string &line : flight) {
		block += line + "\n";
	}

	const size_t from = _fc->output().size();
	_fc->send(block);
	ASSERT_NE(_fc->wait_for("Disarmed by landing", kFlightTimeoutMs, from), std::string::npos) << _fc->output().substr(from);
	const std::string out = _fc->output().substr(from);
	vyr_test::expect_in_order(out, {"Armed by internal command", "Takeoff detected", "Landing detected", "Disarmed by landing"});

	for (const char *refusal : {"not available", "Arming denied", "refused", "Pilot took over"}) {
		EXPECT_EQ(out.find(refusal), std::string::npos) << "a pasted line was refused or overridden: " << refusal << "\n" << out;
	}

	// The two `hostsim status` lines: at the takeoff altitude, then north of it after the sticks.
	const std::vector<GeoPosition> seen = world_positions(out);
	ASSERT_EQ(seen.size(), 2u) << out;
	EXPECT_NEAR(seen[0].alt_m - ground.alt_m, kTakeoffAltitude_m, 0.5) << "climbed";
	EXPECT_LE(ned_between(ground, seen[0]).horizontal(), 1.0) << "straight up";
	const vyr_test::Ned flown = ned_between(seen[0], seen[1]);
	EXPECT_GE(flown.n, 5.0) << "flew north in Position mode";
	EXPECT_LE(fabs(flown.e), 1.0);
	EXPECT_NEAR(seen[1].alt_m - ground.alt_m, kTakeoffAltitude_m, 0.7) << "held the height";

	// Landed below where it held.
	const GeoPosition touchdown = truth();
	EXPECT_NEAR(touchdown.alt_m, ground.alt_m, 0.05) << "on the ground";
	EXPECT_LE(ned_between(seen[1], touchdown).horizontal(), 2.0);
	EXPECT_EQ(status_until([](const vyr_test::Record & r) { return r.integer("arming_state") == vyr_test::kArmingStandby; })
		  .integer("arming_state"), vyr_test::kArmingStandby);
}

} // namespace
