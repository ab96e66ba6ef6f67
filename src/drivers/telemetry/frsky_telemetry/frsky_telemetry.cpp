/*
 * frsky_telemetry: vehicle data for a FrSky receiver on one serial port, pushed as D-type hub
 * frames or answered to the receiver's S.Port polls; the protocol and wiring (two wires, one
 * wire, one inverted wire) are found by a scan unless given. Its own task, started and stopped
 * through the module base; status reads the state variables.
 *
 * Reads battery_status, vehicle_acceleration, vehicle_air_data, vehicle_local_position,
 * vehicle_global_position, vehicle_gps_position and vehicle_status. Publishes nothing.
 */
#define MODULE_NAME "frsky_telemetry"

#include "frsky_data.h"

#include <drivers/drv_hrt.h>
#include <vEDO/Subscription.hpp>
#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/serial.h>
#include <vyr/tasks.h>
#include <vyr_common/atomic.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/cli.h>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_usage.h>

#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <matrix/constants.hpp>

// Sends vehicle data to a FrSky receiver from a task of its own. The shell side parses the
// options, stores the device name and creates the object; run() then opens the port, takes the
// given protocol or lets scan() find it, and stays in sport_loop or dtype_loop until asked to
// stop. Both loops refresh a FrameInputs from the subscriptions and turn it into frames,
// sport_loop only after a poll, dtype_loop at its own pace. Shell and task share frsky_state,
// sentPackets and device_name, which status prints.
extern "C" int frsky_telemetry_main(int argc, char *argv[]);

namespace
{

// The numbers matter: scan() steps through the S.Port wirings with + 1, from
// SPORT_SINGLE_WIRE_INVERT on to DTYPE, and print_status() uses the value as an index. SCANNING
// doubles as auto-detection in the options and as nothing found in scan()'s result.
enum frsky_state_t { SCANNING = 0, SPORT = 1, SPORT_SINGLE_WIRE = 2, SPORT_SINGLE_WIRE_INVERT = 3, DTYPE = 4 };

vyr::atomic<int> frsky_state{SCANNING};
vyr::atomic<uint32_t> sentPackets{0};
char device_name[32] = "/dev/ttyS6";

void usage()
{
	PRINT_MODULE_USAGE_NAME("frsky_telemetry", "communication");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAM_STRING('d', "/dev/ttyS6", "<file:dev>", "Select Serial Device", true);
	PRINT_MODULE_USAGE_PARAM_INT('t', 0, 0, 60, "Scanning timeout [s] (default: no timeout)", true);
	PRINT_MODULE_USAGE_PARAM_STRING('m', "auto", "sport|sport_single|sport_single_invert|dtype",
					"Select protocol (default: auto-detect)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", nullptr);
}

uint64_t now_ms()
{
	return hrt_absolute_time() / 1000;
}

// Sets the port's rate and wiring; 0 or a negative error (logged).
int configure(int uart, uint32_t baud, bool single_wire, bool inverted)
{
	struct termios t {};

	if (vyr_tcgetattr(uart, &t) < 0) {
		return -1;
	}

	// Raw bytes both ways: with ICRNL a data byte 0x0D would arrive as 0x0A, and with IXON 0x11
	// and 0x13 would be taken as flow control.
	t.c_iflag &= ~(IGNBRK | BRKINT | ICRNL | INLCR | PARMRK | INPCK | ISTRIP | IXON);
	t.c_oflag &= ~OPOST;
	t.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN | ISIG);
	t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
	t.c_cflag |= CS8 | CREAD | CLOCAL;

	if (vyr_cfsetispeed(&t, baud) < 0 || vyr_cfsetospeed(&t, baud) < 0) {
		VYR_ERR("%s: %d (cfsetispeed, cfsetospeed)", device_name, -1);
		return -1;
	}

	if (vyr_tcsetattr(uart, TCSANOW, &t) < 0) {
		VYR_ERR("%s (tcsetattr)", device_name);
		return -1;
	}

	// Neither wiring call changes the result, so a port that refuses them can still be used with
	// two wires. Sending 0 matters during a scan: it undoes the mode of the candidate tried
	// before.
	if (vyr_ioctl(uart, TIOCSSINGLEWIRE, single_wire ? SER_SINGLEWIRE_ENABLED : 0) < 0) {
		VYR_ERR("setting TIOCSSINGLEWIRE failed");
	}

	(void)vyr_ioctl(uart, TIOCSINVERT, inverted ? (SER_INVERT_ENABLED_RX | SER_INVERT_ENABLED_TX) : 0);
	return 0;
}

int configure_state(int uart, int state)
{
	switch (state) {
	case SPORT: return configure(uart, 57600, false, false);

	case SPORT_SINGLE_WIRE: return configure(uart, 57600, true, false);

	case SPORT_SINGLE_WIRE_INVERT: return configure(uart, 57600, true, true);

	default: return configure(uart, 9600, false, false);
	}
}

// Waits up to timeout_ms for input: true when there is some.
bool wait_input(int uart, int timeout_ms)
{
	vyr_pollfd fds{};
	fds.fd = uart;
	fds.events = POLLIN;
	return vyr_poll(&fds, 1, timeout_ms) > 0;
}

int read_some(int uart, uint8_t *buf, size_t size)
{
	const ssize_t n = vyr_read(uart, buf, size);
	// The port is non-blocking, so having nothing to read is normal. That and errors become 0,
	// which lets dtype_loop cast the count to size_t.
	return n > 0 ? static_cast<int>(n) : 0;
}

// S.Port polls: at least two bytes, the first (or the second) 0x7E and every second byte after
// it 0x7E.
bool looks_like_sport(const uint8_t *buf, int n)
{
	if (n < 2) {
		return false;
	}

	// A poll is 0x7E and an id, and the read may begin between the two: 1B 7E 34 7E gives first =
	// 1, and bytes 1 and 3 are checked.
	const int first = buf[0] == frsky::SPORT_START ? 0 : (buf[1] == frsky::SPORT_START ? 1 : -1);

	if (first < 0) {
		return false;
	}

	for (int i = first; i < n; i += 2) {
		if (buf[i] != frsky::SPORT_START) {
			return false;
		}
	}

	return true;
}

// Looks for the receiver; the protocol found, or SCANNING when told to exit or on the time-out.
int scan(int uart, uint32_t scan_timeout_ms, const vyr::atomic<bool> &exit_requested)
{
	const uint64_t start = now_ms();
	int candidate = DTYPE;
	configure_state(uart, candidate);

	while (!exit_requested.load()) {
		// A time-out of 0 means no limit. The check comes once a round, so a silent port can
		// overrun it by about a second.
		if (scan_timeout_ms > 0 && now_ms() - start >= scan_timeout_ms) {
			VYR_INFO("Scanning timeout: exiting");
			return SCANNING;
		}

		uint8_t buf[20];

		// A silent second moves on to the next candidate, in the cycle DTYPE, SPORT, single wire,
		// single wire inverted, DTYPE.
		if (!wait_input(uart, 1000)) {
			candidate = candidate == DTYPE ? SPORT : candidate + 1;
			configure_state(uart, candidate);
			continue;
		}

		// Lets more of the burst arrive before it is judged: at 9600 baud 50 ms is about 48 bytes,
		// more than the buffer takes.
		vyr_usleep(50000);
		const int n = read_some(uart, buf, sizeof(buf));

		if (candidate != DTYPE) {
			if (looks_like_sport(buf, n)) {
				return candidate;
			}

			candidate = candidate == SPORT_SINGLE_WIRE_INVERT ? DTYPE : candidate + 1;

		} else {
			// A new parser for each try, so bytes from an earlier one cannot complete a frame.
			frsky::HostParser parser;
			frsky::adc_linkquality link{};

			if (n > 10 && parser.parse(buf, static_cast<size_t>(n), &link)) {
				return DTYPE;
			}

			candidate = SPORT;
		}

		configure_state(uart, candidate);
		// Bytes received at the former rate would be misjudged as the new candidate's, so up to 20
		// are read and thrown away after this pause.
		vyr_usleep(100000);
		(void)read_some(uart, buf, sizeof(buf));
	}

	return SCANNING;
}

// Each loop holds its own set and calls refresh() before building frames, so the frames of one
// pass use the same readings.
struct Snapshots {
	vEDO::Subscription battery{ORB_ID(battery_status)};
	vEDO::Subscription acceleration{ORB_ID(vehicle_acceleration)};
	vEDO::Subscription air_data{ORB_ID(vehicle_air_data)};
	vEDO::Subscription local_position{ORB_ID(vehicle_local_position)};
	vEDO::Subscription global_position{ORB_ID(vehicle_global_position)};
	vEDO::Subscription gps{ORB_ID(vehicle_gps_position)};
	vEDO::Subscription status{ORB_ID(vehicle_status)};

	void refresh(frsky::FrameInputs &in)
	{
		battery.copy(&in.battery);
		acceleration.copy(&in.acceleration);
		air_data.copy(&in.air_data);
		local_position.copy(&in.local_position);
		global_position.copy(&in.global_position);
		gps.copy(&in.gps);
		status.copy(&in.status);
	}
};

void send_value(int uart, uint16_t id, uint32_t value)
{
	uint8_t frame[frsky::SPORT_FRAME_MAX];
	const size_t n = frsky::sport_frame(id, value, frame);
	(void)vyr_write(uart, frame, n);
	sentPackets.fetch_add(1);
}

// Answers the receiver's polls until told to exit.
void sport_loop(int uart, const vyr::atomic<bool> &exit_requested)
{
	Snapshots snapshots;
	frsky::FrameInputs in;
	// Separate from the snapshots because the altitude filter must take a step only when update()
	// reports a new sample.
	vEDO::Subscription air_data_sub{ORB_ID(vehicle_air_data)};
	VYR_INFO("sending FrSky SmartPort telemetry");

	float filtered_alt = 0.f;
	bool filter_started = false;
	float last_vspd_alt = 0.f;
	// Time of the last answer for each value; 0 means never sent, so the first poll is answered at
	// once.
	uint64_t last_vspd_ms = 0, last_spd_ms = 0, last_batv_ms = 0, last_cur_ms = 0, last_alt_ms = 0, last_fuel_ms = 0;
	uint64_t last_nav_ms = 0, last_fix_ms = 0;
	int gps_element = 0;
	bool flight_mode_next = true;
	bool date_next = true;

	while (!exit_requested.load()) {
		uint8_t b = 0;

		// Short waits keep the loop looking at exit_requested. Bytes other than 0x7E are dropped
		// until a poll starts.
		if (!wait_input(uart, 50) || read_some(uart, &b, 1) != 1 || b != frsky::SPORT_START) {
			continue;
		}

		uint8_t id = 0;

		if (!wait_input(uart, 50) || read_some(uart, &id, 1) != 1) {
			continue;
		}

		const uint64_t now = now_ms();
		vehicle_air_data_s air{};

		if (air_data_sub.update(&air)) {
			// The first sample sets the filter, or the altitude would seem to climb from 0. Later
			// ones move it by a twentieth of the difference: 100 m and a sample of 102 m give
			// 100.1 m.
			filtered_alt = filter_started ? 0.95f * filtered_alt + 0.05f * air.baro_alt_meter : air.baro_alt_meter;
			filter_started = true;
		}

		vyr_usleep(500);
		snapshots.refresh(in);

		// Records the time whenever it says yes, so the caller must send then. With last = 10000
		// and an interval of 500, 10400 is refused and 10500 accepted.
		auto due = [now](uint64_t & last, uint64_t interval) {
			if (now - last < interval && last != 0) {
				return false;
			}

			last = now;
			return true;
		};

		// The fix is tried only while the navigation state is not due, so once both are due two
		// quick polls give one of each and a third gets nothing. Sensor 0xBA and the GPS round
		// share these timers.
		auto nav_or_fix = [&]() {
			if (due(last_nav_ms, 500)) {
				send_value(uart, frsky::SPORT_ID_NAV_STATE, in.status.nav_state + 128u);

			} else if (due(last_fix_ms, 500)) {
				send_value(uart, frsky::SPORT_ID_GPS_FIX, in.gps.fix_type + 10u * in.gps.satellites_used);
			}
		};

		const float speed = frsky::ground_speed(in.local_position);

		switch (id) {
		case 0x00:
			if (last_vspd_ms == 0 || now - last_vspd_ms >= 100) {
				const float dt_ms = last_vspd_ms != 0 ? static_cast<float>(now - last_vspd_ms) : 0.f;
				// Metres per millisecond times 1000 gives m/s: a rise of 0.2 m in 100 ms is 2 m/s,
				// sent as 200. The first answer has no interval to divide by and is 0.
				const float vspeed = dt_ms > 0.f ? (filtered_alt - last_vspd_alt) * 999.99994f / dt_ms : 0.f;
				last_vspd_ms = now;
				last_vspd_alt = filtered_alt;
				// Goes through int32_t because casting a negative float straight to an unsigned
				// type is undefined. A sink rate of 1.5 m/s becomes -150, sent as 0xFFFFFF6A.
				send_value(uart, frsky::SPORT_ID_VSPD, static_cast<uint32_t>(static_cast<int32_t>(vspeed * 100.f)));
			}

			break;

		case 0x16:
			if (due(last_spd_ms, 200)) {
				send_value(uart, frsky::SPORT_ID_SPD, static_cast<uint32_t>(speed * 10.f));
			}

			break;

		case 0x1B:
			if (due(last_batv_ms, 1000)) {
				send_value(uart, frsky::SPORT_ID_BATV, static_cast<uint32_t>(in.battery.voltage_v * 100.f));
			}

			break;

		case 0x34:
			if (due(last_cur_ms, 200)) {
				send_value(uart, frsky::SPORT_ID_CUR, static_cast<uint32_t>(static_cast<int32_t>(in.battery.current_a * 10.f)));
			}

			break;

		case 0x83: {
				// The GPS values in turn.
				const int element = gps_element;
				// Moves on with each poll, even when the slot then sends nothing, so one quiet
				// value cannot hold up the others.
				gps_element = (gps_element + 1) % 7;

				switch (element) {
				case 0: send_value(uart, frsky::SPORT_ID_GPS_LAT_LON, frsky::sport_longitude(in.gps.longitude_deg)); break;

				case 1: send_value(uart, frsky::SPORT_ID_GPS_LAT_LON, frsky::sport_latitude(in.gps.latitude_deg)); break;

				case 2: {
						// Radians to hundredths of a degree, 0 to 35999: -pi/2 gives -9000, then
						// 27000. The modulo catches a tiny negative heading that rounds to 36000
						// in the addition.
						float course = in.local_position.heading * 18000.f / static_cast<float>(matrix::kPi);
						course = course < 0.f ? course + 36000.f : course;
						send_value(uart, frsky::SPORT_ID_GPS_CRS, static_cast<uint32_t>(course) % 36000u);
						break;
					}

				case 3:
					send_value(uart, frsky::SPORT_ID_GPS_ALT,
						   static_cast<uint32_t>(static_cast<int32_t>(in.gps.altitude_msl_m * 100.0)));
					break;

				case 4: send_value(uart, frsky::SPORT_ID_SPD, static_cast<uint32_t>(speed * 1944.f)); break;

				case 5:
					if (now > 100) {
						send_value(uart, frsky::SPORT_ID_GPS_TIME, date_next ? frsky::sport_date(in.gps.time_utc_usec)
							   : frsky::sport_time(in.gps.time_utc_usec));
						// Flipped only after sending, so date and time alternate from one round of
						// seven polls to the next.
						date_next = !date_next;
					}

					break;

				default: nav_or_fix(); break;
				}

				break;
			}

		case 0x95:
			if (due(last_alt_ms, 200)) {
				send_value(uart, frsky::SPORT_ID_ALT, static_cast<uint32_t>(static_cast<int32_t>(in.air_data.baro_alt_meter * 100.f)));
			}

			break;

		case 0xB7:
			if (due(last_fuel_ms, 1000)) {
				send_value(uart, frsky::SPORT_ID_FUEL, static_cast<uint32_t>(static_cast<int32_t>(in.battery.remaining * 100.f)));
			}

			break;

		case 0xBA:
			nav_or_fix();
			break;

		case 0xC6:
			if (flight_mode_next) {
				send_value(uart, frsky::SPORT_ID_FLIGHT_MODE, frsky::get_telemetry_flight_mode(in.status.nav_state));

			} else {
				send_value(uart, frsky::SPORT_ID_GPS_INFO, in.gps.fix_type + 10u * in.gps.satellites_used);
			}

			flight_mode_next = !flight_mode_next;
			break;

		default:
			// Other ids stay unanswered, as other sensors on the same wire may own them.
			break;
		}
	}
}

void send_frame(int uart, frsky::DtypeFrame &frame)
{
	size_t n = 0;
	const uint8_t *bytes = frame.finish(&n);
	(void)vyr_write(uart, bytes, n);
	sentPackets.fetch_add(1);
	// Cleared only after the write, since the bytes come from the frame itself; the next frame
	// then starts empty.
	frame.clear();
}

// Pushes the hub frames until told to exit.
void dtype_loop(int uart, const vyr::atomic<bool> &exit_requested)
{
	Snapshots snapshots;
	frsky::FrameInputs in;
	// Kept outside the loop so that a frame split over two reads is still put together.
	frsky::HostParser parser;
	frsky::adc_linkquality link{};
	frsky::DtypeFrame frame;
	uint64_t iteration = 0;

	while (!exit_requested.load()) {
		uint8_t buf[20];
		const int n = read_some(uart, buf, sizeof(buf));
		(void)parser.parse(buf, static_cast<size_t>(n), &link);
		snapshots.refresh(in);

		// Run 0 sends all three frames in this order. After that they come every 2nd, 10th and
		// 50th run, about 200 ms, 1 s and 5 s apart with the 100 ms pause below.
		if (iteration % 2 == 0) {
			frsky::frame1(in, frame);
			send_frame(uart, frame);
		}

		if (iteration % 10 == 0) {
			frsky::frame2(in, hrt_absolute_time(), frame);
			send_frame(uart, frame);
		}

		if (iteration % 50 == 0) {
			frsky::frame3(in, frame);
			send_frame(uart, frame);
		}

		iteration++;
		vyr_usleep(100000);
	}
}

class FrskyTelemetry : public ModuleBase<FrskyTelemetry>
{
public:
	// Options are read here, in the shell; the object exists before its task, so that status and
	// stop see the start at once.
	static int task_spawn(int argc, char *argv[])
	{
		int myoptind = 1;
		const char *myoptarg = nullptr;
		int ch;
		const char *device = "/dev/ttyS6";
		uint32_t scan_timeout_ms = 0;
		int mode = SCANNING;

		while ((ch = vyr_getopt(argc, argv, "d:t:m:", &myoptind, &myoptarg)) != EOF) {
			switch (ch) {
			case 'd':
				device = myoptarg;
				break;

			case 't': {
					long seconds = 0;

					if (vyr_parse_integer(myoptarg, 0, 60, seconds) != 0) {
						usage();
						return 0;
					}

					scan_timeout_ms = static_cast<uint32_t>(seconds) * 1000;
					break;
				}

			case 'm':
				if (strcmp(myoptarg, "sport") == 0) {
					mode = SPORT;

				} else if (strcmp(myoptarg, "sport_single") == 0) {
					mode = SPORT_SINGLE_WIRE;

				} else if (strcmp(myoptarg, "sport_single_invert") == 0) {
					mode = SPORT_SINGLE_WIRE_INVERT;

				} else if (strcmp(myoptarg, "dtype") == 0) {
					mode = DTYPE;

				} else if (strcmp(myoptarg, "auto") != 0) {
					usage();
					return 0;
				}

				break;

			default:
				usage();
				return 0;
			}
		}

		// Copied before the task exists, since run() opens the port by this name. strncpy leaves
		// no terminator when the name fills its limit, so the last byte is set by hand; longer
		// names are cut at 31 characters.
		strncpy(device_name, device, sizeof(device_name) - 1);
		device_name[sizeof(device_name) - 1] = '\0';
		frsky_state.store(SCANNING);
		return start_task_with(new FrskyTelemetry(scan_timeout_ms, mode), "frsky_telemetry", SCHED_DEFAULT, 104, 1400);
	}

	static int custom_command(int, char *[]) { return print_usage("unrecognized command"); }

	static int print_usage(const char *reason = nullptr)
	{
		if (reason != nullptr) {
			VYR_ERR("%s", reason);
		}

		usage();
		return 1;
	}

	static int start_while_running()
	{
		VYR_INFO("frsky_telemetry already running");
		return 0;
	}

	static int start_failed(int ret)
	{
		VYR_ERR("task start failed (%d)", ret);
		return 1;
	}

	static int status_without_object()
	{
		VYR_INFO("not running");
		return 0;
	}

	static int stop_while_stopped()
	{
		VYR_INFO("frsky_telemetry already stopped");
		return 0;
	}

	// Waits in 1 s steps (the longest wait of the task's loops) until the task is gone.
	static int stop_instance(FrskyTelemetry &task)
	{
		task.request_stop();

		while (is_running()) {
			// The lock is let go during the sleep so that the task can be taken down meanwhile,
			// and is held again for is_running() and on return. The object may be gone once the
			// loop ends, so it is not used after that.
			unlock_module();
			vyr_usleep(1000000);
			lock_module();
		}

		VYR_INFO("terminated.");
		return 0;
	}

	int print_status() override
	{
		static const char *const names[] = {"SCANNING", "SPORT", "SPORT (single wire)", "SPORT (single wire, inverted)", "DTYPE"};
		const int state = frsky_state.load();
		VYR_INFO("running: %s", names[state]);
		VYR_INFO("port: %s", device_name);

		if (state != SCANNING) {
			VYR_INFO("packets sent: %ld", static_cast<long>(sentPackets.load()));
		}

		return 0;
	}

	void run() override
	{
		const int uart = vyr_open(device_name, O_RDWR | O_NONBLOCK | O_NOCTTY);

		if (uart < 0) {
			VYR_ERR("Error opening port: %s (%i)", device_name, uart);
			return;
		}

		struct termios saved {};

		if (vyr_tcgetattr(uart, &saved) < 0) {
			VYR_ERR("tcgetattr %s: %d\n", device_name, -1);
			vyr_close(uart);
			return;
		}

		sentPackets.store(0);
		frsky_state.store(SCANNING);
		int state = _mode;

		if (state == SCANNING) {
			state = scan(uart, _scan_timeout_ms, _task_should_exit);
		}

		// A scan that found nothing skips the loops, and the task ends after restoring the port.
		// frsky_state changes only once the line is set up, so status says SCANNING until then.
		if (state != SCANNING && configure_state(uart, state) == 0) {
			frsky_state.store(state);

			if (state == DTYPE) {
				VYR_INFO("sending FrSky D type telemetry");
				dtype_loop(uart, _task_should_exit);

			} else {
				sport_loop(uart, _task_should_exit);
			}
		}

		(void)vyr_tcsetattr(uart, TCSANOW, &saved);
		vyr_close(uart);
	}

private:
	FrskyTelemetry(uint32_t scan_timeout_ms, int mode) : _scan_timeout_ms(scan_timeout_ms), _mode(mode) {}

	const uint32_t _scan_timeout_ms;
	const int _mode; // the protocol asked for, SCANNING for auto-detection
};

} // namespace

int frsky_telemetry_main(int argc, char *argv[])
{
	if (argc < 2) {
		return FrskyTelemetry::print_usage("missing command");
	}

	// Only these three words reach the module base; others print the usage and return 1.
	if (strcmp(argv[1], "start") == 0 || strcmp(argv[1], "stop") == 0 || strcmp(argv[1], "status") == 0) {
		return FrskyTelemetry::main(argc, argv);
	}

	return FrskyTelemetry::print_usage("unrecognized command");
}
