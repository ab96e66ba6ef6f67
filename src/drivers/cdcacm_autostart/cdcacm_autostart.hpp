/*
 * cdcacm_autostart: what runs on the USB serial port /dev/ttyACM0.
 *
 * Watches the USB supply (VBUS) on lp_default every 500 ms. When a cable has been in for two
 * cycles it registers the USB serial device and, by SYS_USB_AUTO, starts MAVLink on it at once
 * (2), leaves it alone (0), or listens to the first bytes the computer sends (1): a MAVLink
 * reboot command reboots (into the boot loader for param1 3), a MAVLink heartbeat starts MAVLink
 * in mode USB_MAV_MODE, three carriage returns start the shell. When the cable has been out for
 * two cycles a MAVLink it started is stopped and the device removed. Nothing happens while the
 * vehicle is armed. Programs are started through the shell's command table, never called.
 *
 * Reads actuator_armed, parameter_update; publishes nothing.
 */
#pragma once

#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/parameter_update.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

#include <stddef.h>
#include <stdint.h>

class CdcAcmAutostart : public ModuleBase<CdcAcmAutostart>, public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	enum class UsbAutoStartState : uint8_t { disconnected = 0, connecting, connected, disconnecting };
	enum class UsbProtocol : uint8_t { none = 0, mavlink, nsh, ublox };

	CdcAcmAutostart();
	~CdcAcmAutostart() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	int print_status() override;

	UsbAutoStartState state() const { return _state; }
	UsbProtocol active_protocol() const { return _active_protocol; }

	static const char *state_name(UsbAutoStartState state);
	static const char *protocol_name(UsbProtocol protocol);

private:
	static constexpr uint64_t kCycleUs = 500000;
	static constexpr const char *kDevice = "/dev/ttyACM0";

	void Run() override;
	void run_state_machine();
	void state_disconnected();
	void state_connecting();
	void state_connected();
	void state_disconnecting();

	/* Looks through what was read: a reboot command, then a heartbeat, then three carriage
	 * returns. Starts or reboots accordingly; false when nothing was recognised. */
	bool scan_buffer();
	void start_mavlink();
	void start_nshterm();
	void stop_mavlink();
	/* A program started: connected with that protocol; failed: disconnecting, again soon. */
	void started(bool ok, UsbProtocol protocol);
	void close_port();

	vEDO::Subscription _actuator_armed_sub{ORB_ID(actuator_armed)};
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	UsbAutoStartState _state{UsbAutoStartState::disconnected};
	UsbProtocol _active_protocol{UsbProtocol::none};
	bool _vbus_present{false};
	bool _vbus_present_prev{false};
	int _ttyacm_fd{-1};
	uint8_t _buffer[80] {};
	size_t _bytes_read{0};
	uint64_t _reschedule_time{kCycleUs};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::SYS_USB_AUTO>) _param_sys_usb_auto,
		(ParamInt<vyr::params::USB_MAV_MODE>) _param_usb_mav_mode
	)
};
