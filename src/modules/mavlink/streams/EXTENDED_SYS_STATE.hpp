/*
 * EXTENDED_SYS_STATE: VTOL state and landed state (taking off or landing while an automatic mode
 * flies a take-off or land setpoint). The message is kept: a value not refreshed keeps its last.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/position_setpoint_triplet.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_status.h>

// Condenses four topics into one message about the VTOL phase and whether the vehicle is on the
// ground. send() reads the latest records with copy(), not update(), so it sends at every call
// once vehicle_status or vehicle_land_detected has a record, even if nothing changed. The message
// lives in the object, and the constructor sets the values that stand until a topic supplies
// better ones.
class MavlinkStreamExtendedSysState : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamExtendedSysState, "EXTENDED_SYS_STATE", MAVLINK_MSG_ID_EXTENDED_SYS_STATE)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_EXTENDED_SYS_STATE_LEN); }

private:
	explicit MavlinkStreamExtendedSysState(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink)
	{
		// Stays in place on a vehicle that is not a VTOL, since send() changes it only when
		// is_vtol is set.
		_msg.vtol_state = MAV_VTOL_STATE_UNDEFINED;
		_msg.landed_state = MAV_LANDED_STATE_ON_GROUND;
	}

	vEDO::Subscription _status_sub{ORB_ID(vehicle_status)};
	vEDO::Subscription _landed_sub{ORB_ID(vehicle_land_detected)};
	vEDO::Subscription _pos_sp_triplet_sub{ORB_ID(position_setpoint_triplet)};
	vEDO::Subscription _control_mode_sub{ORB_ID(vehicle_control_mode)};
	mavlink_extended_sys_state_t _msg{};

	bool send() override
	{
		bool have_data = false;
		vehicle_status_s status;

		if (_status_sub.copy(&status)) {
			have_data = true;

			if (status.is_vtol) {
				// A transition takes precedence over vehicle_type, which is looked at only when no
				// transition is running.
				if (status.in_transition_mode) {
					_msg.vtol_state = status.in_transition_to_fw ? MAV_VTOL_STATE_TRANSITION_TO_FW
							  : MAV_VTOL_STATE_TRANSITION_TO_MC;

				} else {
					_msg.vtol_state = status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING
							  ? MAV_VTOL_STATE_MC : MAV_VTOL_STATE_FW;
				}
			}
		}

		vehicle_land_detected_s land_detected;

		if (_landed_sub.copy(&land_detected)) {
			have_data = true;

			if (land_detected.landed) {
				_msg.landed_state = MAV_LANDED_STATE_ON_GROUND;

			} else {
				// In the air is the default for a vehicle that is not landed; the checks below can
				// only refine it. If either extra topic has no record, automatic control is off or
				// the current setpoint is invalid, this value stands.
				_msg.landed_state = MAV_LANDED_STATE_IN_AIR;
				vehicle_control_mode_s control_mode;
				position_setpoint_triplet_s triplet;

				if (_control_mode_sub.copy(&control_mode) && _pos_sp_triplet_sub.copy(&triplet)
				    && control_mode.flag_control_auto_enabled && triplet.current.valid) {
					if (triplet.current.type == position_setpoint_s::SETPOINT_TYPE_TAKEOFF) {
						_msg.landed_state = MAV_LANDED_STATE_TAKEOFF;

					} else if (triplet.current.type == position_setpoint_s::SETPOINT_TYPE_LAND) {
						_msg.landed_state = MAV_LANDED_STATE_LANDING;
					}
				}
			}
		}

		// The control mode and the setpoint alone don't count as data.
		if (!have_data) {
			return false;
		}

		mavlink_msg_extended_sys_state_send_struct(_mavlink->get_channel(), &_msg);
		return true;
	}
};
