/*
 * The hardware-in-the-loop simulator: the host world as a program of its own, flown by a flight
 * controller over its MAVLink link.
 *
 *   hil_sim --port PATH [--vehicle NAME]
 *
 * PATH is the firmware's link, normally the USB port's pseudo-terminal (ROOT/dev/ttyACM0 of a
 * firmware started with SYS_HITL 1); the simulator waits for it to appear. NAME is the vehicle
 * the world is (sim/host_airframes.hpp; quad_x when not given), one without control surfaces:
 * the simulator drives motors only. It then sends, in real time, HIL_SENSOR at 250 Hz (the
 * compass and barometer in every fifth) and HIL_GPS at 10 Hz from the world, a heartbeat once a
 * second, asks for SERVO_OUTPUT_RAW every 2.5 ms (MAV_CMD_SET_MESSAGE_INTERVAL) and drives the
 * vehicle's motors with the pulses it reports, as the vehicle's wiring feeds them.
 *
 * The host clock cannot pace a process outside the firmware: the world holds still (its time goes
 * on, the body does not move) while the firmware's last SERVO_OUTPUT_RAW is more than 10 ms old
 * or the simulator's own pass comes more than 8 ms late, so a loaded host slows the flight down
 * rather than fly the body on stale commands or through readings the firmware never got.
 *
 * Standard input takes one command, `status`: the link's counters, the time the world was held,
 * the vehicle and the body's state (geographic position in degrees and m above mean sea level,
 * position and velocity NED from the start point in m and m/s, attitude roll/pitch/yaw in
 * degrees, motor speeds in rad/s). The end of standard input is ignored.
 *
 * Ends with 0 on SIGINT or SIGTERM, or when the firmware closes the link; 2 for a wrong command
 * line.
 */
#include "hil_link.hpp"
#include "hil_world.hpp"

#include <sim/world.hpp>
#include <vyr/bus_model.h>
#include <vyr/clock.h>

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace
{

using vyr::sim::HilLink;
using vyr::sim::HilWorld;

constexpr int kExitUsage = 2;
constexpr uint64_t kSensorIntervalUs = 4000;
constexpr unsigned kSlowEvery = 5;
constexpr uint64_t kGpsIntervalUs = 100000;
constexpr uint64_t kHeartbeatIntervalUs = 1000000;
constexpr uint64_t kIntervalRetryUs = 1000000;
constexpr int32_t kOutputIntervalUs = 2500;
constexpr uint64_t kPortPollUs = 100000;
constexpr int kRealTimePriority = 60;

volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
	g_stop = 1;
}

struct Simulator {
	HilWorld world;
	const char *vehicle;
	HilLink *link{nullptr};
	bool interval_acked{false};
	unsigned readings{0};
	unsigned readings_missed{0};
	unsigned sensors_sent{0};
	unsigned gps_sent{0};
	unsigned outputs_received{0};

	Simulator(uint64_t now_us, const vyr::sim::HostVehicle &v) : world(now_us, v), vehicle(v.name) {}
};

void handle(void *ctx, const mavlink_message_t &msg)
{
	Simulator &sim = *static_cast<Simulator *>(ctx);

	switch (msg.msgid) {
	case MAVLINK_MSG_ID_SERVO_OUTPUT_RAW: {
			mavlink_servo_output_raw_t out;
			mavlink_msg_servo_output_raw_decode(&msg, &out);

			if (out.port != 0 || msg.sysid != sim.link->peer_system()) {
				break;
			}

			const uint16_t pulses[16] = {out.servo1_raw, out.servo2_raw, out.servo3_raw, out.servo4_raw, out.servo5_raw,
						     out.servo6_raw, out.servo7_raw, out.servo8_raw, out.servo9_raw, out.servo10_raw,
						     out.servo11_raw, out.servo12_raw, out.servo13_raw, out.servo14_raw, out.servo15_raw,
						     out.servo16_raw
						    };
			// The world has stepped up to its own time: the pulses act from there on.
			sim.world.set_outputs(pulses, 16, sim.world.time_us());
			sim.outputs_received++;
			break;
		}

	case MAVLINK_MSG_ID_COMMAND_ACK: {
			mavlink_command_ack_t ack;
			mavlink_msg_command_ack_decode(&msg, &ack);

			if (ack.command == MAV_CMD_SET_MESSAGE_INTERVAL && ack.result == MAV_RESULT_ACCEPTED) {
				sim.interval_acked = true;
			}

			break;
		}

	default:
		break;
	}
}

void print_status(const Simulator &sim, const char *port)
{
	const vyr::sim::BodyState &b = sim.world.body();
	const matrix::Eulerf euler(b.attitude);
	constexpr float kDeg = static_cast<float>(180.0 / M_PI);
	printf("hil_sim status\n");
	printf("link: %s, %u sensor, %u gps sent, %u outputs received, %u dropped\n", port, sim.sensors_sent, sim.gps_sent,
	       sim.outputs_received, sim.link != nullptr ? sim.link->dropped() : 0u);
	printf("readings missed (host late): %u\n", sim.readings_missed);
	printf("world held: %.3f s\n", static_cast<double>(sim.world.held_us()) * 1e-6);
	printf("airframe: %s, %d rotors, hover %.2f\n", sim.vehicle, sim.world.rotor_count(),
	       static_cast<double>(sim.world.hover_command()));
	vyr::sim::WorldState w;
	{
		vyr::BusModelLock lock;
		w = vyr::sim::world().state();
	}

	printf("position: %.7f %.7f %.2f m\n", w.latitude_deg, w.longitude_deg, static_cast<double>(w.altitude_m));
	printf("position NED: %.3f %.3f %.3f\n", static_cast<double>(b.position_ned_m(0)),
	       static_cast<double>(b.position_ned_m(1)), static_cast<double>(b.position_ned_m(2)));
	printf("velocity NED: %.3f %.3f %.3f\n", static_cast<double>(b.velocity_ned_m_s(0)),
	       static_cast<double>(b.velocity_ned_m_s(1)), static_cast<double>(b.velocity_ned_m_s(2)));
	printf("attitude: %.2f %.2f %.2f\n", static_cast<double>(euler.phi() * kDeg), static_cast<double>(euler.theta() * kDeg),
	       static_cast<double>(euler.psi() * kDeg));
	printf("motors:");

	for (int i = 0; i < sim.world.rotor_count(); i++) {
		printf(" %.0f", static_cast<double>(b.motor_rad_s[i]));
	}

	printf("\n");
	fflush(stdout);
}

// Opens the port once it exists: raw, non-blocking. -1 when stopped meanwhile.
int open_port(const char *port)
{
	bool told = false;

	while (!g_stop) {
		const int fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);

		if (fd >= 0) {
			struct termios t;

			if (tcgetattr(fd, &t) == 0) {
				cfmakeraw(&t);
				tcsetattr(fd, TCSANOW, &t);
			}

			return fd;
		}

		if (!told) {
			printf("hil_sim: waiting for %s\n", port);
			fflush(stdout);
			told = true;
		}

		usleep(kPortPollUs);
	}

	return -1;
}

// One line of standard input; false once it ended.
bool read_command(Simulator &sim, const char *port, char *line, size_t &len, size_t size)
{
	char c;
	const ssize_t n = read(STDIN_FILENO, &c, 1);

	if (n <= 0) {
		return n < 0 && errno == EINTR;
	}

	if (c != '\n') {
		if (len + 1 < size) {
			line[len++] = c;
		}

		return true;
	}

	line[len] = '\0';
	len = 0;

	if (strcmp(line, "status") == 0) {
		print_status(sim, port);

	} else if (line[0] != '\0') {
		printf("hil_sim: unknown command '%s' (status)\n", line);
		fflush(stdout);
	}

	return true;
}

int run(const char *port, const vyr::sim::HostVehicle &vehicle)
{
	const int fd = open_port(port);

	if (fd < 0) {
		return 0;
	}

	uint64_t now = vyr_clock_us();
	Simulator sim(now, vehicle);
	HilLink link(fd, MAVLINK_COMM_0);
	sim.link = &link;
	printf("hil_sim: connected to %s\n", port);
	printf("hil_sim: airframe: %d rotors, hover %.2f (%s)\n", sim.world.rotor_count(),
	       static_cast<double>(sim.world.hover_command()), sim.vehicle);
	fflush(stdout);

	uint64_t next_sensor = now;
	uint64_t next_gps = now;
	uint64_t next_heartbeat = now;
	uint64_t next_interval = now;
	bool stdin_open = true;
	char line[64];
	size_t line_len = 0;

	while (!g_stop) {
		now = vyr_clock_us();
		const uint64_t next = next_sensor < next_gps ? next_sensor : next_gps;
		const uint64_t wait_us = next > now ? next - now : 0;
		const struct timespec timeout = {static_cast<time_t>(wait_us / 1000000), static_cast<long>(wait_us % 1000000) * 1000};
		struct pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};

		if (ppoll(fds, stdin_open ? 2 : 1, &timeout, nullptr) < 0 && errno != EINTR) {
			break;
		}

		if (fds[0].revents != 0 && link.receive(handle, &sim) == HilLink::kClosed) {
			printf("hil_sim: the firmware closed the link\n");
			break;
		}

		if (stdin_open && fds[1].revents != 0) {
			stdin_open = read_command(sim, port, line, line_len, sizeof(line));
		}

		now = vyr_clock_us();
		sim.world.advance(now, now > next ? now - next : 0);

		if (now >= next_sensor) {
			// The inertial sensors at every reading, the compass and barometer at every
			// kSlowEvery-th, as their chips run slower.
			mavlink_hil_sensor_t reading = sim.world.sensor(now);
			reading.fields_updated = sim.readings % kSlowEvery == 0 ? HilWorld::kSensorFields : HilWorld::kInertialFields;
			sim.readings++;
			sim.sensors_sent += link.send_sensor(reading) ? 1 : 0;

			// A host that fell behind skips the readings it missed rather than send a burst.
			if (now >= next_sensor + kSensorIntervalUs) {
				sim.readings_missed += static_cast<unsigned>((now - next_sensor) / kSensorIntervalUs);
				next_sensor = now + kSensorIntervalUs;

			} else {
				next_sensor += kSensorIntervalUs;
			}
		}

		if (now >= next_gps) {
			sim.gps_sent += link.send_gps(sim.world.gps(now)) ? 1 : 0;
			next_gps = next_gps + kGpsIntervalUs > now ? next_gps + kGpsIntervalUs : now + kGpsIntervalUs;
		}

		if (now >= next_heartbeat) {
			link.send_heartbeat();
			next_heartbeat = now + kHeartbeatIntervalUs;
		}

		if (!sim.interval_acked && now >= next_interval) {
			link.set_message_interval(MAVLINK_MSG_ID_SERVO_OUTPUT_RAW, kOutputIntervalUs);
			next_interval = now + kIntervalRetryUs;
		}

		link.flush();
	}

	fflush(stdout);
	close(fd);
	return 0;
}

void usage(const char *name)
{
	fprintf(stderr, "usage: %s --port PATH [--vehicle NAME]\n"
		"  Simulates the vehicle for a flight controller in hardware-in-the-loop mode (SYS_HITL 1)\n"
		"  over the MAVLink link at PATH (the firmware's USB port, ROOT/dev/ttyACM0).\n"
		"  --vehicle: the vehicle the world is, one without control surfaces (default quad_x):",
		name);
	size_t count = 0;
	const vyr::sim::HostVehicle *vehicles = vyr::sim::host_vehicles(&count);

	for (size_t i = 0; i < count; i++) {
		if (HilWorld::flies_vehicle(vehicles[i])) {
			fprintf(stderr, " %s", vehicles[i].name);
		}
	}

	fprintf(stderr, "\n");
}

} // namespace

int main(int argc, char *argv[])
{
	const char *port = nullptr;
	const vyr::sim::HostVehicle *vehicle = &vyr::sim::default_host_vehicle();

	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
			port = argv[++i];

		} else if (strcmp(argv[i], "--vehicle") == 0 && i + 1 < argc) {
			vehicle = vyr::sim::host_vehicle(argv[++i]);

			if (vehicle == nullptr || !HilWorld::flies_vehicle(*vehicle)) {
				fprintf(stderr, "%s: no vehicle %s without control surfaces\n", argv[0], argv[i]);
				usage(argv[0]);
				return kExitUsage;
			}

		} else {
			usage(argv[0]);
			return kExitUsage;
		}
	}

	if (port == nullptr) {
		usage(argv[0]);
		return kExitUsage;
	}

	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	// Readings late by a busy host reach the firmware as gaps in its sensor data: run at a
	// real-time priority where that is allowed (the loop sleeps between readings), else as is.
	struct sched_param sp {};
	sp.sched_priority = kRealTimePriority;
	sched_setscheduler(0, SCHED_FIFO, &sp);

	// Started in the background of an interactive shell, a read of the terminal fails instead of
	// stopping the simulator.
	signal(SIGTTIN, SIG_IGN);

	return run(port, *vehicle);
}
