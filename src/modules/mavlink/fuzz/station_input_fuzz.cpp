#include "station_input_fuzz.h"

#include <app_start.h>
#include <root_folder.h>

#include <board_common.h>
#include <lib/geo/position_validity.h>
#include <lib/mavlink/mavlink.h>
#include <lib/mavlink/mavlink_parser.h>
#include <lib/parameters/param.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/position_setpoint_triplet.h>
#include <vEDO/topics/takeoff_status.h>
#include <vEDO/topics/trajectory_setpoint.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_rates_setpoint.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/clock.h>
#include <vyr/sem.h>
#include <vyr/shell.h>

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace station_fuzz
{
namespace
{

constexpr uint8_t kStationSystem = 255;
constexpr uint8_t kStationComponent = 190;
constexpr uint8_t kVehicleSystem = 1;
constexpr uint8_t kVehicleComponent = 1;

constexpr uint64_t kStepUs = 10'000;           // the station reads its port this often
constexpr uint64_t kHeartbeatUs = 500'000;
constexpr uint64_t kRecordUs = 50'000;         // after each record
constexpr uint64_t kSettleUs = 500'000;        // after the input, before setting things back
constexpr uint64_t kUploadUs = 2'000'000;      // the longest an upload is given
constexpr uint64_t kBootTakeoffUs = 90'000'000; // the first takeoff, the checks passing first
constexpr uint64_t kTakeoffUs = 20'000'000;    // the way back to the hover after an input
constexpr size_t kMaxItems = 4;
constexpr unsigned kMaxRecords = 16;         // an input's time stays a few seconds
constexpr unsigned kMaxWaitTenths = 32;

// ---- the checks of the setpoints, in the publisher's context ----

[[noreturn]] void fault(const char *topic, const char *what)
{
	fprintf(stderr, "station_input_fuzz: %s: %s\n", topic, what);
	abort();
}

void check_trajectory(const trajectory_setpoint_s &t)
{
	const float *const axes[] = {t.position, t.velocity, t.acceleration, t.jerk};
	bool controls = isfinite(t.yaw) || isfinite(t.yawspeed);

	if (isinf(t.yaw) || isinf(t.yawspeed)) {
		fault("trajectory_setpoint", "an infinite yaw or yaw speed");
	}

	for (const float *v : axes) {
		for (int i = 0; i < 3; i++) {
			if (isinf(v[i])) {
				fault("trajectory_setpoint", "an infinite component");
			}

			controls |= isfinite(v[i]);
		}
	}

	for (int i = 0; controls && i < 3; i++) {
		if (!isfinite(t.position[i]) && !isfinite(t.velocity[i]) && !isfinite(t.acceleration[i])) {
			static const char *const names[] = {"x: no position, velocity or acceleration",
							    "y: no position, velocity or acceleration",
							    "z: no position, velocity or acceleration"
							   };
			fault("trajectory_setpoint", names[i]);
		}
	}
}

void check_setpoint(const position_setpoint_s &sp, const char *which)
{
	const float values[] = {sp.vx, sp.vy, sp.vz, sp.alt, sp.yaw, sp.loiter_radius, sp.loiter_minor_radius,
				sp.loiter_orientation, sp.acceptance_radius, sp.alt_acceptance_radius, sp.cruising_speed,
				sp.cruising_throttle
			       };
	char what[96];

	for (float v : values) {
		if (isinf(v)) {
			snprintf(what, sizeof(what), "%s: an infinite value", which);
			fault("position_setpoint_triplet", what);
		}
	}

	if (isinf(sp.lat) || isinf(sp.lon)) {
		snprintf(what, sizeof(what), "%s: an infinite latitude or longitude", which);
		fault("position_setpoint_triplet", what);
	}

	if (sp.valid && geo::command_position_fault(sp.lat, sp.lon, sp.alt, true) != geo::PositionValue::none) {
		snprintf(what, sizeof(what), "%s: valid at %.7f, %.7f, %.2f m, no place on the earth", which, sp.lat, sp.lon,
			 static_cast<double>(sp.alt));
		fault("position_setpoint_triplet", what);
	}
}

void check_triplet(const position_setpoint_triplet_s &t)
{
	check_setpoint(t.previous, "previous");
	check_setpoint(t.current, "current");
	check_setpoint(t.next, "next");
}

void check_rates(const vehicle_rates_setpoint_s &r)
{
	const float values[] = {r.roll, r.pitch, r.yaw, r.thrust_body[0], r.thrust_body[1], r.thrust_body[2]};

	for (float v : values) {
		if (!isfinite(v)) {
			fault("vehicle_rates_setpoint", "a rate or thrust that is no number");
		}
	}
}

template<class T, void (*Check)(const T &)>
class Watch : public vEDO::SubscriptionCallback
{
public:
	explicit Watch(const orb_metadata *meta) : SubscriptionCallback(meta) {}

	// Runs inside each publication.
	void call() override
	{
		T record;

		while (update(&record)) {
			Check(record);
		}
	}
};

// ---- the station and the vehicle ----

struct Position {
	double lat{0.0};
	double lon{0.0};
	float alt{0.f};
};

class Reader
{
public:
	Reader(const uint8_t *data, size_t size) : _data(data), _size(size) {}

	bool empty() const { return _at >= _size; }
	uint8_t u8() { uint8_t v = 0; take(&v, sizeof(v)); return v; }
	uint16_t u16() { uint16_t v = 0; take(&v, sizeof(v)); return v; }
	uint32_t u32() { uint32_t v = 0; take(&v, sizeof(v)); return v; }
	int32_t i32() { int32_t v = 0; take(&v, sizeof(v)); return v; }

private:
	void take(void *out, size_t n)
	{
		const size_t left = _at < _size ? _size - _at : 0;
		memcpy(out, _data + _at, n < left ? n : left);
		_at += n;
	}

	const uint8_t *_data;
	size_t _size;
	size_t _at{0};
};

float as_float(uint32_t bits)
{
	float v;
	memcpy(&v, &bits, sizeof(v));
	return v;
}

// The low 16 bits of a field's word as a signed number of steps.
int16_t low_steps(uint32_t bits)
{
	return static_cast<int16_t>(bits & 0xffff);
}

// A latitude or longitude in 1e-7 degrees near the vehicle's: steps of 1e-6 degrees from it.
int32_t near(double deg, int32_t field)
{
	return static_cast<int32_t>(lround(deg * 1e7)) + low_steps(static_cast<uint32_t>(field)) * 10;
}

// The fields COMMAND_INT and MISSION_ITEM_INT share (param1 to param4, x, y, z), read from the
// input; the place near the vehicle's where asked (a relative altitude near home's).
template<class M>
void read_int_fields(Reader &in, uint8_t place, const Position &here, bool relative, M &m)
{
	m.param1 = as_float(in.u32());
	m.param2 = as_float(in.u32());
	m.param3 = as_float(in.u32());
	m.param4 = as_float(in.u32());
	m.x = in.i32();
	m.y = in.i32();
	const uint32_t z = in.u32();
	m.z = as_float(z);

	if (place & kPlaceNearby) {
		m.x = near(here.lat, m.x);
		m.y = near(here.lon, m.y);
	}

	if (place & kAltitudeNearby) {
		m.z = (relative ? 0.f : here.alt) + low_steps(z) * 0.1f;
	}
}

class Station
{
public:
	int boot();
	int run(const uint8_t *data, size_t size);

private:
	static int shell_main(int argc, char *argv[]);
	void serve();
	bool prepare();

	// The vehicle's time passes while the station reads its port (answering the vehicle's item
	// requests) and sends its heartbeat.
	void pass(uint64_t us);
	void read_port();
	void send(const mavlink_message_t &msg);
	void heartbeat();

	void execute(const uint8_t *data, size_t size);
	void param_set(Reader &in);
	void command_long(Reader &in);
	void command_int(Reader &in);
	void upload(Reader &in);
	void send_command(uint16_t command, const float (&params)[7]);
	void note(uint16_t command);
	bool take_off(uint64_t within_us);
	void restore();

	Position vehicle() const;

	std::string _root;
	int _port{-1};
	mavlink::FrameParser _parser;
	uint8_t _seq{0};
	uint64_t _last_heartbeat{0};
	bool _vehicle_heard{false};

	// The upload running: its items as sent.
	uint8_t _upload_type{0};
	uint16_t _upload_count{0};
	bool _upload_done{true};
	mavlink_mission_item_int_t _items[kMaxItems] {};

	// What an input may change and is set back after it.
	std::vector<param_t> _params;
	std::vector<uint32_t> _param_values;
	Position _home;
	bool _lists_changed{false};
	bool _home_changed{false};
	bool _roi_changed{false};
	bool _speed_changed{false};

	// The input handed from the fuzzer's thread to the station's task, and its end.
	vyr_sem_t _input_ready{};
	std::mutex _mutex;
	std::condition_variable _cv;
	const uint8_t *_input{nullptr};
	size_t _input_size{0};
	bool _busy{false};
	int _state{0}; // 0 booting, 1 ready, -1 failed

	// Made once the message bus runs, for the whole run.
	Watch<trajectory_setpoint_s, check_trajectory> *_trajectory{nullptr};
	Watch<position_setpoint_triplet_s, check_triplet> *_triplet{nullptr};
	Watch<vehicle_rates_setpoint_s, check_rates> *_rates{nullptr};
};

Station *g_station = nullptr;

int Station::boot()
{
	char root[] = "/tmp/station_input_fuzz_XXXXXX";

	if (mkdtemp(root) == nullptr) {
		fprintf(stderr, "station_input_fuzz: no temporary folder: %s\n", strerror(errno));
		return -1;
	}

	_root = root;

	// A fresh root folder as `make run` prepares it (the identity calibration of the host's
	// sensors), without the flight logger: its files would fill the disk in a long run.
	const std::string setup = std::string("bash " VYR_ROOT_SETUP_PATH " ") + root + " >/dev/null";

	if (system(setup.c_str()) != 0) {
		fprintf(stderr, "station_input_fuzz: %s failed\n", setup.c_str());
		return -1;
	}

	const std::string config = _root + "/fs/microsd/etc/config.txt";
	FILE *f = fopen(config.c_str(), "a");

	if (f == nullptr || fputs("param set SDLOG_BACKEND 0\n", f) < 0 || fclose(f) != 0) {
		fprintf(stderr, "station_input_fuzz: cannot write %s\n", config.c_str());
		return -1;
	}

	if (vyr_root_folder_open(root, VYR_ROMFS_BUILD_DIR) != 0) {
		return -1;
	}

	// The application's console output is not the fuzzer's; its faults go to standard error.
	const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);

	if (null_fd >= 0) {
		dup2(null_fd, STDOUT_FILENO);
		close(null_fd);
	}

	vyr_sem_init(&_input_ready, 0);
	vyr_app_start_options options;
	options.lockstep = true;

	if (vyr_app_start(options, shell_main) < 0) {
		return -1;
	}

	std::unique_lock<std::mutex> lock(_mutex);
	_cv.wait(lock, [this] { return _state != 0; });

	// The board's start made faults into crash records and a reset (the platform's handlers);
	// here they are the fuzzer's, which keeps the input that caused one and installs its own
	// handlers only where none is.
	for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
		signal(sig, SIG_DFL);
	}

	return _state > 0 ? 0 : -1;
}

int Station::run(const uint8_t *data, size_t size)
{
	{
		std::lock_guard<std::mutex> lock(_mutex);
		_input = data;
		_input_size = size;
		_busy = true;
	}

	vyr_sem_post(&_input_ready);
	std::unique_lock<std::mutex> lock(_mutex);
	_cv.wait(lock, [this] { return !_busy; });
	return 0;
}

// The application's shell task: the start-up script, then the station.
int Station::shell_main(int argc, char *argv[])
{
	board_app_initialize(0);
	vyr_shell_run_script("/etc/init.d/rcS");
	g_station->serve();
	return 0;
}

void Station::serve()
{
	const bool ready = prepare();

	{
		std::lock_guard<std::mutex> lock(_mutex);
		_state = ready ? 1 : -1;
	}

	_cv.notify_all();

	if (!ready) {
		return;
	}

	for (;;) {
		vyr_sem_wait(&_input_ready);
		execute(_input, _input_size);

		{
			std::lock_guard<std::mutex> lock(_mutex);
			_busy = false;
		}

		_cv.notify_all();
	}
}

bool Station::prepare()
{
	_trajectory = new Watch<trajectory_setpoint_s, check_trajectory>(ORB_ID(trajectory_setpoint));
	_triplet = new Watch<position_setpoint_triplet_s, check_triplet>(ORB_ID(position_setpoint_triplet));
	_rates = new Watch<vehicle_rates_setpoint_s, check_rates>(ORB_ID(vehicle_rates_setpoint));

	if (!_trajectory->registerCallback() || !_triplet->registerCallback() || !_rates->registerCallback()) {
		fprintf(stderr, "station_input_fuzz: cannot watch the setpoints\n");
		return false;
	}

	const std::string port = _root + "/dev/ttyACM0";
	const uint64_t deadline = vyr_clock_us() + kBootTakeoffUs;

	// The USB link starts with the start-up script; its port appears when it does.
	while (_port < 0 && vyr_clock_us() < deadline) {
		_port = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);

		if (_port < 0) {
			vyr_usleep(100'000);
		}
	}

	while (!_vehicle_heard && vyr_clock_us() < deadline) {
		pass(100'000);
	}

	if (!_vehicle_heard) {
		fprintf(stderr, "station_input_fuzz: no heartbeat on %s\n", port.c_str());
		return false;
	}

	if (!take_off(kBootTakeoffUs)) {
		fprintf(stderr, "station_input_fuzz: the vehicle did not take off\n");
		return false;
	}

	for (unsigned i = 0; i < param_count(); i++) {
		const param_t p = param_for_index(i);
		const char *name = param_name(p);

		for (const char *group : kParamGroups) {
			if (name != nullptr && strncmp(name, group, strlen(group)) == 0) {
				uint32_t bits = 0;
				param_get(p, &bits);
				_params.push_back(p);
				_param_values.push_back(bits);
				break;
			}
		}
	}

	vEDO::Subscription home_sub{ORB_ID(home_position)};
	home_position_s home{};
	home_sub.copy(&home);
	_home = {home.lat, home.lon, home.alt};
	fprintf(stderr, "station_input_fuzz: hovering in Hold, %zu flight parameters\n", _params.size());
	return true;
}

void Station::pass(uint64_t us)
{
	const uint64_t end = vyr_clock_us() + us;

	do {
		if (vyr_clock_us() >= _last_heartbeat + kHeartbeatUs) {
			heartbeat();
		}

		read_port();
		vyr_usleep(kStepUs);
	} while (vyr_clock_us() < end);

	read_port();
}

void Station::read_port()
{
	uint8_t buffer[2048];
	ssize_t n;

	while (_port >= 0 && (n = read(_port, buffer, sizeof(buffer))) > 0) {
		for (ssize_t i = 0; i < n; i++) {
			mavlink_message_t msg;

			if (!_parser.parse_char(buffer[i], &msg) || msg.sysid != kVehicleSystem) {
				continue;
			}

			if (msg.msgid == MAVLINK_MSG_ID_HEARTBEAT) {
				_vehicle_heard = true;

			} else if ((msg.msgid == MAVLINK_MSG_ID_MISSION_REQUEST_INT || msg.msgid == MAVLINK_MSG_ID_MISSION_REQUEST)
				   && !_upload_done) {
				// Both variants carry seq and the type at the same places.
				mavlink_mission_request_int_t request;
				mavlink_msg_mission_request_int_decode(&msg, &request);

				if (request.seq < _upload_count && request.mission_type == _upload_type) {
					mavlink_message_t item;
					mavlink_msg_mission_item_int_encode(kStationSystem, kStationComponent, &item, &_items[request.seq]);
					send(item);
				}

			} else if (msg.msgid == MAVLINK_MSG_ID_MISSION_ACK) {
				_upload_done = true;
			}
		}
	}
}

void Station::send(const mavlink_message_t &message)
{
	// Numbered in order, as a station does (the message was made with sequence number 0).
	mavlink_message_t msg = message;
	const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(msg.msgid);
	mavlink_finalize_message(&msg, kStationSystem, kStationComponent, _seq++, entry->max_len, entry->crc_extra);
	uint8_t frame[MAVLINK_MAX_PACKET_LEN];
	const uint16_t length = mavlink_msg_to_send_buffer(frame, &msg);
	uint16_t done = 0;

	while (done < length && _port >= 0) {
		const ssize_t n = write(_port, frame + done, length - done);

		if (n > 0) {
			done += static_cast<uint16_t>(n);

		} else if (n < 0 && errno != EAGAIN && errno != EINTR) {
			return;

		} else {
			vyr_usleep(1000);
			read_port();
		}
	}
}

void Station::heartbeat()
{
	mavlink_heartbeat_t hb{};
	hb.type = MAV_TYPE_GCS;
	hb.autopilot = MAV_AUTOPILOT_INVALID;
	hb.system_status = MAV_STATE_ACTIVE;
	mavlink_message_t msg;
	mavlink_msg_heartbeat_encode(kStationSystem, kStationComponent, &msg, &hb);
	send(msg);
	_last_heartbeat = vyr_clock_us();
}

Position Station::vehicle() const
{
	vEDO::Subscription sub{ORB_ID(vehicle_global_position)};
	vehicle_global_position_s global{};
	sub.copy(&global);
	return {global.lat, global.lon, global.alt};
}

void Station::execute(const uint8_t *data, size_t size)
{
	Reader in(data, size);

	for (unsigned records = 0; records < kMaxRecords && !in.empty(); records++) {
		switch (in.u8() % kKinds) {
		case kParamSet: param_set(in); break;

		case kCommandLong: command_long(in); break;

		case kCommandInt: command_int(in); break;

		case kUpload: upload(in); break;

		default: pass((in.u8() % kMaxWaitTenths) * 100'000ull); break;
		}

		pass(kRecordUs);
	}

	pass(kSettleUs);
	restore();
}

void Station::param_set(Reader &in)
{
	const uint16_t index = in.u16();
	const uint32_t bits = in.u32();

	if (_params.empty()) {
		return;
	}

	const param_t p = _params[index % _params.size()];
	mavlink_param_set_t set{};
	set.target_system = kVehicleSystem;
	set.target_component = kVehicleComponent;
	strncpy(set.param_id, param_name(p), sizeof(set.param_id));
	set.param_type = param_type(p) == PARAM_TYPE_FLOAT ? MAV_PARAM_TYPE_REAL32 : MAV_PARAM_TYPE_INT32;
	memcpy(&set.param_value, &bits, sizeof(bits)); // an integer's bytes as they are
	mavlink_message_t msg;
	mavlink_msg_param_set_encode(kStationSystem, kStationComponent, &msg, &set);
	send(msg);
}

void Station::send_command(uint16_t command, const float (&params)[7])
{
	mavlink_command_long_t cmd{};
	cmd.param1 = params[0];
	cmd.param2 = params[1];
	cmd.param3 = params[2];
	cmd.param4 = params[3];
	cmd.param5 = params[4];
	cmd.param6 = params[5];
	cmd.param7 = params[6];
	cmd.command = command;
	cmd.target_system = kVehicleSystem;
	cmd.target_component = kVehicleComponent;
	mavlink_message_t msg;
	mavlink_msg_command_long_encode(kStationSystem, kStationComponent, &msg, &cmd);
	send(msg);
	note(command);
}

// What a command changes that outlasts the input and is set back after it.
void Station::note(uint16_t command)
{
	switch (command) {
	case MAV_CMD_DO_SET_HOME: _home_changed = true; break;

	case MAV_CMD_DO_CHANGE_SPEED: _speed_changed = true; break;

	case MAV_CMD_NAV_ROI:
	case MAV_CMD_DO_SET_ROI:
	case MAV_CMD_DO_SET_ROI_LOCATION:
	case MAV_CMD_DO_SET_ROI_WPNEXT_OFFSET: _roi_changed = true; break;

	default: break;
	}
}

void Station::command_long(Reader &in)
{
	const uint16_t command = kCommands[in.u8() % kCommandCount];
	const uint8_t place = in.u8();
	uint32_t bits[7];

	for (uint32_t &b : bits) {
		b = in.u32();
	}

	float params[7];

	for (int i = 0; i < 7; i++) {
		params[i] = as_float(bits[i]);
	}

	const Position here = vehicle();

	if (place & kPlaceNearby) {
		params[4] = static_cast<float>(here.lat + low_steps(bits[4]) * 1e-6);
		params[5] = static_cast<float>(here.lon + low_steps(bits[5]) * 1e-6);
	}

	if (place & kAltitudeNearby) {
		params[6] = here.alt + low_steps(bits[6]) * 0.1f;
	}

	send_command(command, params);
}

void Station::command_int(Reader &in)
{
	mavlink_command_int_t cmd{};
	cmd.command = kCommands[in.u8() % kCommandCount];
	const uint8_t place = in.u8();
	read_int_fields(in, place, vehicle(), false, cmd);
	cmd.frame = in.u8();
	cmd.target_system = kVehicleSystem;
	cmd.target_component = kVehicleComponent;
	mavlink_message_t msg;
	mavlink_msg_command_int_encode(kStationSystem, kStationComponent, &msg, &cmd);
	send(msg);
	note(cmd.command);
}

void Station::upload(Reader &in)
{
	_upload_type = in.u8() % 3;
	_upload_count = static_cast<uint16_t>(1 + in.u8() % kMaxItems);
	const Position here = vehicle();

	for (uint16_t seq = 0; seq < _upload_count; seq++) {
		mavlink_mission_item_int_t &item = _items[seq];
		item = {};
		item.command = kItemCommands[in.u8() % kItemCommandCount];
		item.frame = kItemFrames[in.u8() % kItemFrameCount];
		const uint8_t place = in.u8();
		const bool relative = item.frame == MAV_FRAME_GLOBAL_RELATIVE_ALT || item.frame == MAV_FRAME_GLOBAL_RELATIVE_ALT_INT;
		read_int_fields(in, place, here, relative, item);
		item.seq = seq;
		item.target_system = kVehicleSystem;
		item.target_component = kVehicleComponent;
		item.autocontinue = 1;
		item.mission_type = _upload_type;
	}

	mavlink_mission_count_t count{};
	count.target_system = kVehicleSystem;
	count.target_component = kVehicleComponent;
	count.count = _upload_count;
	count.mission_type = _upload_type;
	mavlink_message_t msg;
	mavlink_msg_mission_count_encode(kStationSystem, kStationComponent, &msg, &count);
	_upload_done = false;
	_lists_changed = true;
	send(msg);
	const uint64_t deadline = vyr_clock_us() + kUploadUs;

	while (!_upload_done && vyr_clock_us() < deadline) {
		pass(kStepUs);
	}

	_upload_done = true;
}

// Armed, in the air (the scripted world holds the vehicle where it is: the takeoff is over when
// its ramp is) and in Hold.
bool Station::take_off(uint64_t within_us)
{
	vEDO::Subscription status_sub{ORB_ID(vehicle_status)};
	vEDO::Subscription land_sub{ORB_ID(vehicle_land_detected)};
	vEDO::Subscription takeoff_sub{ORB_ID(takeoff_status)};
	const uint64_t deadline = vyr_clock_us() + within_us;
	uint64_t asked = 0;

	while (vyr_clock_us() < deadline) {
		vehicle_status_s status{};
		vehicle_land_detected_s land{};
		takeoff_status_s takeoff{};
		status_sub.copy(&status);
		land_sub.copy(&land);
		takeoff_sub.copy(&takeoff);
		const bool armed = status.arming_state == vehicle_status_s::ARMING_STATE_ARMED;
		const bool flying = armed && !land.landed && takeoff.takeoff_state == takeoff_status_s::TAKEOFF_STATE_FLIGHT;

		if (flying && status.nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER) {
			return true;
		}

		// Asked again while the checks still refuse it, after a landing, and in another mode.
		if (vyr_clock_us() >= asked + 2'000'000) {
			if (!armed || land.landed) {
				vyr_shell_run_line("commander takeoff");

			} else if (flying) {
				vyr_shell_run_line("commander mode auto:loiter");
			}

			asked = vyr_clock_us();
		}

		pass(100'000);
	}

	return false;
}

void Station::restore()
{
	for (size_t i = 0; i < _params.size(); i++) {
		uint32_t bits = 0;
		param_get(_params[i], &bits);

		if (bits != _param_values[i]) {
			::param_set(_params[i], &_param_values[i]);
		}
	}

	constexpr float kNaN = NAN;

	if (_lists_changed) {
		mavlink_mission_clear_all_t clear{};
		clear.target_system = kVehicleSystem;
		clear.target_component = kVehicleComponent;
		clear.mission_type = MAV_MISSION_TYPE_ALL;
		mavlink_message_t msg;
		mavlink_msg_mission_clear_all_encode(kStationSystem, kStationComponent, &msg, &clear);
		send(msg);
		_lists_changed = false;
	}

	if (_home_changed) {
		mavlink_command_int_t home{};
		home.command = MAV_CMD_DO_SET_HOME;
		home.param2 = home.param3 = home.param4 = kNaN;
		home.x = near(_home.lat, 0);
		home.y = near(_home.lon, 0);
		home.z = _home.alt;
		home.target_system = kVehicleSystem;
		home.target_component = kVehicleComponent;
		mavlink_message_t msg;
		mavlink_msg_command_int_encode(kStationSystem, kStationComponent, &msg, &home);
		send(msg);
		_home_changed = false;
	}

	if (_roi_changed) {
		send_command(MAV_CMD_DO_SET_ROI_NONE, {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN});
		_roi_changed = false;
	}

	if (_speed_changed) {
		send_command(MAV_CMD_DO_CHANGE_SPEED, {1.f, -1.f, -1.f, kNaN, kNaN, kNaN, kNaN});
		_speed_changed = false;
	}

	// Hold where the vehicle is (the pause of a reposition), or a new takeoff after a landing.
	send_command(MAV_CMD_DO_REPOSITION, {-1.f, 1.f, kNaN, kNaN, kNaN, kNaN, kNaN});
	pass(200'000);

	// One that does not come back (a mode kept by a failsafe) is no fault of its own: the next
	// inputs start where it is.
	if (!take_off(kTakeoffUs)) {
		fprintf(stderr, "station_input_fuzz: not back in a hover in Hold\n");
	}
}

} // namespace

int boot()
{
	static Station station;
	g_station = &station;
	return station.boot();
}

int run(const uint8_t *data, size_t size)
{
	return g_station->run(data, size);
}

} // namespace station_fuzz
