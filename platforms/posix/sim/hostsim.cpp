/*
 * hostsim: the console's handle on the host world and its chip models (host build only).
 *
 *   hostsim status | set <quantity> <values...> | set wiring <port> ... | vibration <hz> <amplitude>
 *   hostsim noise on|off
 *   hostsim seed <n> | fault <chip> <index> stop|stale|garbage|nack|resume | usb plug|unplug
 *   hostsim set sdcard <total_mib> <free_mib>|auto [<file_max_bytes>] | fault sdcard 0 stop|nack|resume
 *   hostsim outputs
 *   hostsim rc <ch1_us> [<ch2_us> ... <ch16_us>] | rc off | rc failsafe
 *   hostsim dynamics on|off | push <roll> <pitch> <yaw> | rotate <x> <y> <z> | launch <m/s>
 *   hostsim plug <chip> <port> | unplug <port>
 *   hostsim vehicle [<name>]
 *
 * Wrong arguments print the usage and return 1; a value that is not a finite number, or not one
 * in the range its quantity can have, is refused with a message and the usage and returns 1.
 */
#include "chip_model.hpp"
#include "chips/sbus_receiver_model.hpp"
#include "hostsim_outputs.hpp"
#include "hostsim_usage.hpp"
#include "motor_commands.hpp"
#include "population.hpp"
#include "transmitter.hpp"
#include "vehicle_choice.hpp"
#include "world.hpp"
#include "world_motion.hpp"

#include <vyr/print.h>
#include <vyr/sdcard_model.h>
#include <vyr/serial.h>

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns one console command line into calls on the simulated world, its motion, the transmitter,
// the chip models, the serial ports and the memory card. hostsim_main picks a handler by the verb,
// and the handler's 0 or 1 becomes the command's return value. Words are parsed and checked before
// a setter is called, so a refused command leaves its target as it was. The shared number checks
// print the refusal themselves, which is why their callers just return 1. Nothing is remembered
// here between calls: the tables are constant and the state lives in the objects the handlers
// reach.
extern "C" int hostsim_main(int argc, char *argv[]);

// The parsers below do not read this table, so limits and words quoted in its text, such as 50 for
// launch, have to be kept in step with their checks by hand. Entries print in this order.
const vyr::sim::UsageEntry vyr::sim::hostsim_usage[] = {
	{"status", "world values, then one line per chip model"},
	{"set rate <x> <y> <z>", "body rate, rad/s"},
	{"set accel <x> <y> <z>", "specific force, m/s^2"},
	{"set attitude <roll> <pitch> <yaw>",
		 "degrees; at rest with this attitude (sets accel and field, rate 0)"},
	{"set field <x> <y> <z>",
		 "body field, gauss (overrides the site field until the next attitude)"},
	{"set pressure <pa>", "static pressure"},
	{"set temperature <degc>", nullptr},
	{"set diff_pressure <pa>", nullptr},
	{"set position <lat> <lon> <alt_m>", nullptr},
	{"set velocity <n> <e> <d>", "m/s"},
	{"set battery <volts> <amps>", nullptr},
	{"set gnss <fix_type> <satellites> <eph_m> <epv_m>", nullptr},
	{"set gnss_offset <n> <e> <d>",
		 "m; receivers report the position this far from the truth (a glitch; 0 0 0 ends it)"},
	{"set wind <n> <e> <d>", "the air's velocity, m/s (moves a dynamic world)"},
	{"set range <m>", "puts the ground <m> below the vehicle (altitude unchanged)"},
	{"set flow <x> <y>",
		 "flow rate, rad/s; replaces the computed one until the next set rate, set velocity, "
		 "set attitude or set range"},
	{"set surface <quality> <lux>", "texture and light"},
	{"set wiring <port> <baud> normal|inverted|single|single_inverted",
		 "how the device on a serial port is wired; bytes pass only when the port matches"},
	{"set wiring <port> any", "bytes pass whatever the port's settings (default)"},
	{"set sdcard <total_mib> <free_mib>|auto [<file_max_bytes>]",
		 "a fixed free figure stays as set (deleting files frees nothing); auto follows the files written; "
		 "the largest file the card holds (4294967295, as FAT, when not given)"},
	{"vibration <hz> <amplitude_rad_s>", "0 0 turns it off"},
	{"noise on|off", nullptr},
	{"seed <n>", nullptr},
	{"fault <chip> <index> stop|stale|garbage|nack|resume", nullptr},
	{"fault sdcard 0 stop|nack|resume",
		 "stop: writes and syncs of card files block; nack: they fail with EIO"},
	{"outputs",
		 "one line per output channel 1..12: \"ch<n>: <mode> <rate> <on|off> <value>\"; mode pwm, "
		 "oneshot, dshot or none; rate in Hz (0 for oneshot), DShot bit rate in bit/s; value: the "
		 "compare value in us (oneshot: counts of 1/8 us) or the 11-bit value of the last DShot frame"},
	{"usb plug|unplug", "the computer's USB cable (VBUS)"},
	{"rc <ch1_us> [<ch2_us> ... <ch16_us>]",
		 "transmitter on; channels not given stay at 1500 (874..2153)"},
	{"rc off", "transmitter off: the receiver sends nothing"},
	{"rc failsafe", "frames go on with the failsafe flag set"},
	{"dynamics on|off",
		 "on: the motors move the body, from the current state; off: scripted, held where it is. "
		 "Setting rate, accel, attitude, position or velocity, or a rotate, makes a dynamic world scripted"},
	{"push <roll> <pitch> <yaw>",
		 "degrees: the body is turned by that much within 0.1 s, as a gust would"},
	{"rotate <x> <y> <z>",
		 "body rate in deg/s, scripted: the attitude turns until rotate 0 0 0 holds it"},
	{"launch <m/s>",
		 "a catapult throws the body along its heading at that speed (up to 50), level, from where "
		 "it is (3 g along a rail); the world turns dynamic"},
	{"plug thoneflow|tfmini|ulanding <port>",
		 "a serial sensor on a free serial port (ttyS2 or /dev/ttyS2), sensing the world"},
	{"unplug <port>", "takes the device plugged into that port away"},
	{"vehicle [quad_x|plane|standard_vtol]",
		 "the vehicle the world is (its body, rotors, surfaces and wiring), kept in the root "
		 "folder for the next boots; without a name prints it"},
};

const size_t vyr::sim::hostsim_usage_size = sizeof(hostsim_usage) / sizeof(hostsim_usage[0]);

namespace
{

using vyr::sim::ChipFault;
using vyr::sim::ChipModel;
using vyr::sim::world;
using vyr::sim::world_motion;

// Needed for push and rotate, whose arguments are typed in degrees; set attitude hands its degrees
// on unconverted.
constexpr double kDegToRad = M_PI / 180.0;
constexpr double kMaxLaunchSpeed_m_s = 50.0;

void usage()
{
	vyr_printf("Usage: hostsim [arguments...]\n");

	for (size_t i = 0; i < vyr::sim::hostsim_usage_size; i++) {
		const vyr::sim::UsageEntry &entry = vyr::sim::hostsim_usage[i];

		// The width 13 pads short commands so their descriptions line up; a longer command is
		// printed whole and pushes its description to the right. An entry without a description
		// prints its command alone.
		if (entry.description != nullptr) {
			vyr_printf("\n   %-13s %s\n", entry.command, entry.description);

		} else {
			vyr_printf("\n   %s\n", entry.command);
		}
	}
}

// Parses every word of values as a finite number; false (with the message and the usage) at the
// first that is not one.
bool numbers(char *const words[], int count, double *out)
{
	for (int i = 0; i < count; i++) {
		char *end = nullptr;
		// strtod sets errno on a range error but does not clear it on success, so an old ERANGE
		// would otherwise refuse a good number.
		errno = 0;
		out[i] = strtod(words[i], &end);

		// Each test catches a different word: "abc" or an empty word converts nothing, "12x"
		// leaves a tail, "nan" and "inf" parse but are not finite, and "1e999" overflows with
		// ERANGE. On failure the earlier elements of out are already written, so callers must not
		// use the array after false.
		if (end == words[i] || *end != '\0' || !isfinite(out[i]) || errno == ERANGE) {
			vyr_printf("hostsim: not a finite number: %s\n", words[i]);
			usage();
			return false;
		}
	}

	return true;
}

// A whole number in [min, max]; false with the message and the usage otherwise.
bool whole(const char *word, double value, double min, double max)
{
	// The test is on the value, not the spelling: "3.0" and "1e3" pass, "2.5" fails because floor
	// gives 2. Callers rely on the bounds to make their later casts to narrower integers fit.
	if (value != floor(value) || value < min || value > max) {
		vyr_printf("hostsim: %s is not a whole number from %.0f to %.0f\n", word, min, max);
		usage();
		return false;
	}

	return true;
}

// A number in [min, max]; false with the message and the usage otherwise.
bool within(const char *word, double value, double min, double max)
{
	// Both comparisons are false for NaN, which would therefore pass; values must come through
	// numbers() first, which refuses it. The limits themselves are accepted.
	if (value < min || value > max) {
		vyr_printf("hostsim: %s is out of range (%g to %g)\n", word, min, max);
		usage();
		return false;
	}

	return true;
}

matrix::Vector3f vec(const double *v)
{
	// Reads three elements, so the caller's array must hold at least that many set values.
	return matrix::Vector3f(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
}

int status()
{
	// One copy serves all the world lines, so they describe the same instant even if the world
	// moves on while they print. The airframe, the transmitter and the chip models are read
	// separately further down.
	const vyr::sim::WorldState s = world().state();
	vyr_printf("rate: %.4f %.4f %.4f rad/s\n", (double)s.rate_rad_s(0), (double)s.rate_rad_s(1), (double)s.rate_rad_s(2));
	vyr_printf("accel: %.4f %.4f %.4f m/s^2\n", (double)s.specific_force_m_s2(0), (double)s.specific_force_m_s2(1),
		   (double)s.specific_force_m_s2(2));
	vyr_printf("attitude: %.2f %.2f %.2f deg\n", (double)s.attitude_deg(0), (double)s.attitude_deg(1),
		   (double)s.attitude_deg(2));
	vyr_printf("field: %.4f %.4f %.4f gauss%s\n", (double)s.field_gauss(0), (double)s.field_gauss(1),
		   (double)s.field_gauss(2), s.field_overridden ? " (set)" : "");
	vyr_printf("pressure: %.2f Pa%s\n", (double)s.static_pressure_pa, s.pressure_overridden ? " (set)" : "");
	vyr_printf("temperature: %.2f degC\n", (double)s.temperature_degc);
	vyr_printf("diff_pressure: %.2f Pa\n", (double)s.diff_pressure_pa);
	vyr_printf("position: %.7f %.7f %.2f m\n", s.latitude_deg, s.longitude_deg, (double)s.altitude_m);
	vyr_printf("velocity: %.3f %.3f %.3f m/s\n", (double)s.velocity_ned_m_s(0), (double)s.velocity_ned_m_s(1),
		   (double)s.velocity_ned_m_s(2));
	vyr_printf("battery: %.2f V %.2f A\n", (double)s.battery_v, (double)s.battery_a);
	const float range = vyr::sim::World::range_down(s);
	const matrix::Vector2f flow = vyr::sim::World::flow_rate(s);

	// A range of zero or less stands for no return. The height is still known then, since it comes
	// from the two altitudes and not from the range.
	if (range > 0.f) {
		vyr_printf("range: %.3f m (height %.3f m)\n", (double)range, (double)(s.altitude_m - s.ground_altitude_m));

	} else {
		vyr_printf("range: no return (height %.3f m)\n", (double)(s.altitude_m - s.ground_altitude_m));
	}

	vyr_printf("flow: %.4f %.4f rad/s%s\n", (double)flow(0), (double)flow(1), s.flow_overridden ? " (set)" : "");
	vyr_printf("surface: quality %u, %.1f lux\n", s.surface_quality, (double)s.surface_lux);
	vyr_printf("gnss: fix %u, %u satellites, eph %.2f m, epv %.2f m\n", s.gnss_fix_type, s.gnss_satellites,
		   (double)s.gnss_eph_m, (double)s.gnss_epv_m);

	if (s.vibration_rad_s != 0.f && s.vibration_hz != 0.f) {
		vyr_printf("vibration: %.1f Hz %.4f rad/s\n", (double)s.vibration_hz, (double)s.vibration_rad_s);

	} else {
		vyr_printf("vibration: off\n");
	}

	vyr_printf("noise: %s, seed %u\n", s.noise ? "on" : "off", static_cast<unsigned>(s.seed));
	vyr_printf("mode: %s\n", s.dynamic ? "dynamic" : "scripted");
	vyr_printf("position NED: %.3f %.3f %.3f\n", (double)s.position_ned_m(0), (double)s.position_ned_m(1),
		   (double)s.position_ned_m(2));
	vyr_printf("velocity NED: %.3f %.3f %.3f\n", (double)s.velocity_ned_m_s(0), (double)s.velocity_ned_m_s(1),
		   (double)s.velocity_ned_m_s(2));
	vyr_printf("wind: %.2f %.2f %.2f m/s\n", (double)s.wind_ned_m_s(0), (double)s.wind_ned_m_s(1),
		   (double)s.wind_ned_m_s(2));
	vyr_printf("airspeed: %.2f m/s\n", (double)s.airspeed_m_s);
	vyr_printf("angle of attack: %.2f deg\n", (double)s.angle_of_attack_deg);
	vyr_printf("sideslip: %.2f deg\n", (double)s.sideslip_deg);
	{
		const vyr::sim::Airframe airframe = world_motion().airframe();
		vyr_printf("airframe: %s, %.2f kg, %d rotors, %d surfaces\n", airframe.body.name, (double)airframe.body.mass_kg,
			   airframe.rotor_count, airframe.surface_count);

		// One speed per motor of the airframe named above; a scripted world spins none.
		char motors[vyr::sim::Airframe::kMaxRotors * 10 + 8] = "motors:";
		// The buffer's 8 extra bytes are the 7 characters of "motors:" and the terminator; each
		// rotor adds room for 10, enough for a space and a figure such as 12345.6.
		size_t used = strlen(motors);

		for (int i = 0; i < airframe.rotor_count && used < sizeof(motors); i++) {
			// The airframe is read after the world's copy, so its rotor count may differ from the
			// copy's motor count; the index test keeps the read within the motors the copy has and
			// shows 0 for the others.
			const float speed = s.dynamic && i < s.motor_count ? s.motor_rad_s[i] : 0.f;
			// snprintf returns the length it wanted, not what it wrote, so used can pass the
			// buffer's end after a cut. The loop condition then stops before sizeof(motors) - used
			// could wrap round to a huge size.
			used += static_cast<size_t>(snprintf(motors + used, sizeof(motors) - used, " %.1f", (double)speed));
		}

		vyr_printf("%s\n", motors);
	}

	const vyr::sim::TransmitterState tx = vyr::sim::transmitter().state();
	vyr_printf("rc: sbus %s, %d channels\n", vyr::sim::transmitter_mode_name(tx.mode), tx.channels_given);

	// Names first, then the lines: printing may wait, and the list's lock must not be held then.
	struct Line {
		char text[64];
	};
	// Bounds the lines held on the stack while the lock is taken; the list walk stops at this
	// count, and a line longer than 63 characters is cut.
	static constexpr int kMaxLines = 32;
	Line lines[kMaxLines];
	int count = 0;

	{
		vyr::BusModelLock lock;

		for (ChipModel *m = ChipModel::first(); m != nullptr && count < kMaxLines; m = m->next()) {
			snprintf(lines[count++].text, sizeof(lines[0].text), "%s %d: %s %s", m->chip(), m->index(), m->place(),
				 m->state_name());
		}
	}

	for (int i = 0; i < count; i++) {
		vyr_printf("%s\n", lines[i].text);
	}

	// The card is not in the ChipModel list, so it gets its own line here, just as fault() handles
	// it apart from the models.
	vyr_printf("sdcard 0: fs/microsd %s\n", vyr_sdcard_state_name());
	return 0;
}

// set sdcard <total_mib> <free_mib>|auto [<file_max_bytes>]
int set_sdcard(int argc, char *argv[])
{
	if (argc != 2 && argc != 3) {
		usage();
		return 1;
	}

	double total = 0;
	// -1 means auto. It cannot be typed as a figure, because the check below accepts nothing under
	// 0.
	double free_mib = -1;

	// numbers() must run first, as it fills the value whole() tests. The upper limit is the
	// largest uint32_t, so the cast further down fits.
	if (!numbers(argv, 1, &total) || !whole(argv[0], total, 1, 4294967295.0)) {
		return 1;
	}

	if (strcmp(argv[1], "auto") != 0) {
		// The total just parsed is the upper limit: with a total of 1024, a free figure of 1024
		// passes and 2048 is refused.
		if (!numbers(argv + 1, 1, &free_mib) || !whole(argv[1], free_mib, 0, total)) {
			return 1;
		}
	}

	double file_max = static_cast<double>(VYR_SDCARD_DEFAULT_FILE_SIZE_MAX);

	if (argc == 3 && (!numbers(argv + 2, 1, &file_max) || !whole(argv[2], file_max, 1, 4294967295.0))) {
		return 1;
	}

	// Both setters wait until all the words have passed, so a bad file size does not leave the
	// card with a new capacity and its old file limit.
	vyr_sdcard_set_size(static_cast<uint32_t>(total), static_cast<int64_t>(free_mib));
	vyr_sdcard_set_file_size_max(static_cast<uint64_t>(file_max));
	return 0;
}

// set wiring <port> any | <port> <baud> <wiring>; the port as /dev/ttyS3 or ttyS3.
int set_wiring(int argc, char *argv[])
{
	vyr_serial_wiring wiring;
	double baud = 0;

	// The wiring name is the last word in both forms, and the count is tested first so that
	// argv[argc - 1] exists. The final comparison ties form to name: "ttyS3 normal" lacks its baud
	// rate and "ttyS3 57600 any" has one too many, so both get the usage.
	if ((argc != 2 && argc != 3) || vyr_serial_wiring_from_name(argv[argc - 1], &wiring) != 0
	    || (argc == 2) != (wiring == VYR_SERIAL_WIRING_ANY)) {
		usage();
		return 1;
	}

	if (argc == 3 && (!numbers(argv + 1, 1, &baud) || !whole(argv[1], baud, 1, 10000000))) {
		return 1;
	}

	char path[32];
	// Adds /dev/ unless the name starts with a slash, in which case it is taken as a full path.
	snprintf(path, sizeof(path), "%s%s", argv[0][0] == '/' ? "" : "/dev/", argv[0]);

	if (vyr_serial_port_set_wiring(path, wiring, static_cast<uint32_t>(baud)) != 0) {
		vyr_printf("hostsim: no serial port %s\n", argv[0]);
		return 1;
	}

	return 0;
}

// A quantity of `set`: its values and the range of each, wide enough for any test of the world
// and narrow enough that a slip of the keyboard (a sign, a few digits) is caught.
struct SetQuantity {
	const char *name;
	int values;
	// Only the first `values` entries of min and max are read; the initialisers leave the rest at
	// 0. A quantity with more than four values needs both arrays and v in set() enlarged together.
	double min[4];
	double max[4];
};

int set(int argc, char *argv[])
{
	static const SetQuantity quantities[] = {
		{"rate", 3, {-100, -100, -100}, {100, 100, 100}},                   // rad/s
		{"accel", 3, {-1000, -1000, -1000}, {1000, 1000, 1000}},            // m/s^2
		{"attitude", 3, {-360, -360, -360}, {360, 360, 360}},               // degrees
		{"field", 3, {-10, -10, -10}, {10, 10, 10}},                        // gauss
		{"pressure", 1, {1}, {200000}},                                     // Pa
		{"temperature", 1, {-100}, {200}},                                  // degC
		{"diff_pressure", 1, {-20000}, {20000}},                            // Pa
		{"position", 3, {-90, -180, -1000}, {90, 180, 50000}},              // degrees, degrees, m
		{"velocity", 3, {-500, -500, -500}, {500, 500, 500}},               // m/s
		{"battery", 2, {0, -1000}, {100, 1000}},                            // V, A
		{"gnss", 4, {0, 0, 0, 0}, {255, 255, 10000, 10000}},                // fix type, satellites, m, m
		{"gnss_offset", 3, {-10000, -10000, -10000}, {10000, 10000, 10000}}, // m
		{"wind", 3, {-200, -200, -200}, {200, 200, 200}},                   // m/s
		{"range", 1, {0}, {10000}},                                         // m
		{"flow", 2, {-100, -100}, {100, 100}},                              // rad/s
		{"surface", 2, {0, 0}, {255, 1e6}},                                 // quality, lux
	};
	// What the dynamics own: setting one of these takes the world out of their hands.
	static const char *const motion_states[] = {"rate", "accel", "attitude", "position", "velocity"};

	if (argc < 1) {
		usage();
		return 1;
	}

	// Wiring and sdcard take words as well as numbers, so they branch off before the table lookup,
	// whose quantities are purely numeric.
	if (!strcmp(argv[0], "wiring")) {
		return set_wiring(argc - 1, argv + 1);
	}

	if (!strcmp(argv[0], "sdcard")) {
		return set_sdcard(argc - 1, argv + 1);
	}

	const char *name = argv[0];
	const SetQuantity *q = nullptr;

	for (const SetQuantity &candidate : quantities) {
		if (strcmp(candidate.name, name) == 0) {
			q = &candidate;
		}
	}

	// argc counts the quantity's name too, hence the 1 taken off. The exact match also guarantees
	// that the loops below find a word for each value.
	if (q == nullptr || argc - 1 != q->values) {
		usage();
		return 1;
	}

	double v[4];

	if (!numbers(argv + 1, q->values, v)) {
		return 1;
	}

	for (int i = 0; i < q->values; i++) {
		if (!within(argv[1 + i], v[i], q->min[i], q->max[i])) {
			return 1;
		}
	}

	vyr::sim::World &w = world();

	// The table's range check lets 3.5 through; these fields end up as uint8_t, so a fraction is
	// refused here rather than cut off by the cast.
	if (!strcmp(name, "gnss") && (!whole(argv[1], v[0], 0, 255) || !whole(argv[2], v[1], 0, 255))) {
		return 1;
	}

	if (!strcmp(name, "surface") && !whole(argv[1], v[0], 0, 255)) {
		return 1;
	}

	for (const char *state : motion_states) {
		// Comes after the last check, so a refused value leaves a dynamic world dynamic, and
		// before the setter, so the dynamics no longer own the state when it is written.
		// make_scripted() runs only for a listed name: set wind, for one, leaves the mode alone.
		if (!strcmp(name, state) && world_motion().make_scripted()) {
			vyr_printf("hostsim: set %s: the world is scripted now\n", name);
		}
	}

	if (!strcmp(name, "rate")) {
		w.set_rate(vec(v));

	} else if (!strcmp(name, "accel")) {
		w.set_specific_force(vec(v));

	} else if (!strcmp(name, "attitude")) {
		w.set_attitude(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));

	} else if (!strcmp(name, "field")) {
		w.set_field(vec(v));

	} else if (!strcmp(name, "pressure")) {
		w.set_static_pressure(static_cast<float>(v[0]));

	} else if (!strcmp(name, "temperature")) {
		w.set_temperature(static_cast<float>(v[0]));

	} else if (!strcmp(name, "diff_pressure")) {
		w.set_diff_pressure(static_cast<float>(v[0]));

	} else if (!strcmp(name, "position")) {
		// Latitude and longitude stay double. Near 100 degrees neighbouring floats are about
		// 0.0000076 degrees apart, which is some 0.8 m of latitude.
		w.set_position(v[0], v[1], static_cast<float>(v[2]));

	} else if (!strcmp(name, "velocity")) {
		w.set_velocity(vec(v));

	} else if (!strcmp(name, "battery")) {
		w.set_battery(static_cast<float>(v[0]), static_cast<float>(v[1]));
		// Follows set_battery, so the world already holds the new volts and amps when this runs.
		vyr_sim_power_module_update();

	} else if (!strcmp(name, "wind")) {
		w.set_wind(vec(v));

	} else if (!strcmp(name, "gnss_offset")) {
		w.set_gnss_offset(vec(v));

	} else if (!strcmp(name, "range")) {
		w.set_range(static_cast<float>(v[0]));

	} else if (!strcmp(name, "flow")) {
		w.set_flow(static_cast<float>(v[0]), static_cast<float>(v[1]));

	} else if (!strcmp(name, "surface")) {
		w.set_surface(static_cast<uint8_t>(v[0]), static_cast<float>(v[1]));

	} else { // gnss
		// Reached by elimination: a quantity added to the table without a branch of its own would
		// land here and be written as GNSS values.
		w.set_gnss(static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<float>(v[2]),
			   static_cast<float>(v[3]));
	}

	return 0;
}

int fault(int argc, char *argv[])
{
	static const struct {
		const char *word;
		ChipFault fault;
	} kinds[] = {
		{"stop", ChipFault::stop}, {"stale", ChipFault::stale}, {"garbage", ChipFault::garbage},
		{"nack", ChipFault::nack}, {"resume", ChipFault::none},
	};

	if (argc != 3) {
		usage();
		return 1;
	}

	int kind = -1;

	for (size_t i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
		if (strcmp(kinds[i].word, argv[2]) == 0) {
			kind = static_cast<int>(i);
		}
	}

	char *end = nullptr;
	const long index = strtol(argv[1], &end, 10);

	// "1x" and "1.5" leave a tail and are refused. A number too big for long comes back as
	// LONG_MAX, which the limit of 255 catches, so errno need not be read.
	if (kind < 0 || end == argv[1] || *end != '\0' || index < 0 || index > 255) {
		usage();
		return 1;
	}

	if (!strcmp(argv[0], "sdcard")) {
		// Indexed by the position found in kinds, so both tables must keep the same order: stop,
		// stale, garbage, nack, resume. The entries for stale and garbage only fill their places.
		static const vyr_sdcard_fault card_faults[] = {VYR_SDCARD_STOP, VYR_SDCARD_OK, VYR_SDCARD_OK, VYR_SDCARD_NACK,
							       VYR_SDCARD_OK};

		if (index != 0) {
			vyr_printf("hostsim: no chip model sdcard %ld\n", index);
			return 1;
		}

		// Without this refusal, stale and garbage would pick VYR_SDCARD_OK from the table and end
		// a fault already set, while seeming to succeed.
		if (kinds[kind].fault == ChipFault::stale || kinds[kind].fault == ChipFault::garbage) {
			vyr_printf("hostsim: sdcard %ld has no fault %s\n", index, argv[2]);
			return 1;
		}

		vyr_sdcard_set_fault(card_faults[kind]);
		return 0;
	}

	ChipModel *model = ChipModel::find(argv[0], static_cast<int>(index));

	if (model == nullptr) {
		vyr_printf("hostsim: no chip model %s %ld\n", argv[0], index);
		return 1;
	}

	if (!model->set_fault(kinds[kind].fault)) {
		vyr_printf("hostsim: %s %ld has no fault %s\n", argv[0], index, argv[2]);
		return 1;
	}

	return 0;
}

// The number n of a serial port named ttyS<n> or /dev/ttyS<n>; -1 for another name.
int serial_port_number(const char *name)
{
	if (strncmp(name, "/dev/", 5) == 0) {
		name += 5;
	}

	// The digit test is there because strtol would also take a sign or leading spaces, as in
	// "ttyS-1" or "ttyS 2".
	if (strncmp(name, "ttyS", 4) != 0 || name[4] < '0' || name[4] > '9') {
		return -1;
	}

	char *end = nullptr;
	const long n = strtol(name + 4, &end, 10);
	// Refuses a tail such as "ttyS2a" and numbers of 100 or more, overflow included, so the result
	// has at most two digits.
	return (*end == '\0' && n < 100) ? static_cast<int>(n) : -1;
}

// plug <chip> <port> | unplug <port>
int plug(bool in, int argc, char *argv[])
{
	if (argc != (in ? 2 : 1)) {
		usage();
		return 1;
	}

	const char *port_name = argv[argc - 1];
	const int port = serial_port_number(port_name);
	char path[24];
	// Rebuilt from the number, so "ttyS2" and "/dev/ttyS2" lead to the same path. For a bad name
	// the text is meaningless, but the test of port below comes first and the path is not looked
	// up.
	snprintf(path, sizeof(path), "/dev/ttyS%d", port);
	vyr_serial_line line{};

	// The call serves as a test that the port exists; what it puts in line is not used.
	if (port < 0 || vyr_serial_port_line(path, &line) != 0) {
		vyr_printf("hostsim: no serial port %s\n", port_name);
		return 1;
	}

	if (!in) {
		// path + 5 skips "/dev/" and leaves the bare name, such as ttyS2.
		if (vyr::sim::sim_unplug(path + 5) != 0) {
			vyr_printf("hostsim: nothing plugged into %s\n", path + 5);
			return 1;
		}

		return 0;
	}

	const int ret = vyr::sim::sim_plug_serial(argv[0], port);

	if (ret == -ENOENT) {
		vyr_printf("hostsim: no serial device model %s\n", argv[0]);

	} else if (ret == -EEXIST) {
		vyr_printf("hostsim: a device is plugged into %s already\n", path + 5);

	} else if (ret != 0) {
		// Results are negative errno values, so the sign is turned for strerror.
		vyr_printf("hostsim: plug %s %s: %s\n", argv[0], path + 5, strerror(-ret));
	}

	return ret == 0 ? 0 : 1;
}

// rc <ch1_us> [... <ch16_us>] | rc off | rc failsafe: the pilot's transmitter, received by the SBUS
// receiver on the board's RC port.
int rc(int argc, char *argv[])
{
	using vyr::sim::SbusReceiverModel;
	vyr::sim::Transmitter &tx = vyr::sim::transmitter();

	if (argc < 1 || argc > vyr::sim::TransmitterState::kChannels) {
		usage();
		return 1;
	}

	if (!strcmp(argv[0], "off")) {
		if (argc != 1) {
			usage();
			return 1;
		}

		// Returns before the receiver is started: switching off needs no serial port.
		tx.set_off();
		return 0;
	}

	// Filled only when channel values are given; in the failsafe case it stays unset and is not
	// read.
	uint16_t channels_us[vyr::sim::TransmitterState::kChannels];
	const bool failsafe = !strcmp(argv[0], "failsafe");

	if (failsafe) {
		if (argc != 1) {
			usage();
			return 1;
		}

	} else {
		double v[vyr::sim::TransmitterState::kChannels];

		if (!numbers(argv, argc, v)) {
			return 1;
		}

		for (int i = 0; i < argc; i++) {
			if (!whole(argv[i], v[i], SbusReceiverModel::kMinUs, SbusReceiverModel::kMaxUs)) {
				return 1;
			}

			channels_us[i] = static_cast<uint16_t>(v[i]);
		}
	}

	// Runs for each accepted rc command except off, and before the transmitter changes, so a
	// missing port leaves the transmitter's state as it was.
	if (vyr::sim::rc_receiver().start(vyr::sim::board_rc_port) != 0) {
		vyr_printf("hostsim: no serial port %s\n", vyr::sim::board_rc_port);
		return 1;
	}

	if (failsafe) {
		tx.set_failsafe();

	} else {
		tx.set_channels(channels_us, argc);
	}

	return 0;
}

// vehicle [<name>]
int vehicle(int argc, char *argv[])
{
	if (argc == 0) {
		vyr_printf("vehicle: %s\n", world_motion().vehicle().name);
		return 0;
	}

	if (argc != 1) {
		usage();
		return 1;
	}

	const int ret = vyr::sim::choose_vehicle(argv[0]);

	if (ret == -ENOENT) {
		vyr_printf("hostsim: no vehicle %s\n", argv[0]);
		usage();

	} else if (ret != 0) {
		// Kept apart from an unknown name: the name was not the trouble, so the message gives the
		// error's text and no usage.
		vyr_printf("hostsim: vehicle %s: not kept for the next boot: %s\n", argv[0], strerror(-ret));
	}

	return ret == 0 ? 0 : 1;
}

} // namespace

int hostsim_main(int argc, char *argv[])
{
	if (argc < 2) {
		usage();
		return 1;
	}

	const char *verb = argv[1];
	const int rest = argc - 2;
	char **args = argv + 2;

	// Verbs with a fixed form test their word count here, and a mismatch falls through to the
	// usage at the end. Those with several forms, such as set, rc and plug, are passed on whatever
	// the count and check it themselves.
	if (!strcmp(verb, "status") && rest == 0) {
		return status();
	}

	if (!strcmp(verb, "set")) {
		return set(rest, args);
	}

	if (!strcmp(verb, "vibration") && rest == 2) {
		double v[2];

		if (!numbers(args, 2, v) || !within(args[0], v[0], 0, 10000) || !within(args[1], v[1], 0, 100)) {
			return 1;
		}

		world().set_vibration(static_cast<float>(v[0]), static_cast<float>(v[1]));
		return 0;
	}

	if (!strcmp(verb, "noise") && rest == 1 && (!strcmp(args[0], "on") || !strcmp(args[0], "off"))) {
		// The condition above has already limited the word to on or off, so one comparison settles
		// which.
		world().set_noise(!strcmp(args[0], "on"));
		return 0;
	}

	if (!strcmp(verb, "seed") && rest == 1) {
		double v;

		// The upper limit is the largest uint32_t; converting a bigger double to that type would
		// be undefined.
		if (!numbers(args, 1, &v) || !whole(args[0], v, 0, 4294967295.0)) {
			return 1;
		}

		world().set_seed(static_cast<uint32_t>(v));
		return 0;
	}

	if (!strcmp(verb, "fault")) {
		return fault(rest, args);
	}

	if (!strcmp(verb, "outputs") && rest == 0) {
		return vyr::sim::print_outputs();
	}

	if (!strcmp(verb, "usb") && rest == 1 && (!strcmp(args[0], "plug") || !strcmp(args[0], "unplug"))) {
		vyr_sim_usb_plug(!strcmp(args[0], "plug"));
		return 0;
	}

	if (!strcmp(verb, "rc")) {
		return rc(rest, args);
	}

	if (!strcmp(verb, "plug") || !strcmp(verb, "unplug")) {
		return plug(!strcmp(verb, "plug"), rest, args);
	}

	if (!strcmp(verb, "vehicle")) {
		return vehicle(rest, args);
	}

	if (!strcmp(verb, "dynamics") && rest == 1 && (!strcmp(args[0], "on") || !strcmp(args[0], "off"))) {
		world_motion().set_dynamic(!strcmp(args[0], "on"));
		return 0;
	}

	if (!strcmp(verb, "launch") && rest == 1) {
		double speed;

		if (!numbers(args, 1, &speed)) {
			return 1;
		}

		// within() would not do here, as its limits are inclusive and 0 must be refused.
		if (speed <= 0.0 || speed > kMaxLaunchSpeed_m_s) {
			vyr_printf("hostsim: the launch speed must be above 0 and at most %.0f m/s\n", kMaxLaunchSpeed_m_s);
			return 1;
		}

		world_motion().launch(static_cast<float>(speed));
		return 0;
	}

	if ((!strcmp(verb, "push") || !strcmp(verb, "rotate")) && rest == 3) {
		// A push turns the body by at most half a turn per axis; a rotation at most 2000 deg/s.
		const double limit = !strcmp(verb, "push") ? 180.0 : 2000.0;
		double v[3];

		if (!numbers(args, 3, v)) {
			return 1;
		}

		// All three axes are checked in degrees before any conversion or motion, so one bad axis
		// stops the whole command.
		for (int i = 0; i < 3; i++) {
			if (!within(args[i], v[i], -limit, limit)) {
				return 1;
			}
		}

		// For example, 90 degrees becomes about 1.571 rad.
		const matrix::Vector3f radians = vec(v) * static_cast<float>(kDegToRad);

		if (!strcmp(verb, "push")) {
			world_motion().push(radians);

		} else if (world_motion().rotate(radians)) {
			// The rotation was already ordered by the call in the condition; its result only
			// decides whether this notice appears.
			vyr_printf("hostsim: rotate: the world is scripted now\n");
		}

		return 0;
	}

	// Both unknown verbs and known ones with the wrong words or count end up here.
	usage();
	return 1;
}
