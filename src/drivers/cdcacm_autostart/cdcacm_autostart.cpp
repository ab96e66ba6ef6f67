// Steps a four-state machine from a work item that reschedules itself, sampling the USB supply in
// each cycle and taking at most one step while disarmed. Run() sets the default wait first, and
// the state functions may replace it for the coming cycle. When listening, the port is opened,
// read once and closed before scan_buffer() judges the bytes. The start functions hand their
// result to started(), which picks the next state, so a failed start leads back through
// disconnecting to a fresh attempt.
#define MODULE_NAME "cdcacm_autostart"

#include "cdcacm_autostart.hpp"

#include <board_common.h>
#include <vyr/fs.h>
#include <vyr/print.h>
#include <vyr/shell.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>
#include <vyr_platform_common/module_usage.h>
#include <vyr_platform_common/shutdown.h>

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <new>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

extern "C" int cdcacm_autostart_main(int argc, char *argv[]);
extern "C" int mavlink_main(int argc, char *argv[]);

namespace
{

constexpr uint8_t kMavlink1Start = 0xFE;
constexpr uint8_t kMavlink2Start = 0xFD;
constexpr uint8_t kCommandLongId = 76;
constexpr uint8_t kRebootCommandLowByte = 246; // MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN
constexpr uint8_t kCarriageReturn = 13;

} // namespace

CdcAcmAutostart::CdcAcmAutostart() :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, vyr::wq_configurations::lp_default)
{
}

CdcAcmAutostart::~CdcAcmAutostart()
{
	VYR_INFO("Stopping CDC/ACM autostart");
	close_port();
	ScheduleClear();
}

int CdcAcmAutostart::task_spawn(int argc, char *argv[])
{
	// If the allocation fails, the null pointer goes to start_work_item() together with -ENOMEM.
	// Parameters are loaded before the first cycle because Run() reloads them just after a
	// parameter_update.
	return start_work_item(new (std::nothrow) CdcAcmAutostart(), [](CdcAcmAutostart &instance) {
		VYR_INFO("Starting CDC/ACM autostart");
		instance.updateParams();
		instance.ScheduleNow();
	}, -ENOMEM);
}

void CdcAcmAutostart::Run()
{
	// Stopping takes effect here, on the work queue. The return matters: going on would schedule
	// another cycle after the cleanup.
	if (should_exit()) {
		ScheduleClear();
		exit_and_cleanup();
		return;
	}

	parameter_update_s update;

	if (_parameter_update_sub.update(&update)) {
		updateParams();
	}

	// The board call returns 0 when the supply is present.
	_vbus_present = board_read_VBUS_state() == 0;
	_reschedule_time = kCycleUs;
	actuator_armed_s armed{};
	_actuator_armed_sub.copy(&armed);

	// Plugging in or out in flight changes nothing: no link comes or goes while armed.
	if (!armed.armed) {
		run_state_machine();
	}

	// Updated while armed too. A cable plugged in during flight thus counts as confirmed in the
	// first cycle after disarming.
	_vbus_present_prev = _vbus_present;
	ScheduleDelayed(_reschedule_time);
}

void CdcAcmAutostart::run_state_machine()
{
	switch (_state) {
	case UsbAutoStartState::disconnected: state_disconnected(); break;

	case UsbAutoStartState::connecting: state_connecting(); break;

	case UsbAutoStartState::connected: state_connected(); break;

	case UsbAutoStartState::disconnecting: state_disconnecting(); break;
	}
}

void CdcAcmAutostart::state_disconnected()
{
	// Two cycles in a row must see the cable. The first sighting shortens the wait to 100 ms, so
	// registration follows about 0.1 s later instead of 0.5 s. If sercon fails, the state stays
	// and the next cycle tries again.
	if (_vbus_present && _vbus_present_prev) {
		char name[] = "sercon";
		char *argv[] = {name, nullptr};

		if (sercon_main(1, argv) == 0) {
			_state = UsbAutoStartState::connecting;
			_reschedule_time = 1000000; // the host needs a moment to set the port up
		}

	} else if (_vbus_present) {
		_reschedule_time = 100000; // confirm the cable soon
	}
}

void CdcAcmAutostart::state_connecting()
{
	// One cycle without supply is enough here, since no program has been started yet; the
	// connected state waits for two.
	if (!_vbus_present) {
		close_port();
		_state = UsbAutoStartState::disconnecting;
		return;
	}

	if (_ttyacm_fd < 0) {
		const int fd = vyr_open(kDevice, O_RDONLY | O_NONBLOCK);

		if (fd < 0) {
			return; // again next cycle
		}

		_ttyacm_fd = fd;
	}

	switch (_param_sys_usb_auto.get()) {
	case 2:
		VYR_INFO("Starting mavlink on %s (SYS_USB_AUTO=2)", kDevice);
		start_mavlink();
		break;

	case 0:
		_state = UsbAutoStartState::connected;
		_active_protocol = UsbProtocol::none;
		break;

	case 1: {
			int waiting = 0;

			// Three bytes are the shortest pattern, the three carriage returns. Fewer are left
			// unread in the port, so they can still become part of a match.
			if (vyr_ioctl(_ttyacm_fd, FIONREAD, reinterpret_cast<unsigned long>(&waiting)) != 0 || waiting < 3) {
				return; // listen again next cycle
			}

			const ssize_t n = vyr_read(_ttyacm_fd, _buffer, sizeof(_buffer));
			_bytes_read = n > 0 ? static_cast<size_t>(n) : 0;
			// Closed before the scan, as a match starts a program that opens the same device.
			// Without a match the next cycle opens it again.
			close_port();
			scan_buffer(); // nothing recognised: look again at the next cycle
			break;
		}

	default:
		break;
	}
}

void CdcAcmAutostart::state_connected()
{
	if (!_vbus_present && !_vbus_present_prev && _active_protocol == UsbProtocol::mavlink) {
		stop_mavlink();
		_state = UsbAutoStartState::disconnecting;
	}
}

void CdcAcmAutostart::state_disconnecting()
{
	close_port();
	char name[] = "serdis";
	char *argv[] = {name, nullptr};
	serdis_main(1, argv);
	_state = UsbAutoStartState::disconnected;
	_active_protocol = UsbProtocol::none;
}

bool CdcAcmAutostart::scan_buffer()
{
	const uint8_t *b = _buffer;
	const size_t n = _bytes_read;

	// A MAVLink 1 reboot command (COMMAND_LONG, 41 bytes from its start): take it even before any
	// heartbeat. Every start position whose whole frame was read is looked at, also a frame that
	// ends with the last byte read (a command sent on its own).
	if (n > 40) {
		// A frame is 6 header bytes, 33 of payload and 2 of checksum. With 41 bytes read just p =
		// 0 is tried, with the full 80 p runs to 39. Param1 is at payload offset 0 (p + 6), the
		// command at offset 28 (p + 34).
		for (size_t p = 0; p + 41 <= n; p++) {
			if (b[p] != kMavlink1Start || b[p + 5] != kCommandLongId || b[p + 34] != kRebootCommandLowByte) {
				continue;
			}

			float param1;
			memcpy(&param1, &b[p + 6], sizeof(param1)); // little-endian on the wire and here
			// Param1 is a float on the wire, so it is rounded before comparing. Values other than
			// 1 and 3 do not end the scan, and a heartbeat in the same bytes can still match.
			const int action = static_cast<int>(roundf(param1));
			VYR_INFO("%s: Mavlink MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN param 1: %d (SYSID:%d COMPID:%d)", kDevice, action,
				 b[p + 3], b[p + 4]);

			if (action == 1) {
				vyr_reboot_request(REBOOT_REQUEST, 0);
				return true;
			}

			if (action == 3) {
				vyr_reboot_request(REBOOT_TO_BOOTLOADER, 0);
				return true;
			}
		}
	}

	if (n >= 9) {
		// The bound keeps b[p + 9], the furthest byte looked at, inside what was read. Both
		// versions announce a 9-byte payload; the message id 0 is one byte at p + 5 in version 1
		// and three bytes from p + 7 in version 2.
		for (size_t p = 0; p + 9 < n; p++) {
			if (b[p] == kMavlink1Start && b[p + 1] == 9 && b[p + 5] == 0) {
				VYR_INFO("%s: launching mavlink (HEARTBEAT v1 from SYSID:%d COMPID:%d)", kDevice, b[p + 3], b[p + 4]);
				start_mavlink();
				return true;
			}

			if (b[p] == kMavlink2Start && b[p + 1] == 9 && b[p + 7] == 0 && b[p + 8] == 0 && b[p + 9] == 0) {
				VYR_INFO("%s: launching mavlink (HEARTBEAT v2 from SYSID:%d COMPID:%d)", kDevice, b[p + 5], b[p + 6]);
				start_mavlink();
				return true;
			}
		}
	}

	// Written as p + 2 < n because n is unsigned: n - 2 would wrap to a huge bound for an empty or
	// one-byte read.
	for (size_t p = 0; p + 2 < n; p++) {
		if (b[p] == kCarriageReturn && b[p + 1] == kCarriageReturn && b[p + 2] == kCarriageReturn) {
			VYR_INFO("%s: launching nshterm", kDevice);
			start_nshterm();
			return true;
		}
	}

	return false;
}

void CdcAcmAutostart::start_mavlink()
{
	// Room for two digits and the terminating zero.
	char mode[3];
	snprintf(mode, sizeof(mode), "%d", static_cast<int>(_param_usb_mav_mode.get()));
	char start[] = "start";
	char d[] = "-d";
	char device[] = "/dev/ttyACM0";
	char m[] = "-m";
	char *argv[] = {start, d, device, m, mode, nullptr};
	started(vyr_exec_builtin("mavlink", argv, nullptr) > 0, UsbProtocol::mavlink);
}

void CdcAcmAutostart::start_nshterm()
{
	char device[] = "/dev/ttyACM0";
	char *argv[] = {device, nullptr};
	started(vyr_exec_builtin("nshterm", argv, nullptr) > 0, UsbProtocol::nsh);
}

void CdcAcmAutostart::started(bool ok, UsbProtocol protocol)
{
	if (ok) {
		_state = UsbAutoStartState::connected;
		_active_protocol = protocol;

	} else {
		// The next cycle, 100 ms on, removes the device; the ones after it register it and try
		// again while the cable stays in.
		_state = UsbAutoStartState::disconnecting;
		_reschedule_time = 100000;
	}
}

void CdcAcmAutostart::stop_mavlink()
{
	char name[] = "mavlink";
	char stop[] = "stop";
	char d[] = "-d";
	char device[] = "/dev/ttyACM0";
	// Called directly, so the program name comes first and is counted in the 4. The argument lists
	// for vyr_exec_builtin() leave the name out.
	char *argv[] = {name, stop, d, device, nullptr};
	mavlink_main(4, argv);
}

void CdcAcmAutostart::close_port()
{
	// Setting the descriptor to -1 makes repeated calls harmless, which the unplug path needs: it
	// closes here and again in state_disconnecting().
	if (_ttyacm_fd >= 0) {
		vyr_close(_ttyacm_fd);
		_ttyacm_fd = -1;
	}
}

const char *CdcAcmAutostart::state_name(UsbAutoStartState state)
{
	switch (state) {
	case UsbAutoStartState::disconnected: return "disconnected";

	case UsbAutoStartState::connecting: return "connecting";

	case UsbAutoStartState::connected: return "connected";

	case UsbAutoStartState::disconnecting: return "disconnecting";
	}

	return "";
}

const char *CdcAcmAutostart::protocol_name(UsbProtocol protocol)
{
	switch (protocol) {
	case UsbProtocol::none: return "none";

	case UsbProtocol::mavlink: return "mavlink";

	case UsbProtocol::nsh: return "nsh";

	case UsbProtocol::ublox: return "ublox";
	}

	return "";
}

int CdcAcmAutostart::print_status()
{
	VYR_INFO("Running");
	VYR_INFO("State: %s", state_name(_state));
	VYR_INFO("Protocol: %s", protocol_name(_active_protocol));
	return 0;
}

int CdcAcmAutostart::custom_command(int argc, char *argv[])
{
	return print_usage("unknown command");
}

int CdcAcmAutostart::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("cdcacm_autostart", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", nullptr);
	return 0;
}

int cdcacm_autostart_main(int argc, char *argv[])
{
	return CdcAcmAutostart::main(argc, argv);
}
