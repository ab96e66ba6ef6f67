// Builds one constant table of stream kinds and answers lookups on it. Each stream class pulled in
// by the includes is turned into a row holding its factory, name and message id, and those three
// values are what the lookups work from. A caller can walk the whole table, turn a name into a new
// stream object, or turn a message id back into a name. Both searches run from the top and stop at
// the first match, so row order decides between equal keys. The table is never written after
// initialisation, so the lookups share no changing state.
#define MODULE_NAME "mavlink"

#include "mavlink_messages.h"

#include "streams/ACTUATOR_OUTPUT_STATUS.hpp"
#include "streams/ADSB_VEHICLE.hpp"
#include "streams/ALTITUDE.hpp"
#include "streams/ATTITUDE.hpp"
#include "streams/ATTITUDE_QUATERNION.hpp"
#include "streams/ATTITUDE_TARGET.hpp"
#include "streams/AUTOPILOT_STATE_FOR_GIMBAL_DEVICE.hpp"
#include "streams/AUTOPILOT_VERSION.hpp"
#include "streams/AVAILABLE_MODES.hpp"
#include "streams/BATTERY_INFO.hpp"
#include "streams/BATTERY_STATUS.hpp"
#include "streams/CAMERA_IMAGE_CAPTURED.hpp"
#include "streams/CAMERA_TRIGGER.hpp"
#include "streams/COMMAND_LONG.hpp"
#include "streams/COMPONENT_METADATA.hpp"
#include "streams/CURRENT_MODE.hpp"
#include "streams/DEBUG.hpp"
#include "streams/DISTANCE_SENSOR.hpp"
#include "streams/EFI_STATUS.hpp"
#include "streams/ESC_INFO.hpp"
#include "streams/ESTIMATOR_STATUS.hpp"
#include "streams/EXTENDED_SYS_STATE.hpp"
#include "streams/FLIGHT_INFORMATION.hpp"
#include "streams/FUEL_STATUS.hpp"
#include "streams/GIMBAL_DEVICE_ATTITUDE_STATUS.hpp"
#include "streams/GIMBAL_INFORMATION.hpp"
#include "streams/GLOBAL_POSITION_INT.hpp"
#include "streams/GPS_GLOBAL_ORIGIN.hpp"
#include "streams/GPS_RAW_INT.hpp"
#include "streams/GPS_RTCM_DATA.hpp"
#include "streams/GPS_STATUS.hpp"
#include "streams/HEARTBEAT.hpp"
#include "streams/HIGHRES_IMU.hpp"
#include "streams/HIGH_LATENCY2.hpp"
#include "streams/HIL_ACTUATOR_CONTROLS.hpp"
#include "streams/HIL_STATE_QUATERNION.hpp"
#include "streams/HOME_POSITION.hpp"
#include "streams/HYGROMETER_SENSOR.hpp"
#include "streams/LANDING_TARGET.hpp"
#include "streams/LINK_NODE_STATUS.hpp"
#include "streams/LOCAL_POSITION_NED.hpp"
#include "streams/MAG_CAL_REPORT.hpp"
#include "streams/MANUAL_CONTROL.hpp"
#include "streams/MOUNT_ORIENTATION.hpp"
#include "streams/NAV_CONTROLLER_OUTPUT.hpp"
#include "streams/OBSTACLE_DISTANCE.hpp"
#include "streams/ODOMETRY.hpp"
#include "streams/OPEN_DRONE_ID.hpp"
#include "streams/OPTICAL_FLOW_RAD.hpp"
#include "streams/ORBIT_EXECUTION_STATUS.hpp"
#include "streams/PING.hpp"
#include "streams/POSITION_TARGET_GLOBAL_INT.hpp"
#include "streams/POSITION_TARGET_LOCAL_NED.hpp"
#include "streams/PROTOCOL_VERSION.hpp"
#include "streams/RAW_RPM.hpp"
#include "streams/RC_CHANNELS.hpp"
#include "streams/SCALED_IMU.hpp"
#include "streams/SCALED_PRESSURE.hpp"
#include "streams/SERVO_OUTPUT_RAW.hpp"
#include "streams/STATUSTEXT.hpp"
#include "streams/STORAGE_INFORMATION.hpp"
#include "streams/SYSTEM_TIME.hpp"
#include "streams/SYS_STATUS.hpp"
#include "streams/TIMESYNC.hpp"
#include "streams/TIME_ESTIMATE_TO_TARGET.hpp"
#include "streams/UAVIONIX_ADSB_OUT_CFG.hpp"
#include "streams/UAVIONIX_ADSB_OUT_DYNAMIC.hpp"
#include "streams/VFR_HUD.hpp"
#include "streams/VIBRATION.hpp"
#include "streams/WIND_COV.hpp"

#include <string.h>

namespace
{

// Makes a table row from a stream class without creating an object, so T must offer
// `new_instance`, `get_name_static` and `get_id_static` as static members. A class lacking one of
// them fails to compile at its row below.
template<class T>
constexpr StreamListItem row()
{
	// The factory is stored as an address and runs only when a stream is created. The braces
	// reject narrowing, so an id that cannot be shown to fit 16 bits is a compile error.
	return StreamListItem{&T::new_instance, T::get_name_static(), T::get_id_static()};
}

// A stream can be created by name only if it has a row here; including its header is not enough.
// Keep names unique, since a later row with a repeated name can never be created. If the two servo
// output rows report the same id, a lookup by id gives the name of instance 0, which stands first.
const StreamListItem kStreams[] = {
	row<MavlinkStreamHeartbeat>(),
	row<MavlinkStreamStatustext>(),
	row<MavlinkStreamCommandLong>(),
	row<MavlinkStreamSysStatus>(),
	row<MavlinkStreamBatteryStatus>(),
	row<MavlinkStreamBatteryInfo>(),
	row<MavlinkStreamHighresIMU>(),
	row<MavlinkStreamScaledIMU>(),
	row<MavlinkStreamScaledIMU2>(),
	row<MavlinkStreamScaledIMU3>(),
	row<MavlinkStreamScaledPressure>(),
	row<MavlinkStreamScaledPressure2>(),
	row<MavlinkStreamScaledPressure3>(),
	row<MavlinkStreamActuatorOutputStatus>(),
	row<MavlinkStreamAttitude>(),
	row<MavlinkStreamAttitudeQuaternion>(),
	row<MavlinkStreamVFRHUD>(),
	row<MavlinkStreamGpsGlobalOrigin>(),
	row<MavlinkStreamGPSRawInt>(),
	row<MavlinkStreamGPS2Raw>(),
	row<MavlinkStreamSystemTime>(),
	row<MavlinkStreamTimeEstimateToTarget>(),
	row<MavlinkStreamTimesync>(),
	row<MavlinkStreamGlobalPositionInt>(),
	row<MavlinkStreamLandingTarget>(),
	row<MavlinkStreamLocalPositionNED>(),
	row<MavlinkStreamMagCalReport>(),
	row<MavlinkStreamOdometry>(),
	row<MavlinkStreamEstimatorStatus>(),
	row<MavlinkStreamVibration>(),
	row<MavlinkStreamAutopilotStateForGimbalDevice>(),
	row<MavlinkStreamGimbalDeviceAttitudeStatus>(),
	row<MavlinkStreamGimbalManagerInformation>(),
	row<MavlinkStreamGimbalDeviceInformation>(),
	row<MavlinkStreamGimbalManagerStatus>(),
	row<MavlinkStreamGimbalDeviceSetAttitude>(),
	row<MavlinkStreamHomePosition>(),
	row<MavlinkStreamHygrometerSensor>(),
	row<MavlinkStreamServoOutputRaw<0>>(),
	row<MavlinkStreamServoOutputRaw<1>>(),
	row<MavlinkStreamHILActuatorControls>(),
	row<MavlinkStreamPositionTargetGlobalInt>(),
	row<MavlinkStreamPositionTargetLocalNed>(),
	row<MavlinkStreamAttitudeTarget>(),
	row<MavlinkStreamRCChannels>(),
	row<MavlinkStreamManualControl>(),
	row<MavlinkStreamOpticalFlowRad>(),
	row<MavlinkStreamNamedValueFloat>(),
	row<MavlinkStreamDebug>(),
	row<MavlinkStreamDebugVect>(),
	row<MavlinkStreamDebugFloatArray>(),
	row<MavlinkStreamNavControllerOutput>(),
	row<MavlinkStreamCameraTrigger>(),
	row<MavlinkStreamCameraImageCaptured>(),
	row<MavlinkStreamDistanceSensor>(),
	row<MavlinkStreamExtendedSysState>(),
	row<MavlinkStreamAltitude>(),
	row<MavlinkStreamADSBVehicle>(),
	row<MavlinkStreamWindCov>(),
	row<MavlinkStreamMountOrientation>(),
	row<MavlinkStreamHighLatency2>(),
	row<MavlinkStreamHILStateQuaternion>(),
	row<MavlinkStreamPing>(),
	row<MavlinkStreamOrbitStatus>(),
	row<MavlinkStreamObstacleDistance>(),
	row<MavlinkStreamOpenDroneIdBasicId>(),
	row<MavlinkStreamOpenDroneIdLocation>(),
	row<MavlinkStreamOpenDroneIdSystem>(),
	row<MavlinkStreamOpenDroneIdArmStatus>(),
	row<MavlinkStreamESCInfo>(),
	row<MavlinkStreamESCStatus>(),
	row<MavlinkStreamAutopilotVersion>(),
	row<MavlinkStreamProtocolVersion>(),
	row<MavlinkStreamFlightInformation>(),
	row<MavlinkStreamFuelStatus>(),
	row<MavlinkStreamGPSStatus>(),
	row<MavlinkStreamLinkNodeStatus>(),
	row<MavlinkStreamStorageInformation>(),
	row<MavlinkStreamComponentInformation>(),
	row<MavlinkStreamComponentMetadata>(),
	row<MavlinkStreamRawRpm>(),
	row<MavlinkStreamEfiStatus>(),
	row<MavlinkStreamGPSRTCMData>(),
	row<MavlinkStreamUavionixADSBOutCfg>(),
	row<MavlinkStreamUavionixADSBOutDynamic>(),
	row<MavlinkStreamAvailableModes>(),
	row<MavlinkStreamCurrentMode>(),
};

} // namespace

// `count` is written without a check and must not be null. The size is taken from the array
// itself, so it follows the table when rows are added: three rows would give 3 * sizeof(row) /
// sizeof(row) = 3.
const StreamListItem *streams_list(size_t *count)
{
	*count = sizeof(kStreams) / sizeof(kStreams[0]);
	// The array has static storage, so the pointer stays valid while the program runs and must not
	// be freed.
	return kStreams;
}

MavlinkStream *create_mavlink_stream(const char *stream_name, MavlinkStreamLink *mavlink)
{
	// `strcmp` has no defined behaviour for a null pointer, so a missing name is answered here
	// like an unknown one.
	if (stream_name == nullptr) {
		return nullptr;
	}

	for (const StreamListItem &item : kStreams) {
		// The whole name must match, including case: "ATTITUDE" does not select a row named
		// "ATTITUDE_QUATERNION".
		if (strcmp(stream_name, item.name) == 0) {
			// The factory's result is passed on as it is and no later row is tried, so the caller
			// cannot tell a failed creation from an unknown name. `mavlink` is handed over
			// unchecked.
			return item.new_instance(mavlink);
		}
	}

	return nullptr;
}

// The parameter holds 16 bits, so a wider id must be range-checked by the caller: 65566 would
// arrive as 30 and could match another stream's row.
const char *get_stream_name(uint16_t msg_id)
{
	for (const StreamListItem &item : kStreams) {
		if (item.id == msg_id) {
			// This is the row's own pointer, not a copy, so the caller must not free it.
			return item.name;
		}
	}

	return nullptr;
}
