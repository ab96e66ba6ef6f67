/*
 * Sample intake of a voz2 instance: the newest record of each sensor topic turned into the
 * filter's sample, and the arrival times of the cycle's records in voz2_timestamps.
 */
#define MODULE_NAME "voz2"

#include "VOZ2.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <lib/parameters/param.h>
#include <vyr_common/log.h>

#include <cmath>
#include <float.h>

using matrix::Quatf;
using matrix::Vector2f;
using matrix::Vector3f;

namespace
{

// Records of these sources count only while younger than this, relative to the IMU sample (us).
constexpr uint64_t kSystemFlagsMaxAgeUs = 3000000;
// The raw airspeed waits this long after the last validated airspeed record (us).
constexpr uint64_t kAirspeedValidatedHoldUs = 3000000;
// A range finder must have reported within this window to be selected (us).
constexpr uint64_t kRangeSelectWindowUs = 100000;
// A range finder silent for longer is dropped; the flow sensor's distance stands in (us).
constexpr uint64_t kRangeTimeoutUs = 1000000;
// Time constant of the geoid height filter (s).
constexpr float kGeoidHeightTau = 10.f;

/* A record's time relative to the IMU time in 100 us units. A record too far off for 16 bits is
 * limited, so that it never wraps to the other side or reads as "no record" (32767). */
int16_t relative_timestamp(uint64_t record_us, uint64_t imu_us)
{
	const int64_t rel = static_cast<int64_t>(record_us) / 100 - static_cast<int64_t>(imu_us) / 100;
	return static_cast<int16_t>(math::constrain<int64_t>(rel, INT16_MIN, voz2_timestamps_s::RELATIVE_TIMESTAMP_INVALID - 1));
}

/* Clipping flags of the x, y and z axes from a record's clipping bits. */
void clipping_flags(uint8_t bits, bool (&flags)[3])
{
	flags[0] = bits & vehicle_imu_s::CLIPPING_X;
	flags[1] = bits & vehicle_imu_s::CLIPPING_Y;
	flags[2] = bits & vehicle_imu_s::CLIPPING_Z;
}

bool all_finite(const float (&v)[3])
{
	return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

/* Variances of an external vision value: the reported ones, not below the noise parameter,
 * unless the noise parameters are to be used or a reported variance is missing. */
Vector3f vision_variance(const float (&reported)[3], float noise, bool use_reported)
{
	const float floor_var = noise * noise;

	if (use_reported && all_finite(reported)) {
		return Vector3f(fmaxf(floor_var, reported[0]), fmaxf(floor_var, reported[1]), fmaxf(floor_var, reported[2]));
	}

	return Vector3f(floor_var, floor_var, floor_var);
}

} // namespace

bool VOZ2::UpdateImuSample(estimator::imuSample &imu, uint32_t &imu_dt_us)
{
	if (_multi_mode) {
		const uint32_t last_generation = _vehicle_imu_sub.get_last_generation();
		vehicle_imu_s record;

		if (!_vehicle_imu_sub.update(&record)) {
			return false;
		}

		if (_vehicle_imu_sub.get_last_generation() != last_generation + 1) {
			perf_count(_msg_missed_imu_perf);
		}

		imu.time_us = record.timestamp_sample;
		imu.delta_ang = Vector3f{record.delta_angle};
		imu.delta_vel = Vector3f{record.delta_velocity};
		imu.delta_ang_dt = static_cast<float>(record.delta_angle_dt) * 1e-6f;
		imu.delta_vel_dt = static_cast<float>(record.delta_velocity_dt) * 1e-6f;

		if (record.delta_velocity_clipping > 0) {
			clipping_flags(record.delta_velocity_clipping, imu.delta_vel_clipping);
		}

		imu_dt_us = record.delta_angle_dt;

		if ((_device_id_accel == 0) || (_device_id_gyro == 0)) {
			_device_id_accel = record.accel_device_id;
			_device_id_gyro = record.gyro_device_id;
			_accel_calibration_count = record.accel_calibration_count;
			_gyro_calibration_count = record.gyro_calibration_count;

		} else {
			// A new sensor or calibration: what was learned about the old one no longer holds.
			if ((record.accel_calibration_count != _accel_calibration_count)
			    || (record.accel_device_id != _device_id_accel)) {
				_device_id_accel = record.accel_device_id;
				_accel_calibration_count = record.accel_calibration_count;
				_ekf.resetAccelBias();
				_accel_cal.reset();
			}

			if ((record.gyro_calibration_count != _gyro_calibration_count)
			    || (record.gyro_device_id != _device_id_gyro)) {
				_device_id_gyro = record.gyro_device_id;
				_gyro_calibration_count = record.gyro_calibration_count;
				_ekf.resetGyroBias();
				_gyro_cal.reset();
			}
		}

		return true;
	}

	const uint32_t last_generation = _sensor_combined_sub.get_last_generation();
	sensor_combined_s record;

	if (!_sensor_combined_sub.update(&record)) {
		return false;
	}

	if (_sensor_combined_sub.get_last_generation() != last_generation + 1) {
		perf_count(_msg_missed_imu_perf);
	}

	const float gyro_dt = static_cast<float>(record.gyro_integral_dt) * 1e-6f;
	const float accel_dt = static_cast<float>(record.accelerometer_integral_dt) * 1e-6f;
	imu.time_us = record.timestamp;
	imu.delta_ang = Vector3f{record.gyro_rad} * gyro_dt;
	imu.delta_vel = Vector3f{record.accelerometer_m_s2} * accel_dt;
	imu.delta_ang_dt = gyro_dt;
	imu.delta_vel_dt = accel_dt;

	if (record.accelerometer_clipping > 0) {
		clipping_flags(record.accelerometer_clipping, imu.delta_vel_clipping);
	}

	imu_dt_us = record.gyro_integral_dt;

	if (record.accel_calibration_count != _accel_calibration_count) {
		_accel_calibration_count = record.accel_calibration_count;
		_ekf.resetAccelBias();
		_accel_cal.reset();
	}

	if (record.gyro_calibration_count != _gyro_calibration_count) {
		_gyro_calibration_count = record.gyro_calibration_count;
		_ekf.resetGyroBias();
		_gyro_cal.reset();
	}

	// The voted sensors behind sensor_combined.
	if (_sensor_selection_sub.updated() || (_device_id_accel == 0) || (_device_id_gyro == 0)) {
		sensor_selection_s selection;

		if (_sensor_selection_sub.copy(&selection)) {
			if (selection.accel_device_id != _device_id_accel) {
				_device_id_accel = selection.accel_device_id;
				_ekf.resetAccelBias();
				_accel_cal.reset();
			}

			if (selection.gyro_device_id != _device_id_gyro) {
				_device_id_gyro = selection.gyro_device_id;
				_ekf.resetGyroBias();
				_gyro_cal.reset();
			}
		}
	}

	return true;
}

void VOZ2::UpdateAirspeedSample(voz2_timestamps_s &ts)
{
	airspeed_validated_s validated;

	if (_airspeed_validated_sub.update(&validated)) {
		if (std::isfinite(validated.true_airspeed_m_s) && (validated.airspeed_source > 0)) {
			_ekf.set_synthetic_airspeed(validated.airspeed_source == airspeed_validated_s::SOURCE_SYNTHETIC);

			estimator::airspeedSample sample{};
			sample.time_us = validated.timestamp;
			sample.true_airspeed = validated.true_airspeed_m_s;
			sample.eas2tas = (std::isfinite(validated.calibrated_airspeed_m_s) && (validated.calibrated_airspeed_m_s > FLT_EPSILON))
					 ? validated.true_airspeed_m_s / validated.calibrated_airspeed_m_s : 1.f;
			_ekf.setAirspeedData(sample);
		}

		_airspeed_validated_timestamp_last = validated.timestamp;
		ts.airspeed_validated_timestamp_rel = relative_timestamp(validated.timestamp, ts.timestamp);
		return;
	}

	// The raw airspeed only while no validated airspeed has come for a while.
	if ((ts.timestamp > _airspeed_validated_timestamp_last + kAirspeedValidatedHoldUs)) {
		airspeed_s raw;

		if (_airspeed_sub.update(&raw)) {
			if (std::isfinite(raw.true_airspeed_m_s) && std::isfinite(raw.indicated_airspeed_m_s)
			    && (raw.indicated_airspeed_m_s > 0.f)) {
				estimator::airspeedSample sample{};
				sample.time_us = raw.timestamp_sample;
				sample.true_airspeed = raw.true_airspeed_m_s * _airspeed_scale_factor;
				sample.eas2tas = raw.true_airspeed_m_s / raw.indicated_airspeed_m_s;
				_ekf.setAirspeedData(sample);
			}

			ts.airspeed_timestamp_rel = relative_timestamp(raw.timestamp, ts.timestamp);
		}
	}
}

void VOZ2::UpdateAuxVelSample(voz2_timestamps_s &ts)
{
	(void)ts;
	landing_target_pose_s target;

	// The vehicle's ground velocity as seen from a landing target known to stand still.
	if (_landing_target_pose_sub.update(&target) && target.is_static && target.rel_vel_valid) {
		estimator::auxVelSample sample{};
		sample.time_us = target.timestamp;
		sample.vel = Vector2f(-target.vx_rel, -target.vy_rel);
		sample.velVar = Vector2f(target.cov_vx_rel, target.cov_vy_rel);
		_ekf.setAuxVelData(sample);
	}
}

void VOZ2::UpdateBaroSample(voz2_timestamps_s &ts)
{
	vehicle_air_data_s air_data;

	if (!_vehicle_air_data_sub.update(&air_data)) {
		return;
	}

	estimator::baroSample sample{};
	sample.time_us = air_data.timestamp_sample;
	sample.hgt = air_data.baro_alt_meter;
	sample.reset = (air_data.baro_device_id != _device_id_baro) || (air_data.calibration_count != _baro_calibration_count);

	_device_id_baro = air_data.baro_device_id;
	_baro_calibration_count = air_data.calibration_count;

	_ekf.set_air_density(air_data.rho);
	_ekf.setBaroData(sample);

	ts.vehicle_air_data_timestamp_rel = relative_timestamp(air_data.timestamp, ts.timestamp);
}

void VOZ2::UpdateExtVisionSample(voz2_timestamps_s &ts)
{
	vehicle_odometry_s odometry;

	if (!_vehicle_visual_odometry_sub.update(&odometry)) {
		return;
	}

	const bool use_reported = (_param_voz2_ev_noise_md.get() == 0);

	estimator::extVisionSample sample{};
	sample.pos = Vector3f(NAN, NAN, NAN);
	sample.vel = Vector3f(NAN, NAN, NAN);
	sample.quat = Quatf(NAN, NAN, NAN, NAN);
	sample.pos_frame = estimator::PositionFrame::LOCAL_FRAME_FRD;
	sample.vel_frame = estimator::VelocityFrame::BODY_FRAME_FRD;
	sample.time_us = odometry.timestamp_sample;
	sample.reset_counter = odometry.reset_counter;
	sample.quality = odometry.quality;

	bool velocity_valid = false;
	bool position_valid = false;
	bool attitude_valid = false;

	bool velocity_frame_known = true;

	switch (odometry.velocity_frame) {
	case vehicle_odometry_s::VELOCITY_FRAME_NED:
		sample.vel_frame = estimator::VelocityFrame::LOCAL_FRAME_NED;
		break;

	case vehicle_odometry_s::VELOCITY_FRAME_FRD:
		sample.vel_frame = estimator::VelocityFrame::LOCAL_FRAME_FRD;
		break;

	case vehicle_odometry_s::VELOCITY_FRAME_BODY_FRD:
		sample.vel_frame = estimator::VelocityFrame::BODY_FRAME_FRD;
		break;

	default:
		velocity_frame_known = false;
		break;
	}

	if (velocity_frame_known && all_finite(odometry.velocity)) {
		sample.vel = Vector3f{odometry.velocity};
		sample.velocity_var = vision_variance(odometry.velocity_variance, _param_voz2_evv_noise.get(), use_reported);
		velocity_valid = true;
	}

	bool position_frame_known = true;

	switch (odometry.pose_frame) {
	case vehicle_odometry_s::POSE_FRAME_NED:
		sample.pos_frame = estimator::PositionFrame::LOCAL_FRAME_NED;
		break;

	case vehicle_odometry_s::POSE_FRAME_FRD:
		sample.pos_frame = estimator::PositionFrame::LOCAL_FRAME_FRD;
		break;

	default:
		position_frame_known = false;
		break;
	}

	if (position_frame_known && all_finite(odometry.position)) {
		sample.pos = Vector3f{odometry.position};
		sample.position_var = vision_variance(odometry.position_variance, _param_voz2_evp_noise.get(), use_reported);
		position_valid = true;
	}

	const Quatf q{odometry.q};
	const bool q_finite = std::isfinite(q(0)) && std::isfinite(q(1)) && std::isfinite(q(2)) && std::isfinite(q(3));
	const bool q_zero = (q(0) == 0.f) && (q(1) == 0.f) && (q(2) == 0.f) && (q(3) == 0.f);
	const bool q_in_range = (fabsf(q(0)) <= 1.00001f) && (fabsf(q(1)) <= 1.00001f) && (fabsf(q(2)) <= 1.00001f)
				&& (fabsf(q(3)) <= 1.00001f);

	if (q_finite && !q_zero && q_in_range && (fabsf(1.f - q.norm()) <= 1e-5f)) {
		sample.quat = q.unit();
		sample.orientation_var = vision_variance(odometry.orientation_variance, _param_voz2_eva_noise.get(), use_reported);
		attitude_valid = true;
	}

	if (velocity_valid || position_valid || attitude_valid) {
		_ekf.setExtVisionData(sample);
	}

	ts.visual_odometry_timestamp_rel = relative_timestamp(odometry.timestamp, ts.timestamp);
}

void VOZ2::UpdateFlowSample(voz2_timestamps_s &ts)
{
	vehicle_optical_flow_s flow;

	if (!_vehicle_optical_flow_sub.update(&flow)) {
		return;
	}

	estimator::flowSample sample{};
	const float dt = static_cast<float>(flow.integration_timespan_us) * 1e-6f;

	if (dt > FLT_EPSILON) {
		// Rates about the body axes, signs as the filter's flow model expects.
		sample.flow_rate = -Vector2f{flow.pixel_flow} / dt;
		sample.gyro_rate = -Vector3f{flow.delta_angle} / dt;
	}

	sample.time_us = flow.timestamp_sample - flow.integration_timespan_us / 2;
	sample.quality = flow.quality;

	const bool rates_finite = std::isfinite(sample.flow_rate(0)) && std::isfinite(sample.flow_rate(1))
				  && std::isfinite(sample.gyro_rate(0)) && std::isfinite(sample.gyro_rate(1)) && std::isfinite(sample.gyro_rate(2));

	if (rates_finite && (flow.integration_timespan_us < 1000000)) {
		_ekf.set_optical_flow_limits(flow.max_flow_rate, flow.min_ground_distance, flow.max_ground_distance);
		_ekf.setOpticalFlowData(sample);
	}

	// Without a range finder the flow sensor's own distance feeds the range input.
	if (std::isfinite(flow.distance_m) && (ts.timestamp > _last_range_sensor_update + kRangeTimeoutUs)) {
		estimator::sensor::rangeSample range{};
		range.time_us = flow.timestamp_sample;
		range.rng = flow.distance_m;
		range.quality = static_cast<int8_t>(static_cast<int>(static_cast<float>(flow.quality) / 255.f * 100.f));
		_ekf.setRangeData(range);
		_ekf.set_rangefinder_limits(flow.min_ground_distance, flow.max_ground_distance);
	}

	ts.optical_flow_timestamp_rel = relative_timestamp(flow.timestamp, ts.timestamp);
}

void VOZ2::UpdateGpsSample(voz2_timestamps_s &ts)
{
	(void)ts;
	sensor_gps_s gps;

	if (!_vehicle_gps_position_sub.update(&gps) || !gps.vel_ned_valid) {
		return;
	}

	float heading = gps.heading;
	float yaw_offset = gps.heading_offset;

	// A dual-antenna heading whose mounting offset the receiver does not apply itself.
	if ((fabsf(_param_voz2_gps_yaw_off.get()) > 0.f) && !std::isfinite(gps.heading_offset) && std::isfinite(gps.heading)) {
		yaw_offset = matrix::wrap_pi(math::radians(_param_voz2_gps_yaw_off.get()));
		heading = matrix::wrap_pi(gps.heading - yaw_offset);
	}

	estimator::gnssSample sample{};
	sample.time_us = gps.timestamp;
	sample.lat = gps.latitude_deg;
	sample.lon = gps.longitude_deg;
	sample.alt = static_cast<float>(gps.altitude_msl_m);
	sample.vel = Vector3f(gps.vel_n_m_s, gps.vel_e_m_s, gps.vel_d_m_s);
	sample.hacc = gps.eph;
	sample.vacc = gps.epv;
	sample.sacc = gps.s_variance_m_s;
	sample.fix_type = gps.fix_type;
	sample.nsats = gps.satellites_used;
	sample.pdop = sqrtf(gps.hdop * gps.hdop + gps.vdop * gps.vdop);
	sample.yaw = heading;
	sample.yaw_acc = gps.heading_accuracy;
	sample.yaw_offset = yaw_offset;
	sample.spoofed = (gps.spoofing_state == sensor_gps_s::SPOOFING_STATE_DETECTED);
	_ekf.setGpsData(sample);

	// The geoid height converts altitudes above mean sea level to the ellipsoid.
	const float geoid_height = static_cast<float>(gps.altitude_ellipsoid_m - gps.altitude_msl_m);

	if (_last_geoid_height_update_us == 0) {
		_geoid_height_lpf = geoid_height;
		_last_geoid_height_update_us = gps.timestamp;

	} else if (gps.timestamp > _last_geoid_height_update_us) {
		const float dt = static_cast<float>(gps.timestamp - _last_geoid_height_update_us) * 1e-6f;

		if (dt + kGeoidHeightTau > FLT_EPSILON) {
			_geoid_height_lpf += dt / (dt + kGeoidHeightTau) * (geoid_height - _geoid_height_lpf);
		}

		_last_geoid_height_update_us = gps.timestamp;
	}
}

void VOZ2::UpdateMagSample(voz2_timestamps_s &ts)
{
	vehicle_magnetometer_s mag;

	if (!_magnetometer_sub.update(&mag)) {
		return;
	}

	estimator::magSample sample{};
	sample.time_us = mag.timestamp_sample;
	sample.mag = Vector3f{mag.magnetometer_ga};
	sample.reset = (mag.device_id != _device_id_mag) || (mag.calibration_count != _mag_calibration_count);

	if (sample.reset) {
		_device_id_mag = mag.device_id;
		_mag_calibration_count = mag.calibration_count;
		_mag_cal.reset();
	}

	_ekf.setMagData(sample);

	ts.vehicle_magnetometer_timestamp_rel = relative_timestamp(mag.timestamp, ts.timestamp);
}

void VOZ2::UpdateRangeSample(voz2_timestamps_s &ts)
{
	const uint64_t imu_time = ts.timestamp;

	if (_distance_sensor_selected < 0) {
		int advertised = 0;

		for (vEDO::Subscription &sub : _distance_sensor_subs) {
			if (sub.advertised()) {
				advertised++;
			}
		}

		if (advertised > 0) {
			// An IMU time below the window counts as the window itself (no wrap below zero).
			const uint64_t window_start = ((imu_time > kRangeSelectWindowUs) ? imu_time : kRangeSelectWindowUs)
						      - kRangeSelectWindowUs;

			for (int i = 0; i < kMaxRangeSensors; i++) {
				distance_sensor_s record;

				if (_distance_sensor_subs[i].update(&record) && (record.timestamp > window_start)
				    && (record.orientation == distance_sensor_s::ROTATION_DOWNWARD_FACING)) {

					if (advertised > 1) {
						VYR_INFO("%d - selected distance_sensor:%d (%d advertised)", _instance, i, advertised);
					}

					_distance_sensor_selected = i;
					_last_range_sensor_update = record.timestamp;
					break;
				}
			}
		}
	}

	if (_distance_sensor_selected >= 0) {
		distance_sensor_s record;

		if (_distance_sensor_subs[_distance_sensor_selected].update(&record)) {
			if (record.orientation == distance_sensor_s::ROTATION_DOWNWARD_FACING) {
				estimator::sensor::rangeSample sample{};
				sample.time_us = record.timestamp;
				sample.rng = record.current_distance;
				sample.quality = record.signal_quality;
				_ekf.setRangeData(sample);
				_ekf.set_rangefinder_limits(record.min_distance, record.max_distance);
				_last_range_sensor_update = imu_time;
			}

			ts.distance_sensor_timestamp_rel = relative_timestamp(record.timestamp, imu_time);
		}

		if (imu_time > _last_range_sensor_update + kRangeTimeoutUs) {
			_distance_sensor_selected = -1;
		}
	}
}

void VOZ2::UpdateSystemFlagsSample(voz2_timestamps_s &ts)
{
	// Flags the filter turned away (too close to the ones before) are built again every cycle
	// until it takes them: the records are published on change, so a change dropped here, such
	// as the land detector's end of rest, would otherwise wait for the next record, up to a
	// second, and the filter would take that second of a turning vehicle for gyro bias.
	if (!_status_sub.updated() && !_vehicle_land_detected_sub.updated() && !_system_flags_pending) {
		return;
	}

	const uint64_t imu_time = ts.timestamp;
	estimator::systemFlagUpdate flags{};
	flags.time_us = imu_time;
	flags.in_air = true;

	vehicle_status_s status;

	if (_status_sub.copy(&status) && (imu_time < status.timestamp + kSystemFlagsMaxAgeUs)) {
		flags.in_air = (status.arming_state == vehicle_status_s::ARMING_STATE_ARMED);
		flags.is_fixed_wing = (status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING);

		// Sideslip fusion assumes coordinated flight, which a tailsitter does not fly.
		if (status.is_vtol_tailsitter && (_param_voz2_fuse_beta.get() != 0)) {
			VYR_WARN("Disable EKF beta fusion as unsupported for tailsitter");
			const int32_t off = 0;
			param_set_no_notification(_param_voz2_fuse_beta.handle(), &off);
			_param_voz2_fuse_beta.update();
		}
	}

	vehicle_land_detected_s land_detected;

	if (_vehicle_land_detected_sub.copy(&land_detected) && (imu_time < land_detected.timestamp + kSystemFlagsMaxAgeUs)) {
		flags.at_rest = land_detected.at_rest;
		flags.in_air = !land_detected.landed;
		flags.gnd_effect = land_detected.in_ground_effect;
	}

	launch_detection_status_s launch_detection;

	if (_launch_detection_status_sub.copy(&launch_detection)
	    && (imu_time < launch_detection.timestamp + kSystemFlagsMaxAgeUs)) {
		flags.constant_pos = (launch_detection.launch_detection_state == launch_detection_status_s::STATE_WAITING_FOR_LAUNCH);
	}

	_system_flags_pending = !_ekf.setSystemFlagData(flags);
}
