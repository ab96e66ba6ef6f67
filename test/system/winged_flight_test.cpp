// Winged flights on the dynamic host world in lockstep, each on the airframe a user picks for it
// and the host world's vehicle it describes (`param set SYS_AUTOSTART <n>`, `hostsim vehicle
// <name>` and a reboot, as docs/winged-flight.md says: 5060 and standard_vtol the standard VTOL,
// 5050 and plane the plane), nothing else set but the transmitter's mapping and the log:
//   - the standard VTOL takes off as a multicopter, transitions to forward flight, flies a minute
//     in stabilized mode with the transmitter, transitions back, hovers and lands;
//   - the standard VTOL in forward flight, too low or banked too far, quad-chutes back to hover;
//   - the standard VTOL flying forward 500 m out enters Return, Hold or loses the transmitter: it
//     goes back to hover, comes home and lands;
//   - the plane, thrown by the world's launch rail, flies a minute in stabilized mode and a while
//     in manual mode (a mode it cannot fly refused on the way), and glides onto the ground with
//     the throttle off;
//   - the plane losing the transmitter glides down wings level with the motor off.
// No flight commits an accelerometer or gyroscope offset at its landing: the world's chips have
// none, so any offset learned in flight is an error of the estimate. The background gyroscope
// calibration may have written what it learned at rest before the sensors' slots were set (how
// much firmware time passes before that depends on the host's load); only that is allowed.
#include "flight_session.h"

#include <support/vori_reader.h>
#include <vyr_platform_common/events.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <math.h>
#include <stdio.h>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using vyr_test::FlightSession;
using vyr_test::GeoPosition;
using vyr_test::expect_in_order;
using vyr_test::ned_between;
using vyr_test::numbers_after;
using vyr_test::Record;

constexpr long long kVehicleTypeRotaryWing = 1;
constexpr long long kVehicleTypeFixedWing = 2;
constexpr int kNavManual = vyr_test::kNavManual;
constexpr int kNavStabilized = vyr_test::kNavStabilized;
constexpr int kNavPosition = vyr_test::kNavPosition;
constexpr int kNavDescend = 12;
constexpr int kCentre_us = 1500;
constexpr int kCruise_us = 1650; // the VTOL's throttle in forward flight

// The transition's parameters of the VTOL below (time-based: no airspeed selection here).
constexpr double kTransitionAirspeed_m_s = 12.0;   // VT_ARSP_TRANS
constexpr double kOpenLoopTime_s = 8.0;            // VT_F_TR_OL_TM
constexpr double kTransitionTimeout_s = 15.0;      // VT_TRANS_TIMEOUT

// The air moves west at 3 m/s (a wind from the east) in the VTOL's flight.
constexpr double kWindEast_m_s = -3.0;

// One look at the host world.
struct WorldSample {
	double roll_deg{NAN}, pitch_deg{NAN}, yaw_deg{NAN};
	double north_m{NAN}, east_m{NAN}, height_m{NAN};     // from the start point, up positive
	double vn_m_s{NAN}, ve_m_s{NAN}, vd_m_s{NAN};
	double airspeed_m_s{NAN};
	std::vector<double> motors_rad_s;

	double ground_speed() const { return sqrt(vn_m_s * vn_m_s + ve_m_s * ve_m_s); }
	double from_start_m() const { return sqrt(north_m * north_m + east_m * east_m); } // horizontally
};

class WingedFlight : public FlightSession
{
protected:
	WingedFlight() : _wall_start(std::chrono::steady_clock::now()) {}

	/* The airframe file (number_name) the flight picks, and the world's vehicle it describes. */
	virtual std::string airframe() const = 0;
	virtual std::string vehicle() const = 0;

	/* Booted once, the airframe picked by its number and the world's vehicle by its name, and
	 * booted again on them. */
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(FlightSession::SetUp());
		const std::string file = airframe();
		run("param set SYS_AUTOSTART " + file.substr(0, file.find('_')));
		run("hostsim vehicle " + vehicle());
		// Offsets written in this boot are kept across the reboot, and so must be what announced them.
		_first_boot_output = _fc->output();
		shut_down();
		ASSERT_NO_FATAL_FAILURE(boot());
		ASSERT_NE(_fc->output().find("loading airframe: /etc/init.d/airframes/" + file), std::string::npos) << _fc->output();
		ASSERT_NE(output_of("hostsim vehicle").find("vehicle: " + vehicle() + "\n"), std::string::npos) << "kept across the reboot";
	}

	void TearDown() override
	{
		const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - _wall_start).count();
		printf("flight times: vehicle %.1f s from boot (%.1f s armed), wall %.1f s\n", _last_vehicle_s, _armed_s, wall_s);

		if (_fc) {
			expect_no_offsets_committed();
		}

		FlightSession::TearDown();
	}

	/* The landing (the disarm) committed no accelerometer or gyroscope offset, and none was in
	 * the making: each estimator instance's sensor biases stay below what a disarm commits
	 * (0.05 m/s^2, 0.01 rad/s), whether or not it had called them stable yet. A gyroscope offset
	 * is zero unless the background calibration announced one for that gyro while it rested; then
	 * it is the last one announced, to the 3 decimals of the announcement (and the 4 of `param
	 * show`). A disarm's commit moves an offset by more than 0.01 rad/s, far outside that. */
	void expect_no_offsets_committed()
	{
		// The commit comes with the disarm; the parameters are read a little later.
		run("usleep 2000000");
		const size_t committed = _fc->output().find("offset committed");
		EXPECT_EQ(committed, std::string::npos) << _fc->output().substr(committed == std::string::npos ? 0 : committed, 200);

		for (const char *sensor : {"ACC0", "ACC1"}) {
			for (const char *axis : {"X", "Y", "Z"}) {
				const std::string param = std::string("CAL_") + sensor + "_" + axis + "OFF";
				EXPECT_NEAR(param_value(param), 0.0, 1e-6) << param;
			}
		}

		constexpr double kAnnounced = 0.0005 + 0.00005;

		for (const char *slot : {"GYRO0", "GYRO1"}) {
			const long long device_id = static_cast<long long>(param_value(std::string("CAL_") + slot + "_ID"));
			double learned[3] {};
			const bool at_rest = learned_at_rest(device_id, learned);
			const char *axes[] = {"X", "Y", "Z"};

			for (int axis = 0; axis < 3; axis++) {
				const std::string param = std::string("CAL_") + slot + "_" + axes[axis] + "OFF";

				if (at_rest) {
					EXPECT_NEAR(param_value(param), learned[axis], kAnnounced) << param << ": the background calibration's";

				} else {
					EXPECT_NEAR(param_value(param), 0.0, 1e-6) << param;
				}
			}
		}

		for (int instance = 0; instance < 3; instance++) {
			const Record bias = record("estimator_sensor_bias", instance);

			if (!bias.found()) {
				continue;
			}

			EXPECT_LT(norm_of(bias.text("accel_bias")), 0.05) << "instance " << instance << ": " << bias.text("accel_bias");
			EXPECT_LT(norm_of(bias.text("gyro_bias")), 0.01) << "instance " << instance << ": " << bias.text("gyro_bias");
		}
	}

	/* The offsets the background gyroscope calibration announced last for the gyro device_id, in
	 * either boot ("... gyro <i> (<id>) updating offsets [old]->[new] ..."); false when none. */
	bool learned_at_rest(long long device_id, double offsets[3]) const
	{
		static constexpr char kTag[] = "[gyro_calibration] gyro ";
		bool found = false;

		for (const std::string *out : {&_first_boot_output, &_fc->output()}) {
			for (size_t at = out->find(kTag); at != std::string::npos; at = out->find(kTag, at + 1)) {
				int index = 0;
				long long id = 0;
				double o[6] {};

				if (sscanf(out->c_str() + at + sizeof(kTag) - 1, "%d (%lld) updating offsets [%lf, %lf, %lf]->[%lf, %lf, %lf]",
					   &index, &id, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]) == 8 && id == device_id) {
					offsets[0] = o[3];
					offsets[1] = o[4];
					offsets[2] = o[5];
					found = true;
				}
			}
		}

		return found;
	}

	/* The length of a vector listener printed ("[x, y, z]"); NAN when it holds no number. */
	static double norm_of(const std::string &printed)
	{
		double sum = 0.0;
		int n = 0;
		const char *p = printed.c_str();

		while (*p != '\0') {
			char *end = nullptr;
			const double v = strtod(p, &end);

			if (end != p) {
				sum += v * v;
				n++;
				p = end;

			} else {
				p++;
			}
		}

		return n > 0 ? sqrt(sum) : NAN;
	}

	WorldSample world_sample()
	{
		const std::string out = output_of("hostsim status");
		WorldSample w;
		const std::vector<double> att = numbers_after(out, "attitude: ");
		const std::vector<double> pos = numbers_after(out, "position NED: ");
		const std::vector<double> vel = numbers_after(out, "velocity NED: ");
		const std::vector<double> air = numbers_after(out, "airspeed: ");

		if (att.size() == 3 && pos.size() == 3 && vel.size() == 3 && air.size() == 1) {
			w.roll_deg = att[0];
			w.pitch_deg = att[1];
			w.yaw_deg = att[2];
			w.north_m = pos[0];
			w.east_m = pos[1];
			w.height_m = -pos[2];
			w.vn_m_s = vel[0];
			w.ve_m_s = vel[1];
			w.vd_m_s = vel[2];
			w.airspeed_m_s = air[0];
		}

		w.motors_rad_s = numbers_after(out, "motors: ");
		return w;
	}

	/* The firmware's time now (s), from the latest vehicle_status. */
	double vehicle_s()
	{
		const Record r = poll_single("vehicle_status", [](const Record &) { return true; });
		_last_vehicle_s = static_cast<double>(r.integer("timestamp")) * 1e-6;
		return _last_vehicle_s;
	}

	/* Lets the firmware's time pass in steps of step_s, looking at the world after each, until
	 * done says so or seconds_s have passed; the seconds that passed. */
	template<class Done>
	double fly_until(double seconds_s, double step_s, Done done)
	{
		const double start = vehicle_s();
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlightTimeoutMs);
		double t = 0.0;

		while (t < seconds_s && std::chrono::steady_clock::now() < deadline) {
			run("usleep " + std::to_string(static_cast<long>(step_s * 1e6)));
			t = vehicle_s() - start;

			if (done(world_sample(), t)) {
				break;
			}
		}

		return t;
	}

	/* The same for seconds_s, whatever the world shows. */
	template<class Look>
	void fly_for(double seconds_s, double step_s, Look look)
	{
		fly_until(seconds_s, step_s, [&](const WorldSample & w, double t) {
			look(w, t);
			return false;
		});
	}

	/*
	 * A minute of stabilized forward flight with the transmitter at throttle_us: the wings held
	 * level with centred sticks, a bank to the right and one to the left (18 degrees at 0.4 of the
	 * roll stick, 45 degrees at full stick), a climb (6 degrees at 0.2 of the pitch stick back, 30
	 * at full stick), each held after 4 s within 5 (pitch 3) degrees of what the stick asks, the
	 * wings level again within 5 degrees once 3 s have passed after each step. The lowest height
	 * over the ground goes to *lowest_m.
	 */
	void fly_stabilized_minute(int throttle_us, double *lowest_m)
	{
		const struct Phase {
			const char *name;
			int roll_us, pitch_us;
			double seconds;
			double roll_deg, pitch_deg; // asked for; NAN: not checked
		} phases[] = {
			{"centred", kCentre_us, kCentre_us, 15.0, 0.0, NAN},
			{"bank right", 1700, kCentre_us, 4.0, 18.0, NAN},
			{"centred after the right bank", kCentre_us, kCentre_us, 6.0, 0.0, NAN},
			{"bank left", 1300, kCentre_us, 4.0, -18.0, NAN},
			{"centred after the left bank", kCentre_us, kCentre_us, 6.0, 0.0, NAN},
			{"climb", kCentre_us, 1400, 4.0, 0.0, 6.0},
			{"centred after the climb", kCentre_us, kCentre_us, 21.0, 0.0, NAN},
		};

		*lowest_m = 1e9;
		const double start = vehicle_s();

		for (const Phase &p : phases) {
			SCOPED_TRACE(p.name);
			sticks(p.roll_us, p.pitch_us, throttle_us, kCentre_us);
			const bool step = p.roll_us != kCentre_us || p.pitch_us != kCentre_us;
			WorldSample last;
			double worst_roll_error = 0.0;
			fly_for(p.seconds, 0.5, [&](const WorldSample & w, double t) {
				last = w;
				*lowest_m = std::min(*lowest_m, w.height_m);

				if (!step && t >= 3.0) {
					worst_roll_error = std::max(worst_roll_error, fabs(w.roll_deg));
				}
			});

			if (step) {
				EXPECT_NEAR(last.roll_deg, p.roll_deg, 5.0) << "the roll follows the stick";

				if (!isnan(p.pitch_deg)) {
					EXPECT_NEAR(last.pitch_deg, p.pitch_deg, 3.0) << "the pitch follows the stick";
				}

			} else {
				EXPECT_LE(worst_roll_error, 5.0) << "wings level with centred sticks";
			}
		}

		EXPECT_GE(vehicle_s() - start, 60.0);
	}

	/* The ids of the operator events in the flight's log, in their order. */
	std::vector<uint32_t> logged_events()
	{
		std::vector<uint32_t> ids;
		const std::string file = newest_log();

		if (file.empty()) {
			return ids;
		}

		const vori_test::Log log = vori_test::parse_file(file);
		const auto formats = log.formats();
		const vori_test::FieldPlace id = vori_test::field_place(formats, "event", "id");

		for (const vori_test::Message *m : log.data("event")) {
			ids.push_back(static_cast<uint32_t>(vori_test::field_number(m->body, id)));
		}

		return ids;
	}

	void note_armed_time(double armed_s, double disarmed_s) { _armed_s = disarmed_s - armed_s; }

	/* What the start-up chain of the vehicle type left running: each command's output holds its
	 * text (or, with expected false, does not). */
	void expect_started(const std::vector<std::tuple<std::string, std::string, bool>> &checks)
	{
		for (const auto &[command, text, expected] : checks) {
			const std::string out = output_of(command);
			EXPECT_EQ(out.find(text) != std::string::npos, expected) << command << ": " << text << "\n" << out;
		}
	}

private:
	std::chrono::steady_clock::time_point _wall_start;
	std::string _first_boot_output;
	double _last_vehicle_s{0.0};
	double _armed_s{0.0};
};

class SystemVtolFlight : public WingedFlight
{
protected:
	std::string airframe() const override { return "5060_morvet_standard_vtol"; }
	std::string vehicle() const override { return "standard_vtol"; }
	std::string config_lines() const override { return FlightSession::config_lines() + transmitter_lines(); }

	/* Ready, the transmitter on centred, the takeoff in multicopter mode to MIS_TAKEOFF_ALT (20 m
	 * by the VTOL defaults), then stabilized mode; the ground's position to *ground, the arming's
	 * time to *armed_s. */
	void take_off_to_stabilized(GeoPosition *ground, double *armed_s)
	{
		ASSERT_NO_FATAL_FAILURE(take_off_to_hold(ground, armed_s));
		ASSERT_NO_FATAL_FAILURE(switch_mode("stabilized", kNavStabilized));
	}

	/* The same, staying in Hold, where the takeoff ends. */
	void take_off_to_hold(GeoPosition *ground, double *armed_s)
	{
		// The VTOL's chain: its controller, the multicopter and fixed-wing controllers as its
		// twins, the allocator with a matrix for the rotors and one for the surfaces, the VTOL land
		// detector.
		expect_started({
			{"vtol_att_control status", "phase: multicopter, quad-chute clear", true},
			{"control_allocator status", "Effectiveness Source: Standard VTOL", true},
			{"control_allocator status", "Instance: 1", true},
			{"land_detector status", "running (vtol)", true},
			{"mc_rate_control status", "running", true},
			{"mc_att_control status", "running", true},
			{"mc_pos_control status", "running", true},
			{"fw_rate_control status", "running", true},
			{"fw_att_control status", "running", true},
		});
		ASSERT_NO_FATAL_FAILURE(make_ready_to_fly());
		*ground = truth();
		sticks(kCentre_us, kCentre_us, kCentre_us, kCentre_us);
		ASSERT_EQ(poll_single("manual_control_setpoint", [](const Record & r) { return r.text("valid") == "True"; })
			  .text("valid"), "True");
		ASSERT_NO_FATAL_FAILURE(take_off());
		*armed_s = static_cast<double>(poll_single("vehicle_status", [](const Record &) { return true; }).integer("armed_time"))
			   * 1e-6;
		EXPECT_NEAR(height_until(*ground, 20.0, 1.0), 20.0, 1.0);
	}

	/* commander transition in Hold: forward flight there would need the fixed-wing altitude and
	 * position control, which this system does not have, so the transition is refused with its
	 * reason on the console; the VTOL hovers on at its height, the pusher still. */
	void transition_refused_in_hold(const GeoPosition &ground)
	{
		ASSERT_EQ(poll_single("vehicle_status", [](const Record &) { return true; }).integer("nav_state"), vyr_test::kNavHold);
		const size_t from = run("commander transition");
		double lowest_m = 1e9;
		double highest_m = -1e9;
		double fastest_pusher_rad_s = 0.0;
		WorldSample last;
		const double start_height_m = truth().alt_m - ground.alt_m;
		fly_for(12.0, 0.5, [&](const WorldSample & w, double) {
			lowest_m = std::min(lowest_m, w.height_m);
			highest_m = std::max(highest_m, w.height_m);

			if (w.motors_rad_s.size() == 5u) {
				fastest_pusher_rad_s = std::max(fastest_pusher_rad_s, w.motors_rad_s[4]);
			}

			last = w;
		});
		printf("refused transition in hold: height %.2f m at the command, %.2f to %.2f m after it, pusher at most %.1f rad/s\n",
		       start_height_m, lowest_m, highest_m, fastest_pusher_rad_s);
		EXPECT_NE(_fc->wait_for("Transition refused: fixed-wing flight needs manual, stabilized or acro mode",
					kFlightTimeoutMs, from), std::string::npos) << _fc->output().substr(from);
		EXPECT_LT(fastest_pusher_rad_s, 1.0) << "the pusher stays still";
		EXPECT_GT(lowest_m, start_height_m - 1.0) << "it keeps hovering at its height";
		EXPECT_LT(highest_m, 21.5);
		EXPECT_NEAR(last.height_m, 20.0, 1.0);
		EXPECT_LT(last.ground_speed(), 0.5) << "holding its place";
		const Record status = poll_single("vehicle_status", [](const Record &) { return true; });
		EXPECT_EQ(status.integer("vehicle_type"), kVehicleTypeRotaryWing);
		EXPECT_EQ(status.text("in_transition_mode"), "False");
		EXPECT_EQ(status.integer("nav_state"), vyr_test::kNavHold);
		expect_started({{"vtol_att_control status", "phase: multicopter, quad-chute clear", true}});
	}

	/* commander transition from hover: the pusher spins up while the lift rotors still carry it,
	 * and the transition ends as forward flight; its length (s of the firmware's time) to
	 * *seconds. */
	void transition_forward(double *seconds)
	{
		const size_t from = run("commander transition");
		const Record started = status_until([](const Record & r) { return r.text("in_transition_to_fw") == "True"; });
		ASSERT_EQ(started.text("in_transition_to_fw"), "True") << _fc->output().substr(from);
		const double start_s = static_cast<double>(started.integer("timestamp")) * 1e-6;
		run("usleep 1000000");
		const WorldSample spinning = world_sample();
		ASSERT_EQ(spinning.motors_rad_s.size(), 5u);
		EXPECT_GT(spinning.motors_rad_s[4], 300.0) << "the pusher spins up";
		EXPECT_GT(spinning.motors_rad_s[0], 300.0) << "the lift rotors still carry it";

		const Record done = status_until([](const Record & r) { return r.integer("vehicle_type") == kVehicleTypeFixedWing; });
		ASSERT_EQ(done.integer("vehicle_type"), kVehicleTypeFixedWing) << _fc->output().substr(from);
		EXPECT_EQ(done.text("in_transition_mode"), "False");
		*seconds = static_cast<double>(done.integer("timestamp")) * 1e-6 - start_s;
		EXPECT_EQ(_fc->output().find("Quad-chute", from), std::string::npos) << _fc->output().substr(from);
		// The operator is told when it starts and when it ends.
		expect_in_order(_fc->output().substr(from), {"Transition to forward flight started", "Transition to forward flight finished"});
	}

	/* Sticks centred at the cruise throttle, flown on until the vehicle is distance_m from ground
	 * (horizontally); where it got to. */
	WorldSample fly_out(const GeoPosition &ground, double distance_m)
	{
		sticks(kCentre_us, kCentre_us, kCruise_us, kCentre_us);
		WorldSample last;
		fly_until(120.0, 2.0, [&](const WorldSample & w, double) {
			last = w;
			return w.from_start_m() >= distance_m;
		});
		return last;
	}
};

TEST_F(SystemVtolFlight, TakesOffTransitionsFliesAMinuteAsAPlaneTransitionsBackAndLands)
{
	char wind[64];
	snprintf(wind, sizeof(wind), "hostsim set wind 0 %.1f 0", kWindEast_m_s);
	run(wind);
	GeoPosition ground;
	double armed_s = 0.0;
	ASSERT_NO_FATAL_FAILURE(take_off_to_stabilized(&ground, &armed_s));

	// Forward: ended by the time-based rule (no airspeed selection) after the open-loop time scaled
	// by the air's density (1.225 / rho)^1.5, before the timeout, faster than the transition airspeed.
	double transition_s = 0.0;
	ASSERT_NO_FATAL_FAILURE(transition_forward(&transition_s));
	const double rho = poll_single("vehicle_air_data", [](const Record &) { return true; }).number("rho");
	const double density_factor = pow(1.225 / std::clamp(rho, 0.7, 1.5), 1.5);
	EXPECT_GE(transition_s, kOpenLoopTime_s * density_factor - 0.5);
	EXPECT_LT(transition_s, kTransitionTimeout_s * density_factor);
	const WorldSample forward = world_sample();
	EXPECT_GT(forward.airspeed_m_s, kTransitionAirspeed_m_s);
	EXPECT_EQ(poll_single("vtol_vehicle_status", [](const Record &) { return true; }).integer("vehicle_vtol_state"), 4);
	printf("front transition: %.1f s, airspeed at its end %.1f m/s\n", transition_s, forward.airspeed_m_s);

	// In forward flight the lift rotors stand still; a minute with the transmitter at 0.65
	// throttle.
	run("usleep 1000000");
	const WorldSample cruising = world_sample();
	ASSERT_EQ(cruising.motors_rad_s.size(), 5u);

	for (int m = 0; m < 4; m++) {
		EXPECT_LT(cruising.motors_rad_s[m], 1.0) << "lift rotor " << m;
	}

	EXPECT_GT(cruising.motors_rad_s[4], 300.0) << "the pusher";
	double lowest_m = 0.0;
	ASSERT_NO_FATAL_FAILURE(fly_stabilized_minute(kCruise_us, &lowest_m));
	EXPECT_GT(lowest_m, 10.0) << "no height lost on the way";
	EXPECT_EQ(poll_single("vehicle_status", [](const Record &) { return true; }).integer("vehicle_type"),
		  kVehicleTypeFixedWing) << "still flying as a plane";

	// The navigation filter in forward flight: the pitot's airspeed and the synthetic sideslip
	// fused, and the wind it finds where the world has it.
	EXPECT_EQ(record("estimator_aid_src_airspeed", 0).text("fused"), "True");
	EXPECT_EQ(record("estimator_aid_src_sideslip", 0).text("fused"), "True");
	const Record flags = record("estimator_status_flags", 0);
	EXPECT_EQ(flags.text("cs_fuse_aspd"), "True");
	EXPECT_EQ(flags.text("cs_fuse_beta"), "True");
	EXPECT_EQ(flags.text("cs_fixed_wing"), "True");
	const Record wind_estimate = record("estimator_wind", 0);
	EXPECT_NEAR(wind_estimate.number("windspeed_north"), 0.0, 1.5);
	EXPECT_NEAR(wind_estimate.number("windspeed_east"), kWindEast_m_s, 1.5);

	// Back to hover at mid throttle: the lift rotors take over, the pusher stops.
	sticks(kCentre_us, kCentre_us, kCentre_us, kCentre_us);
	const size_t back = run("commander transition");
	const Record to_mc = status_until([](const Record & r) { return r.text("in_transition_mode") == "True"; });
	EXPECT_EQ(to_mc.text("in_transition_to_fw"), "False") << _fc->output().substr(back);
	const Record hovering = status_until([](const Record & r) {
		return r.integer("vehicle_type") == kVehicleTypeRotaryWing && r.text("in_transition_mode") == "False";
	});
	ASSERT_EQ(hovering.integer("vehicle_type"), kVehicleTypeRotaryWing) << _fc->output().substr(back);
	expect_in_order(_fc->output().substr(back), {"Transition to hover started", "Transition to hover finished"});
	const WorldSample back_in_hover = world_sample();
	ASSERT_EQ(back_in_hover.motors_rad_s.size(), 5u);
	EXPECT_GT(back_in_hover.motors_rad_s[0], 300.0);
	EXPECT_LT(back_in_hover.motors_rad_s[4], 1.0) << "the pusher stopped";

	// A hover in position mode: it stops and holds its point.
	ASSERT_NO_FATAL_FAILURE(switch_mode("posctl", kNavPosition));
	fly_for(10.0, 1.0, [](const WorldSample &, double) {});
	const vyr_test::HoverCheck hover = watch_hover(10.0);
	EXPECT_LE(hover.max_drift_m(), 1.0);
	EXPECT_GT(hover.min_alt_m() - ground.alt_m, 10.0);
	EXPECT_EQ(hover.invalid_samples(), 0);

	// Landed where it hovered, disarmed by the land detector.
	ASSERT_NO_FATAL_FAILURE(land());
	const double disarmed_s = vehicle_s();
	note_armed_time(armed_s, disarmed_s);
	const GeoPosition touchdown = truth();
	EXPECT_NEAR(touchdown.alt_m, ground.alt_m, 0.05);
	EXPECT_LE(vyr_test::ned_between(hover.held_point(), touchdown).horizontal(), 1.5);
	EXPECT_EQ(status_until([](const Record & r) { return r.integer("arming_state") == vyr_test::kArmingStandby; })
		  .integer("arming_state"), vyr_test::kArmingStandby);
}

TEST_F(SystemVtolFlight, QuadChutesBackToHoverWhenTooLowOrBankedTooFarInForwardFlight)
{
	GeoPosition ground;
	double armed_s = 0.0;
	ASSERT_NO_FATAL_FAILURE(take_off_to_hold(&ground, &armed_s));
	ASSERT_NO_FATAL_FAILURE(transition_refused_in_hold(ground));
	ASSERT_NO_FATAL_FAILURE(switch_mode("stabilized", kNavStabilized));

	// Each case: the trigger in forward flight (console lines), what undoes it afterwards, and the
	// reason's event.
	const struct Case {
		const char *name;
		std::vector<std::string> trigger;
		const char *undo;
		uint32_t event;
	} cases[] = {
		{"below VT_FW_MIN_ALT", {"param set VT_FW_MIN_ALT 40"}, "param set VT_FW_MIN_ALT 0",
		 events::ID("vtol_att_ctrl_quadchute_min_alt")},
		{"banked past VT_FW_QC_R", {"param set VT_FW_QC_R 25", "hostsim rc 1900 1500 1650 1500 1000 1000 1000 1000"},
		 "param set VT_FW_QC_R 0", events::ID("vtol_att_ctrl_quadchute_max_roll")},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		double transition_s = 0.0;
		ASSERT_NO_FATAL_FAILURE(transition_forward(&transition_s));
		sticks(kCentre_us, kCentre_us, kCruise_us, kCentre_us);
		run("usleep 3000000");

		// The trigger, then the switch back: "Quad-chute triggered" on the console (the pilot
		// centres the sticks on it), multicopter flight, the latch in vtol_vehicle_status.
		const size_t from = _fc->output().size();

		for (const std::string &line : c.trigger) {
			run(line);
		}

		ASSERT_NE(_fc->wait_for("Quad-chute triggered", kFlightTimeoutMs, from), std::string::npos)
				<< _fc->output().substr(from);
		sticks(kCentre_us, kCentre_us, kCentre_us, kCentre_us);
		const Record hover = status_until([](const Record & r) { return r.integer("vehicle_type") == kVehicleTypeRotaryWing; });
		EXPECT_EQ(hover.integer("vehicle_type"), kVehicleTypeRotaryWing);
		EXPECT_EQ(hover.text("in_transition_mode"), "False") << "straight back, no back transition";
		EXPECT_EQ(poll_single("vtol_vehicle_status", [](const Record &) { return true; }).text("fixed_wing_system_failure"),
			  "True");

		// It recovers: the lift rotors level it within a few seconds, position mode stops it
		// and holds it without losing much height.
		run("usleep 3000000");
		const WorldSample levelled = world_sample();
		ASSERT_EQ(levelled.motors_rad_s.size(), 5u);
		EXPECT_GT(levelled.motors_rad_s[0], 300.0);
		EXPECT_LT(levelled.motors_rad_s[4], 1.0) << "the pusher stopped";
		EXPECT_LE(fabs(levelled.roll_deg), 10.0);
		EXPECT_LE(fabs(levelled.pitch_deg), 10.0);
		run(c.undo);
		ASSERT_NO_FATAL_FAILURE(switch_mode("posctl", kNavPosition));
		double lowest_m = 1e9;
		WorldSample stopped;
		fly_for(15.0, 1.0, [&](const WorldSample & w, double) {
			lowest_m = std::min(lowest_m, w.height_m);
			stopped = w;
		});
		EXPECT_LT(stopped.ground_speed(), 0.5) << "hovering";
		EXPECT_GT(lowest_m, 10.0);
		ASSERT_NO_FATAL_FAILURE(switch_mode("stabilized", kNavStabilized));
	}

	ASSERT_NO_FATAL_FAILURE(land());
	note_armed_time(armed_s, vehicle_s());

	// The reasons, as the operator's events of the flight's log, in their order.
	const std::vector<uint32_t> events = logged_events();
	std::vector<uint32_t> reasons;

	for (uint32_t id : events) {
		for (const Case &c : cases) {
			if (id == c.event) {
				reasons.push_back(id);
			}
		}
	}

	ASSERT_EQ(reasons.size(), 2u) << "events in the log: " << events.size();
	EXPECT_EQ(reasons[0], cases[0].event);
	EXPECT_EQ(reasons[1], cases[1].event);
}

// Modes the VTOL cannot fly forward (no fixed-wing position and altitude control here), entered
// 500 m out in forward flight: it goes back to hover first, within 30 s, without flying further
// away, then comes home and lands within 5 m of where it took off.
struct GuidedCase {
	const char *name;
	const char *trigger;    // the console line
	const char *mode;       // the mode named in "Transition to hover for ..."
	bool then_return;       // Return asked for once it hovers (it would hold there otherwise)
};

const GuidedCase kGuidedCases[] = {
	{"Return", "commander mode auto:rtl", "Return", false},
	{"Hold", "commander mode auto:loiter", "Hold", true},
	// Transmitter lost: Hold for COM_FAIL_ACT_T, then Return.
	{"TransmitterLost", "hostsim rc off", "Hold", false},
};

class SystemVtolGuidedMode : public SystemVtolFlight, public ::testing::WithParamInterface<GuidedCase> {};

TEST_P(SystemVtolGuidedMode, FromForwardFlightItHoversFirstThenComesHomeAndLands)
{
	const GuidedCase &c = GetParam();
	GeoPosition ground;
	double armed_s = 0.0;
	ASSERT_NO_FATAL_FAILURE(take_off_to_stabilized(&ground, &armed_s));
	double transition_s = 0.0;
	ASSERT_NO_FATAL_FAILURE(transition_forward(&transition_s));
	const WorldSample out = fly_out(ground, 500.0);
	ASSERT_GE(ned_between(ground, truth()).horizontal(), 500.0);
	ASSERT_EQ(poll_single("vehicle_status", [](const Record &) { return true; }).integer("vehicle_type"), kVehicleTypeFixedWing);
	printf("%s at %.0f m from home, %.1f m/s, %.1f m high\n", c.name, ned_between(ground, truth()).horizontal(),
	       out.ground_speed(), out.height_m);

	// The mode: the operator is told, the vehicle goes back to hover within 30 s, no further out
	// than a back transition takes it.
	const size_t from = run(c.trigger);
	const double trigger_distance_m = ned_between(ground, truth()).horizontal();
	const std::string told = std::string("Transition to hover for ") + c.mode;
	ASSERT_NE(_fc->wait_for(told, kFlightTimeoutMs, from), std::string::npos) << _fc->output().substr(from);
	double farthest_m = trigger_distance_m;
	bool hovering = false;
	const double to_hover_s = fly_until(30.0, 0.5, [&](const WorldSample & w, double) {
		farthest_m = std::max(farthest_m, w.from_start_m());
		const Record status = poll_single("vehicle_status", [](const Record &) { return true; });
		hovering = status.integer("vehicle_type") == kVehicleTypeRotaryWing && status.text("in_transition_mode") == "False"
			   && w.motors_rad_s.size() == 5u && w.motors_rad_s[0] > 300.0 && w.motors_rad_s[4] < 1.0;
		return hovering;
	});
	printf("%s: hovering %.1f s after it, at most %.0f m from home\n", c.name, to_hover_s, farthest_m);
	ASSERT_TRUE(hovering) << _fc->output().substr(from);
	EXPECT_LE(to_hover_s, 30.0);
	EXPECT_LT(farthest_m, trigger_distance_m + 150.0) << "no fly-away";
	expect_in_order(_fc->output().substr(from), {told, "Transition to hover started", "Transition to hover finished"});

	if (c.then_return) {
		// Hold's point is where the mode began: back there, and holding it (5 s within 1 m).
		std::vector<WorldSample> recent;
		bool holding = false;
		const double held_after_s = fly_until(60.0, 1.0, [&](const WorldSample & w, double) {
			recent.push_back(w);

			if (recent.size() > 6u) {
				recent.erase(recent.begin());
			}

			holding = recent.size() == 6u;

			for (const WorldSample &r : recent) {
				holding = holding && hypot(r.north_m - w.north_m, r.east_m - w.east_m) < 1.0;
			}

			return holding;
		});
		EXPECT_TRUE(holding) << "still moving after " << held_after_s << " s";
		ASSERT_NO_FATAL_FAILURE(switch_mode("auto:rtl", vyr_test::kNavReturn));
	}

	// Home and down.
	const size_t home = _fc->output().size();
	bool disarmed = false;
	fly_until(240.0, 2.0, [&](const WorldSample & w, double) {
		farthest_m = std::max(farthest_m, w.from_start_m());
		disarmed = _fc->output().find("Disarmed by landing", home) != std::string::npos;
		return disarmed && w.height_m < 0.5;
	});
	ASSERT_TRUE(disarmed) << _fc->output().substr(from);
	note_armed_time(armed_s, vehicle_s());
	const GeoPosition touchdown = truth();
	EXPECT_NEAR(touchdown.alt_m, ground.alt_m, 0.05) << "on the ground";
	EXPECT_LE(ned_between(ground, touchdown).horizontal(), 5.0) << "landed at home";
	EXPECT_LT(farthest_m, trigger_distance_m + 150.0) << "no fly-away";
}

INSTANTIATE_TEST_SUITE_P(Modes, SystemVtolGuidedMode, ::testing::ValuesIn(kGuidedCases),
			 [](const ::testing::TestParamInfo<GuidedCase> &info) { return std::string(info.param.name); });

class SystemPlaneFlight : public WingedFlight
{
protected:
	std::string airframe() const override { return "5050_morvet_plane"; }
	std::string vehicle() const override { return "plane"; }
	std::string config_lines() const override { return FlightSession::config_lines() + transmitter_lines(); }

	/* Stabilized mode chosen on the ground (a plane cannot arm in Hold, where it starts), ready,
	 * armed with the throttle down, thrown by the rail at 15 m/s with 0.8 throttle, and climbed
	 * with a little up stick to 20 m (within 20 s); the ground's position to *ground, the arming's
	 * time to *armed_s. */
	void launch_and_climb(GeoPosition *ground, double *armed_s)
	{
		// The plane's chain: the fixed-wing controllers, an allocator of one matrix, the
		// fixed-wing land detector, no multicopter or VTOL controller.
		expect_started({
			{"control_allocator status", "Effectiveness Source: Fixed Wing", true},
			{"control_allocator status", "Instance: 1", false},
			{"land_detector status", "running (fixedwing)", true},
			{"fw_rate_control status", "running", true},
			{"fw_att_control status", "running", true},
			{"mc_att_control status", "not running", true},
			{"vtol_att_control status", "not running", true},
		});

		// Hold, where every vehicle starts, is no mode for a plane: the checks say so.
		ASSERT_EQ(poll_single("vehicle_status", [](const Record &) { return true; }).integer("nav_state"), vyr_test::kNavHold);
		const size_t check = run("commander check");
		EXPECT_NE(_fc->wait_for("Preflight Fail: fixed-wing flight needs manual, stabilized or acro mode", kTimeoutMs, check),
			  std::string::npos) << _fc->output().substr(check);
		// Stabilized needs the transmitter: on, the throttle down.
		ASSERT_NO_FATAL_FAILURE(switch_mode("stabilized", kNavStabilized));
		sticks(kCentre_us, kCentre_us, 1000, kCentre_us);
		ASSERT_EQ(poll_single("manual_control_setpoint", [](const Record & r) { return r.text("valid") == "True"; })
			  .text("valid"), "True");
		ASSERT_NO_FATAL_FAILURE(make_ready_to_fly());
		*ground = truth();

		const size_t from = run("commander arm");
		ASSERT_NE(_fc->wait_for("Armed by internal command", kTimeoutMs, from), std::string::npos) << _fc->output().substr(from);
		*armed_s = vehicle_s();
		EXPECT_EQ(poll_single("vehicle_land_detected", [](const Record &) { return true; }).text("landed"), "True");
		sticks(kCentre_us, kCentre_us, 1800, kCentre_us);
		run("hostsim launch 15");
		run("usleep 600000");
		const WorldSample thrown = world_sample();
		EXPECT_NEAR(thrown.ground_speed(), 15.5, 1.5) << "off the rail at 15 m/s, speeding up";
		EXPECT_NEAR(thrown.roll_deg, 0.0, 2.0);
		EXPECT_EQ(poll_single("vehicle_land_detected", [](const Record & r) { return r.text("landed") == "False"; })
			  .text("landed"), "False") << "the land detector sees it fly";

		sticks(kCentre_us, 1400, 1800, kCentre_us);
		double climbed_m = 0.0;
		const double climb_s = fly_until(20.0, 1.0, [&](const WorldSample & w, double) {
			climbed_m = w.height_m;
			return climbed_m >= 20.0;
		});
		ASSERT_GE(climbed_m, 20.0);
		printf("climbed to %.1f m in %.1f s\n", climbed_m, climb_s);
	}

	/* Waits for the land detector's landing and the disarm it brings; false when they did not
	 * come. */
	bool landed_and_disarmed(size_t from)
	{
		bool disarmed = false;
		fly_until(120.0, 1.0, [&](const WorldSample &, double) {
			disarmed = _fc->output().find("Disarmed by landing", from) != std::string::npos;
			return disarmed;
		});
		EXPECT_NE(_fc->output().find("Landing detected", from), std::string::npos);
		return disarmed;
	}
};

TEST_F(SystemPlaneFlight, ThrownByTheRailFliesStabilizedAndManualThenGlidesOntoTheGround)
{
	GeoPosition ground;
	double armed_s = 0.0;
	ASSERT_NO_FATAL_FAILURE(launch_and_climb(&ground, &armed_s));
	double lowest_m = 0.0;
	ASSERT_NO_FATAL_FAILURE(fly_stabilized_minute(1600, &lowest_m));
	EXPECT_GT(lowest_m, 10.0);

	// A mode that holds a position, which a plane cannot fly here: refused with its reason, the
	// plane flies on in stabilized mode.
	const size_t refused = run("commander mode auto:loiter");
	EXPECT_NE(_fc->wait_for("Switching to Hold is currently not available", kTimeoutMs, refused), std::string::npos)
			<< _fc->output().substr(refused);
	EXPECT_NE(_fc->output().find("no fixed-wing position and altitude control", refused), std::string::npos)
			<< _fc->output().substr(refused);
	EXPECT_EQ(poll_single("vehicle_status", [](const Record &) { return true; }).integer("nav_state"), kNavStabilized);

	// Manual: the sticks move the surfaces themselves: a roll stick to the right rolls it right,
	// a pull on the pitch stick raises the nose.
	ASSERT_NO_FATAL_FAILURE(switch_mode("manual", kNavManual));
	const WorldSample before = world_sample();
	sticks(1600, kCentre_us, 1600, kCentre_us);
	run("usleep 500000");
	const WorldSample rolled = world_sample();
	EXPECT_GT(rolled.roll_deg - before.roll_deg, 5.0) << "the ailerons follow the stick";
	sticks(1400, kCentre_us, 1600, kCentre_us);
	run("usleep 500000");
	const WorldSample back = world_sample();
	sticks(kCentre_us, 1400, 1600, kCentre_us);
	run("usleep 500000");
	const WorldSample pulled = world_sample();
	EXPECT_LT(back.roll_deg - rolled.roll_deg, -5.0) << "and back";
	EXPECT_GT(pulled.pitch_deg - back.pitch_deg, 3.0) << "the elevator follows the stick";
	sticks(kCentre_us, kCentre_us, 1600, kCentre_us);
	run("usleep 500000");

	// Let down: stabilized, the throttle off, a glide onto the ground; the fixed-wing land
	// detector then says landed, and the commander disarms.
	ASSERT_NO_FATAL_FAILURE(switch_mode("stabilized", kNavStabilized));
	const size_t glide = run("hostsim rc 1500 1500 1000 1500 1000 1000 1000 1000");
	ASSERT_TRUE(landed_and_disarmed(glide)) << _fc->output().substr(glide);
	note_armed_time(armed_s, vehicle_s());
	EXPECT_NEAR(truth().alt_m, ground.alt_m, 0.05) << "on the ground";
	EXPECT_LT(world_sample().ground_speed(), 0.5);
}

// The transmitter lost in stabilized flight at 20 m: Hold and Return are no modes for a plane,
// so the failsafe takes Descend, a glide: wings level, the motor off, down on the ground within
// 300 m, disarmed by the landing. Never flight on with power.
TEST_F(SystemPlaneFlight, LosingTheTransmitterGlidesItDownWingsLevelWithTheMotorOff)
{
	GeoPosition ground;
	double armed_s = 0.0;
	ASSERT_NO_FATAL_FAILURE(launch_and_climb(&ground, &armed_s));
	// Levelled off, then a gentle let-down to 20 m: sticks centred, less throttle.
	sticks(kCentre_us, kCentre_us, 1400, kCentre_us);
	fly_until(20.0, 0.5, [](const WorldSample & w, double) { return w.height_m <= 20.3; });
	const GeoPosition lost_at = truth();
	const WorldSample lost = world_sample();
	printf("transmitter lost at %.1f m, %.1f m/s, %.1f m/s down\n", lost.height_m, lost.ground_speed(), lost.vd_m_s);
	const size_t from = run("hostsim rc off");
	ASSERT_NE(_fc->wait_for("Failsafe activated", kFlightTimeoutMs, from), std::string::npos) << _fc->output().substr(from);
	EXPECT_EQ(status_until([](const Record & r) { return r.integer("nav_state") == kNavDescend; }).integer("nav_state"),
		  kNavDescend);

	double worst_roll_deg = 0.0;
	double fastest_motor_rad_s = 0.0;
	bool landed = false;
	fly_until(120.0, 0.5, [&](const WorldSample & w, double t) {
		landed = w.height_m < 0.05 && w.ground_speed() < 0.5;

		if (t >= 1.0 && !landed) {
			worst_roll_deg = std::max(worst_roll_deg, fabs(w.roll_deg));

			if (!w.motors_rad_s.empty()) {
				fastest_motor_rad_s = std::max(fastest_motor_rad_s, w.motors_rad_s[0]);
			}
		}

		return landed;
	});
	ASSERT_TRUE(landed) << _fc->output().substr(from);
	const GeoPosition down = truth();
	printf("glide: %.0f m from where the transmitter was lost, roll at most %.1f deg\n",
	       ned_between(lost_at, down).horizontal(), worst_roll_deg);
	EXPECT_NEAR(lost.height_m, 20.0, 1.0);
	EXPECT_LE(ned_between(lost_at, down).horizontal(), 300.0);
	EXPECT_LE(worst_roll_deg, 10.0) << "wings level";
	EXPECT_LT(fastest_motor_rad_s, 1.0) << "the motor off";
	EXPECT_NEAR(down.alt_m, ground.alt_m, 0.05) << "on the ground";
	ASSERT_TRUE(landed_and_disarmed(from)) << _fc->output().substr(from);
	note_armed_time(armed_s, vehicle_s());
}

} // namespace
