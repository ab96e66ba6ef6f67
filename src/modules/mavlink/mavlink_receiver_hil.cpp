// Hardware in the loop: a simulator replaces the vehicle's sensors with HIL_SENSOR, HIL_GPS,
// HIL_STATE_QUATERNION and HIL_OPTICAL_FLOW, which become the records the real drivers and
// estimators publish. Every sensor message also publishes a simulated battery.
#define MODULE_NAME "mavlink"

#include "mavlink_main.h"
#include "mavlink_receiver.h"

#include <lib/drivers/accelerometer/VyrAccelerometer.hpp>
#include <lib/drivers/device/Device.hpp>
#include <lib/drivers/gyroscope/VyrGyroscope.hpp>
#include <lib/drivers/magnetometer/VyrMagnetometer.hpp>
#include <matrix/math.hpp>
#include <vyr_common/log.h>

#include <math.h>
#include <new>
#include <matrix/constants.hpp>

namespace
{

// fields_updated of HIL_SENSOR.
constexpr uint32_t kAccel = 0x7;
constexpr uint32_t kGyro = 0x38;
// Bits 6 to 8, one per axis. The accelerometer, gyroscope and magnetometer masks do not overlap,
// and a sensor is used only when its three axis bits are set together.
constexpr uint32_t kMag = 0x1C0;
constexpr uint32_t kAbsPressure = 1u << 9;
constexpr uint32_t kDiffPressure = 1u << 10;
constexpr uint32_t kPressureAlt = 1u << 11;
constexpr uint32_t kTemperature = 1u << 12;
// Three bits that have to arrive together, 0x200 | 0x800 | 0x1000 = 0x1A00. The pressure altitude
// bit is required although its value is not read.
constexpr uint32_t kBaro = kAbsPressure | kPressureAlt | kTemperature;

constexpr uint8_t kDeviceTypeGnss = 175;
constexpr uint8_t kDeviceTypeSimulatedFlow = 22;

constexpr uint16_t kCourseUnknown = UINT16_MAX;
// 1000 milli-g become 9.80665 m/s^2.
constexpr float kMilliGToMs2 = 0.00980665f;

// Simulated sensors: bus type SIMULATION, bus 1, an address and a device type each.
constexpr uint32_t simulated_device_id(uint8_t address, uint8_t device_type)
{
	// Bus type from bit 0, bus number from bit 3, address from bit 8, device type from bit 16. For
	// the IMU, address 1 and type 20 give 4 + 8 + 256 + 1310720 = 1310988.
	return static_cast<uint32_t>(device::Device::DeviceBusType_SIMULATION) | (1u << 3)
	       | (static_cast<uint32_t>(address) << 8) | (static_cast<uint32_t>(device_type) << 16);
}

// The accelerometer and the gyroscope share this id, so they appear as one IMU.
constexpr uint32_t kImuDeviceId = simulated_device_id(1, 20);
constexpr uint32_t kMagDeviceId = simulated_device_id(3, 3);
constexpr uint32_t kBaroDeviceId = simulated_device_id(4, 101);
constexpr uint32_t kDiffPressureDeviceId = simulated_device_id(5, 21);

// These checks stop the build when the bus type value, the packing or an address changes one of
// the ids.
static_assert(kImuDeviceId == 1310988, "simulated IMU id");
static_assert(kMagDeviceId == 197388, "simulated magnetometer id");
static_assert(kBaroDeviceId == 6620172, "simulated barometer id");
static_assert(kDiffPressureDeviceId == 1377548, "simulated airspeed sensor id");

} // namespace

// Each sensor group is handled on its own according to fields_updated, so one message may update
// the gyroscope alone or everything at once. Samples go to lazily created sensor objects or
// straight to a topic.
void MavlinkReceiver::handle_message_hil_sensor(const mavlink_message_t *msg)
{
	mavlink_hil_sensor_t sensors;
	mavlink_msg_hil_sensor_decode(msg, &sensors);

	// One local receive time stamps every sample of the message, which keeps the sensors aligned
	// with each other; the simulator's own time is not used.
	const hrt_abstime now = hrt_absolute_time();
	const uint32_t fields = sensors.fields_updated;
	// The temperature counts only with the complete barometer group. With the temperature bit
	// alone (0x1000) it stays NaN for all sensors below.
	const float temperature = (fields & kBaro) == kBaro ? sensors.temperature : NAN;

	// Comparing with the whole mask rejects a partial vector: 0x08, the x axis alone, updates
	// nothing.
	if ((fields & kGyro) == kGyro) {
		// Created on the first sample and then kept, shared with the HIL_STATE_QUATERNION handler.
		// If the allocation fails, the pointer stays null, this sample is dropped and the next
		// message tries again.
		if (_vyr_gyro == nullptr) {
			_vyr_gyro = new (std::nothrow) VyrGyroscope(kImuDeviceId);
		}

		if (_vyr_gyro != nullptr) {
			// An unknown temperature is not handed on, so NaN never reaches the sensor object.
			if (isfinite(temperature)) {
				_vyr_gyro->set_temperature(temperature);
			}

			_vyr_gyro->update(now, sensors.xgyro, sensors.ygyro, sensors.zgyro);
		}
	}

	if ((fields & kAccel) == kAccel) {
		if (_vyr_accel == nullptr) {
			_vyr_accel = new (std::nothrow) VyrAccelerometer(kImuDeviceId);
		}

		if (_vyr_accel != nullptr) {
			if (isfinite(temperature)) {
				_vyr_accel->set_temperature(temperature);
			}

			// These samples are in m/s^2: a HIL_STATE_QUATERNION before may have left the
			// shared object scaled for milli-g.
			_vyr_accel->set_scale(1.0f);
			_vyr_accel->update(now, sensors.xacc, sensors.yacc, sensors.zacc);
		}
	}

	if ((fields & kMag) == kMag) {
		if (_vyr_mag == nullptr) {
			_vyr_mag = new (std::nothrow) VyrMagnetometer(kMagDeviceId);
		}

		if (_vyr_mag != nullptr) {
			if (isfinite(temperature)) {
				_vyr_mag->set_temperature(temperature);
			}

			_vyr_mag->update(now, sensors.xmag, sensors.ymag, sensors.zmag);
		}
	}

	if ((fields & kBaro) == kBaro) {
		sensor_baro_s baro{};
		baro.timestamp_sample = now;
		baro.device_id = kBaroDeviceId;
		// For example 1013.25 hPa become 101325 Pa.
		baro.pressure = sensors.abs_pressure * 100.0f; // hPa to Pa
		baro.temperature = temperature;
		baro.timestamp = now;
		_input_pubs.sensor_baro.publish(baro);
	}

	// A single bit, so a non-zero test is enough here, unlike the three-bit groups above.
	if (fields & kDiffPressure) {
		differential_pressure_s diff{};
		diff.timestamp_sample = now;
		diff.device_id = kDiffPressureDeviceId;
		diff.differential_pressure_pa = sensors.diff_pressure * 100.0f; // hPa to Pa
		// NaN unless the same message also carried the full barometer group.
		diff.temperature = temperature;
		diff.timestamp = now;
		_input_pubs.differential_pressure.publish(diff);
	}

	// Outside the field tests, so even a message without any usable group refreshes the battery.
	publish_hil_battery();
}

void MavlinkReceiver::handle_message_hil_gps(const mavlink_message_t *msg)
{
	mavlink_hil_gps_t fix;
	mavlink_msg_hil_gps_decode(msg, &fix);

	sensor_gps_s gps{};
	gps.timestamp = hrt_absolute_time();
	// Built from the link and the sender's system id, so simulators on different links or systems
	// get different ids.
	gps.device_id = mavlink_device_id(kDeviceTypeGnss, msg->sysid);
	// Degrees times 1e7, converted in double: near 47 degrees a float could only resolve steps of
	// about 0.4 m.
	gps.latitude_deg = static_cast<double>(fix.lat) * 1e-7;
	gps.longitude_deg = static_cast<double>(fix.lon) * 1e-7;
	gps.altitude_msl_m = static_cast<double>(fix.alt) * 1e-3;
	// HIL_GPS carries a single altitude, so both height fields receive it.
	gps.altitude_ellipsoid_m = gps.altitude_msl_m;
	gps.time_utc_usec = fix.time_usec;
	// Fixed accuracies, the same for every fix; the message has no fields for them.
	gps.s_variance_m_s = 0.25f;
	gps.c_variance_rad = 0.5f;
	gps.fix_type = fix.fix_type;
	gps.eph = static_cast<float>(fix.eph) * 0.01f;
	gps.epv = static_cast<float>(fix.epv) * 0.01f;
	gps.vel_m_s = static_cast<float>(fix.vel) * 0.01f;
	gps.vel_n_m_s = static_cast<float>(fix.vn) * 0.01f;
	gps.vel_e_m_s = static_cast<float>(fix.ve) * 0.01f;
	gps.vel_d_m_s = static_cast<float>(fix.vd) * 0.01f;
	// Hundredths of a degree to radians: 9000 is 90 degrees, about 1.571. The unknown marker has
	// to be caught before scaling, because 65535 would otherwise wrap to a plausible 295.35
	// degrees.
	gps.cog_rad = fix.cog == kCourseUnknown ? NAN
		      : matrix::wrap_2pi(static_cast<float>(fix.cog) * 0.01f * static_cast<float>(matrix::kPi) / 180.0f);
	gps.vel_ned_valid = true;
	gps.satellites_used = fix.satellites_visible;
	gps.heading = NAN;
	gps.heading_offset = NAN;
	_input_pubs.sensor_gps.publish(gps);

	publish_hil_battery();
}

// One simulated state is spread over airspeed, attitude, global position, local position and the
// IMU objects, all stamped with the same time so that consumers see one consistent instant.
void MavlinkReceiver::handle_message_hil_state_quaternion(const mavlink_message_t *msg)
{
	mavlink_hil_state_quaternion_t state;
	mavlink_msg_hil_state_quaternion_decode(msg, &state);

	const hrt_abstime now = hrt_absolute_time();

	airspeed_s airspeed{};
	airspeed.timestamp_sample = now;
	// Airspeeds and velocities arrive in cm/s: 1500 becomes 15 m/s.
	airspeed.indicated_airspeed_m_s = static_cast<float>(state.ind_airspeed) * 0.01f;
	airspeed.true_airspeed_m_s = static_cast<float>(state.true_airspeed) * 0.01f;
	airspeed.confidence = 0.0f;
	airspeed.timestamp = now;
	_input_pubs.airspeed.publish(airspeed);

	vehicle_attitude_s attitude{};
	attitude.timestamp_sample = now;

	for (int i = 0; i < 4; i++) {
		attitude.q[i] = state.attitude_quaternion[i];
	}

	attitude.timestamp = now;
	_input_pubs.vehicle_attitude.publish(attitude);

	const double lat = static_cast<double>(state.lat) * 1e-7;
	const double lon = static_cast<double>(state.lon) * 1e-7;
	const float alt = static_cast<float>(state.alt) * 0.001f;

	vehicle_global_position_s global{};
	global.timestamp_sample = now;
	global.lat = lat;
	global.lon = lon;
	global.alt = alt;
	global.eph = 2.0f;
	global.epv = 4.0f;
	global.timestamp = now;
	_input_pubs.vehicle_global_position.publish(global);

	// The first state fixes the simulated local frame's origin.
	if (!_global_local_proj_ref.isInitialized() || !isfinite(_global_local_alt0)) {
		// Origin and reference altitude are set together when either is missing, then stay fixed
		// for later messages. The state that sets them therefore lies at the origin with z = 0.
		_global_local_proj_ref.initReference(lat, lon, now);
		_global_local_alt0 = alt;
	}

	vehicle_local_position_s local{};
	local.timestamp_sample = now;
	local.ref_timestamp = _global_local_proj_ref.getProjectionReferenceTimestamp();
	local.ref_lat = _global_local_proj_ref.getProjectionReferenceLat();
	local.ref_lon = _global_local_proj_ref.getProjectionReferenceLon();
	local.ref_alt = _global_local_alt0;
	_global_local_proj_ref.project(lat, lon, local.x, local.y);
	// Down is positive: at 110 m with a reference of 100 m, z is -10.
	local.z = _global_local_alt0 - alt;
	local.vx = static_cast<float>(state.vx) * 0.01f;
	local.vy = static_cast<float>(state.vy) * 0.01f;
	local.vz = static_cast<float>(state.vz) * 0.01f;
	// Yaw taken from the attitude quaternion; a NaN in it gives a non-finite heading, which clears
	// heading_good_for_control on the next line.
	local.heading = matrix::Eulerf(matrix::Quatf(state.attitude_quaternion)).psi();
	local.heading_good_for_control = isfinite(local.heading);
	local.unaided_heading = NAN;
	local.xy_valid = true;
	local.z_valid = true;
	local.v_xy_valid = true;
	local.v_z_valid = true;
	local.xy_global = true;
	local.z_global = true;
	// Infinity here and below means that no finite speed or height limit is imposed.
	local.vxy_max = INFINITY;
	local.vz_max = INFINITY;
	local.hagl_min = INFINITY;
	local.hagl_max_z = INFINITY;
	local.hagl_max_xy = INFINITY;
	local.timestamp = now;
	_input_pubs.vehicle_local_position.publish(local);

	// May already exist from HIL_SENSOR. A failed allocation is logged and only the accelerometer
	// sample is skipped.
	if (_vyr_accel == nullptr) {
		_vyr_accel = new (std::nothrow) VyrAccelerometer(kImuDeviceId);

		if (_vyr_accel == nullptr) {
			VYR_ERR("VyrAccelerometer alloc failed");
		}
	}

	if (_vyr_accel != nullptr) {
		// Set before every update, since HIL_SENSOR sets the same object to a scale of 1. This
		// message has milli-g, so a raw 1000 is 9.80665 m/s^2.
		_vyr_accel->set_scale(kMilliGToMs2);
		_vyr_accel->update(now, state.xacc, state.yacc, state.zacc);
	}

	if (_vyr_gyro == nullptr) {
		_vyr_gyro = new (std::nothrow) VyrGyroscope(kImuDeviceId);

		if (_vyr_gyro == nullptr) {
			VYR_ERR("VyrGyroscope alloc failed");
		}
	}

	if (_vyr_gyro != nullptr) {
		// Rates are in rad/s in both messages, so the shared gyroscope object needs no change of
		// scale.
		_vyr_gyro->update(now, state.rollspeed, state.pitchspeed, state.yawspeed);
	}

	publish_hil_battery();
}

void MavlinkReceiver::handle_message_hil_optical_flow(const mavlink_message_t *msg)
{
	// The same fields as OPTICAL_FLOW_RAD, from the simulator's flow sensor.
	mavlink_hil_optical_flow_t hil;
	mavlink_msg_hil_optical_flow_decode(msg, &hil);

	// Copied field by field into the other message type, so that publish_optical_flow applies the
	// same validity checks to real and simulated flow. This handler does not publish a battery.
	mavlink_optical_flow_rad_t flow{};
	flow.time_usec = hil.time_usec;
	flow.sensor_id = hil.sensor_id;
	flow.integration_time_us = hil.integration_time_us;
	flow.integrated_x = hil.integrated_x;
	flow.integrated_y = hil.integrated_y;
	flow.integrated_xgyro = hil.integrated_xgyro;
	flow.integrated_ygyro = hil.integrated_ygyro;
	flow.integrated_zgyro = hil.integrated_zgyro;
	flow.temperature = hil.temperature;
	flow.quality = hil.quality;
	flow.time_delta_distance_us = hil.time_delta_distance_us;
	flow.distance = hil.distance;
	// A device type of its own keeps simulated flow apart from OPTICAL_FLOW_RAD of the same sender
	// and link.
	publish_optical_flow(flow, mavlink_device_id(kDeviceTypeSimulatedFlow, msg->sysid));
}

// Publishes a battery that never drains: a fixed 70 % charge and 10 A, with the voltage derived
// from the battery parameters.
void MavlinkReceiver::publish_hil_battery()
{
	// Number of elements in the record's cell array.
	constexpr int kMaxCells = sizeof(battery_status_s::voltage_cell_v) / sizeof(float);
	const int cells = _param_bat_cells_count.get();
	// 70 % of the way from empty to charged. With 4.05 V and 3.6 V this is 2.835 + 1.08 = 3.915 V
	// per cell, or 15.66 V for four cells.
	const float cell_voltage = 0.7f * _param_bat_v_charged.get() + 0.3f * _param_bat_v_empty.get();

	battery_status_s battery{};
	battery.timestamp = hrt_absolute_time();
	battery.voltage_v = static_cast<float>(cells) * cell_voltage;
	battery.current_a = 10.0f;
	battery.discharged_mah = -1.0f;
	battery.remaining = 0.7f;
	battery.time_remaining_s = NAN;
	battery.connected = true;
	battery.cell_count = static_cast<uint8_t>(cells);

	// The second bound protects the array when the parameter names more cells than it holds;
	// voltage_v still counts all of them.
	for (int i = 0; i < cells && i < kMaxCells; i++) {
		battery.voltage_cell_v[i] = cell_voltage;
	}

	_input_pubs.battery_status.publish(battery);
}
