// Faults the vehicle is built to survive, injected into the host world while the default airframe
// hovers at the takeoff altitude: the body stays under control (its tilt and heading watched on the
// world's truth), the reaction is the one the system gives for that fault, and the landing after it
// commits no calibration learned from the disturbed flight.
#include "flight_session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

namespace
{

using vyr_test::FlightSession;
using vyr_test::GeoPosition;
using vyr_test::ned_between;

/* The true attitude seen over a span of the firmware's time. */
struct AttitudeWatch {
	int samples{0};
	double max_tilt_deg{0};
	double max_heading_error_deg{0};
	double last_heading_deg{NAN};
};

/* The angle between two headings, degrees in [0, 180]. */
double heading_difference(double a_deg, double b_deg)
{
	double d = fmod(fabs(a_deg - b_deg), 360.0);
	return d > 180.0 ? 360.0 - d : d;
}

/* How many times needle is found in text. */
int occurrences(const std::string &text, const std::string &needle)
{
	int count = 0;

	for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
		count++;
	}

	return count;
}

/* The tilt of the body's vertical from the world's, from roll and pitch in degrees. */
double tilt_of(double roll_deg, double pitch_deg)
{
	constexpr double kDeg = M_PI / 180.0;
	const double c = cos(roll_deg * kDeg) * cos(pitch_deg * kDeg);
	return acos(c > 1.0 ? 1.0 : (c < -1.0 ? -1.0 : c)) / kDeg;
}

class FaultFlight : public FlightSession
{
protected:
	/* The world's attitude every 0.1 s of the firmware's time for seconds_s: all the lines sent in
	 * one go, so the samples are that far apart on the firmware's clock whatever the host's load. */
	AttitudeWatch watch_attitude(double seconds_s, double heading_deg)
	{
		std::string lines;
		const int count = static_cast<int>(seconds_s * 10.0);

		for (int i = 0; i < count; i++) {
			lines += "hostsim status\nusleep 100000\n";
		}

		const size_t from = _fc->output().size();
		_fc->send(lines + "echo watched\n");
		const size_t over = _fc->wait_for("watched\n", kFlightTimeoutMs, from);
		EXPECT_NE(over, std::string::npos) << "the watch did not end";
		EXPECT_NE(_fc->wait_for("nsh> ", kTimeoutMs, over), std::string::npos);
		const std::string out = _fc->output().substr(from);
		AttitudeWatch watch;

		for (size_t at = out.find("\nattitude: "); at != std::string::npos; at = out.find("\nattitude: ", at + 1)) {
			const std::vector<double> a = vyr_test::numbers_after(out.substr(at + 1, 64), "attitude: ");

			if (a.size() != 3) {
				continue;
			}

			watch.samples++;
			watch.max_tilt_deg = fmax(watch.max_tilt_deg, tilt_of(a[0], a[1]));
			watch.max_heading_error_deg = fmax(watch.max_heading_error_deg, heading_difference(a[2], heading_deg));
			watch.last_heading_deg = a[2];
		}

		EXPECT_GE(watch.samples, count * 9 / 10) << "attitude samples";
		return watch;
	}

	/* The firmware's messages (INFO, WARN, ERROR lines) printed since from: what a failed check
	 * shows without the samples around them. */
	std::string messages_since(size_t from)
	{
		const std::string out = _fc->output().substr(from);
		std::string messages;
		size_t begin = 0;

		for (size_t end = out.find('\n'); end != std::string::npos; begin = end + 1, end = out.find('\n', begin)) {
			const std::string line = out.substr(begin, end - begin);

			if (line.find("INFO ") != std::string::npos || line.find("WARN ") != std::string::npos
			    || line.find("ERROR ") != std::string::npos) {
				messages += line + "\n";
			}
		}

		return messages;
	}

	/* The world's heading now. */
	double heading()
	{
		const std::vector<double> a = vyr_test::numbers_after(output_of("hostsim status"), "attitude: ");
		return a.size() == 3 ? a[2] : NAN;
	}

	/* Ready, the takeoff to the hover; the ground's position in *ground, the hover's heading in
	 * *heading_deg. */
	void hover(GeoPosition *ground, double *heading_deg)
	{
		ASSERT_NO_FATAL_FAILURE(make_ready_to_fly());
		*ground = truth();
		ASSERT_TRUE(ground->valid());
		ASSERT_NO_FATAL_FAILURE(take_off());
		EXPECT_NEAR(height_until(*ground, kTakeoffAltitude_m, 0.5), kTakeoffAltitude_m, 0.5);
		*heading_deg = heading();
		ASSERT_TRUE(isfinite(*heading_deg));
	}

	/* Lands, and checks that the landing committed no sensor offsets: the host's chips have none,
	 * so any offset learned in flight is an error of the estimate. */
	void land_committing_nothing()
	{
		const size_t from = _fc->output().size();
		ASSERT_NO_FATAL_FAILURE(land());
		// The commit comes with the disarm; the parameters are read after a little more time.
		run("usleep 2000000");
		EXPECT_EQ(_fc->output().find("offset committed", from), std::string::npos) << messages_since(from);

		for (const char *param : {"CAL_ACC0_XOFF", "CAL_ACC0_YOFF", "CAL_ACC0_ZOFF", "CAL_ACC1_XOFF", "CAL_ACC1_YOFF",
					  "CAL_ACC1_ZOFF", "CAL_MAG0_XOFF", "CAL_MAG0_YOFF", "CAL_MAG0_ZOFF"}) {
			EXPECT_NEAR(param_value(param), 0.0, 1e-6) << param;
		}
	}
};

// Each IMU stopped, then garbled, each time brought back, in one hover: the voter leaves the IMU,
// the estimator instance on it is not selected again until it agrees with the flown attitude, and
// the body never tilts more than 10 degrees nor turns its heading more than 10.
// On the lockstep clock the body is watched 15 s with the fault and 20 s after it. The flights on
// the host's clock show that the same reaction holds while the firmware's threads keep their
// real-time rates beside whatever else the host runs; each of their seconds is a second of the
// host, so they watch 8 s with the fault (the estimator off the IMU by the end of it) and 10 s
// after it (tilt, heading and place within a tenth of their limits in these flights); their tilt
// and heading are judged over the watches in which the host kept the application's timing.
struct ImuCase {
	const char *name;
	int imu;
	bool real_time;
	double fault_watch_s;
	double after_watch_s;
};

class SystemFaultImu : public FaultFlight, public ::testing::WithParamInterface<ImuCase>
{
protected:
	void SetUp() override
	{
		_real_time = GetParam().real_time;
		FaultFlight::SetUp();
	}

	/* FIFO overflows the driver of IMU imu has counted (its chip is on SPI bus 1 for IMU 0, 4 for
	 * IMU 1), -1 when the status does not show them. */
	int overflows_of(int imu)
	{
		const std::string imus = output_of("bmi270 status");
		const size_t bus = imus.find(std::string("Running on SPI Bus ") + (imu == 0 ? "1\n" : "4\n"));

		if (bus == std::string::npos) {
			return -1;
		}

		const std::vector<double> n = vyr_test::numbers_after(imus.substr(bus), "bmi270: FIFO overflow: ");
		return n.empty() ? -1 : static_cast<int>(n[0]);
	}

	/* The tilt and heading bounds over a watch. The FIFO overflows the healthy IMU counted
	 * meanwhile tell whether the host kept the application's timing: each one is a hold-up of the
	 * whole application by the host for longer than the FIFO holds (20 ms), with the control loop
	 * standing still while the world goes on, the IMUs' samples flushed and their voters switched
	 * or timed out, which no board's timing does. On the host's clock such a watch is shown but
	 * not judged (beside 16 busy loops on 8 processors it tilted up to 9 degrees where those held
	 * by the host's timing stayed under 2.5); the lockstep flights judge the same bounds with the
	 * board's timing in every run. */
	void expect_level(const AttitudeWatch &watch, int overflows_before, const std::string &messages)
	{
		const int overflows = overflows_of(1 - GetParam().imu) - overflows_before;
		ASSERT_GE(overflows_before, 0) << "the healthy IMU's FIFO overflows are not shown";
		ASSERT_GE(overflows, 0);
		const std::string seen = "tilt " + std::to_string(watch.max_tilt_deg) + " deg, heading "
					 + std::to_string(watch.max_heading_error_deg) + " deg, healthy IMU's FIFO overflows "
					 + std::to_string(overflows);
		RecordProperty("watch", seen);
		std::cout << "watched: " << seen << "\n";

		if (GetParam().real_time && overflows > 0) {
			return;
		}

		EXPECT_LT(watch.max_tilt_deg, 10.0) << seen << "\n" << messages;
		EXPECT_LT(watch.max_heading_error_deg, 10.0) << seen;
	}
};

TEST_P(SystemFaultImu, StopGarbleAndResumeInHoverKeepTheBodyLevel)
{
	GeoPosition ground;
	double heading_deg = NAN;
	ASSERT_NO_FATAL_FAILURE(hover(&ground, &heading_deg));

	// Healthy IMUs from the arming (the log's start zeroes the drivers' counters) to the hover: on
	// either clock and whatever the host's load, an empty FIFO read only comes from a chip that
	// stopped.
	const std::string imus = output_of("bmi270 status");
	EXPECT_EQ(occurrences(imus, "bmi270: FIFO empty: "), 2) << imus;
	EXPECT_EQ(occurrences(imus, "bmi270: FIFO empty: 0 events"), 2) << imus;

	// Nor does the voter switch IMUs. Not judged on the host's clock: a host that holds the whole
	// application up for longer than a FIFO holds (20 ms) overflows both IMUs at once, and the
	// voter may switch then, with no fault of either.
	if (!GetParam().real_time) {
		const std::string voters = output_of("sensors status");

		for (const char *voter : {"selected gyro: ", "selected accel: "}) {
			const size_t at = voters.find(voter);
			ASSERT_NE(at, std::string::npos) << voters;
			const size_t failsafe = voters.find("failsafe: ", at);
			ASSERT_NE(failsafe, std::string::npos) << voters;
			const std::string healthy = "failsafe: NO (0 events)";
			EXPECT_EQ(voters.substr(failsafe, healthy.size()), healthy) << voter << "\n" << voters;
		}
	}

	const std::string imu = std::to_string(GetParam().imu);
	const GeoPosition held = truth();

	for (const char *fault : {"stop", "garbage"}) {
		SCOPED_TRACE(fault);
		const int overflows_before_fault = overflows_of(1 - GetParam().imu);
		const size_t from = run(std::string("hostsim fault bmi270 ") + imu + " " + fault);
		const AttitudeWatch during = watch_attitude(GetParam().fault_watch_s, heading_deg);
		expect_level(during, overflows_before_fault, messages_since(from));
		EXPECT_NE(poll_single("estimator_selector_status", [](const vyr_test::Record &) { return true; }).integer("primary_instance"),
			  GetParam().imu) << "the instance on the faulty IMU is not the one flown";

		const int overflows_before_resume = overflows_of(1 - GetParam().imu);
		run("hostsim fault bmi270 " + imu + " resume");
		const AttitudeWatch after = watch_attitude(GetParam().after_watch_s, heading_deg);
		expect_level(after, overflows_before_resume, messages_since(from));
		EXPECT_LE(ned_between(held, truth()).horizontal(), 3.0) << "kept its place";
		const vyr_test::Record status = poll_single("vehicle_status", [](const vyr_test::Record &) { return true; });
		EXPECT_EQ(status.integer("arming_state"), vyr_test::kArmingArmed) << messages_since(from);
		EXPECT_EQ(status.integer("nav_state"), vyr_test::kNavHold) << "still holding, no failsafe taken";
	}

	land_committing_nothing();
}

INSTANTIATE_TEST_SUITE_P(Imus, SystemFaultImu,
			 ::testing::Values(ImuCase{"Imu0Lockstep", 0, false, 15.0, 20.0}, ImuCase{"Imu1Lockstep", 1, false, 15.0, 20.0},
					   ImuCase{"Imu0HostClock", 0, true, 8.0, 10.0}, ImuCase{"Imu1HostClock", 1, true, 8.0, 10.0}),
			 [](const ::testing::TestParamInfo<ImuCase> &info) { return std::string(info.param.name); });

// The compass stopped or garbled, a barometer stopped, each for 20 s and then resumed: the
// estimator goes on without it (the heading from the gyroscopes, the height from the other
// barometer), the body stays level, the heading within 10 degrees, the place and the height held.
struct SensorCase {
	const char *name;
	const char *chip;
	const char *fault;
};

class SystemFaultSensor : public FaultFlight, public ::testing::WithParamInterface<SensorCase> {};

TEST_P(SystemFaultSensor, AFaultInHoverKeepsThePlaceAndTheHeading)
{
	GeoPosition ground;
	double heading_deg = NAN;
	ASSERT_NO_FATAL_FAILURE(hover(&ground, &heading_deg));
	const GeoPosition held = truth();

	for (const char *fault : {GetParam().fault, "resume"}) {
		SCOPED_TRACE(fault);
		const size_t from = run(std::string("hostsim fault ") + GetParam().chip + " 0 " + fault);
		const AttitudeWatch a = watch_attitude(20.0, heading_deg);
		EXPECT_LT(a.max_tilt_deg, 10.0) << messages_since(from);
		EXPECT_LT(a.max_heading_error_deg, 10.0);
		const vyr_test::Ned at = ned_between(held, truth());
		EXPECT_LE(at.horizontal(), 3.0) << "kept its place";
		EXPECT_NEAR(at.d, 0.0, 1.0) << "kept its height";
		EXPECT_EQ(poll_single("vehicle_status", [](const vyr_test::Record &) { return true; }).integer("nav_state"),
			  vyr_test::kNavHold) << "no failsafe";
	}

	land_committing_nothing();
}

INSTANTIATE_TEST_SUITE_P(Sensors, SystemFaultSensor,
			 ::testing::Values(SensorCase{"CompassStop", "ist8310", "stop"}, SensorCase{"CompassGarbage", "ist8310", "garbage"},
					   SensorCase{"BarometerStop", "bmp581", "stop"}),
			 [](const ::testing::TestParamInfo<SensorCase> &info) { return std::string(info.param.name); });

// The transmitter lost in flight in Position and in Stabilized mode: Hold for 5 s, then Return,
// which lands at home (the takeoff point below the hover); the body stays under control.
struct TransmitterCase {
	const char *mode;
	int nav_state;
};

class SystemFaultTransmitter : public FaultFlight, public ::testing::WithParamInterface<TransmitterCase>
{
protected:
	std::string config_lines() const override
	{
		return FaultFlight::config_lines()
		       + "param set RC_MAP_ROLL 1\nparam set RC_MAP_PITCH 2\nparam set RC_MAP_THROTTLE 3\nparam set RC_MAP_YAW 4\n"
		       "param set RC_CHAN_CNT 8\n";
	}
};

TEST_P(SystemFaultTransmitter, LostInFlightHoldsThenReturnsAndLandsAtHome)
{
	ASSERT_NO_FATAL_FAILURE(make_ready_to_fly());
	const GeoPosition home = truth();
	run("hostsim rc 1500 1500 1500 1500 1000 1000 1000 1000");
	ASSERT_EQ(poll_single("failsafe_flags", [](const vyr_test::Record & r) { return r.text("manual_control_signal_lost") == "False"; })
		  .text("manual_control_signal_lost"), "False");
	ASSERT_NO_FATAL_FAILURE(take_off());
	EXPECT_NEAR(height_until(home, kTakeoffAltitude_m, 0.5), kTakeoffAltitude_m, 0.5);
	const double heading_deg = heading();
	run(std::string("commander mode ") + GetParam().mode);
	EXPECT_EQ(exit_status(), 0);
	const int nav_state = GetParam().nav_state;
	ASSERT_EQ(status_until([nav_state](const vyr_test::Record & r) { return r.integer("nav_state") == nav_state; })
		  .integer("nav_state"), nav_state);

	const size_t from = run("hostsim rc off");
	EXPECT_NE(_fc->wait_for("Failsafe activated: entering Hold for 5 seconds", kTimeoutMs, from), std::string::npos)
			<< messages_since(from);
	const AttitudeWatch held = watch_attitude(4.0, heading_deg);
	EXPECT_LT(held.max_tilt_deg, 30.0);
	EXPECT_EQ(status_until([](const vyr_test::Record & r) { return r.integer("nav_state") == vyr_test::kNavReturn; })
		  .integer("nav_state"), vyr_test::kNavReturn) << messages_since(from);
	ASSERT_NE(_fc->wait_for("Disarmed by landing", kFlightTimeoutMs, from), std::string::npos) << messages_since(from);
	const GeoPosition touchdown = truth();
	EXPECT_LE(ned_between(home, touchdown).horizontal(), 2.0) << "landed at home";
	EXPECT_NEAR(touchdown.alt_m, home.alt_m, 0.05);
	run("usleep 2000000");
	EXPECT_EQ(_fc->output().find("offset committed", from), std::string::npos) << messages_since(from);
}

INSTANTIATE_TEST_SUITE_P(Modes, SystemFaultTransmitter,
			 ::testing::Values(TransmitterCase{"posctl", vyr_test::kNavPosition},
					   TransmitterCase{"stabilized", vyr_test::kNavStabilized}),
			 [](const ::testing::TestParamInfo<TransmitterCase> &info) { return std::string(info.param.mode); });

// A steady wind blows the body over and loads it with drag: the heading holds within 10 degrees
// while it blows and comes back to within 10 of where it was once it stops, and the vehicle comes
// back to its point. The world's airframe (1 kg, 6 N of drag at 10 m/s) leans about 10 degrees
// into 5 m/s and 32 into 10 m/s to hold its point; 15 m/s would need 52, beyond the 45 degrees
// the position control may tilt, so that wind carries it off downwind until it stops.
struct WindCase {
	int speed_m_s;
	double max_tilt_deg;
	double max_drift_m;
};

class SystemFaultWind : public FaultFlight, public ::testing::WithParamInterface<WindCase> {};

TEST_P(SystemFaultWind, HoldsTheHeadingInAWindAndAfterIt)
{
	GeoPosition ground;
	double heading_deg = NAN;
	ASSERT_NO_FATAL_FAILURE(hover(&ground, &heading_deg));
	const GeoPosition held = truth();

	run("hostsim set wind " + std::to_string(GetParam().speed_m_s) + " 0 0");
	const AttitudeWatch windy = watch_attitude(20.0, heading_deg);
	EXPECT_LT(windy.max_heading_error_deg, 10.0);
	EXPECT_LT(windy.max_tilt_deg, GetParam().max_tilt_deg);
	EXPECT_LE(ned_between(held, truth()).horizontal(), GetParam().max_drift_m);

	run("hostsim set wind 0 0 0");
	const AttitudeWatch calm = watch_attitude(15.0, heading_deg);
	EXPECT_LT(calm.max_heading_error_deg, 10.0);
	EXPECT_LT(heading_difference(calm.last_heading_deg, heading_deg), 10.0);
	EXPECT_LE(ned_between(held, truth()).horizontal(), 1.5) << "back at its point";

	land_committing_nothing();
}

INSTANTIATE_TEST_SUITE_P(Winds, SystemFaultWind,
			 ::testing::Values(WindCase{5, 30.0, 3.0}, WindCase{10, 40.0, 3.0}, WindCase{15, 46.0, 60.0}),
			 [](const ::testing::TestParamInfo<WindCase> &info) { return "Wind" + std::to_string(info.param.speed_m_s); });

// The GNSS receivers report the position 50 m north of the truth, then the truth again. GNSS is
// the vehicle's only horizontal position: the estimator rejects the jump for its reset time-out
// (7 s), the vehicle holding its place meanwhile, then resets to the receivers' position, and the
// hold moves the vehicle until they report the hold point, 50 m south of it; with the truth back,
// the same happens the other way and the vehicle is back at its point. No loss of control
// throughout. Before that, a mode the vehicle cannot fly without a transmitter is refused, and the
// console says why.
using SystemFaultGnss = FaultFlight;

TEST_F(SystemFaultGnss, AJumpOf50MetresIsRejectedThenFollowedAfterTheResetTimeout)
{
	GeoPosition ground;
	double heading_deg = NAN;
	ASSERT_NO_FATAL_FAILURE(hover(&ground, &heading_deg));

	const std::string refused = output_of("commander mode posctl");
	EXPECT_NE(refused.find("Switching to Position is currently not available: no manual control (transmitter)"),
		  std::string::npos) << refused;
	EXPECT_EQ(exit_status(), 1) << "a refused mode change fails";
	EXPECT_EQ(status_until([](const vyr_test::Record & r) { return r.integer("nav_state") == vyr_test::kNavHold; })
		  .integer("nav_state"), vyr_test::kNavHold);

	const GeoPosition held = truth();
	const struct {
		const char *offset;
		double north_m; // where the vehicle ends up from the held point
	} phases[] = {{"50 0 0", -50.0}, {"0 0 0", 0.0}};

	for (const auto &phase : phases) {
		SCOPED_TRACE(phase.offset);
		const GeoPosition start = truth();
		run(std::string("hostsim set gnss_offset ") + phase.offset);

		for (int i = 0; i < 12; i++) {
			const AttitudeWatch a = watch_attitude(2.0, heading_deg);
			EXPECT_LT(a.max_tilt_deg, 30.0);
			EXPECT_LT(a.max_heading_error_deg, 10.0);

			if (i < 2) {
				EXPECT_LE(ned_between(start, truth()).horizontal(), 3.0) << "the jump is rejected at first";
			}
		}

		const vyr_test::Ned at = ned_between(held, truth());
		EXPECT_NEAR(at.n, phase.north_m, 3.0);
		EXPECT_NEAR(at.e, 0.0, 3.0);
		EXPECT_EQ(poll_single("vehicle_status", [](const vyr_test::Record &) { return true; }).integer("nav_state"),
			  vyr_test::kNavHold) << "no failsafe";
	}

	land_committing_nothing();
}

// Peripherals the flight does not need fail in a hover, the DroneCAN node on (UAVCAN_ENABLE 1):
// the SD card taken out while the flight is logged (every write to it fails): the logger tries the
// write once more, closes the file and opens a new one once the card is back, no sooner than 10 s
// after the failed file was started; the CAN controller driven off the bus (bus-off): it rejoins by
// itself and the node's frames go on. Meanwhile the vehicle holds its place, level.
class SystemFaultPeripherals : public FaultFlight
{
protected:
	std::string config_lines() const override { return FaultFlight::config_lines() + "param set UAVCAN_ENABLE 1\n"; }

	/* Level, on its heading and in its place for seconds_s, still holding. */
	void holds(const GeoPosition &held, double heading_deg, double seconds_s, size_t from)
	{
		const AttitudeWatch a = watch_attitude(seconds_s, heading_deg);
		EXPECT_LT(a.max_tilt_deg, 10.0) << messages_since(from);
		EXPECT_LT(a.max_heading_error_deg, 10.0);
		EXPECT_LE(ned_between(held, truth()).horizontal(), 3.0) << "kept its place";
		EXPECT_EQ(poll_single("vehicle_status", [](const vyr_test::Record &) { return true; }).integer("nav_state"),
			  vyr_test::kNavHold) << "no failsafe";
	}

	/* The adapter at dev/can0 (a CAN tool on the bus: it acknowledges the node's frames and
	 * passes them on as text lines), opened at 1 Mbit/s; -1 when it cannot be. */
	int open_adapter()
	{
		const int fd = open((_root.path() + "/dev/can0").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);

		if (fd >= 0) {
			termios t{};
			tcgetattr(fd, &t);
			cfmakeraw(&t);
			tcsetattr(fd, TCSANOW, &t);
			const char open_bus[] = "C\rS8\rO\r";
			EXPECT_EQ(write(fd, open_bus, sizeof(open_bus) - 1), ssize_t(sizeof(open_bus) - 1));
		}

		return fd;
	}

	/* The extended (DroneCAN) frames the adapter has passed on since the last call. */
	static int frames_seen(int fd)
	{
		char buffer[4096];
		int frames = 0;
		bool line_start = true;

		for (ssize_t n = read(fd, buffer, sizeof(buffer)); n > 0; n = read(fd, buffer, sizeof(buffer))) {
			for (ssize_t i = 0; i < n; i++) {
				frames += (line_start && buffer[i] == 'T') ? 1 : 0;
				line_start = buffer[i] == '\r';
			}
		}

		return frames;
	}
};

TEST_F(SystemFaultPeripherals, TheCardTakenOutWhileLoggingAndTheCanBusOffLeaveTheHoverAlone)
{
	GeoPosition ground;
	double heading_deg = NAN;
	ASSERT_NO_FATAL_FAILURE(hover(&ground, &heading_deg));
	const GeoPosition held = truth();
	const size_t opened = _fc->output().find("Opened full log file: ");
	ASSERT_NE(opened, std::string::npos) << "logging since the arming";

	size_t from = run("hostsim fault sdcard 0 nack");
	EXPECT_NE(_fc->wait_for("write failed errno:5 (Input/output error), retrying", kTimeoutMs, from), std::string::npos)
			<< messages_since(from);
	EXPECT_NE(_fc->wait_for("write failed (-5)", kTimeoutMs, from), std::string::npos) << messages_since(from);
	holds(held, heading_deg, 5.0, from);
	run("hostsim fault sdcard 0 resume");
	const size_t reopened = _fc->wait_for("Opened full log file: ", kFlightTimeoutMs, from);
	EXPECT_NE(reopened, std::string::npos) << "a new log once the card is back\n" << messages_since(from);
	holds(held, heading_deg, 5.0, from);
	EXPECT_EQ(_fc->output().find("write failed", reopened), std::string::npos) << messages_since(reopened);

	// Bus-off takes the board's controller off the bus: the node's frames reach the CAN tool
	// again only once it has rejoined.
	const int adapter = open_adapter();
	ASSERT_GE(adapter, 0);
	from = run("usleep 1000000");
	EXPECT_GT(frames_seen(adapter), 20) << "the node is on the bus";
	from = run("hostsim fault can 0 nack");
	frames_seen(adapter); // the frames sent before it
	holds(held, heading_deg, 3.0, from);
	const int after = frames_seen(adapter);
	EXPECT_GT(after, 20) << "the node's frames go on after the bus-off";
	close(adapter);
	run("hostsim fault can 0 resume");

	land_committing_nothing();
}

// The battery failsafe as a user sets it up on the host: the supply and battery checks' breaker off
// (the board's defaults keep it on), the pack's cells given, and Return at the critical level, Land
// at the emergency one (COM_LOW_BAT_ACT 3). The host board then reports its supply as a real one
// does, so the preflight check passes; the pack drained in steps (the remaining charge from the
// voltage: 3.6 V a cell empty, 4.05 V full) brings a warning at the low level, Return at the
// critical one, Land at the emergency one.
class SystemFaultBattery : public FaultFlight
{
protected:
	std::string config_lines() const override
	{
		return FaultFlight::config_lines()
		       + "param set CBRK_SUPPLY_CHK 0\nparam set BAT1_N_CELLS 4\nparam set COM_LOW_BAT_ACT 3\n";
	}

	/* Drains the pack to volts, then waits for the battery warning, the mode and the console
	 * message that follow. */
	void drain_to(const char *volts, int warning, int nav_state, const char *message)
	{
		SCOPED_TRACE(volts);
		const size_t from = run(std::string("hostsim set battery ") + volts + " 0");
		EXPECT_EQ(poll_single("failsafe_flags", [warning](const vyr_test::Record & r) { return r.integer("battery_warning") == warning; },
				      kFlightTimeoutMs).integer("battery_warning"), warning);
		EXPECT_EQ(status_until([nav_state](const vyr_test::Record & r) { return r.integer("nav_state") == nav_state; })
			  .integer("nav_state"), nav_state) << messages_since(from);
		EXPECT_NE(messages_since(from).find(message), std::string::npos) << message << "\n" << messages_since(from);
	}
};

TEST_F(SystemFaultBattery, LowCriticalAndEmergencyLevelsWarnReturnAndLand)
{
	ASSERT_EQ(param_value("CBRK_SUPPLY_CHK"), 0.0);
	GeoPosition ground;
	double heading_deg = NAN;
	ASSERT_NO_FATAL_FAILURE(hover(&ground, &heading_deg));
	EXPECT_EQ(_fc->output().find("system power unavailable"), std::string::npos);

	drain_to("14.6", 1, vyr_test::kNavHold, "WARN  [health_and_arming_checks] Low battery"); // 11 % left
	drain_to("14.5", 2, vyr_test::kNavReturn, "Failsafe activated"); // 5.6 %: critical
	drain_to("14.41", 3, vyr_test::kNavLand, "ERROR [health_and_arming_checks] Emergency battery level"); // 0.6 %
	const size_t from = _fc->output().size();
	ASSERT_NE(_fc->wait_for("Disarmed by landing", kFlightTimeoutMs, from), std::string::npos);
	EXPECT_NEAR(truth().alt_m, ground.alt_m, 0.05) << "on the ground";
}

} // namespace
