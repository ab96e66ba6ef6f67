/*
 * The scanning RC input driver (RCInput.hpp).
 */
#define MODULE_NAME "rc_input"

#include "RCInput.hpp"

#include <drivers/rc/common/SingleProtocolRc.hpp>
#include <lib/rc/crsf.h>
#include <lib/rc/decoder_claim.h>
#include <lib/rc/dsm.h>
#include <lib/rc/ghst.h>
#include <lib/rc/sbus.h>
#include <lib/rc/st24.h>
#include <lib/rc/sumd.h>
#include <vEDO/print_message.hpp>
#include <vyr/fs.h>
#include <vyr/serial.h>
#include <vyr_platform_common/module_usage.h>

#include <fcntl.h>
#include <math.h>
#include <new>
#include <string.h>

// Runs a state machine that finds the RC protocol on a serial port and turns its frames into
// input_rc records. task_spawn claims the shared decoders, builds the one instance and schedules
// it; the first Run opens the port and later ones read it and serve the current protocol. A window
// starts with a cycle that only sets up the port, then passes bytes to a decode method, and ends
// by moving to the next protocol unless a frame with valid channels has locked it. The decode
// methods share _raw_rc_values and go through fill_rc_in, which empties that array again for the
// next frame.
extern "C" int rc_input_main(int argc, char *argv[]);

namespace
{

constexpr char kDefaultDevice[] = "/dev/ttyS4";
// The driver's claim on the decoders: one object, as claims compare owners by address.
constexpr char kDecoderOwner[] = MODULE_NAME;
// Marks a channel that has no value; fill_rc_in does not count such a channel as valid.
constexpr uint16_t kNoValue = UINT16_MAX;

// Opens the port and closes it again at once, so that a wrong path fails in task_spawn with a
// message to the caller and not later on the work queue.
bool accessible(const char *path)
{
	const int fd = vyr_open(path, O_RDWR | O_NONBLOCK);

	if (fd < 0) {
		return false;
	}

	vyr_close(fd);
	return true;
}

} // namespace

RCInput::RCInput(const char *device) :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, vyr::serial_port_to_wq(device)),
	_cycle_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle time")),
	_publish_interval_perf(perf_alloc(PC_INTERVAL, MODULE_NAME": publish interval"))
{
	// _device starts zeroed and its last byte is never written, so the copy stays terminated.
	strncpy(_device, device, sizeof(_device) - 1);

	for (uint16_t &v : _raw_rc_values) {
		v = kNoValue;
	}

	const int32_t proto = _param_rc_input_proto.get();

	// A fixed protocol starts in its own window. With -1 the scan starts from the default state,
	// SBUS.
	if (proto >= RC_SCAN_NONE && proto <= RC_SCAN_GHST) {
		_rc_scan_state = static_cast<RC_SCAN>(proto);
	}
}

RCInput::~RCInput()
{
	// The work item is taken off its queue first, so that no cycle runs while the decoders and
	// telemetry objects it uses go away.
	Deinit();
	dsm_deinit();
	rc_decoders_release(RC_DECODERS_ALL, kDecoderOwner);
	delete _crsf_telemetry;
	delete _ghst_telemetry;
	perf_free(_cycle_perf);
	perf_free(_publish_interval_perf);
}

int RCInput::task_spawn(int argc, char *argv[])
{
	const char *device = kDefaultDevice;

	if (rc_single::device_option(argc, argv, &device) != 0) {
		print_usage("unrecognized flag");
		return -EINVAL;
	}

	if (device == nullptr || device[0] == '\0') {
		VYR_ERR("valid device required");
		return -EINVAL;
	}

	// _device holds 20 bytes, so a path may have at most 19 characters and the terminator.
	if (strlen(device) >= sizeof(_device) || !accessible(device)) {
		VYR_ERR("invalid device (-d) %s", device);
		return -EINVAL;
	}

	// The scan may feed any decoder, whose state is shared with the single-protocol drivers.
	RcDecoderFamily busy = RC_DECODER_SBUS;

	if (rc_decoders_claim(RC_DECODERS_ALL, kDecoderOwner, &busy) != 0) {
		const char *owner = rc_decoder_owner(busy); // may have let go since
		VYR_ERR("%s decoder in use by %s", rc_decoder_name(busy), owner != nullptr ? owner : "another driver");
		return -EBUSY;
	}

	RCInput *instance = new (std::nothrow) RCInput(device);

	if (instance == nullptr) {
		// No instance exists whose destructor would give the claim back, so it is released here.
		rc_decoders_release(RC_DECODERS_ALL, kDecoderOwner);
		VYR_ERR("alloc failed");
		return -ENOMEM;
	}

	// The instance is registered before its first cycle is scheduled, so that status and stop can
	// find it.
	_object.store(instance);
	_task_id = task_id_is_work_queue;
	instance->start();
	return 0;
}

void RCInput::start()
{
	ScheduleOnInterval(_current_update_interval);
}

int RCInput::init()
{
	// The descriptor from dsm_init serves every protocol; later windows only change the line
	// settings on it.
	_rcs_fd = dsm_init(_device);

	if (_rcs_fd < 0) {
		return -1;
	}

	if (sbus_config(_rcs_fd, false) != 0) {
		return -1;
	}

	rc_io_invert(false);
	return 0;
}

void RCInput::rc_io_invert(bool invert)
{
	vyr_ioctl(_rcs_fd, TIOCSINVERT, invert ? (SER_INVERT_ENABLED_RX | SER_INVERT_ENABLED_TX) : 0);
}

void RCInput::set_rc_scan_state(RC_SCAN new_state)
{
	const int32_t proto = _param_rc_input_proto.get();

	// A parameter of 0 or more overrides the state asked for. With 6 (CRSF), an expired CRSF
	// window asks for GHST but gets CRSF again; a number above GHST gives RC_SCAN_NONE.
	if (proto >= 0) {
		_rc_scan_state = (proto >= RC_SCAN_PPM && proto <= RC_SCAN_GHST) ? static_cast<RC_SCAN>(proto) : RC_SCAN_NONE;

	} else {
		_rc_scan_state = new_state;
	}

	// Zero means that the window has not begun: the next cycle sets up the port before anything is
	// decoded.
	_rc_scan_begin = 0;
	_rc_scan_locked = false;
}

void RCInput::begin_window(hrt_abstime now)
{
	_rc_scan_begin = now;
	vyr_tcflush(_rcs_fd, TCIFLUSH);
	// Run has already read into this buffer in the same cycle, under the previous protocol's line
	// settings, so those bytes are dropped.
	memset(_rcs_buf, 0, sizeof(_rcs_buf));
}

// Copies one decoded frame into _input_rc and derives signal strength and loss from it. The
// callers lock the scan only when the number returned is above 0. Here rssi -1 means that the
// protocol delivered no strength of its own.
int RCInput::fill_rc_in(uint16_t raw_rc_count_local, uint16_t raw_rc_values_local[input_rc_s::RC_INPUT_MAX_CHANNELS],
			hrt_abstime now, bool frame_drop, bool failsafe, unsigned frame_drops, int rssi)
{
	const unsigned count = raw_rc_count_local < input_rc_s::RC_INPUT_MAX_CHANNELS ? raw_rc_count_local :
			       input_rc_s::RC_INPUT_MAX_CHANNELS;
	int valid_chans = 0;

	for (unsigned i = 0; i < input_rc_s::RC_INPUT_MAX_CHANNELS; i++) {
		// Slots past the count become 0, while a channel inside the count without a value keeps
		// kNoValue.
		_input_rc.values[i] = i < count ? raw_rc_values_local[i] : 0;

		if (i < count && raw_rc_values_local[i] != kNoValue) {
			valid_chans++;
		}

		// The array is shared by all decoders. Emptying it keeps a shorter next frame from showing
		// channels of this one.
		raw_rc_values_local[i] = kNoValue;
	}

	_input_rc.channel_count = static_cast<uint8_t>(count);
	_input_rc.timestamp = now;
	_input_rc.timestamp_last_signal = now;
	_input_rc.rc_ppm_frame_length = 0;

	if (rssi == -1) {
		const int32_t channel = _param_rc_rssi_pwm_chan.get();

		if (channel > 0 && channel <= static_cast<int32_t>(count)) {
			const int32_t min = _param_rc_rssi_pwm_min.get();
			const int32_t range = _param_rc_rssi_pwm_max.get() - min;
			// Scales the channel to percent with integer division. For a channel at 982 and a
			// range of 900 to 1100 this gives 82 * 100 / 200 = 41. Equal limits give 0, which
			// avoids a division by zero.
			rssi = range != 0 ? ((static_cast<int32_t>(_input_rc.values[channel - 1]) - min) * 100) / range : 0;
			rssi = rssi < 0 ? 0 : (rssi > 100 ? 100 : rssi);

		} else {
			// 255 stands for no strength known: none from the protocol and no usable channel
			// chosen.
			rssi = 255;
		}
	}

	_input_rc.rssi = valid_chans > 0 ? rssi : 0;
	_input_rc.rc_failsafe = failsafe;
	_input_rc.rc_lost = valid_chans == 0;
	_input_rc.rc_lost_frame_count = static_cast<uint16_t>(frame_drops);
	_input_rc.rc_total_frame_count = 0;
	return valid_chans;
}

// Returns true for any parsed frame, which makes Run publish it; the lock needs at least one valid
// channel as well. The other decode methods keep these two apart in the same way.
bool RCInput::decode_sbus(hrt_abstime now, int bytes)
{
	bool sbus_failsafe = false;
	bool sbus_frame_drop = false;
	unsigned frame_drops = 0;

	if (!sbus_parse(now, _rcs_buf, static_cast<unsigned>(bytes), _raw_rc_values, &_raw_rc_count, &sbus_failsafe,
			&sbus_frame_drop, &frame_drops, input_rc_s::RC_INPUT_MAX_CHANNELS)) {
		return false;
	}

	_input_rc.input_source = input_rc_s::RC_INPUT_SOURCE_VYRFMU_SBUS;

	if (fill_rc_in(_raw_rc_count, _raw_rc_values, now, sbus_frame_drop, sbus_failsafe, frame_drops) > 0) {
		_rc_scan_locked = true;
	}

	return true;
}

bool RCInput::decode_dsm(hrt_abstime now, int bytes)
{
	bool dsm_11_bit = false;
	unsigned frame_drops = 0;
	int8_t dsm_rssi = 0;

	if (!dsm_parse(now, _rcs_buf, static_cast<unsigned>(bytes), _raw_rc_values, &_raw_rc_count, &dsm_11_bit,
		       &frame_drops, &dsm_rssi, input_rc_s::RC_INPUT_MAX_CHANNELS)) {
		return false;
	}

	_input_rc.input_source = input_rc_s::RC_INPUT_SOURCE_VYRFMU_DSM;

	if (fill_rc_in(_raw_rc_count, _raw_rc_values, now, false, false, frame_drops, dsm_rssi) > 0) {
		_rc_scan_locked = true;
	}

	return true;
}

bool RCInput::decode_st24(hrt_abstime now, int bytes)
{
	uint8_t st24_rssi = 0;
	uint8_t lost_count = 0;
	int ret = ST24_RESULT_UNSYNCED;

	for (int i = 0; i < bytes; i++) {
		// The decoder takes one byte at a time and keeps its state between calls, so a packet may
		// be spread over several cycles. Each pass overwrites ret.
		ret = st24_decode(_rcs_buf[i], &st24_rssi, &lost_count, &_raw_rc_count, _raw_rc_values,
				  input_rc_s::RC_INPUT_MAX_CHANNELS);
	}

	// Only a packet that ends with the last byte read counts.
	if (ret != ST24_RESULT_CHANNELS) {
		return false;
	}

	if (lost_count != 0) {
		// The receiver lost the transmitter: the last channels stay, marked lost.
		_input_rc.rc_lost = true;
		// timestamp_last_signal is left alone, so Run goes on measuring the silence from the last
		// good packet and can still drop the lock.
		_input_rc.timestamp = now;

		// The decoder may have filled the array with this packet's channels, which must not reach
		// the next frame.
		for (uint16_t &v : _raw_rc_values) {
			v = kNoValue;
		}

		return true;
	}

	_input_rc.input_source = input_rc_s::RC_INPUT_SOURCE_VYRFMU_ST24;

	if (fill_rc_in(_raw_rc_count, _raw_rc_values, now, false, false, 0, st24_rssi) > 0) {
		_rc_scan_locked = true;
	}

	return true;
}

bool RCInput::decode_sumd(hrt_abstime now, int bytes)
{
	uint8_t sumd_rssi = 0;
	uint8_t rx_count = 0;
	bool sumd_failsafe = false;
	int ret = SUMD_RESULT_UNSYNCED;

	for (int i = 0; i < bytes; i++) {
		ret = sumd_decode(_rcs_buf[i], &sumd_rssi, &rx_count, &_raw_rc_count, _raw_rc_values,
				  input_rc_s::RC_INPUT_MAX_CHANNELS, &sumd_failsafe);
	}

	// Only a packet that ends with the last byte read counts.
	if (ret != SUMD_RESULT_CHANNELS) {
		return false;
	}

	_input_rc.input_source = input_rc_s::RC_INPUT_SOURCE_VYRFMU_SUMD;

	if (fill_rc_in(_raw_rc_count, _raw_rc_values, now, false, sumd_failsafe, 0, sumd_rssi) > 0) {
		_rc_scan_locked = true;
	}

	return true;
}

bool RCInput::decode_crsf(hrt_abstime now, int bytes)
{
	if (!crsf_parse(now, _rcs_buf, static_cast<unsigned>(bytes), _raw_rc_values, &_raw_rc_count,
			input_rc_s::RC_INPUT_MAX_CHANNELS)) {
		return false;
	}

	_input_rc.input_source = input_rc_s::RC_INPUT_SOURCE_VYRFMU_CRSF;
	const bool valid = fill_rc_in(_raw_rc_count, _raw_rc_values, now, false, false, 0) > 0;

	// This test has to come before the lock is set below, or a first valid frame would lock the
	// scan without telemetry. The object survives a lost lock and is used again when CRSF is found
	// anew.
	if (!_rc_scan_locked && _crsf_telemetry == nullptr) {
		_crsf_telemetry = new (std::nothrow) CRSFTelemetry(_rcs_fd);
	}

	if (valid) {
		_rc_scan_locked = true;
	}

	// Telemetry gets its turn only after a decoded frame, so nothing is sent while the receiver is
	// silent.
	if (_crsf_telemetry != nullptr) {
		_crsf_telemetry->update(now);
	}

	return true;
}

bool RCInput::decode_ghst(hrt_abstime now, int bytes)
{
	ghstLinkStatistics_t link{};
	// If the parser leaves this at -1, fill_rc_in falls back to the RSSI channel.
	link.rssi_pct = -1;

	if (!ghst_parse(now, _rcs_buf, static_cast<unsigned>(bytes), _raw_rc_values, &link, &_raw_rc_count,
			input_rc_s::RC_INPUT_MAX_CHANNELS)) {
		return false;
	}

	_input_rc.input_source = input_rc_s::RC_INPUT_SOURCE_VYRFMU_GHST;
	const bool valid = fill_rc_in(_raw_rc_count, _raw_rc_values, now, false, false, 0, link.rssi_pct) > 0;

	if (!_rc_scan_locked && _ghst_telemetry == nullptr) {
		_ghst_telemetry = new (std::nothrow) GHSTTelemetry(_rcs_fd);
	}

	if (valid) {
		_rc_scan_locked = true;
	}

	if (_ghst_telemetry != nullptr) {
		_ghst_telemetry->update(now);
	}

	return true;
}

void RCInput::Run()
{
	// The interval is cleared before the cleanup, and no member is touched after it.
	if (should_exit()) {
		ScheduleClear();
		exit_and_cleanup();
		return;
	}

	// The first run only opens the port and returns, so the first window begins one cycle, 4 ms,
	// after it.
	if (!_initialized) {
		if (init() != 0) {
			VYR_ERR("init failed");
			ScheduleClear();
			exit_and_cleanup();
			return;
		}

		_initialized = true;
		_runs.fetch_add(1);
		return;
	}

	perf_begin(_cycle_perf);

	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		updateParams();
	}

	vehicle_status_s vehicle_status;

	if (_vehicle_status_sub.update(&vehicle_status)) {
		_armed = vehicle_status.arming_state == vehicle_status_s::ARMING_STATE_ARMED;
	}

	const hrt_abstime now = hrt_absolute_time();
	vehicle_command_s command;

	// Takes every queued command, so that several arriving within one cycle are all looked at.
	while (_vehicle_cmd_sub.update(&command)) {
		if (command.command == vehicle_command_s::VEHICLE_CMD_START_RX_PAIR) {
			rc_single::refuse_pairing(_vehicle_command_ack_pub, command);
		}
	}

	// At most 37 bytes per 4 ms cycle are taken, which is 9250 bytes a second; more than that
	// waits in the port for the next cycle. An error or an empty port counts as 0 bytes.
	const ssize_t n = vyr_read(_rcs_fd, _rcs_buf, sizeof(_rcs_buf));
	const int bytes = n > 0 ? static_cast<int>(n) : 0;
	_bytes_rx += static_cast<uint32_t>(bytes);

	const bool was_locked = _rc_scan_locked;
	bool rc_updated = false;

	switch (_rc_scan_state) {
	case RC_SCAN_NONE:
		break;

	// With RC_INPUT_PROTO at 1 the parameter wins over the change below, so the driver stays in
	// this state.
	case RC_SCAN_PPM:
		// No pulse-position input on this board: on to the next protocol at once.
		set_rc_scan_state(RC_SCAN_CRSF);
		break;

	case RC_SCAN_SBUS:
		if (_rc_scan_begin == 0) {
			begin_window(now);
			sbus_config(_rcs_fd, false);
			rc_io_invert(true);
			// Bytes that came in while the line was being switched were framed with mixed settings
			// and are thrown away.
			vyr_tcflush(_rcs_fd, TCIFLUSH);

		} else if (window_open(now)) {
			rc_updated = bytes > 0 && decode_sbus(now, bytes);

		} else {
			// Only this case switches inversion on, and the others rely on finding it off, so it
			// is undone before moving on.
			rc_io_invert(false);
			set_rc_scan_state(RC_SCAN_DSM);
		}

		break;

	case RC_SCAN_DSM:
		if (_rc_scan_begin == 0) {
			begin_window(now);
			dsm_config(_rcs_fd);
			vyr_tcflush(_rcs_fd, TCIFLUSH);

		} else if (window_open(now)) {
			rc_updated = bytes > 0 && decode_dsm(now, bytes);

		} else {
			set_rc_scan_state(RC_SCAN_ST24);
		}

		break;

	case RC_SCAN_ST24:
		if (_rc_scan_begin == 0) {
			begin_window(now);
			// ST24 and SUMD use the same line settings as DSM, so only the decoder differs between
			// these three windows.
			dsm_config(_rcs_fd);
			vyr_tcflush(_rcs_fd, TCIFLUSH);
			// Drops a packet left half-read by an earlier window, which would otherwise swallow
			// the start of a new one.
			st24_decoder().reset();

		} else if (window_open(now)) {
			rc_updated = bytes > 0 && decode_st24(now, bytes);

		} else {
			set_rc_scan_state(RC_SCAN_SUMD);
		}

		break;

	case RC_SCAN_SUMD:
		if (_rc_scan_begin == 0) {
			begin_window(now);
			dsm_config(_rcs_fd);
			vyr_tcflush(_rcs_fd, TCIFLUSH);
			sumd_decoder().reset();

		} else if (window_open(now)) {
			rc_updated = bytes > 0 && decode_sumd(now, bytes);

		} else {
			set_rc_scan_state(RC_SCAN_PPM);
		}

		break;

	case RC_SCAN_CRSF:
		if (_rc_scan_begin == 0) {
			begin_window(now);
			crsf_config(_rcs_fd);
			vyr_tcflush(_rcs_fd, TCIFLUSH);

		} else if (window_open(now)) {
			rc_updated = bytes > 0 && decode_crsf(now, bytes);

		} else {
			set_rc_scan_state(RC_SCAN_GHST);
		}

		break;

	case RC_SCAN_GHST:
		if (_rc_scan_begin == 0) {
			begin_window(now);
			ghst_config(_rcs_fd);
			vyr_tcflush(_rcs_fd, TCIFLUSH);

		} else if (window_open(now)) {
			rc_updated = bytes > 0 && decode_ghst(now, bytes);

		} else {
			// Closes the round: six windows of 0.5 s make about 3 s from one SBUS window to the
			// next.
			set_rc_scan_state(RC_SCAN_SBUS);
		}

		break;
	}

	if (rc_updated) {
		perf_count(_publish_interval_perf);
		_input_rc.link_quality = -1;
		_input_rc.rssi_dbm = NAN;
		_input_rc_pub.publish(_input_rc);

	} else if (!_armed && now - _input_rc.timestamp_last_signal > kSignalLostUs) {
		// Silent for a second while disarmed: the scan resumes (this window has long expired).
		_rc_scan_locked = false;
	}

	// Comparing with the state before decoding logs each lock once, not with each frame.
	if (!was_locked && _rc_scan_locked) {
		VYR_INFO("RC scan: %s RC input locked", RC_SCAN_STRING[_rc_scan_state]);
	}

	// Remember a protocol that has held for a while, so the next start uses it directly.
	if (!_armed && rc_updated && _rc_scan_locked && now - _rc_scan_begin > kRememberProtocolUs
	    && _param_rc_input_proto.get() < 0) {
		// The stored number is the RC_SCAN value, 2 for SBUS. Rereading the parameter makes the
		// test for a negative value fail next time, so it is written once.
		const int32_t proto = _rc_scan_state;
		param_set(_param_rc_input_proto.handle(), &proto);
		_param_rc_input_proto.update();
	}

	perf_end(_cycle_perf);
	_runs.fetch_add(1);
}

int RCInput::print_status()
{
	VYR_INFO("Max update rate: %u Hz", static_cast<unsigned>(1000000 / _current_update_interval));
	VYR_INFO("UART device: %s", _device);
	VYR_INFO("UART RX bytes: %lu", static_cast<unsigned long>(_bytes_rx));
	VYR_INFO("RC state: %s: %s", _rc_scan_locked ? "found" : "searching for signal", RC_SCAN_STRING[_rc_scan_state]);

	if (_rc_scan_locked) {
		switch (_rc_scan_state) {
		case RC_SCAN_CRSF:
			VYR_INFO("CRSF Telemetry: %s", _crsf_telemetry != nullptr ? "yes" : "no");
			break;

		case RC_SCAN_GHST:
			VYR_INFO("GHST Telemetry: %s", _ghst_telemetry != nullptr ? "yes" : "no");
			break;

		case RC_SCAN_SBUS:
			VYR_INFO("SBUS frame drops: %u", sbus_dropped_frames());
			break;

		default:
			break;
		}
	}

	perf_print_counter(_cycle_perf);
	perf_print_counter(_publish_interval_perf);

	// The last record is shown only while it is under a second old; a timestamp of 0 means that
	// none was filled yet.
	if (_input_rc.timestamp != 0 && hrt_elapsed_time(&_input_rc.timestamp) < 1000000) {
		print_message(ORB_ID(input_rc), _input_rc);
	}

	return 0;
}

int RCInput::custom_command(int argc, char *argv[])
{
	// Any other verb starts the driver first (when it is not running).
	if (!is_running()) {
		// A failed start returns its own error; after a good one the verb is still reported as
		// unknown, and the driver keeps running.
		const int ret = task_spawn(argc, argv);

		if (ret != 0) {
			return ret;
		}
	}

	return print_usage("unknown command");
}

int RCInput::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("rc_input", "driver");
	PRINT_MODULE_USAGE_SUBCATEGORY("radio_control");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAM_STRING('d', kDefaultDevice, "<file:dev>", "RC device", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

int rc_input_main(int argc, char *argv[])
{
	return RCInput::main(argc, argv);
}
