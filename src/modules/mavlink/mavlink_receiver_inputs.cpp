// The receiver's table of the messages that become records, and what the handlers share. The
// handlers are in mavlink_receiver_manual.cpp (sticks, RC override), _offboard.cpp (setpoints),
// _navigation.cpp (odometry, flow, ranges, landing target, origin), _hil.cpp (hardware in the
// loop), _gimbal.cpp, _tunes_texts.cpp, _traffic.cpp (ADS-B, follow target, Remote ID) and
// _peripherals.cpp (peripheral status, ping, corrections, tunnels, debug values).
#define MODULE_NAME "mavlink"

#include "mavlink_main.h"
#include "mavlink_receiver.h"

#include <lib/drivers/device/Device.hpp>

// Returns whether the message id belongs to one of the two tables, not whether a record was
// published: a handler may still reject the content, and a simulation message that is ignored
// below also counts as handled. The handlers return nothing, so their failures do not show here.
bool MavlinkReceiver::handle_input_message(const mavlink_message_t *msg)
{
	// Read afresh for each message, so switching hardware in the loop on or off takes effect with
	// the next one.
	const bool hil = _mavlink.get_hil_enabled();

	switch (msg->msgid) {
	case MAVLINK_MSG_ID_PING: handle_message_ping(msg); break;

	case MAVLINK_MSG_ID_SET_GPS_GLOBAL_ORIGIN: handle_message_set_gps_global_origin(msg); break;

	case MAVLINK_MSG_ID_MANUAL_CONTROL: handle_message_manual_control(msg); break;

	case MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE: handle_message_rc_channels_override(msg); break;

	case MAVLINK_MSG_ID_SET_ATTITUDE_TARGET: handle_message_set_attitude_target(msg); break;

	case MAVLINK_MSG_ID_SET_POSITION_TARGET_LOCAL_NED: handle_message_set_position_target_local_ned(msg); break;

	case MAVLINK_MSG_ID_SET_POSITION_TARGET_GLOBAL_INT: handle_message_set_position_target_global_int(msg); break;

	case MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE: handle_message_vision_position_estimate(msg); break;

	case MAVLINK_MSG_ID_OPTICAL_FLOW_RAD: handle_message_optical_flow_rad(msg); break;

	case MAVLINK_MSG_ID_RADIO_STATUS: handle_message_radio_status(msg); break;

	case MAVLINK_MSG_ID_DISTANCE_SENSOR: handle_message_distance_sensor(msg); break;

	case MAVLINK_MSG_ID_ATT_POS_MOCAP: handle_message_att_pos_mocap(msg); break;

	case MAVLINK_MSG_ID_FOLLOW_TARGET: handle_message_follow_target(msg); break;

	case MAVLINK_MSG_ID_BATTERY_STATUS: handle_message_battery_status(msg); break;

	case MAVLINK_MSG_ID_LANDING_TARGET: handle_message_landing_target(msg); break;

	case MAVLINK_MSG_ID_GPS_RTCM_DATA: handle_message_gps_rtcm_data(msg); break;

	case MAVLINK_MSG_ID_ADSB_VEHICLE: handle_message_adsb_vehicle(msg); break;

	case MAVLINK_MSG_ID_DEBUG_VECT: handle_message_debug_vect(msg); break;

	case MAVLINK_MSG_ID_NAMED_VALUE_FLOAT: handle_message_named_value_float(msg); break;

	case MAVLINK_MSG_ID_NAMED_VALUE_INT: handle_message_named_value_int(msg); break;

	case MAVLINK_MSG_ID_STATUSTEXT: handle_message_statustext(msg); break;

	case MAVLINK_MSG_ID_DEBUG: handle_message_debug(msg); break;

	case MAVLINK_MSG_ID_PLAY_TUNE: handle_message_play_tune(msg); break;

	case MAVLINK_MSG_ID_OBSTACLE_DISTANCE: handle_message_obstacle_distance(msg); break;

	case MAVLINK_MSG_ID_ODOMETRY: handle_message_odometry(msg); break;

	case MAVLINK_MSG_ID_CELLULAR_STATUS: handle_message_cellular_status(msg); break;

	case MAVLINK_MSG_ID_DEBUG_FLOAT_ARRAY: handle_message_debug_float_array(msg); break;

	case MAVLINK_MSG_ID_GENERATOR_STATUS: handle_message_generator_status(msg); break;

	case MAVLINK_MSG_ID_TUNNEL: handle_message_tunnel(msg); break;

	case MAVLINK_MSG_ID_ONBOARD_COMPUTER_STATUS: handle_message_onboard_computer_status(msg); break;

	case MAVLINK_MSG_ID_PLAY_TUNE_V2: handle_message_play_tune_v2(msg); break;

	case MAVLINK_MSG_ID_OPEN_DRONE_ID_SELF_ID: handle_message_open_drone_id_self_id(msg); break;

	case MAVLINK_MSG_ID_OPEN_DRONE_ID_SYSTEM: handle_message_open_drone_id_system(msg); break;

	case MAVLINK_MSG_ID_OPEN_DRONE_ID_OPERATOR_ID: handle_message_open_drone_id_operator_id(msg); break;

	// Simulated sensors and state only while the link runs hardware in the loop; a GNSS fix also
	// from this system itself when MAV_USEHILGPS asks for it.
	case MAVLINK_MSG_ID_HIL_SENSOR:
		// When hardware in the loop is off the message is dropped, but the function still returns
		// true and the gimbal table is not consulted.
		if (hil) {
			handle_message_hil_sensor(msg);
		}

		break;

	case MAVLINK_MSG_ID_HIL_STATE_QUATERNION:
		// Without this gate a simulator could overwrite attitude and position on the topics that
		// the real estimators use.
		if (hil) {
			handle_message_hil_state_quaternion(msg);
		}

		break;

	case MAVLINK_MSG_ID_HIL_OPTICAL_FLOW:
		if (hil) {
			handle_message_hil_optical_flow(msg);
		}

		break;

	case MAVLINK_MSG_ID_HIL_GPS:
		// With hardware in the loop any sender is accepted. Otherwise the parameter has to be set
		// and the sender has to carry this vehicle's system id: on system 1, a fix from system 2
		// is ignored.
		if (hil || (_mavlink.param_use_hil_gps() && msg->sysid == mavlink_system.sysid)) {
			handle_message_hil_gps(msg);
		}

		break;

	default:
		// Ids not listed above get a second lookup, and its result becomes the answer to the
		// caller.
		return handle_gimbal_message(msg);
	}

	return true;
}

// Second half of the table, reached from the default case of handle_input_message. A new gimbal
// message needs its case here, or it is reported as unknown.
bool MavlinkReceiver::handle_gimbal_message(const mavlink_message_t *msg)
{
	switch (msg->msgid) {
	case MAVLINK_MSG_ID_GIMBAL_MANAGER_SET_ATTITUDE: handle_message_gimbal_manager_set_attitude(msg); break;

	case MAVLINK_MSG_ID_GIMBAL_DEVICE_INFORMATION: handle_message_gimbal_device_information(msg); break;

	case MAVLINK_MSG_ID_GIMBAL_DEVICE_ATTITUDE_STATUS: handle_message_gimbal_device_attitude_status(msg); break;

	case MAVLINK_MSG_ID_GIMBAL_MANAGER_SET_MANUAL_CONTROL: handle_message_gimbal_manager_set_manual_control(msg); break;

	default:
		// Neither table knows the id; this is the one place where a message is reported as not
		// handled.
		return false;
	}

	return true;
}

// Builds the id for sensors whose data arrives over MAVLink. It depends on link, sender system and
// device type but not on the sender's component, so two components of one system with the same
// type on one link share an id.
uint32_t MavlinkReceiver::mavlink_device_id(uint8_t device_type, uint8_t sender_system) const
{
	device::Device::DeviceId id{};
	// Clears the whole word first, so that the id consists of nothing but the four fields set
	// below.
	id.devid = 0;
	id.devid_s.bus_type = device::Device::DeviceBusType_MAVLINK;
	// The bus field has five bits; the mask keeps the instance number within 0 to 31, and 33 would
	// become 1.
	id.devid_s.bus = static_cast<uint8_t>(_mavlink.get_instance_id()) & 0x1Fu;
	id.devid_s.address = sender_system;
	id.devid_s.devtype = device_type;
	// Reads the fields back as one 32-bit number, with the same layout as simulated_device_id in
	// the hardware in the loop handlers.
	return id.devid;
}
