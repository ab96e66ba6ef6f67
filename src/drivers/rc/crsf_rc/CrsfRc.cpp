/*
 * The CRSF receiver driver (CrsfRc.hpp).
 */
#define MODULE_NAME "crsf_rc"

#include "CrsfRc.hpp"

#include "Crc8.hpp"

#include <drivers/rc/common/SingleProtocolRc.hpp>
#include <drivers/rc_input/crsf_telemetry.hpp>
#include <lib/rc/common_rc.h>
#include <lib/rc/crsf.h>
#include <matrix/math.hpp>

#include <math.h>
#include <new>
#include <string.h>
#include <matrix/constants.hpp>

// The definition at the end of the file takes its C linkage from this declaration, which keeps the
// name unmangled.
extern "C" int crsf_rc_main(int argc, char *argv[]);

namespace
{

constexpr uint8_t kCrcPolynomial = 0xD5; // CRC-8/DVB-S2
constexpr double kRadToDeg = 180.0 / matrix::kPi;

} // namespace

CrsfRc::CrsfRc(const char *device) :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, vyr::serial_port_to_wq(device)),
	_cycle_interval_perf(perf_alloc(PC_INTERVAL, MODULE_NAME": cycle interval")),
	_publish_interval_perf(perf_alloc(PC_INTERVAL, MODULE_NAME": publish interval"))
{
	// Copies at most 19 characters into the zeroed array of 20, so the text stays terminated.
	// task_spawn refuses longer names rather than let them be cut here.
	strncpy(_device, device, sizeof(_device) - 1);
}

CrsfRc::~CrsfRc()
{
	Deinit();
	// Still null when the driver is stopped before its first cycle; delete then does nothing.
	delete _uart;
	perf_free(_cycle_interval_perf);
	perf_free(_publish_interval_perf);
}

int CrsfRc::task_spawn(int argc, char *argv[])
{
	const char *device = nullptr;

	if (rc_single::device_option(argc, argv, &device) != 0) {
		print_usage("unrecognized flag");
		return -EINVAL;
	}

	if (device == nullptr || device[0] == '\0' || strlen(device) >= sizeof(_device)) {
		VYR_ERR("Valid device required");
		return -EINVAL;
	}

	CrsfRc *instance = new (std::nothrow) CrsfRc(device);

	if (instance == nullptr) {
		VYR_ERR("alloc failed");
		return -ENOMEM;
	}

	// The instance and the task id are recorded before the first cycle is scheduled, since that
	// cycle may run before this function returns.
	_object.store(instance);
	_task_id = task_id_is_work_queue;
	instance->ScheduleNow();
	return 0;
}

void CrsfRc::request_stop()
{
	// The stop must be requested before the run is scheduled, or that run could miss it and an
	// idle driver would not get another.
	ModuleBase::request_stop();
	ScheduleNow();
}

// On failure _uart may be left non-null, so the pointer alone does not show a usable port; Run()
// relies on _port_failed for that. The destructor frees the object.
bool CrsfRc::open_port()
{
	_uart = new (std::nothrow) device::Serial(_device);

	if (_uart == nullptr) {
		VYR_ERR("Error creating serial device %s", _device);
		return false;
	}

	if (!_uart->setBaudrate(kBaudrate)) {
		VYR_ERR("Error setting baudrate to %u on %s", static_cast<unsigned>(kBaudrate), _device);
		return false;
	}

	if (!_uart->open()) {
		VYR_ERR("Error opening serial device  %s", _device);
		return false;
	}

	VYR_INFO("Crsf serial opened sucessfully");
	_uart->flush();
	// The parser checks CRCs against this table, so it has to be built before the first packet is
	// parsed.
	Crc8Init(kCrcPolynomial);
	_input_rc.rssi_dbm = NAN;
	_input_rc.link_quality = -1;
	CrsfParser_Init();
	return true;
}

void CrsfRc::Run()
{
	// Tested before anything else, so that a driver with a failed port can still leave. No member
	// is touched after exit_and_cleanup().
	if (should_exit()) {
		ScheduleClear();

		if (_uart != nullptr) {
			_uart->close();
		}

		exit_and_cleanup();
		return;
	}

	if (_port_failed) {
		return;
	}

	if (_uart == nullptr && !open_port()) {
		// Idle until stopped: nothing reschedules the driver.
		_port_failed = true;
		_runs.fetch_add(1);
		return;
	}

	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		updateParams();
	}

	perf_count(_cycle_interval_perf);
	const ssize_t new_bytes = _uart->readAtLeast(_rcs_buf, RC_MAX_BUFFER_SIZE, 1, kReadTimeoutMs);
	// Taken after the read, which may block for 100 ms, so that packets and timeouts are measured
	// from when the bytes were there and not from the start of the wait.
	const hrt_abstime now = hrt_absolute_time();

	if (new_bytes > 0) {
		_bytes_rx += static_cast<uint32_t>(new_bytes);
		CrsfParser_LoadBuffer(_rcs_buf, static_cast<uint32_t>(new_bytes));
		CrsfPacket_t packet;

		// Draining the queue leaves less than one packet, at most 63 bytes. With the next read of
		// up to 64 that makes 127, well within the 200-byte queue.
		while (CrsfParser_TryParseCrsfPacket(&packet, &_packet_parser_statistics)) {
			handle_packet(packet, now);
		}

		// The slot time is renewed even if nothing was sent, so a type without news does not pass
		// its slot on. With four types, each one's turn comes at most about every 400 ms.
		if (_param_rc_crsf_tel_en.get() && now - _telemetry_update_last > kTelemetrySlotUs) {
			send_telemetry();
			_telemetry_update_last = now;
		}
	}

	if (now - _last_packet_seen > kLinkLostUs) {
		_input_rc.rssi_dbm = NAN;
		_input_rc.link_quality = -1;
	}

	// Judged by channel packets alone: link statistics keep the link quality alive but do not hold
	// off rc_lost. The last channel values are still published while lost, so a reader has to
	// check the flags.
	const bool lost = now - _input_rc.timestamp_last_signal > kRcLostUs;
	_input_rc.rc_lost = lost;
	_input_rc.rc_failsafe = lost;
	_input_rc.channel_count = CRSF_CHANNEL_COUNT;
	_input_rc.rssi = -1;
	_input_rc.rc_ppm_frame_length = 0;
	_input_rc.input_source = input_rc_s::RC_INPUT_SOURCE_VYRFMU_CRSF;
	_input_rc.timestamp = now;
	_input_rc_pub.publish(_input_rc);
	perf_count(_publish_interval_perf);

	// Counted once the next cycle is scheduled: whoever waits for the count then finds the
	// driver's next deadline set.
	ScheduleDelayed(kCycleDelayUs);
	_runs.fetch_add(1);
}

void CrsfRc::handle_packet(const CrsfPacket_t &packet, hrt_abstime now)
{
	switch (packet.message_type) {
	case CRSF_MESSAGE_TYPE_RC_CHANNELS:
		_input_rc.timestamp_last_signal = now;
		_last_packet_seen = now;

		for (int i = 0; i < CRSF_CHANNEL_COUNT; i++) {
			// The parser has limited the value to 1000..2000, so it fits; the fraction is cut off,
			// 1500.3 becoming 1500.
			_input_rc.values[i] = static_cast<uint16_t>(packet.channel_data[i]);
		}

		break;

	case CRSF_MESSAGE_TYPE_LINK_STATISTICS:
		_last_packet_seen = now;
		_input_rc.link_quality = static_cast<int8_t>(packet.link_statistics.uplink_link_quality);
		// The packet carries the dBm value without its sign: 70 becomes -70.
		_input_rc.rssi_dbm = -static_cast<float>(packet.link_statistics.uplink_rssi_1);
		break;
	}
}

void CrsfRc::send_telemetry()
{
	switch (_next_type) {
	case 0: send_battery(); break;

	case 1: send_gps(); break;

	case 2: send_attitude(); break;

	case 3: send_flight_mode(); break;
	}

	// Moves on whatever the sender returned, so a missing record or a short write is not retried
	// until the type's next turn.
	_next_type = (_next_type + 1) % num_data_types;
}

bool CrsfRc::write_frame(const uint8_t *frame, size_t length)
{
	// A partial write counts as a failure too.
	return _uart->write(frame, length) == static_cast<ssize_t>(length);
}

bool CrsfRc::send_battery()
{
	battery_status_s battery;

	// The early return keeps an old record from being sent twice.
	if (!_battery_status_sub.update(&battery)) {
		return false;
	}

	uint8_t frame[CRSF_FRAME_SIZE_MAX];
	// Voltage and current go out in tenths, the remaining charge in percent: 12.5 V becomes 125
	// and a fraction of 0.75 becomes 75.
	return write_frame(frame, crsf_frame_battery(frame, rc_saturated<uint16_t>(battery.voltage_v * 10.0),
			   rc_saturated<uint16_t>(battery.current_a * 10.0),
			   rc_saturated<uint32_t>(fmin(battery.discharged_mah, 0xFFFFFF)), // 24 bits
			   rc_saturated<uint8_t>(battery.remaining * 100.0)));
}

bool CrsfRc::send_gps()
{
	sensor_gps_s gps;

	if (!_vehicle_gps_position_sub.update(&gps)) {
		return false;
	}

	// Ground speed in 0.1 km/h, heading in 0.01 degrees, altitude in whole metres above -1000.
	uint8_t frame[CRSF_FRAME_SIZE_MAX];
	// 10 m/s is 36 km/h and goes out as 360; an altitude of 120.7 m is cut to 120 and goes out as
	// 1120. The offset lets heights down to -1000 m fit an unsigned field.
	return write_frame(frame, crsf_frame_gps(frame, rc_saturated<int32_t>(round(gps.latitude_deg * 1e7)),
			   rc_saturated<int32_t>(round(gps.longitude_deg * 1e7)),
			   rc_saturated<uint16_t>(static_cast<double>(gps.vel_m_s) * 3.6 * 10.0),
			   rc_saturated<uint16_t>(static_cast<double>(gps.cog_rad) * kRadToDeg * 100.0),
			   rc_saturated<uint16_t>(trunc(gps.altitude_msl_m) + 1000.0),
			   gps.satellites_used));
}

bool CrsfRc::send_attitude()
{
	vehicle_attitude_s attitude;

	if (!_vehicle_attitude_sub.update(&attitude)) {
		return false;
	}

	const matrix::Eulerf euler{matrix::Quatf(attitude.q)};
	uint8_t frame[CRSF_FRAME_SIZE_MAX];
	// Angles go out as pitch, roll, yaw in units of 0.0001 rad: 0.5 rad becomes 5000. Even pi,
	// 31415, fits 16 signed bits.
	return write_frame(frame, crsf_frame_attitude(frame, rc_saturated<int16_t>(euler.theta() * 10000.0),
			   rc_saturated<int16_t>(euler.phi() * 10000.0),
			   rc_saturated<int16_t>(euler.psi() * 10000.0)));
}

const char *CrsfRc::flight_mode_name(uint8_t nav_state)
{
	return CRSFTelemetry::flight_mode_name(nav_state, "Unknown");
}

bool CrsfRc::send_flight_mode()
{
	vehicle_status_s status;

	if (!_vehicle_status_sub.update(&status)) {
		return false;
	}

	uint8_t frame[CRSF_FRAME_SIZE_MAX];
	return write_frame(frame, crsf_frame_flight_mode(frame, flight_mode_name(status.nav_state)));
}

int CrsfRc::print_status()
{
	VYR_INFO("UART device: %s", _device);
	VYR_INFO("UART RX bytes: %lu", static_cast<unsigned long>(_bytes_rx));
	VYR_INFO("Telemetry: %s", _param_rc_crsf_tel_en.get() ? "yes" : "no");
	perf_print_counter(_cycle_interval_perf);
	perf_print_counter(_publish_interval_perf);

	const CrsfParserStatistics_t &s = _packet_parser_statistics;
	// The casts match %lu on platforms where uint32_t is not an unsigned long.
	VYR_INFO_RAW("Disposed bytes: %lu\n", static_cast<unsigned long>(s.disposed_bytes));
	VYR_INFO_RAW("Valid known packet CRCs: %lu\n", static_cast<unsigned long>(s.crcs_valid_known_packets));
	VYR_INFO_RAW("Valid unknown packet CRCs: %lu\n", static_cast<unsigned long>(s.crcs_valid_unknown_packets));
	VYR_INFO_RAW("Invalid CRCs: %lu\n", static_cast<unsigned long>(s.crcs_invalid));
	VYR_INFO_RAW("Invalid known packet sizes: %lu\n", static_cast<unsigned long>(s.invalid_known_packet_sizes));
	VYR_INFO_RAW("Invalid unknown packet sizes: %lu\n", static_cast<unsigned long>(s.invalid_unknown_packet_sizes));
	return 0;
}

int CrsfRc::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return print_usage("unknown command");
}

int CrsfRc::print_usage(const char *reason)
{
	// Without a reason only the usage text is printed.
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	rc_single::print_driver_usage("crsf_rc");
	return 0;
}

int crsf_rc_main(int argc, char *argv[])
{
	return CrsfRc::main(argc, argv);
}
