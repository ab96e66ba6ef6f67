// The whole application on the lockstep clock: how much wall time and processor time it takes for
// simulated time; and the processor time the application takes idle, paced to real time as
// `make run` runs it or on the host's clock.
//
// Run on one free core (`taskset -c 0 build-bench/bench/lockstep_bench`) for the figures without
// load. The benchmarks whose argument is 1 run a load generator of their own beside the
// application: twice as many busy processes as the host has processors (unpinned, at the normal
// priority), so the application gets a share of a processor as on a busy machine.
//
// BM_LockstepIdleMinute/<load>: a minute of the default airframe idle on the ground (goal: at
// least 30 times real time on one free core, 10 times under load). Each iteration boots the
// application on a fresh root folder with --lockstep and, once the console is up, has its shell
// sleep 60 s of platform time; the time measured is from sending that line to its end. Counters:
// wall_s_per_sim_min (wall seconds per simulated minute), speedup (simulated time over wall
// time), cpu_s (the application's processor time meanwhile) and sim_s_per_cpu_s.
//
// BM_LockstepMissionFlight/<load>: a mission of about five simulated minutes flown on the dynamic
// world (goal: at least 15 times real time on one free core, 10 times under load), the logger on
// from arming to disarming as in the flights of the system tests. A ground station on the USB
// link's pseudo-terminal uploads a takeoff to 10 m, two laps of a 170 m square and a landing at
// home, starts the mission and arms; the time measured is from the arm command to "Disarmed by
// landing" on the console, and the simulated time is what the vehicle's own clock (time_boot_ms of
// GLOBAL_POSITION_INT) counted meanwhile. Counters: sim_s, wall_s_per_5_sim_min, speedup, cpu_s
// and sim_s_per_cpu_s. An iteration whose flight does not reach every waypoint and land is an
// error, not a measurement.
//
// Both also count what the host's scheduler did with the application's threads meanwhile:
// run_queue_wait_s (their time runnable but off the processor, added over the threads),
// vol_switches_per_sim_s and invol_switches_per_sim_s (switches away from them because they
// waited, or because the host took the processor from them).
//
// BM_IdleProcessorUse/<clock>: the application idle on the dynamic world for a minute of wall
// time after its boot (20 s), on the lockstep clock paced to real time (0: `make run`'s default,
// --speed 1) or on the host's clock (1: --host-clock). Counters: cpu_percent (of one processor over
// that minute, goal: under 15 %) and sim_s (the vehicle's time meanwhile: 60 when the pace is
// kept).
#include <lib/mavlink/mavlink.h>
#include <lib/mavlink/mavlink_parser.h>

#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

// The station packs and parses frames itself; nothing sends through a channel.
void mavlink_start_uart_send(mavlink_channel_t chan, int length) {}
void mavlink_send_uart_bytes(mavlink_channel_t chan, const uint8_t *buf, int length) {}
int mavlink_end_uart_send(mavlink_channel_t chan, int length) { return 0; }

namespace
{

constexpr int kSimulatedSeconds = 60;
constexpr int kBootTimeoutMs = 120000;
constexpr int kRunTimeoutMs = 600000;

// Twice as many busy processes as the host has processors, from construction to destruction.
class LoadGenerator
{
public:
	explicit LoadGenerator(bool on)
	{
		const long processors = on ? sysconf(_SC_NPROCESSORS_ONLN) : 0;

		for (long i = 0; i < 2 * processors; i++) {
			const pid_t pid = fork();

			if (pid == 0) {
				// Unpinned, whatever the benchmark's own affinity is.
				cpu_set_t all;
				CPU_ZERO(&all);

				for (long c = 0; c < processors; c++) {
					CPU_SET(static_cast<int>(c), &all);
				}

				sched_setaffinity(0, sizeof(all), &all);
				volatile uint64_t spin = 0;

				for (;;) {
					spin = spin + 1;
				}
			}

			if (pid > 0) {
				_pids.push_back(pid);
			}
		}
	}

	~LoadGenerator()
	{
		for (pid_t pid : _pids) {
			kill(pid, SIGKILL);
		}

		for (pid_t pid : _pids) {
			waitpid(pid, nullptr, 0);
		}
	}

	LoadGenerator(const LoadGenerator &) = delete;
	LoadGenerator &operator=(const LoadGenerator &) = delete;

private:
	std::vector<pid_t> _pids;
};

// The application with its console on two pipes; the output is collected as it comes.
class Application
{
public:
	Application(const std::string &root, const std::vector<std::string> &options)
	{
		int in[2];
		int out[2];

		if (pipe(in) != 0 || pipe(out) != 0) {
			return;
		}

		std::vector<std::string> args{VYR_FIRMWARE_PATH, "--root", root};
		args.insert(args.end(), options.begin(), options.end());
		std::vector<char *> argv;

		for (std::string &a : args) {
			argv.push_back(a.data());
		}

		argv.push_back(nullptr);
		_pid = fork();

		if (_pid == 0) {
			dup2(in[0], 0);
			dup2(out[1], 1);
			dup2(out[1], 2);
			close(in[1]);
			close(out[0]);
			execv(VYR_FIRMWARE_PATH, argv.data());
			_exit(127);
		}

		close(in[0]);
		close(out[1]);
		_in = in[1];
		_out = out[0];
	}

	~Application()
	{
		if (_in >= 0) {
			close(_in);
		}

		if (_pid > 0) {
			int status = 0;
			const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);

			while (waitpid(_pid, &status, WNOHANG) == 0) {
				if (std::chrono::steady_clock::now() > end) {
					kill(_pid, SIGKILL);
					waitpid(_pid, &status, 0);
					break;
				}

				wait_output(100);
			}
		}

		if (_out >= 0) {
			close(_out);
		}
	}

	bool send(const std::string &text) { return write(_in, text.data(), text.size()) == static_cast<ssize_t>(text.size()); }

	// Waits until text shows up after position from; false on the deadline or the output's end.
	bool wait_for(const std::string &text, size_t from, int timeout_ms)
	{
		const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

		while (_output.find(text, from) == std::string::npos) {
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());

			if (left.count() <= 0 || !wait_output(static_cast<int>(left.count()))) {
				return false;
			}
		}

		return true;
	}

	size_t size() const { return _output.size(); }
	const std::string &output() const { return _output; }
	int output_fd() const { return _out; }

	// The processor time (user and system) the application has used so far, in seconds.
	double cpu_s() const
	{
		std::ifstream stat("/proc/" + std::to_string(_pid) + "/stat");
		std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
		const size_t end = text.rfind(')');

		if (end == std::string::npos) {
			return 0;
		}

		unsigned long long user = 0;
		unsigned long long system = 0;
		// The fields after the name: state (3) ... utime (14), stime (15).
		if (sscanf(text.c_str() + end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2) {
			return 0;
		}

		return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
	}

	// What the host's scheduler did with the application's threads so far: their time on a
	// processor and runnable but waiting for one (schedstat), and their voluntary and involuntary
	// switches. Threads that have ended are not counted.
	struct Sched {
		double run_s{0};
		double wait_s{0};
		unsigned long long voluntary{0};
		unsigned long long involuntary{0};
	};

	Sched sched() const
	{
		Sched total;
		const std::string tasks = "/proc/" + std::to_string(_pid) + "/task";
		std::error_code error;

		for (const auto &entry : std::filesystem::directory_iterator(tasks, error)) {
			unsigned long long run_ns = 0;
			unsigned long long wait_ns = 0;

			if (std::ifstream(entry.path() / "schedstat") >> run_ns >> wait_ns) {
				total.run_s += run_ns * 1e-9;
				total.wait_s += wait_ns * 1e-9;
			}

			std::ifstream status(entry.path() / "status");
			std::string line;

			while (std::getline(status, line)) {
				if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
					total.voluntary += strtoull(line.c_str() + 24, nullptr, 10);

				} else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
					total.involuntary += strtoull(line.c_str() + 27, nullptr, 10);
				}
			}
		}

		return total;
	}

	// Takes what the console printed, waiting at most timeout_ms; false at the output's end.
	bool wait_output(int timeout_ms)
	{
		pollfd p{_out, POLLIN, 0};

		if (poll(&p, 1, timeout_ms) < 0) {
			return true;
		}

		if (p.revents == 0) {
			return true;
		}

		char buf[4096];
		const ssize_t n = read(_out, buf, sizeof(buf));

		if (n <= 0) {
			return false;
		}

		_output.append(buf, static_cast<size_t>(n));
		return true;
	}

private:
	pid_t _pid{-1};
	int _in{-1};
	int _out{-1};
	std::string _output;
};

// The scheduler's counters over a measured stretch (from..to): the application's threads' time
// runnable but off the processor, and their switches per simulated second.
void sched_counters(benchmark::State &state, const Application::Sched &from, const Application::Sched &to, double sim_s)
{
	state.counters["run_queue_wait_s"] = to.wait_s - from.wait_s;
	state.counters["vol_switches_per_sim_s"] = static_cast<double>(to.voluntary - from.voluntary) / sim_s;
	state.counters["invol_switches_per_sim_s"] = static_cast<double>(to.involuntary - from.involuntary) / sim_s;
}

void BM_LockstepIdleMinute(benchmark::State &state)
{
	for (auto _ : state) {
		LoadGenerator load(state.range(0) != 0);
		char pattern[] = "/tmp/vyr_lockstep_bench_XXXXXX";
		const char *root = mkdtemp(pattern);

		if (root == nullptr) {
			state.SkipWithError("no temporary folder");
			return;
		}

		double wall_s = 0;
		double cpu_s = 0;
		{
			Application app(root, {"--lockstep"});

			if (!app.wait_for("nsh> ", 0, kBootTimeoutMs)) {
				state.SkipWithError(("the application did not boot:\n" + app.output()).c_str());
				std::filesystem::remove_all(root);
				return;
			}

			const size_t from = app.size();
			const auto start = std::chrono::steady_clock::now();
			const double cpu_start = app.cpu_s();
			const Application::Sched sched_start = app.sched();
			app.send("usleep " + std::to_string(kSimulatedSeconds * 1000000) + "\necho lockstep-minute-done\n");

			if (!app.wait_for("lockstep-minute-done\n", from, kRunTimeoutMs)) {
				state.SkipWithError(("the minute did not end:\n" + app.output().substr(from)).c_str());
				std::filesystem::remove_all(root);
				return;
			}

			wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
			cpu_s = app.cpu_s() - cpu_start;
			sched_counters(state, sched_start, app.sched(), kSimulatedSeconds);
		}
		std::filesystem::remove_all(root);
		state.SetIterationTime(wall_s);
		state.counters["wall_s_per_sim_min"] = wall_s * 60.0 / kSimulatedSeconds;
		state.counters["speedup"] = kSimulatedSeconds / wall_s;
		state.counters["cpu_s"] = cpu_s;
		state.counters["sim_s_per_cpu_s"] = cpu_s > 0 ? kSimulatedSeconds / cpu_s : 0;
	}
}

BENCHMARK(BM_LockstepIdleMinute)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

constexpr int kFlightTimeoutMs = 600000;
constexpr int kStepTimeoutMs = 60000;
constexpr double kEarthRadius_m = 6371000.0;
constexpr double kSquare_m = 170.0;
constexpr float kMissionAltitude_m = 10.f;
constexpr float kAcceptanceRadius_m = 2.f;
constexpr int kLaps = 2;

struct Geo {
	double lat{NAN};
	double lon{NAN};
};

// The position north and east (m) of a.
Geo moved(const Geo &a, double north_m, double east_m)
{
	const double k = M_PI / 180.0;
	return {a.lat + north_m / kEarthRadius_m / k, a.lon + east_m / (kEarthRadius_m * cos(a.lat * k)) / k};
}

// The value of a field in what `listener` printed ("    name: value"); empty when absent.
std::string field(const std::string &text, const std::string &name)
{
	const std::string key = name + ": ";

	for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + key.size())) {
		size_t start = at;

		while (start > 0 && (text[start - 1] == ' ' || text[start - 1] == '\t')) {
			start--;
		}

		if (start == 0 || text[start - 1] == '\n') {
			const size_t end = text.find('\n', at);
			return text.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
		}
	}

	return {};
}

mavlink_mission_item_int_t mission_item(uint16_t command, const Geo &at, float altitude_m, float param2 = 0.f)
{
	mavlink_mission_item_int_t m{};
	m.target_system = 1;
	m.target_component = 1;
	m.command = command;
	m.frame = MAV_FRAME_GLOBAL_RELATIVE_ALT_INT;
	m.autocontinue = 1;
	m.param2 = param2;
	m.x = static_cast<int32_t>(lround(at.lat * 1e7));
	m.y = static_cast<int32_t>(lround(at.lon * 1e7));
	m.z = altitude_m;
	m.mission_type = MAV_MISSION_TYPE_MISSION;
	return m;
}

// Takeoff at home, laps of a square north and east of home (the last corner of the last lap is
// home, where the landing item takes over), landing at home.
std::vector<mavlink_mission_item_int_t> square_laps(const Geo &home)
{
	const double corners[4][2] = {{kSquare_m, 0.0}, {kSquare_m, kSquare_m}, {0.0, kSquare_m}, {0.0, 0.0}};
	std::vector<mavlink_mission_item_int_t> items{mission_item(MAV_CMD_NAV_TAKEOFF, home, kMissionAltitude_m)};

	for (int lap = 0; lap < kLaps; lap++) {
		for (int c = 0; c < (lap + 1 < kLaps ? 4 : 3); c++) {
			items.push_back(mission_item(MAV_CMD_NAV_WAYPOINT, moved(home, corners[c][0], corners[c][1]), kMissionAltitude_m,
						     kAcceptanceRadius_m));
		}
	}

	items.push_back(mission_item(MAV_CMD_NAV_LAND, home, 0.f));

	for (size_t i = 0; i < items.size(); i++) {
		items[i].seq = static_cast<uint16_t>(i);
	}

	return items;
}

// A flight: the application on the dynamic world with its console, and a ground station (255/190)
// on the USB link's pseudo-terminal that sends its heartbeat every 100 ms of wall time and keeps
// what it hears. Console and port are served together, so neither backs up while the other is
// waited for.
class MissionFlight
{
public:
	explicit MissionFlight(const std::string &root, const std::vector<std::string> &options = {"--dynamic", "--lockstep"}) :
		_root(root), _app(root, options) {}

	~MissionFlight()
	{
		if (_port >= 0) {
			close(_port);
		}
	}

	Application &app() { return _app; }
	uint32_t time_boot_ms() const { return _time_boot_ms; }
	const std::set<uint16_t> &reached() const { return _reached; }

	bool open_port()
	{
		_port = ::open((_root + "/dev/ttyACM0").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);

		if (_port < 0) {
			return false;
		}

		termios t{};

		if (tcgetattr(_port, &t) == 0) {
			cfmakeraw(&t);
			tcsetattr(_port, TCSANOW, &t);
		}

		return true;
	}

	// Serves console and port until done() holds; false on the deadline or the output's end.
	bool until(const std::function<bool()> &done, int timeout_ms)
	{
		const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

		while (!done()) {
			if (std::chrono::steady_clock::now() > end || !step()) {
				return false;
			}
		}

		return true;
	}

	// Runs a console command; what it printed (empty when it did not end).
	std::string run(const std::string &command)
	{
		const std::string marker = "bench-step-" + std::to_string(++_commands) + "\n";
		const size_t from = _app.size();
		size_t at = std::string::npos;

		// An empty line between: `listener` takes one byte of its input (its key to stop).
		if (!_app.send(command + "\n\necho " + marker)
		    || !until([&] { return (at = _app.output().find(marker, from)) != std::string::npos; }, kStepTimeoutMs)) {
			return {};
		}

		return _app.output().substr(from, at - from);
	}

	// Stores each IMU's and the compass's own id as its calibration and waits for the preflight
	// check and a global position.
	bool make_ready()
	{
		static const char *const kSensors[][3] = {{"sensor_accel", "0", "CAL_ACC0_ID"}, {"sensor_accel", "1", "CAL_ACC1_ID"},
			{"sensor_gyro", "0", "CAL_GYRO0_ID"}, {"sensor_gyro", "1", "CAL_GYRO1_ID"}, {"sensor_mag", "0", "CAL_MAG0_ID"}};

		for (const auto &sensor : kSensors) {
			unsigned long long id = 0;
			const std::string listener = std::string("listener ") + sensor[0] + " -i " + sensor[1];

			if (!until([&] { return (id = strtoull(field(run(listener), "device_id").c_str(), nullptr, 10)) != 0; }, 20000)) {
				return false;
			}

			run(std::string("param set ") + sensor[2] + " " + std::to_string(id));
		}

		return until([&] {
			const bool ok = run("commander check").find("Preflight check: OK") != std::string::npos;
			const std::string position = run("listener vehicle_global_position");

			if (ok && field(position, "lat_lon_valid") == "True" && field(position, "alt_valid") == "True") {
				return true;
			}

			run("usleep 500000");
			return false;
		}, kFlightTimeoutMs);
	}

	// The world's true position.
	Geo truth()
	{
		Geo g;
		const std::string status = run("hostsim status");
		const size_t at = status.find("position: ");

		if (at == std::string::npos || sscanf(status.c_str() + at, "position: %lf %lf", &g.lat, &g.lon) != 2) {
			return {};
		}

		return g;
	}

	// A whole upload of the items; true when the vehicle accepted it.
	bool upload(const std::vector<mavlink_mission_item_int_t> &items)
	{
		_requests.clear();
		_mission_ack = -1;
		mavlink_mission_count_t count{};
		count.target_system = 1;
		count.target_component = 1;
		count.count = static_cast<uint16_t>(items.size());
		count.mission_type = MAV_MISSION_TYPE_MISSION;
		mavlink_message_t msg;
		mavlink_msg_mission_count_encode(255, 190, &msg, &count);
		send(msg);

		for (;;) {
			if (!until([&] { return !_requests.empty() || _mission_ack >= 0; }, 10000)) {
				return false;
			}

			if (_mission_ack >= 0) {
				return _mission_ack == MAV_MISSION_ACCEPTED;
			}

			const uint16_t seq = _requests.front();
			_requests.erase(_requests.begin());

			if (seq >= items.size()) {
				return false;
			}

			mavlink_msg_mission_item_int_encode(255, 190, &msg, &items[seq]);
			send(msg);
		}
	}

	// A COMMAND_LONG to the autopilot; true when it was accepted.
	bool command(uint16_t command, float param1, float param2 = 0.f)
	{
		mavlink_command_long_t c{};
		c.target_system = 1;
		c.target_component = 1;
		c.command = command;
		c.param1 = param1;
		c.param2 = param2;
		mavlink_message_t msg;
		mavlink_msg_command_long_encode(255, 190, &msg, &c);
		_ack_command = command;
		_ack_result = -1;
		send(msg);
		return until([&] { return _ack_result >= 0; }, 10000) && _ack_result == MAV_RESULT_ACCEPTED;
	}

private:
	bool step()
	{
		pollfd p[2] = {{_app.output_fd(), POLLIN, 0}, {_port, POLLIN, 0}};
		poll(p, _port >= 0 ? 2 : 1, 10);

		if (p[0].revents != 0 && !_app.wait_output(0)) {
			return false;
		}

		if (_port >= 0) {
			read_port();
			const auto now = std::chrono::steady_clock::now();

			if (now - _last_heartbeat > std::chrono::milliseconds(100)) {
				_last_heartbeat = now;
				mavlink_heartbeat_t hb{};
				hb.type = MAV_TYPE_GCS;
				hb.autopilot = MAV_AUTOPILOT_INVALID;
				hb.system_status = MAV_STATE_ACTIVE;
				hb.mavlink_version = 3;
				mavlink_message_t msg;
				mavlink_msg_heartbeat_encode(255, 190, &msg, &hb);
				send(msg);
			}
		}

		return true;
	}

	void send(const mavlink_message_t &msg)
	{
		uint8_t buf[MAVLINK_MAX_PACKET_LEN];
		const uint16_t len = mavlink_msg_to_send_buffer(buf, &msg);
		size_t done = 0;

		while (done < len) {
			const ssize_t n = ::write(_port, buf + done, len - done);

			if (n > 0) {
				done += static_cast<size_t>(n);

			} else if (n < 0 && errno != EAGAIN && errno != EINTR) {
				return;

			} else {
				pollfd p{_port, POLLOUT, 0};
				poll(&p, 1, 10);
			}
		}
	}

	void read_port()
	{
		uint8_t buf[4096];
		ssize_t n;
		mavlink_message_t msg;

		while ((n = ::read(_port, buf, sizeof(buf))) > 0) {
			for (ssize_t i = 0; i < n; i++) {
				if (_parser.parse_char(buf[i], &msg)) {
					take(msg);

					while (_parser.parse_pending(&msg)) {
						take(msg);
					}
				}
			}
		}
	}

	void take(const mavlink_message_t &msg)
	{
		switch (msg.msgid) {
		case MAVLINK_MSG_ID_GLOBAL_POSITION_INT: {
				mavlink_global_position_int_t m;
				mavlink_msg_global_position_int_decode(&msg, &m);
				_time_boot_ms = m.time_boot_ms;
				break;
			}

		case MAVLINK_MSG_ID_MISSION_ITEM_REACHED: {
				mavlink_mission_item_reached_t m;
				mavlink_msg_mission_item_reached_decode(&msg, &m);
				_reached.insert(m.seq);
				break;
			}

		case MAVLINK_MSG_ID_MISSION_REQUEST_INT: {
				mavlink_mission_request_int_t m;
				mavlink_msg_mission_request_int_decode(&msg, &m);
				_requests.push_back(m.seq);
				break;
			}

		case MAVLINK_MSG_ID_MISSION_ACK: {
				mavlink_mission_ack_t m;
				mavlink_msg_mission_ack_decode(&msg, &m);
				_mission_ack = m.type;
				break;
			}

		case MAVLINK_MSG_ID_COMMAND_ACK: {
				mavlink_command_ack_t m;
				mavlink_msg_command_ack_decode(&msg, &m);

				if (m.command == _ack_command) {
					_ack_result = m.result;
				}

				break;
			}
		}
	}

	std::string _root;
	Application _app;
	int _port{-1};
	mavlink::FrameParser _parser;
	std::chrono::steady_clock::time_point _last_heartbeat{};
	unsigned _commands{0};
	uint32_t _time_boot_ms{0};
	std::set<uint16_t> _reached;
	std::vector<uint16_t> _requests;
	int _mission_ack{-1};
	uint16_t _ack_command{0};
	int _ack_result{-1};
};

void BM_LockstepMissionFlight(benchmark::State &state)
{
	for (auto _ : state) {
		char pattern[] = "/tmp/vyr_lockstep_mission_XXXXXX";
		const char *root = mkdtemp(pattern);

		if (root == nullptr) {
			state.SkipWithError("no temporary folder");
			return;
		}

		std::filesystem::create_directories(std::string(root) + "/fs/microsd/etc");
		std::ofstream(std::string(root) + "/fs/microsd/etc/config.txt") << "param set SDLOG_BACKEND 1\nparam set SDLOG_MODE 0\n";
		std::string error;
		double wall_s = 0;
		double sim_s = 0;
		double cpu_s = 0;
		{
			MissionFlight flight(root);
			Application &app = flight.app();
			const auto fail = [&](const std::string &what) { error = what + ":\n" + app.output(); };

			if (!app.wait_for("nsh> ", 0, kBootTimeoutMs) || !app.wait_for("on /dev/ttyACM0", 0, kBootTimeoutMs)
			    || !flight.open_port()) {
				fail("the application did not boot with its USB link");

			} else if (!flight.make_ready()) {
				fail("not ready to fly");

			} else {
				const Geo home = flight.truth();
				const std::vector<mavlink_mission_item_int_t> items = square_laps(home);
				const uint16_t last_waypoint = static_cast<uint16_t>(items.size() - 2);

				if (std::isnan(home.lat) || !flight.upload(items)) {
					fail("the mission was not uploaded");

				} else if (!flight.until([&] {
					return field(flight.run("listener mission_result"), "valid") == "True"
					       && field(flight.run("listener failsafe_flags"), "auto_mission_missing") == "False";
				}, 20000)) {
					fail("the mission is not valid");

				} else if (!flight.command(MAV_CMD_MISSION_START, 0.f, static_cast<float>(items.size() - 1))) {
					fail("the mission start was refused");

				} else {
					// The load runs from the arm command to the landing: the measured flight.
					LoadGenerator load(state.range(0) != 0);
					const size_t from = app.size();
					const uint32_t sim_start_ms = flight.time_boot_ms();
					const auto start = std::chrono::steady_clock::now();
					const double cpu_start = app.cpu_s();
					const Application::Sched sched_start = app.sched();

					if (sim_start_ms == 0 || !flight.command(MAV_CMD_COMPONENT_ARM_DISARM, 1.f)) {
						fail("no position from the vehicle, or the arm command refused");

					} else if (!flight.until([&] { return app.output().find("Disarmed by landing", from) != std::string::npos; },
								 kFlightTimeoutMs)) {
						fail("the flight did not end with a landing");

					} else {
						wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
						cpu_s = app.cpu_s() - cpu_start;
						sim_s = (flight.time_boot_ms() - sim_start_ms) * 1e-3;
						sched_counters(state, sched_start, app.sched(), sim_s);

						for (uint16_t seq = 1; seq <= last_waypoint; seq++) {
							if (flight.reached().count(seq) == 0) {
								fail("waypoint " + std::to_string(seq) + " was not reached");
								break;
							}
						}
					}
				}
			}
		}
		std::filesystem::remove_all(root);

		if (!error.empty()) {
			state.SkipWithError(error.c_str());
			return;
		}

		state.SetIterationTime(wall_s);
		state.counters["sim_s"] = sim_s;
		state.counters["wall_s_per_5_sim_min"] = wall_s * 300.0 / sim_s;
		state.counters["speedup"] = sim_s / wall_s;
		state.counters["cpu_s"] = cpu_s;
		state.counters["sim_s_per_cpu_s"] = cpu_s > 0 ? sim_s / cpu_s : 0;
	}
}

BENCHMARK(BM_LockstepMissionFlight)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

constexpr int kSettleSeconds = 20;
constexpr int kIdleWallSeconds = 60;

// The vehicle's time (s), from the time stamp of its latest sensor_combined record.
double vehicle_time_s(MissionFlight &flight)
{
	const std::string t = field(flight.run("listener sensor_combined"), "timestamp");
	return t.empty() ? -1 : strtod(t.c_str(), nullptr) * 1e-6;
}

void BM_IdleProcessorUse(benchmark::State &state)
{
	for (auto _ : state) {
		char pattern[] = "/tmp/vyr_idle_cpu_XXXXXX";
		const char *root = mkdtemp(pattern);

		if (root == nullptr) {
			state.SkipWithError("no temporary folder");
			return;
		}

		const bool host_clock = state.range(0) != 0;
		std::string error;
		double cpu_percent = 0;
		double sim_s = 0;
		{
			const std::vector<std::string> options = host_clock ? std::vector<std::string> {"--dynamic", "--host-clock"}
					: std::vector<std::string> {"--dynamic", "--speed", "1"};
			MissionFlight session(root, options);
			Application &app = session.app();

			if (!app.wait_for("nsh> ", 0, kBootTimeoutMs)) {
				error = "the application did not boot:\n" + app.output();

			} else {
				const auto settle_end = std::chrono::steady_clock::now() + std::chrono::seconds(kSettleSeconds);
				session.until([&] { return std::chrono::steady_clock::now() >= settle_end; }, (kSettleSeconds + 5) * 1000);
				const double sim_start = vehicle_time_s(session);
				const double cpu_start = app.cpu_s();
				const auto start = std::chrono::steady_clock::now();
				const auto end = start + std::chrono::seconds(kIdleWallSeconds);
				session.until([&] { return std::chrono::steady_clock::now() >= end; }, (kIdleWallSeconds + 5) * 1000);
				const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
				cpu_percent = 100.0 * (app.cpu_s() - cpu_start) / wall_s;
				sim_s = vehicle_time_s(session) - sim_start;
			}
		}
		std::filesystem::remove_all(root);

		if (!error.empty()) {
			state.SkipWithError(error.c_str());
			return;
		}

		state.SetIterationTime(kIdleWallSeconds);
		state.counters["cpu_percent"] = cpu_percent;
		state.counters["sim_s"] = sim_s;
	}
}

BENCHMARK(BM_IdleProcessorUse)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
