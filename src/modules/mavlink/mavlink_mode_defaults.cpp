/*
 * Holds the built-in telemetry stream lists for each link mode and looks them up by mode number.
 * Each list pairs stream names with a rate, so one stream can run at different speeds by mode:
 * ATTITUDE is 15 in mode 0, 100 in mode 2 and 10 in mode 7. The lists are wrapped in ModeDefaults
 * records, which carry up to two pointer-and-count pairs, and a table indexed by mode number
 * gathers those records. A lookup checks the number, then copies out one record; the lists
 * themselves are not copied. Everything here is constant, so lookups share no changing state and
 * need no set-up call.
 */
#include "mavlink_mode_defaults.h"

namespace
{

// NORMAL
const StreamDefault kNormal[] = {
	{"ADSB_VEHICLE", kUnlimited},
	{"ALTITUDE", 1.0f},
	{"ATTITUDE", 15.0f},
	{"ATTITUDE_QUATERNION", 10.0f},
	{"ATTITUDE_TARGET", 2.0f},
	{"AVAILABLE_MODES", 0.3f},
	{"BATTERY_STATUS", 0.5f},
	{"CAMERA_IMAGE_CAPTURED", kUnlimited},
	{"CURRENT_MODE", 0.5f},
	{"DISTANCE_SENSOR", 0.5f},
	{"EFI_STATUS", 2.0f},
	{"ESC_INFO", 1.0f},
	{"ESC_STATUS", 1.0f},
	{"ESTIMATOR_STATUS", 0.5f},
	{"EXTENDED_SYS_STATE", 1.0f},
	{"GIMBAL_DEVICE_ATTITUDE_STATUS", 1.0f},
	{"GIMBAL_DEVICE_SET_ATTITUDE", 5.0f},
	{"GIMBAL_MANAGER_STATUS", 0.5f},
	{"GLOBAL_POSITION", 5.0f},
	{"GLOBAL_POSITION_INT", 5.0f},
	{"GNSS_INTEGRITY", 1.0f},
	{"GPS2_RAW", 1.0f},
	{"GPS_GLOBAL_ORIGIN", 1.0f},
	{"GPS_RAW_INT", 5.0f},
	{"GPS_STATUS", 1.0f},
	{"HOME_POSITION", 0.5f},
	{"HYGROMETER_SENSOR", 0.1f},
	{"LOCAL_POSITION_NED", 1.0f},
	{"MOUNT_ORIENTATION", 10.0f},
	{"NAV_CONTROLLER_OUTPUT", 1.0f},
	{"OBSTACLE_DISTANCE", 1.0f},
	{"OPEN_DRONE_ID_LOCATION", 1.0f},
	{"OPEN_DRONE_ID_SYSTEM", 1.0f},
	{"OPEN_DRONE_ID_ARM_STATUS", 1.0f},
	{"ORBIT_EXECUTION_STATUS", 2.0f},
	{"PING", 0.1f},
	{"POSITION_TARGET_GLOBAL_INT", 1.0f},
	{"POSITION_TARGET_LOCAL_NED", 1.5f},
	{"RAW_RPM", 2.0f},
	{"RC_CHANNELS", 5.0f},
	{"SCALED_PRESSURE", 1.0f},
	{"SERVO_OUTPUT_RAW_0", 1.0f},
	{"SYS_STATUS", 1.0f},
	{"TIME_ESTIMATE_TO_TARGET", 1.0f},
	{"VFR_HUD", 4.0f},
	{"VIBRATION", 0.1f},
	{"WIND_COV", 0.5f},
	{"DEBUG", 1.0f},
	{"DEBUG_FLOAT_ARRAY", 1.0f},
	{"DEBUG_VECT", 1.0f},
	{"NAMED_VALUE_FLOAT", 1.0f},
	{"LINK_NODE_STATUS", 1.0f},
	{"FUEL_STATUS", 1.0f},
};

// ONBOARD
const StreamDefault kOnboard[] = {
	{"TIMESYNC", 10.0f},
	{"CAMERA_TRIGGER", kUnlimited},
	{"HIGHRES_IMU", 50.0f},
	{"LOCAL_POSITION_NED", 30.0f},
	{"ATTITUDE", 100.0f},
	{"ALTITUDE", 10.0f},
	{"DISTANCE_SENSOR", 10.0f},
	{"ESC_INFO", 10.0f},
	{"ESC_STATUS", 10.0f},
	{"MOUNT_ORIENTATION", 10.0f},
	{"OBSTACLE_DISTANCE", 10.0f},
	{"ODOMETRY", 30.0f},
	{"ADSB_VEHICLE", kUnlimited},
	{"ATTITUDE_QUATERNION", 50.0f},
	{"ATTITUDE_TARGET", 10.0f},
	{"AVAILABLE_MODES", 0.3f},
	{"BATTERY_STATUS", 0.5f},
	{"CAMERA_IMAGE_CAPTURED", kUnlimited},
	{"CURRENT_MODE", 0.5f},
	{"EFI_STATUS", 2.0f},
	{"ESTIMATOR_STATUS", 1.0f},
	{"EXTENDED_SYS_STATE", 5.0f},
	{"GIMBAL_DEVICE_ATTITUDE_STATUS", 1.0f},
	{"GIMBAL_DEVICE_SET_ATTITUDE", 5.0f},
	{"GIMBAL_MANAGER_STATUS", 0.5f},
	{"GLOBAL_POSITION_INT", 50.0f},
	{"GNSS_INTEGRITY", 1.0f},
	{"GPS2_RAW", kUnlimited},
	{"GPS_GLOBAL_ORIGIN", 1.0f},
	{"GPS_RAW_INT", kUnlimited},
	{"GPS_STATUS", 1.0f},
	{"HOME_POSITION", 0.5f},
	{"HYGROMETER_SENSOR", 1.0f},
	{"NAV_CONTROLLER_OUTPUT", 10.0f},
	{"OPEN_DRONE_ID_LOCATION", 1.0f},
	{"OPEN_DRONE_ID_SYSTEM", 1.0f},
	{"OPEN_DRONE_ID_ARM_STATUS", 1.0f},
	{"OPTICAL_FLOW_RAD", 10.0f},
	{"ORBIT_EXECUTION_STATUS", 5.0f},
	{"PING", 1.0f},
	{"POSITION_TARGET_GLOBAL_INT", 10.0f},
	{"POSITION_TARGET_LOCAL_NED", 10.0f},
	{"RAW_RPM", 5.0f},
	{"RC_CHANNELS", 20.0f},
	{"SCALED_PRESSURE", 1.0f},
	{"SERVO_OUTPUT_RAW_0", 10.0f},
	{"SYS_STATUS", 5.0f},
	{"SYSTEM_TIME", 1.0f},
	{"TIME_ESTIMATE_TO_TARGET", 1.0f},
	{"VFR_HUD", 10.0f},
	{"VIBRATION", 0.5f},
	{"WIND_COV", 10.0f},
	{"DEBUG", 10.0f},
	{"DEBUG_FLOAT_ARRAY", 10.0f},
	{"DEBUG_VECT", 10.0f},
	{"NAMED_VALUE_FLOAT", 10.0f},
	{"LINK_NODE_STATUS", 1.0f},
	{"FUEL_STATUS", 1.0f},
};

// OSD
const StreamDefault kOsd[] = {
	{"ALTITUDE", 10.0f},
	{"ATTITUDE", 25.0f},
	{"ATTITUDE_TARGET", 10.0f},
	{"BATTERY_STATUS", 0.5f},
	{"ESTIMATOR_STATUS", 1.0f},
	{"EXTENDED_SYS_STATE", 1.0f},
	{"GLOBAL_POSITION_INT", 10.0f},
	{"GPS_RAW_INT", 1.0f},
	{"HOME_POSITION", 0.5f},
	{"HYGROMETER_SENSOR", 0.1f},
	{"SCALED_PRESSURE", 1.0f},
	{"RC_CHANNELS", 5.0f},
	{"SERVO_OUTPUT_RAW_0", 1.0f},
	{"SYS_STATUS", 5.0f},
	{"SYSTEM_TIME", 1.0f},
	{"VFR_HUD", 25.0f},
	{"VIBRATION", 0.5f},
	{"WIND_COV", 2.0f},
};

// CONFIG
const StreamDefault kConfig[] = {
	{"TIMESYNC", 10.0f},
	{"CAMERA_TRIGGER", kUnlimited},
	{"LOCAL_POSITION_NED", 30.0f},
	{"DISTANCE_SENSOR", 10.0f},
	{"MOUNT_ORIENTATION", 10.0f},
	{"ODOMETRY", 30.0f},
	{"ADSB_VEHICLE", kUnlimited},
	{"ALTITUDE", 10.0f},
	{"ATTITUDE", 50.0f},
	{"ATTITUDE_QUATERNION", 50.0f},
	{"ATTITUDE_TARGET", 8.0f},
	{"AVAILABLE_MODES", 0.3f},
	{"BATTERY_STATUS", 0.5f},
	{"CAMERA_IMAGE_CAPTURED", kUnlimited},
	{"CURRENT_MODE", 0.5f},
	{"EFI_STATUS", 10.0f},
	{"ESC_INFO", 10.0f},
	{"ESC_STATUS", 10.0f},
	{"ESTIMATOR_STATUS", 5.0f},
	{"EXTENDED_SYS_STATE", 2.0f},
	{"GLOBAL_POSITION_INT", 10.0f},
	{"GNSS_INTEGRITY", 1.0f},
	{"GPS2_RAW", kUnlimited},
	{"GPS_GLOBAL_ORIGIN", 1.0f},
	{"GPS_RAW_INT", kUnlimited},
	{"GPS_STATUS", 1.0f},
	{"GIMBAL_DEVICE_ATTITUDE_STATUS", 0.5f},
	{"GIMBAL_MANAGER_STATUS", 0.5f},
	{"HIGHRES_IMU", 50.0f},
	{"HOME_POSITION", 0.5f},
	{"HYGROMETER_SENSOR", 1.0f},
	{"MAG_CAL_REPORT", 1.0f},
	{"MANUAL_CONTROL", 5.0f},
	{"NAV_CONTROLLER_OUTPUT", 10.0f},
	{"OPEN_DRONE_ID_LOCATION", 1.0f},
	{"OPEN_DRONE_ID_SYSTEM", 1.0f},
	{"OPEN_DRONE_ID_ARM_STATUS", 1.0f},
	{"OPTICAL_FLOW_RAD", 10.0f},
	{"ORBIT_EXECUTION_STATUS", 5.0f},
	{"PING", 1.0f},
	{"POSITION_TARGET_GLOBAL_INT", 10.0f},
	{"RAW_RPM", 5.0f},
	{"RC_CHANNELS", 10.0f},
	{"SCALED_IMU", 25.0f},
	{"SCALED_IMU2", 25.0f},
	{"SCALED_IMU3", 25.0f},
	{"SCALED_PRESSURE", 1.0f},
	{"SCALED_PRESSURE2", 1.0f},
	{"SERVO_OUTPUT_RAW_0", 20.0f},
	{"SERVO_OUTPUT_RAW_1", 20.0f},
	{"SYS_STATUS", 1.0f},
	{"SYSTEM_TIME", 1.0f},
	{"TIME_ESTIMATE_TO_TARGET", 1.0f},
	{"VFR_HUD", 20.0f},
	{"VIBRATION", 2.5f},
	{"WIND_COV", 10.0f},
	{"DEBUG", 50.0f},
	{"DEBUG_FLOAT_ARRAY", 50.0f},
	{"DEBUG_VECT", 50.0f},
	{"NAMED_VALUE_FLOAT", 50.0f},
	{"LINK_NODE_STATUS", 1.0f},
	{"FUEL_STATUS", 2.0f},
};

// IRIDIUM
const StreamDefault kIridium[] = {
	{"HIGH_LATENCY2", kHighLatencyRate},
};

// MINIMAL
const StreamDefault kMinimal[] = {
	{"ALTITUDE", 0.5f},
	{"ATTITUDE", 10.0f},
	{"EXTENDED_SYS_STATE", 0.1f},
	{"GLOBAL_POSITION_INT", 5.0f},
	{"GPS_RAW_INT", 0.5f},
	{"HOME_POSITION", 0.1f},
	{"NAMED_VALUE_FLOAT", 1.0f},
	{"RC_CHANNELS", 0.5f},
	{"SYS_STATUS", 0.1f},
	{"VFR_HUD", 1.0f},
	{"LINK_NODE_STATUS", 1.0f},
};

// EXTVISIONMIN
const StreamDefault kExtvisionmin[] = {
	{"TIMESYNC", 10.0f},
	{"CAMERA_TRIGGER", kUnlimited},
	{"LOCAL_POSITION_NED", 30.0f},
	{"ATTITUDE", 20.0f},
	{"ALTITUDE", 10.0f},
	{"DISTANCE_SENSOR", 10.0f},
	{"MOUNT_ORIENTATION", 10.0f},
	{"OBSTACLE_DISTANCE", 10.0f},
	{"ODOMETRY", 30.0f},
	{"ADSB_VEHICLE", kUnlimited},
	{"ATTITUDE_TARGET", 2.0f},
	{"AVAILABLE_MODES", 0.3f},
	{"BATTERY_STATUS", 0.5f},
	{"CAMERA_IMAGE_CAPTURED", kUnlimited},
	{"CURRENT_MODE", 0.5f},
	{"ESTIMATOR_STATUS", 1.0f},
	{"EXTENDED_SYS_STATE", 1.0f},
	{"GLOBAL_POSITION_INT", 5.0f},
	{"GPS2_RAW", 1.0f},
	{"GPS_GLOBAL_ORIGIN", 1.0f},
	{"GPS_RAW_INT", 1.0f},
	{"HOME_POSITION", 0.5f},
	{"HYGROMETER_SENSOR", 1.0f},
	{"SCALED_PRESSURE", 1.0f},
	{"NAV_CONTROLLER_OUTPUT", 1.5f},
	{"OPTICAL_FLOW_RAD", 1.0f},
	{"ORBIT_EXECUTION_STATUS", 5.0f},
	{"PING", 0.1f},
	{"POSITION_TARGET_GLOBAL_INT", 1.5f},
	{"POSITION_TARGET_LOCAL_NED", 1.5f},
	{"RC_CHANNELS", 5.0f},
	{"SERVO_OUTPUT_RAW_0", 1.0f},
	{"SYS_STATUS", 5.0f},
	{"VFR_HUD", 4.0f},
	{"VIBRATION", 0.5f},
	{"WIND_COV", 1.0f},
	{"DEBUG", 1.0f},
	{"DEBUG_FLOAT_ARRAY", 1.0f},
	{"DEBUG_VECT", 1.0f},
	{"NAMED_VALUE_FLOAT", 1.0f},
	{"LINK_NODE_STATUS", 1.0f},
	{"FUEL_STATUS", 1.0f},
};

// GIMBAL
const StreamDefault kGimbal[] = {
	{"AUTOPILOT_STATE_FOR_GIMBAL_DEVICE", 20.0f},
	{"GIMBAL_DEVICE_SET_ATTITUDE", 20.0f},
};

// ONBOARD_LOW_BANDWIDTH
const StreamDefault kOnboardLowBandwidth[] = {
	{"TIMESYNC", 10.0f},
	{"CAMERA_TRIGGER", kUnlimited},
	{"LOCAL_POSITION_NED", 30.0f},
	{"ATTITUDE", 20.0f},
	{"ATTITUDE_QUATERNION", 20.0f},
	{"ALTITUDE", 10.0f},
	{"DISTANCE_SENSOR", 10.0f},
	{"MOUNT_ORIENTATION", 10.0f},
	{"OBSTACLE_DISTANCE", 10.0f},
	{"ODOMETRY", 30.0f},
	{"GIMBAL_DEVICE_ATTITUDE_STATUS", 1.0f},
	{"GIMBAL_MANAGER_STATUS", 0.5f},
	{"GIMBAL_DEVICE_SET_ATTITUDE", 5.0f},
	{"ESC_INFO", 1.0f},
	{"ESC_STATUS", 5.0f},
	{"ADSB_VEHICLE", kUnlimited},
	{"ATTITUDE_TARGET", 2.0f},
	{"AVAILABLE_MODES", 0.3f},
	{"BATTERY_STATUS", 0.5f},
	{"CAMERA_IMAGE_CAPTURED", kUnlimited},
	{"CURRENT_MODE", 0.5f},
	{"ESTIMATOR_STATUS", 1.0f},
	{"EXTENDED_SYS_STATE", 1.0f},
	{"GLOBAL_POSITION", 10.0f},
	{"GLOBAL_POSITION_INT", 10.0f},
	{"GPS_GLOBAL_ORIGIN", 1.0f},
	{"GNSS_INTEGRITY", 1.0f},
	{"GPS2_RAW", kUnlimited},
	{"GPS_RAW_INT", kUnlimited},
	{"HOME_POSITION", 0.5f},
	{"NAV_CONTROLLER_OUTPUT", 1.5f},
	{"OPEN_DRONE_ID_LOCATION", 1.0f},
	{"OPEN_DRONE_ID_SYSTEM", 1.0f},
	{"OPEN_DRONE_ID_ARM_STATUS", 1.0f},
	{"OPTICAL_FLOW_RAD", 1.0f},
	{"ORBIT_EXECUTION_STATUS", 5.0f},
	{"PING", 0.1f},
	{"POSITION_TARGET_GLOBAL_INT", 1.5f},
	{"POSITION_TARGET_LOCAL_NED", 1.5f},
	{"RAW_RPM", 5.0f},
	{"RC_CHANNELS", 20.0f},
	{"SERVO_OUTPUT_RAW_0", 1.0f},
	{"SYS_STATUS", 5.0f},
	{"SYSTEM_TIME", 2.0f},
	{"TIME_ESTIMATE_TO_TARGET", 1.0f},
	{"VFR_HUD", 4.0f},
	{"VIBRATION", 0.5f},
	{"WIND_COV", 1.0f},
	{"DEBUG", 1.0f},
	{"DEBUG_FLOAT_ARRAY", 1.0f},
	{"DEBUG_VECT", 1.0f},
	{"NAMED_VALUE_FLOAT", 1.0f},
	{"FUEL_STATUS", 1.0f},
};

// UAVIONIX
const StreamDefault kUavionix[] = {
	{"UAVIONIX_ADSB_OUT_CFG", 0.1f},
	{"UAVIONIX_ADSB_OUT_DYNAMIC", 5.0f},
};

// LOW_BANDWIDTH
const StreamDefault kLowBandwidth[] = {
	{"TIMESYNC", 10.0f},
	{"CAMERA_TRIGGER", 2.0f},
	{"LOCAL_POSITION_NED", 1.0f},
	{"ATTITUDE_QUATERNION", 2.0f},
	{"ALTITUDE", 1.0f},
	{"DISTANCE_SENSOR", 1.0f},
	{"MOUNT_ORIENTATION", 2.0f},
	{"OBSTACLE_DISTANCE", 2.0f},
	{"GIMBAL_DEVICE_ATTITUDE_STATUS", 1.0f},
	{"GIMBAL_MANAGER_STATUS", 0.5f},
	{"GIMBAL_DEVICE_SET_ATTITUDE", 2.0f},
	{"ESC_INFO", 0.2f},
	{"ESC_STATUS", 0.5f},
	{"ADSB_VEHICLE", 1.0f},
	{"ATTITUDE_TARGET", 0.5f},
	{"AVAILABLE_MODES", 0.3f},
	{"BATTERY_STATUS", 0.5f},
	{"CAMERA_IMAGE_CAPTURED", 2.0f},
	{"CURRENT_MODE", 0.5f},
	{"ESTIMATOR_STATUS", 1.0f},
	{"EXTENDED_SYS_STATE", 0.5f},
	{"GLOBAL_POSITION_INT", 2.0f},
	{"GLOBAL_POSITION", 2.0f},
	{"GPS_GLOBAL_ORIGIN", 1.0f},
	{"GPS2_RAW", 2.0f},
	{"GPS_RAW_INT", 2.0f},
	{"HOME_POSITION", 0.5f},
	{"NAV_CONTROLLER_OUTPUT", 0.1f},
	{"OPTICAL_FLOW_RAD", 0.1f},
	{"ORBIT_EXECUTION_STATUS", 1.0f},
	{"PING", 0.1f},
	{"POSITION_TARGET_GLOBAL_INT", 0.5f},
	{"POSITION_TARGET_LOCAL_NED", 0.5f},
	{"RAW_RPM", 1.0f},
	{"RC_CHANNELS", 5.0f},
	{"SERVO_OUTPUT_RAW_0", 0.1f},
	{"SYS_STATUS", 0.5f},
	{"SYSTEM_TIME", 2.0f},
	{"TIME_ESTIMATE_TO_TARGET", 0.5f},
	{"VFR_HUD", 1.5f},
	{"VIBRATION", 0.1f},
	{"WIND_COV", 0.1f},
};

// DISTANCE_SENSOR
const StreamDefault kDistanceSensor[] = {
	{"DISTANCE_SENSOR", kUnlimited},
	{"DEBUG", 1.0f},
	{"DEBUG_FLOAT_ARRAY", 1.0f},
	{"DEBUG_VECT", 1.0f},
	{"NAMED_VALUE_FLOAT", 1.0f},
};
// EXTVISION: HIGHRES_IMU unlimited, then the EXTVISIONMIN list.
const StreamDefault kExtvisionHead[] = {
	{"HIGHRES_IMU", kUnlimited},
};

// Wraps a single list as a record whose second pair is empty. Taking the array by reference lets
// the compiler deduce N from its type, so the count follows the list when entries are added or
// removed and no number has to be kept in step by hand. A plain pointer would not match this
// parameter, because its length is already lost. For example, kGimbal has two entries, so N is 2,
// and kDistanceSensor gives 5.
template<size_t N>
constexpr ModeDefaults one(const StreamDefault(&list)[N])
{
	// The record keeps the address of the list, not its contents, so the argument has to outlive
	// every copy of the record. The arrays above meet this because they have static storage
	// duration; a local array passed here would leave a dangling pointer once its function
	// returned. The null pointer with count 0 marks the second part as having nothing to read.
	return ModeDefaults{list, N, nullptr, 0};
}

// Used for modes that have a number but no default streams. Both counts are 0, so a loop bounded
// by the counts runs zero times and does not touch the null pointers. Code that reads a record
// should go by the counts and not assume that the first pointer is set.
constexpr ModeDefaults kNone{nullptr, 0, nullptr, 0};

} // namespace

// Copies the record for the given mode into *out and returns true, or returns false for a number
// outside the table. The caller must pass a valid out pointer, since it is written without a null
// test. The copied record points into the constant lists of this file, so it stays usable for the
// life of the program and the caller must not free anything. To get all streams of a mode, read
// both parts: mode 8 has 1 entry in the first and 42 in the second, 43 in total.
bool mode_stream_defaults(int mode, ModeDefaults *out)
{
	// The position in this table is the mode number, so the order is part of the contract:
	// inserting or removing a row in the middle shifts every later mode to the wrong list. A new
	// mode belongs at the end, and a mode without streams still needs a kNone row to hold its
	// place. Row 8 joins two lists, so an edit to kExtvisionmin changes modes 8 and 9 together,
	// while an entry meant for mode 8 alone goes in kExtvisionHead, whose count is the literal 1
	// here and must be raised with it.
	static const ModeDefaults modes[] = {
		one(kNormal),                 // 0 NORMAL
		kNone,                        // 1 CUSTOM
		one(kOnboard),                // 2 ONBOARD
		one(kOsd),                    // 3 OSD
		kNone,                        // 4 MAGIC
		one(kConfig),                 // 5 CONFIG
		one(kIridium),                // 6 IRIDIUM
		one(kMinimal),                // 7 MINIMAL
		ModeDefaults{kExtvisionHead, 1, kExtvisionmin, sizeof(kExtvisionmin) / sizeof(kExtvisionmin[0])}, // 8
		one(kExtvisionmin),           // 9 EXTVISIONMIN
		one(kGimbal),                 // 10 GIMBAL
		one(kOnboardLowBandwidth),    // 11 ONBOARD_LOW_BANDWIDTH
		one(kUavionix),               // 12 UAVIONIX
		one(kLowBandwidth),           // 13 LOW_BANDWIDTH
		one(kDistanceSensor),         // 14 DISTANCE_SENSOR
	};

	// The upper bound comes from the table size, so it grows with new rows. With 15 rows, 14
	// passes and 15 is refused. The cast keeps the comparison signed; sizeof yields an unsigned
	// value, which would otherwise convert mode to unsigned as well. Negative numbers are caught
	// by the first test, before mode is used as an index.
	if (mode < 0 || mode >= static_cast<int>(sizeof(modes) / sizeof(modes[0]))) {
		// *out is left untouched on this path, so it still holds whatever the caller had in it and
		// should be read only after a true result.
		return false;
	}

	*out = modes[mode];
	// True means that the mode number exists, not that it has streams: modes 1 and 4 also end
	// here, with both counts 0. A caller that needs at least one stream has to look at the counts
	// as well.
	return true;
}
