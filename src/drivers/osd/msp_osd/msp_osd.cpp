/*
 * The MSP OSD driver (see msp_osd.hpp).
 */
#define MODULE_NAME "msp_osd"

#include "msp_osd.hpp"

#include <containers/LockGuard.hpp>
#include <vyr/fs.h>
#include <vyr/serial.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/module_usage.h>

#include <fcntl.h>
#include <new>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>

// Runs the on-screen display as a periodic work item: the start verb builds one object, and each
// cycle opens the serial port if needed, sends a pending channel change, takes in received frames
// and redraws the screen. Frames leave through the two Send() wrappers, which count results, and
// arrive through Receive(), which files the transmitter's records by message id. Those records are
// shared with the shell's thread, where the channel and status verbs use them, so access goes
// through _vtx_mutex. A channel change needs the configuration first and then the band table
// before it can be accepted.
extern "C" int msp_osd_main(int argc, char *argv[]);

using namespace msp_osd;

namespace
{

// Frames handled in one cycle at most: a port that keeps failing its reads cannot hold the queue.
constexpr int kMaxFramesPerCycle = 64;

// Gives the byte count, or the failed call's negative result, which MspV1::Receive() turns into
// -EIO; that ends the cycle's receive loop.
int port_bytes_waiting(int fd)
{
	int n = 0;
	const int r = vyr_ioctl(fd, FIONREAD, reinterpret_cast<unsigned long>(&n));
	return r < 0 ? r : n;
}

int port_read(int fd, uint8_t *buffer, size_t size)
{
	return static_cast<int>(vyr_read(fd, buffer, size));
}

// On the non-blocking port the count can be less than size; it is passed on as it is because MspV1
// reports a frame as sent only when every byte was written.
int port_write(int fd, const uint8_t *buffer, size_t size)
{
	return static_cast<int>(vyr_write(fd, buffer, size));
}

// Positional initialisation: the order must follow the members of MspIo.
const MspIo kPortIo{port_bytes_waiting, port_read, port_write};

// The record starts zeroed and the result of copy() is ignored, so when nothing is copied the
// callers work on zeros, not on stack contents.
template<class T>
T copy_of(vEDO::Subscription &sub)
{
	T record{};
	sub.copy(&record);
	return record;
}

} // namespace

MspOsd::MspOsd(const char *device) :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, vyr::wq_configurations::lp_default)
{
	vyr_mutex_init(&_vtx_mutex);
	// _device is zero-initialised and its last byte is left alone, so the path stays terminated.
	strncpy(_device, device, sizeof(_device) - 1);
	// Sets the display's period and dwell before the first cycle; later calls come from Run() when
	// parameters change.
	updateParams();
	VYR_INFO("MSP OSD running on %s", _device);
}

MspOsd::~MspOsd()
{
	// Comes first because a cycle uses the port and the mutex released below.
	Deinit();

	if (_msp_fd >= 0) {
		vyr_close(_msp_fd);
	}

	vyr_mutex_destroy(&_vtx_mutex);
}

// Parses the flags, then creates and schedules the object. Returns -1 with nothing stored or
// scheduled when a flag is unknown, the device is missing or too long, or the allocation fails.
int MspOsd::task_spawn(int argc, char *argv[])
{
	int myoptind = 1;
	const char *myoptarg = nullptr;
	const char *device = nullptr;
	bool error = false;
	int ch;

	while ((ch = vyr_getopt(argc, argv, "d:", &myoptind, &myoptarg)) != EOF) {
		if (ch == 'd') {
			device = myoptarg;

		} else {
			VYR_WARN("unrecognized flag");
			// Parsing goes on after a bad flag, so further bad flags and a missing device are
			// reported in the same run.
			error = true;
		}
	}

	if (device == nullptr || device[0] == '\0') {
		VYR_ERR("Missing device");
		error = true;
	}

	if (error) {
		return -1;
	}

	// The terminator needs a place too: with 64 bytes, a path of 63 characters fits and one of 64
	// is refused here instead of being cut short by the constructor.
	if (strlen(device) >= sizeof(_device)) {
		VYR_ERR("device path too long");
		return -1;
	}

	MspOsd *instance = new (std::nothrow) MspOsd(device);

	if (instance == nullptr) {
		VYR_ERR("alloc failed");
		return -1;
	}

	// The object is published before it is scheduled, so it can already be found when the first
	// cycle runs.
	_object.store(instance);
	_task_id = task_id_is_work_queue;
	instance->ScheduleOnInterval(kCycleUs);
	return 0;
}

void MspOsd::updateParams()
{
	ModuleParams::updateParams();
	// Widened to 64 bits before the scaling by 1000, which could overflow an int: 3000000 would
	// become 3000000000.
	_display.set_period(static_cast<uint64_t>(_param_osd_scroll_rate.get()) * 1000);
	_display.set_dwell(static_cast<uint64_t>(_param_osd_dwell_time.get()) * 1000);
}

// Opens and configures the port. Each failure closes the descriptor again, so Run() can retry
// every cycle without leaking one; _msp_fd is set only for a fully configured port.
bool MspOsd::open_port()
{
	// Non-blocking, so that a stalled port does not hold up the work queue this item shares.
	const int fd = vyr_open(_device, O_RDWR | O_NONBLOCK);

	if (fd < 0) {
		return false;
	}

	struct termios t {};

	if (vyr_tcgetattr(fd, &t) < 0) {
		vyr_close(fd);
		return false;
	}

	// 8N1, no flow control, raw both ways.
	t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
	t.c_cflag |= CS8 | CREAD | CLOCAL;
	t.c_lflag &= ~(ECHO | ECHOE | ECHONL | ICANON | IEXTEN | ISIG);
	// Frames are binary, so input must not be altered: ISTRIP would clear the top bit, ICRNL would
	// turn 0x0D into 0x0A, and IXON would swallow 0x11 and 0x13.
	t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
	t.c_oflag &= ~OPOST;

	if (vyr_cfsetispeed(&t, kBaudrate) < 0 || vyr_cfsetospeed(&t, kBaudrate) < 0
	    || vyr_tcsetattr(fd, TCSANOW, &t) < 0) {
		vyr_close(fd);
		return false;
	}

	_msp_fd = fd;
	// Also drops a header held from an earlier descriptor.
	_msp.bind(fd, kPortIo);
	return true;
}

// Takes the size from MspV1's descriptor table, so an id missing there counts as an unsuccessful
// send.
bool MspOsd::Send(uint8_t message_id, const void *payload)
{
	const bool sent = _msp.Send(message_id, payload);
	(sent ? _performance_data.successful_sends : _performance_data.unsuccessful_sends)++;
	return sent;
}

bool MspOsd::Send(uint8_t message_id, const void *payload, uint32_t size)
{
	const bool sent = _msp.Send(message_id, payload, size);
	(sent ? _performance_data.successful_sends : _performance_data.unsuccessful_sends)++;
	return sent;
}

// Sends the selection made by set_channel(), if one is pending. The request is built under the
// lock and written after it is released, so a slow write does not keep the shell's thread waiting.
void MspOsd::send_vtx_channel()
{
	msp_get_vtx_config_t request{};
	{
		LockGuard guard(_vtx_mutex);

		if (!change_channel) {
			return;
		}

		request.vtx_type = 5;
		request.band = vtx_config.user_band;
		request.channel = vtx_config.user_channel;
		request.power_index = 0;
		request.pit_mode = vtx_config.pit_mode;
		request.freq = 0;
		request.device_ready = 0;
		request.low_power_disarm = vtx_config.low_power_disarm;
		// Cleared under the same lock as the copy: a channel chosen during the write below sets it
		// again and goes out in the next cycle.
		change_channel = false;
	}
	Send(MSP_VTX_CONFIG, &request, sizeof(request));
}

// Takes in waiting frames until none is complete, the port fails or kMaxFramesPerCycle is reached.
// Dropped frames use up a turn as well, which bounds the loop when reads keep failing.
void MspOsd::Receive()
{
	uint8_t payload[MspV1::kReceiveBuffer];

	for (int frames = 0; frames < kMaxFramesPerCycle; frames++) {
		uint8_t id = 0;
		const int size = _msp.Receive(payload, &id);

		// No complete frame waits, or the port cannot be asked: a further call in this cycle would
		// bring nothing.
		if (size == -EAGAIN || size == -EIO) {
			return;
		}

		// A bad checksum or a short read cost only that frame; good ones may follow.
		if (size < 0) {
			continue;
		}

		// Taken per frame, so the shell's thread can get in between two records.
		LockGuard guard(_vtx_mutex);

		switch (id) {
		case MSP_SET_VTX_CONFIG:
			// Only the exact length of 15 bytes is accepted; another layout would put values in
			// the wrong fields.
			if (size == sizeof(vtx_config)) {
				memcpy(&vtx_config, payload, sizeof(vtx_config));
				has_vtx_config = true;
			}

			break;

		case MSP_SET_VTXTABLE_BAND: {
				msp_set_vtxtable_band_t band{};
				// Copies the smaller of the two sizes: a short record leaves its missing fields
				// zero, and a long one cannot write past the struct.
				memcpy(&band, payload, static_cast<size_t>(size) < sizeof(band) ? static_cast<size_t>(size) : sizeof(band));

				// Bands count from 1 and index the array from 0. The name must be 8 bytes long
				// because the packed struct has the letter, count and frequencies at fixed offsets
				// behind it; 8 is also the length of the frequency array.
				if (band.band >= 1 && band.band <= kBands && band.band_name_length == 8 && band.channel_count <= 8) {
					vtx_bands[band.band - 1] = band;

					// The table counts as complete when the band numbered band_count arrives, say
					// band 5 of 5. A band received before the configuration is stored but cannot
					// set the flag.
					if (has_vtx_config && band.band == vtx_config.band_count) {
						has_vtx_bands = true;
					}
				}

				break;
			}

		case MSP_SET_VTXTABLE_POWERLEVEL: {
				msp_set_vtxtable_powerlevel_t level{};
				memcpy(&level, payload, static_cast<size_t>(size) < sizeof(level) ? static_cast<size_t>(size) : sizeof(level));

				// Levels count from 1 like the bands. The label length is not checked here, so
				// readers must limit it, as print_status() does.
				if (level.index >= 1 && level.index <= kPowerLevels) {
					power_levels[level.index - 1] = level;
					has_power_config = true;
				}

				break;
			}

		default:
			break;
		}
	}
}

void MspOsd::Run()
{
	// Nothing of the object is used after exit_and_cleanup(); the cycle ends at once.
	if (should_exit()) {
		ScheduleClear();
		exit_and_cleanup();
		return;
	}

	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		updateParams();
	}

	if (!_is_initialized) {
		if (!open_port()) {
			// Stays set after a later success, so the status verb still shows that opening once
			// failed. The failed cycle is counted in _runs, and the next one tries again.
			_performance_data.initialization_problems = true;
			_runs.fetch_add(1);
			return;
		}

		_is_initialized = true;
	}

	// Before Receive(), since a received configuration overwrites vtx_config and with it the
	// channel chosen there.
	send_vtx_channel();
	Receive();

	bool request_config;
	{
		LockGuard guard(_vtx_mutex);
		// Checked after Receive(), so a configuration that arrived in this cycle already stops the
		// request.
		request_config = !has_vtx_config;
	}

	if (request_config) {
		Send(MSP_VTX_CONFIG, nullptr, 0);
	}

	if (_param_osd_symbols.get() != 0) {
		draw();
	}

	_runs.fetch_add(1);
}

// Builds one screen: a clear, the elements, then the draw command, which must stay last. Topics
// used by several elements are copied once, so for example position, satellites and altitude come
// from the same GPS record.
void MspOsd::draw()
{
	const hrt_abstime now = hrt_absolute_time();

	const uint8_t heartbeat = MSP_DP_HEARTBEAT;
	Send(MSP_CMD_DISPLAYPORT, &heartbeat, 1);
	const uint8_t clear = MSP_DP_CLEAR_SCREEN;
	Send(MSP_CMD_DISPLAYPORT, &clear, 1);

	// Status line.
	const vehicle_status_s vehicle_status = copy_of<vehicle_status_s>(_vehicle_status_sub);
	const vehicle_attitude_s vehicle_attitude = copy_of<vehicle_attitude_s>(_vehicle_attitude_sub);
	log_message_s log_message{};
	// update() reports only a message not yet seen; otherwise a null pointer goes to the status
	// line, and old text is not handed over again every cycle.
	const bool new_log_message = _log_message_sub.update(&log_message);
	msp_rendor_status_line_t status_line{};
	status_line.subCommand = MSP_DP_WRITE_STRING;
	status_line.screenYPosition = 2;
	status_line.screenXPosition = 20;
	status_line.iconAttrs = 0;
	status_line.iconIndex = SYM_HEADING_LINE;
	status_line.text = construct_display_message(vehicle_status, vehicle_attitude, new_log_message ? &log_message : nullptr,
			   _param_osd_log_level.get(), _display, _status_line, now);
	Send(MSP_CMD_DISPLAYPORT, &status_line, sizeof(status_line));

	const msp_fc_variant_t variant = construct_FC_VARIANT();
	Send(MSP_FC_VARIANT, &variant, sizeof(variant));

	const input_rc_s input_rc = copy_of<input_rc_s>(_input_rc_sub);

	// enabled() tests one bit of OSD_SYMBOLS: bit 11 is the value 2048. The battery, pitch and
	// roll elements are sent without such a test.
	if (enabled(11)) {
		const msp_rendor_rssi_t rssi = construct_rendor_RSSI(input_rc);
		Send(MSP_CMD_DISPLAYPORT, &rssi, sizeof(rssi));
	}

	const battery_status_s battery = copy_of<battery_status_s>(_battery_status_sub);
	const msp_battery_state_t battery_state = construct_BATTERY_STATE(battery);
	Send(MSP_BATTERY_STATE, &battery_state);
	const msp_rendor_battery_state_t battery_element = construct_rendor_BATTERY_STATE(battery);
	Send(MSP_CMD_DISPLAYPORT, &battery_element, sizeof(battery_element));

	const sensor_gps_s gps = copy_of<sensor_gps_s>(_vehicle_gps_position_sub);

	if (enabled(2)) {
		const msp_rendor_latitude_t latitude = construct_rendor_GPS_LAT(gps);
		Send(MSP_CMD_DISPLAYPORT, &latitude, sizeof(latitude));
	}

	if (enabled(3)) {
		const msp_rendor_longitude_t longitude = construct_rendor_GPS_LON(gps);
		Send(MSP_CMD_DISPLAYPORT, &longitude, sizeof(longitude));
	}

	if (enabled(4)) {
		const msp_rendor_satellites_used_t satellites = construct_rendor_GPS_NUM(gps);
		Send(MSP_CMD_DISPLAYPORT, &satellites, sizeof(satellites));
	}

	if (enabled(6)) {
		const home_position_s home = copy_of<home_position_s>(_home_position_sub);
		const vehicle_global_position_s global = copy_of<vehicle_global_position_s>(_vehicle_global_position_sub);
		const msp_rendor_distanceToHome_t distance = construct_rendor_distanceToHome(home, global, now);
		Send(MSP_CMD_DISPLAYPORT, &distance, sizeof(distance));
	}

	const msp_rendor_pitch_t pitch = construct_rendor_PITCH(vehicle_attitude);
	Send(MSP_CMD_DISPLAYPORT, &pitch, sizeof(pitch));
	const msp_rendor_roll_t roll = construct_rendor_ROLL(vehicle_attitude);
	Send(MSP_CMD_DISPLAYPORT, &roll, sizeof(roll));

	if (enabled(12)) {
		const vehicle_local_position_s local = copy_of<vehicle_local_position_s>(_vehicle_local_position_sub);
		const msp_rendor_altitude_t altitude = construct_ALTITUDE(gps, local);
		Send(MSP_CMD_DISPLAYPORT, &altitude, sizeof(altitude));
	}

	// Stick positions go out only while the vehicle is not armed.
	if (_param_osd_rc_stick.get() == 1 && vehicle_status.arming_state != vehicle_status_s::ARMING_STATE_ARMED) {
		const msp_rc_t rc = construct_RC(input_rc);
		Send(MSP_RC, &rc);
	}

	const msp_status_t status = construct_STATUS(vehicle_status);
	Send(MSP_STATUS, &status, sizeof(status));

	const uint8_t draw_screen = MSP_DP_DRAW_SCREEN;
	Send(MSP_CMD_DISPLAYPORT, &draw_screen, 1);
}

// Runs in the shell's thread and only records the choice; send_vtx_channel() sends it in the next
// cycle. For "r3" the letter becomes 'R', the number 3, and the frequency is entry 2 of the band
// with that letter.
int MspOsd::set_channel(const char *channel)
{
	LockGuard guard(_vtx_mutex);

	if (!has_vtx_bands) {
		return -2;
	}

	char letter = channel[0];

	if (letter >= 'a' && letter <= 'z') {
		letter = static_cast<char>(letter - 'a' + 'A');
	}

	// The channel number: decimal digits after the letter, nothing else.
	const char *digits = channel[0] != '\0' ? channel + 1 : channel;
	unsigned number = 0;
	// An empty string or a letter alone leaves no digits and is refused.
	bool valid = digits[0] != '\0';

	for (const char *c = digits; *c != '\0' && valid; c++) {
		// The limit keeps the number from overflowing: "1000" fails at its fourth digit, where the
		// number is already 100.
		valid = *c >= '0' && *c <= '9' && number < 100;
		number = number * 10 + static_cast<unsigned>(*c - '0');
	}

	// channel_count comes from the transmitter, so the array's length of 8 is checked as well;
	// number - 1 is then a valid index.
	if (!valid || number < 1 || number > vtx_config.channel_count || number > 8) {
		return -1;
	}

	for (const msp_set_vtxtable_band_t &band : vtx_bands) {
		// Number 0 marks a slot for which no band has arrived.
		if (band.band == 0 || band.band_letter != static_cast<uint8_t>(letter)) {
			continue;
		}

		const uint16_t frequency = band.frequency[number - 1];

		if (frequency == 0) {
			return -1;
		}

		vtx_config.user_band = band.band;
		vtx_config.user_channel = static_cast<uint8_t>(number);
		vtx_config.user_freq = frequency;
		change_channel = true;
		return 0;
	}

	return -1;
}

// Holds the lock while it prints the transmitter's state, so the lines describe one consistent
// record.
int MspOsd::print_status()
{
	VYR_INFO("Running on %s", _device);
	VYR_INFO("\tinitialized: %d", _is_initialized);
	VYR_INFO("\tinitialization issues: %d", _performance_data.initialization_problems);
	VYR_INFO("\tscroll rate: %d", static_cast<int>(_param_osd_scroll_rate.get()));
	VYR_INFO("\tsuccessful sends: %lu", _performance_data.successful_sends);
	VYR_INFO("\tunsuccessful sends: %lu", _performance_data.unsuccessful_sends);

	LockGuard guard(_vtx_mutex);

	if (!has_vtx_config) {
		VYR_INFO("No VTX Configuration available, can't do channel switching");
		return 0;
	}

	VYR_INFO("=== VTX Configuration ===");

	// user_band comes from the transmitter and is checked before it is used as an index; without a
	// usable table entry the bare numbers are printed.
	if (has_vtx_bands && vtx_config.user_band >= 1 && vtx_config.user_band <= kBands) {
		VYR_INFO("Channel: %c%u", vtx_bands[vtx_config.user_band - 1].band_letter, vtx_config.user_channel);

	} else {
		VYR_INFO("Band: %u", vtx_config.user_band);
		VYR_INFO("Channel: %u", vtx_config.user_channel);
	}

	VYR_INFO("Frequency: %u MHz", vtx_config.user_freq);

	if (has_power_config && vtx_config.power_level >= 1 && vtx_config.power_level <= kPowerLevels) {
		const msp_set_vtxtable_powerlevel_t &level = power_levels[vtx_config.power_level - 1];
		// The label has no terminator and its length field is as received, so the print is limited
		// to the 3 bytes stored.
		const int length = level.power_label_length < sizeof(level.power_label_name)
				   ? level.power_label_length : static_cast<int>(sizeof(level.power_label_name));
		VYR_INFO("Transmit power: %.*s mW", length, reinterpret_cast<const char *>(level.power_label_name));

	} else {
		VYR_INFO("Power Level: %u/%u", vtx_config.power_level, vtx_config.power_count);
	}

	VYR_INFO("PIT Mode: %s", vtx_config.pit_mode ? "On" : "Off");

	switch (vtx_config.low_power_disarm) {
	case 0: VYR_INFO("Low Power Disarm: Off"); break;

	case 1: VYR_INFO("Low Power Disarm: Always"); break;

	case 2: VYR_INFO("Low Power Disarm: Until First Arm"); break;

	default: VYR_INFO("Low Power Disarm: Unknown (%u)", vtx_config.low_power_disarm); break;
	}

	VYR_INFO("PIT Frequency: %u MHz", vtx_config.pit_freq);
	return 0;
}

int MspOsd::custom_command(int argc, char *argv[])
{
	if (strcmp(argv[0], "channel") != 0) {
		return 0;
	}

	if (argc < 2) {
		VYR_INFO("Please provide a channel");
		return -1;
	}

	MspOsd *instance = get_instance();

	if (!is_running() || instance == nullptr) {
		VYR_INFO("not running");
		return -1;
	}

	// Maps the result to a message: -2 means that the band table is not complete yet, any other
	// failure that the name matched no usable channel.
	switch (instance->set_channel(argv[1])) {
	case 0:
		return 0;

	case -2:
		VYR_ERR("No VTX Channel table available");
		return -1;

	default:
		VYR_ERR("Channel not found");
		return -1;
	}
}

int MspOsd::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("msp_osd", "driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAM_STRING('d', nullptr, "<file:dev>", "Serial device", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	PRINT_MODULE_USAGE_COMMAND_DESCR("channel", "Change VTX channel");
	PRINT_MODULE_USAGE_ARG("<band><channel>", "Band letter and channel number, e.g. R3", false);
	return 0;
}

int msp_osd_main(int argc, char *argv[])
{
	return MspOsd::main(argc, argv);
}
