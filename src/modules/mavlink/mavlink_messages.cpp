#define MODULE_NAME "mavlink"

#include "mavlink_messages.h"

#include "streams/ACTUATOR_OUTPUT_STATUS.hpp"
#include "streams/ATTITUDE.hpp"
#include "streams/ATTITUDE_QUATERNION.hpp"
#include "streams/AUTOPILOT_VERSION.hpp"
#include "streams/AVAILABLE_MODES.hpp"
#include "streams/COMMAND_LONG.hpp"
#include "streams/CURRENT_MODE.hpp"
#include "streams/ESTIMATOR_STATUS.hpp"
#include "streams/EXTENDED_SYS_STATE.hpp"
#include "streams/FLIGHT_INFORMATION.hpp"
#include "streams/HEARTBEAT.hpp"
#include "streams/HIL_ACTUATOR_CONTROLS.hpp"
#include "streams/LINK_NODE_STATUS.hpp"
#include "streams/PING.hpp"
#include "streams/PROTOCOL_VERSION.hpp"
#include "streams/SERVO_OUTPUT_RAW.hpp"
#include "streams/STATUSTEXT.hpp"
#include "streams/STORAGE_INFORMATION.hpp"
#include "streams/SYSTEM_TIME.hpp"
#include "streams/SYS_STATUS.hpp"
#include "streams/TIMESYNC.hpp"

#include <string.h>

namespace
{

template<class T>
constexpr StreamListItem built()
{
	return StreamListItem{&T::new_instance, T::get_name_static(), T::get_id_static()};
}

constexpr StreamListItem not_built(const char *name, uint16_t id)
{
	return StreamListItem{nullptr, name, id};
}

const StreamListItem kStreams[] = {
	built<MavlinkStreamHeartbeat>(),
	built<MavlinkStreamStatustext>(),
	built<MavlinkStreamCommandLong>(),
	built<MavlinkStreamSysStatus>(),
	not_built("BATTERY_STATUS", 147),
	not_built("BATTERY_INFO", 372),
	not_built("HIGHRES_IMU", 105),
	not_built("SCALED_IMU", 26),
	not_built("SCALED_IMU2", 116),
	not_built("SCALED_IMU3", 129),
	not_built("SCALED_PRESSURE", 29),
	not_built("SCALED_PRESSURE2", 137),
	not_built("SCALED_PRESSURE3", 143),
	built<MavlinkStreamActuatorOutputStatus>(),
	built<MavlinkStreamAttitude>(),
	built<MavlinkStreamAttitudeQuaternion>(),
	not_built("VFR_HUD", 74),
	not_built("GPS_GLOBAL_ORIGIN", 49),
	not_built("GPS_RAW_INT", 24),
	not_built("GPS2_RAW", 124),
	built<MavlinkStreamSystemTime>(),
	not_built("TIME_ESTIMATE_TO_TARGET", 380),
	built<MavlinkStreamTimesync>(),
	not_built("GLOBAL_POSITION_INT", 33),
	not_built("LANDING_TARGET", 149),
	not_built("LOCAL_POSITION_NED", 32),
	not_built("MAG_CAL_REPORT", 192),
	not_built("ODOMETRY", 331),
	built<MavlinkStreamEstimatorStatus>(),
	not_built("VIBRATION", 241),
	not_built("AUTOPILOT_STATE_FOR_GIMBAL_DEVICE", 286),
	not_built("GIMBAL_DEVICE_ATTITUDE_STATUS", 285),
	not_built("GIMBAL_MANAGER_INFORMATION", 280),
	not_built("GIMBAL_DEVICE_INFORMATION", 283),
	not_built("GIMBAL_MANAGER_STATUS", 281),
	not_built("GIMBAL_DEVICE_SET_ATTITUDE", 284),
	not_built("HOME_POSITION", 242),
	not_built("HYGROMETER_SENSOR", 12920),
	built<MavlinkStreamServoOutputRaw<0>>(),
	built<MavlinkStreamServoOutputRaw<1>>(),
	built<MavlinkStreamHILActuatorControls>(),
	not_built("POSITION_TARGET_GLOBAL_INT", 87),
	not_built("POSITION_TARGET_LOCAL_NED", 85),
	not_built("ATTITUDE_TARGET", 83),
	not_built("RC_CHANNELS", 65),
	not_built("MANUAL_CONTROL", 69),
	not_built("OPTICAL_FLOW_RAD", 106),
	not_built("NAMED_VALUE_FLOAT", 251),
	not_built("DEBUG", 254),
	not_built("DEBUG_VECT", 250),
	not_built("DEBUG_FLOAT_ARRAY", 350),
	not_built("NAV_CONTROLLER_OUTPUT", 62),
	not_built("CAMERA_TRIGGER", 112),
	not_built("CAMERA_IMAGE_CAPTURED", 263),
	not_built("DISTANCE_SENSOR", 132),
	built<MavlinkStreamExtendedSysState>(),
	not_built("ALTITUDE", 141),
	not_built("ADSB_VEHICLE", 246),
	not_built("WIND_COV", 231),
	not_built("MOUNT_ORIENTATION", 265),
	not_built("HIGH_LATENCY2", 235),
	not_built("HIL_STATE_QUATERNION", 115),
	built<MavlinkStreamPing>(),
	not_built("ORBIT_EXECUTION_STATUS", 360),
	not_built("OBSTACLE_DISTANCE", 330),
	not_built("OPEN_DRONE_ID_BASIC_ID", 12900),
	not_built("OPEN_DRONE_ID_LOCATION", 12901),
	not_built("OPEN_DRONE_ID_SYSTEM", 12904),
	not_built("OPEN_DRONE_ID_ARM_STATUS", 12918),
	not_built("ESC_INFO", 290),
	not_built("ESC_STATUS", 291),
	built<MavlinkStreamAutopilotVersion>(),
	built<MavlinkStreamProtocolVersion>(),
	built<MavlinkStreamFlightInformation>(),
	not_built("FUEL_STATUS", 371),
	not_built("GPS_STATUS", 25),
	built<MavlinkStreamLinkNodeStatus>(),
	built<MavlinkStreamStorageInformation>(),
	not_built("COMPONENT_INFORMATION", 395),
	not_built("COMPONENT_METADATA", 397),
	not_built("RAW_RPM", 339),
	not_built("EFI_STATUS", 225),
	not_built("GPS_RTCM_DATA", 233),
	not_built("UAVIONIX_ADSB_OUT_CFG", 10001),
	not_built("UAVIONIX_ADSB_OUT_DYNAMIC", 10002),
	built<MavlinkStreamAvailableModes>(),
	built<MavlinkStreamCurrentMode>(),
};

} // namespace

const StreamListItem *streams_list(size_t *count)
{
	*count = sizeof(kStreams) / sizeof(kStreams[0]);
	return kStreams;
}

MavlinkStream *create_mavlink_stream(const char *stream_name, Mavlink *mavlink)
{
	if (stream_name == nullptr) {
		return nullptr;
	}

	for (const StreamListItem &item : kStreams) {
		if (strcmp(stream_name, item.name) == 0) {
			return item.new_instance != nullptr ? item.new_instance(mavlink) : nullptr;
		}
	}

	return nullptr;
}

const char *get_stream_name(uint16_t msg_id)
{
	for (const StreamListItem &item : kStreams) {
		if (item.id == msg_id) {
			return item.name;
		}
	}

	return nullptr;
}
