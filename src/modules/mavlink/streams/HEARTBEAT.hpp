/*
 * HEARTBEAT at a constant rate: vehicle type, autopilot, base mode flags, custom mode and system
 * state from vehicle_status, vehicle_control_mode and actuator_armed (zero records when missing).
 */
#pragma once

#include "stream_common.h"
#include <lib/mode_util/vyr_custom_mode.h>

#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_status.h>

// Samples three topics on each call and folds them into one base mode bit set and one system
// state. Nothing is kept between calls, so each message depends only on the latest records.
class MavlinkStreamHeartbeat : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamHeartbeat, "HEARTBEAT", MAVLINK_MSG_ID_HEARTBEAT)

	bool const_rate() override { return true; }
	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_HEARTBEAT_LEN); }

private:
	explicit MavlinkStreamHeartbeat(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _acturator_armed_sub{ORB_ID(actuator_armed)};
	vEDO::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	bool send() override
	{
		// Checked before the topics are read: without room for a whole message this call gives up
		// and reports that nothing was sent.
		if (_mavlink->get_free_tx_buf() < get_size()) {
			return false;
		}

		// copy() is used instead of update() because the heartbeat has to go out even if no record
		// changed.
		vehicle_status_s status{};
		_vehicle_status_sub.copy(&status);
		vehicle_control_mode_s control_mode{};
		_vehicle_control_mode_sub.copy(&control_mode);
		actuator_armed_s armed{};
		_acturator_armed_sub.copy(&armed);

		const bool is_armed = status.arming_state == vehicle_status_s::ARMING_STATE_ARMED;
		const bool hil = status.hil_state == vehicle_status_s::HIL_STATE_ON;
		uint8_t base_mode = MAV_MODE_FLAG_CUSTOM_MODE_ENABLED;
		base_mode |= is_armed ? static_cast<uint8_t>(MAV_MODE_FLAG_SAFETY_ARMED) : 0;
		base_mode |= hil ? static_cast<uint8_t>(MAV_MODE_FLAG_HIL_ENABLED) : 0;
		base_mode |= control_mode.flag_control_manual_enabled ? static_cast<uint8_t>(MAV_MODE_FLAG_MANUAL_INPUT_ENABLED) : 0;

		// Automatic control implies guided and stabilized flight, so three flags are set together.
		// The attitude flag below may set the stabilize bit again, which the OR leaves unchanged.
		if (control_mode.flag_control_auto_enabled) {
			base_mode |= MAV_MODE_FLAG_AUTO_ENABLED | MAV_MODE_FLAG_GUIDED_ENABLED | MAV_MODE_FLAG_STABILIZE_ENABLED;
		}

		base_mode |= control_mode.flag_control_attitude_enabled ? static_cast<uint8_t>(MAV_MODE_FLAG_STABILIZE_ENABLED) : 0;

		uint8_t system_status;

		// Being armed outranks calibration: the calibration flags count only while disarmed.
		if (is_armed) {
			system_status = status.failsafe ? MAV_STATE_CRITICAL : MAV_STATE_ACTIVE;

		} else if (status.calibration_enabled || status.rc_calibration_in_progress || armed.in_esc_calibration_mode) {
			system_status = MAV_STATE_CALIBRATING;

		} else {
			system_status = status.pre_flight_checks_pass ? MAV_STATE_STANDBY : MAV_STATE_UNINIT;
		}

		// This comes last because it overrides each state chosen above. Lockdown alone does not
		// count in HIL: armed with lockdown and HIL on stays MAV_STATE_ACTIVE, while kill still
		// gives MAV_STATE_FLIGHT_TERMINATION.
		if (armed.termination || armed.kill || (armed.lockdown && !hil)) {
			system_status = MAV_STATE_FLIGHT_TERMINATION;
		}

		mavlink_heartbeat_t msg{};
		msg.type = static_cast<uint8_t>(_mavlink->param_mav_type());
		msg.autopilot = MAV_AUTOPILOT_VYR;
		msg.base_mode = base_mode;
		msg.custom_mode = get_vyr_custom_mode(status.nav_state);
		msg.system_status = system_status;
		msg.mavlink_version = MAVLINK_VERSION;
		mavlink_msg_heartbeat_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
