#include "sensorChecks.hpp"

#include <lib/sensor_calibration/Utilities.hpp>

#include <math.h>

using sensor_checks::dataValid;
using sensor_checks::usedByEstimator;

namespace
{

constexpr float kSensorRadToDeg = 57.2958f;
constexpr float kSensorDegToRad = 0.0174533f;

// Bit of estimator_status control_mode_flags: the estimator judged the magnetometer faulty.
constexpr uint64_t kSensorCsMagFault = 1ull << 18;

bool sensorHilOn(const Context &context)
{
	return context.status().hil_state == vehicle_status_s::HIL_STATE_ON;
}

// Instance 0 is always examined; a further one only when an estimator instance uses it.
template<typename T>
bool instanceRequired(int instance, vEDO::Subscription &sub, vEDO::SubscriptionMultiArray<estimator_status_s, 10> &status,
		      uint32_t estimator_status_s::*field)
{
	if (instance == 0) {
		return true;
	}

	T record;
	return sub.copy(&record) && record.device_id != 0 && usedByEstimator(status, record.device_id, field);
}

} // namespace

bool sensor_checks::usedByEstimator(vEDO::SubscriptionMultiArray<estimator_status_s, 10> &status, uint32_t device_id,
				    uint32_t estimator_status_s::*field)
{
	for (int i = 0; i < status.size(); i++) {
		estimator_status_s s;

		if (status[i].copy(&s) && s.*field == device_id) {
			return true;
		}
	}

	return false;
}

void AccelerometerChecks::checkAndReport(const Context &context, Report &reporter)
{
	for (uint8_t i = 0; i < _sensor_accel_sub.size(); i++) {
		if (!instanceRequired<sensor_accel_s>(i, _sensor_accel_sub[i], _estimator_status_sub,
						      &estimator_status_s::accel_device_id)) {
			continue;
		}

		if (!_sensor_accel_sub[i].advertised()) {
			/* EVENT
			 * @arg1 instance
			 * An accelerometer that the estimator needs does not publish.
			 */
			reporter.healthFailure<uint8_t>(NavModes::All, health_component_t::accel, events::ID("check_accel_missing"),
							events::LogLevel::Error, "Accel sensor {1} missing", i);
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Accel Sensor %u missing", i);
			continue;
		}

		reporter.setIsPresent(health_component_t::accel);
		uint32_t device_id = 0;
		const bool valid = dataValid<sensor_accel_s>(_sensor_accel_sub[i], &device_id);

		if (!valid) {
			/* EVENT
			 * @arg1 instance
			 * The accelerometer's latest data are missing, without a device or older than 1 s.
			 */
			reporter.healthFailure<uint8_t>(NavModes::All, health_component_t::accel, events::ID("check_accel_no_data"),
							events::LogLevel::Error, "No valid data from Accel {1}", i);
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: No valid data from Accel %u", i);

		} else if (!sensorHilOn(context) && calibration::FindCurrentCalibrationIndex("ACC", device_id) < 0) {
			/* EVENT
			 * @arg1 instance
			 * The accelerometer has no calibration slot: run the accelerometer calibration.
			 */
			reporter.armingCheckFailure<uint8_t>(NavModes::All, health_component_t::accel,
							     events::ID("check_accel_not_calibrated"), events::LogLevel::Error,
							     "Accel {1} uncalibrated", i);
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Accel %u uncalibrated", i);
		}
	}
}

void GyroChecks::checkAndReport(const Context &context, Report &reporter)
{
	for (uint8_t i = 0; i < _sensor_gyro_sub.size(); i++) {
		if (!instanceRequired<sensor_gyro_s>(i, _sensor_gyro_sub[i], _estimator_status_sub,
						     &estimator_status_s::gyro_device_id)) {
			continue;
		}

		if (!_sensor_gyro_sub[i].advertised()) {
			/* EVENT
			 * @arg1 instance
			 * A gyroscope that the estimator needs does not publish.
			 */
			reporter.healthFailure<uint8_t>(NavModes::All, health_component_t::gyro, events::ID("check_gyro_missing"),
							events::LogLevel::Error, "Gyro sensor {1} missing", i);
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Gyro Sensor %u missing", i);
			continue;
		}

		reporter.setIsPresent(health_component_t::gyro);
		uint32_t device_id = 0;
		const bool valid = dataValid<sensor_gyro_s>(_sensor_gyro_sub[i], &device_id);

		if (!valid) {
			/* EVENT
			 * @arg1 instance
			 * The gyroscope's latest data are missing, without a device or older than 1 s.
			 */
			reporter.healthFailure<uint8_t>(NavModes::All, health_component_t::gyro, events::ID("check_gyro_no_data"),
							events::LogLevel::Error, "No valid data from Gyro {1}", i);
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: No valid data from Gyro %u", i);

		} else if (!sensorHilOn(context) && calibration::FindCurrentCalibrationIndex("GYRO", device_id) < 0) {
			/* EVENT
			 * @arg1 instance
			 * The gyroscope has no calibration slot: run the gyroscope calibration.
			 */
			reporter.armingCheckFailure<uint8_t>(NavModes::All, health_component_t::gyro,
							     events::ID("check_gyro_not_calibrated"), events::LogLevel::Error,
							     "Gyro {1} uncalibrated", i);
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Gyro %u uncalibrated", i);
		}
	}
}

void BaroChecks::checkAndReport(const Context &context, Report &reporter)
{
	if (!_param_sys_has_baro.get()) {
		return;
	}

	for (uint8_t i = 0; i < _sensor_baro_sub.size(); i++) {
		if (!instanceRequired<sensor_baro_s>(i, _sensor_baro_sub[i], _estimator_status_sub,
						     &estimator_status_s::baro_device_id)) {
			continue;
		}

		if (!_sensor_baro_sub[i].advertised()) {
			/* EVENT
			 * @arg1 instance
			 * A barometer that the estimator needs does not publish.
			 */
			reporter.healthFailure<uint8_t>(NavModes::All, health_component_t::absolute_pressure,
							events::ID("check_baro_missing"), events::LogLevel::Error,
							"Barometer {1} missing", i);
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: barometer %u missing", i);
			continue;
		}

		reporter.setIsPresent(health_component_t::absolute_pressure);
		uint32_t device_id = 0;

		if (!dataValid<sensor_baro_s>(_sensor_baro_sub[i], &device_id)) {
			/* EVENT
			 * The barometer's latest data are missing, without a device or older than 1 s.
			 */
			reporter.healthFailure(NavModes::All, health_component_t::absolute_pressure, events::ID("check_baro_no_data"),
					       events::LogLevel::Error, "No valid data from Baro");
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: No valid data from Baro %u", i);
		}
	}
}

void MagnetometerChecks::checkAndReport(const Context &context, Report &reporter)
{
	if (_param_sys_has_mag.get() == 0) {
		return;
	}

	bool failure_reported = false;
	int num_enabled_and_calibrated = 0;

	for (uint8_t i = 0; i < _sensor_mag_sub.size(); i++) {
		const bool present = _sensor_mag_sub[i].advertised();
		bool valid = false;
		bool calibrated = false;
		uint32_t device_id = 0;

		if (present) {
			valid = dataValid<sensor_mag_s>(_sensor_mag_sub[i], &device_id);
			reporter.setIsPresent(health_component_t::magnetometer);

			if (sensorHilOn(context)) {
				calibrated = true;
				num_enabled_and_calibrated++;

			} else {
				const int8_t slot = calibration::FindCurrentCalibrationIndex("MAG", device_id);
				calibrated = slot >= 0;

				// Priority 0 switches the sensor off; -1 leaves the priority to the system, which
				// keeps it on.
				if (calibrated && calibration::GetCalibrationParamInt32("MAG", "PRIO", slot) != 0) {
					num_enabled_and_calibrated++;
				}
			}
		}

		// Required when an estimator instance uses it; that instance also tells of a fault.
		bool required = false;
		bool fault = false;

		if (device_id != 0) {
			for (int e = 0; e < _estimator_status_sub.size(); e++) {
				estimator_status_s status;

				if (_estimator_status_sub[e].copy(&status) && status.mag_device_id == device_id) {
					required = true;
					fault = (status.control_mode_flags & kSensorCsMagFault) != 0;
					break;
				}
			}
		}

		if (!required) {
			continue;
		}

		if (!present) {
			/* EVENT
			 * @arg1 instance
			 * A magnetometer that the estimator needs does not publish.
			 */
			reporter.healthFailure<uint8_t>(NavModes::All, health_component_t::magnetometer,
							events::ID("check_mag_missing"), events::LogLevel::Error,
							"Compass sensor {1} missing", i);
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Compass Sensor %u missing", i);
			failure_reported = true;

		} else if (!valid) {
			/* EVENT
			 * @arg1 instance
			 * The magnetometer's latest data are missing, without a device or older than 1 s.
			 */
			reporter.healthFailure<uint8_t>(NavModes::All, health_component_t::magnetometer,
							events::ID("check_mag_no_data"), events::LogLevel::Error,
							"No valid data from Compass {1}", i);
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: No valid data from Compass %u", i);
			failure_reported = true;

		} else if (!calibrated) {
			/* EVENT
			 * @arg1 instance
			 * The magnetometer has no calibration slot: run the magnetometer calibration.
			 */
			reporter.armingCheckFailure<uint8_t>(NavModes::All, health_component_t::magnetometer,
							     events::ID("check_mag_not_calibrated"), events::LogLevel::Error,
							     "Compass {1} uncalibrated", i);
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Compass %u uncalibrated", i);
			failure_reported = true;

		} else if (fault) {
			/* EVENT
			 * @arg1 instance
			 * The estimator found the magnetometer's data faulty.
			 */
			reporter.armingCheckFailure<uint8_t>(NavModes::All, health_component_t::magnetometer,
							     events::ID("check_mag_fault"), events::LogLevel::Error,
							     "Compass {1} fault", i);
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Compass %u fault", i);
			failure_reported = true;
		}
	}

	if (failure_reported || context.isArmed()) {
		return;
	}

	sensor_preflight_mag_s preflight;

	if (_param_com_arm_mag_ang.get() >= 0 && _sensor_preflight_mag_sub.copy(&preflight)
	    && preflight.mag_inconsistency_angle > _param_com_arm_mag_ang.get() * kSensorDegToRad) {
		const int16_t angle_deg = static_cast<int16_t>(preflight.mag_inconsistency_angle * kSensorRadToDeg);
		/* EVENT
		 * @arg1 angle
		 * The magnetometers disagree on the direction of the field by more than COM_ARM_MAG_ANG:
		 * recalibrate them, or check for interference.
		 */
		reporter.armingCheckFailure<int16_t>(NavModes::All, health_component_t::magnetometer,
						     events::ID("check_mag_consistency"), events::LogLevel::Error,
						     "Compasses {1} inconsistent", angle_deg);
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Compasses %d° inconsistent",
			  angle_deg);
	}

	if (num_enabled_and_calibrated < _param_sys_has_mag.get()) {
		/* EVENT
		 * @arg1 count
		 * @arg2 required
		 * Fewer calibrated and enabled magnetometers than SYS_HAS_MAG requires.
		 */
		reporter.armingCheckFailure<uint8_t, uint8_t>(NavModes::All, health_component_t::magnetometer,
				events::ID("check_mag_sys_has_mag_missing"), events::LogLevel::Error,
				"Found {1} compass (required: {2})", num_enabled_and_calibrated, _param_sys_has_mag.get());
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Found %i compass (required: %ld)",
			  num_enabled_and_calibrated, static_cast<long>(_param_sys_has_mag.get()));
	}
}

AirspeedChecks::AirspeedChecks() :
	_param_fw_airspd_max_handle(param_find("FW_AIRSPD_MAX"))
{
}

void AirspeedChecks::checkAndReport(const Context &context, Report &reporter)
{
	const vehicle_status_s &status = context.status();

	if (_param_sys_has_num_aspd.get() < 1
	    || !(status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING || status.is_vtol)) {
		return;
	}

	airspeed_validated_s airspeed;

	if (!_airspeed_validated_sub.copy(&airspeed) || hrt_elapsed_time(&airspeed.timestamp) > 1'999'999) {
		/* EVENT
		 * No validated airspeed for 2 s: the airspeed selector does not run.
		 */
		reporter.healthFailure(NavModes::All, health_component_t::differential_pressure,
				       events::ID("check_airspeed_no_data"), events::LogLevel::Error, "No airspeed data");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Airspeed selector module down");
		return;
	}

	reporter.setIsPresent(health_component_t::differential_pressure);

	const bool from_sensor = airspeed.airspeed_source >= airspeed_validated_s::SOURCE_SENSOR_1
				 && airspeed.airspeed_source <= airspeed_validated_s::SOURCE_SENSOR_3;
	const float airspeed_m_s = from_sensor ? airspeed.calibrated_airspeed_m_s : NAN;
	float limit = 20.f;

	if (_param_fw_airspd_max_handle != PARAM_INVALID) {
		param_get(_param_fw_airspd_max_handle, &limit);
	}

	if (!isfinite(airspeed_m_s)) {
		/* EVENT
		 * The airspeed comes from no sensor, or is not a number.
		 */
		reporter.healthFailure(NavModes::All, health_component_t::differential_pressure,
				       events::ID("check_airspeed_invalid"), events::LogLevel::Error, "Airspeed invalid");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Airspeed invalid");
	}

	if (!context.isArmed() && airspeed_m_s > limit) {
		/* EVENT
		 * @arg1 airspeed
		 * @arg2 limit
		 * The measured airspeed on the ground is above FW_AIRSPD_MAX: check the sensor's offset
		 * calibration, and whether the pitot tube is covered.
		 */
		reporter.armingCheckFailure<float, float>(NavModes::None, health_component_t::differential_pressure,
				events::ID("check_airspeed_too_high"), events::LogLevel::Error,
				"Airspeed too high - check airspeed calibration", airspeed.calibrated_airspeed_m_s, limit);
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Airspeed too high");
	}
}

void DistanceSensorChecks::checkAndReport(const Context &context, Report &reporter)
{
	const int required = _param_sys_has_num_dist.get();

	if (required <= 0) {
		return;
	}

	for (uint8_t i = 0; i < _distance_sensor_sub.size(); i++) {
		if (!_distance_sensor_sub[i].advertised()) {
			if (i < required) {
				/* EVENT
				 * @arg1 instance
				 * A distance sensor that SYS_HAS_NUM_DIST requires does not publish.
				 */
				reporter.healthFailure<uint8_t>(NavModes::All, health_component_t::distance_sensor,
								events::ID("check_distance_sensor_missing"), events::LogLevel::Error,
								"Distance sensor {1} missing", i);
				checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(),
					  "Preflight Fail: Distance Sensor %u missing", i);
			}

			continue;
		}

		reporter.setIsPresent(health_component_t::distance_sensor);
		distance_sensor_s record;
		// The publishers leave mode at MODE_UNKNOWN; only a sensor that says it is switched
		// off gives no usable data.
		const bool valid = _distance_sensor_sub[i].copy(&record) && hrt_elapsed_time(&record.timestamp) <= 999'999
				   && record.mode != distance_sensor_s::MODE_DISABLED;

		if (i < required && !valid) {
			/* EVENT
			 * @arg1 instance
			 * The distance sensor's latest data are older than 1 s, or it is switched off.
			 */
			reporter.healthFailure<uint8_t>(NavModes::All, health_component_t::distance_sensor,
							events::ID("check_distance_sensor_invalid"), events::LogLevel::Error,
							"No valid data from distance sensor {1}", i);
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(),
				  "Preflight Fail: No valid distance sensor %u data", i);
		}
	}
}

void OpticalFlowCheck::checkAndReport(const Context &context, Report &reporter)
{
	if (_param_sys_has_num_of.get() == 0) {
		return;
	}

	if (!_vehicle_optical_flow_sub.advertised()) {
		/* EVENT
		 * The airframe has an optical flow sensor (SYS_HAS_NUM_OF), but no flow is published.
		 */
		reporter.healthFailure(NavModes::All, health_component_t::optical_flow, events::ID("check_optical_sensor_missing"),
				       events::LogLevel::Error, "Optical flow sensor missing");
		return;
	}

	reporter.setIsPresent(health_component_t::optical_flow);
	vehicle_optical_flow_s flow;

	if (!_vehicle_optical_flow_sub.copy(&flow) || hrt_elapsed_time(&flow.timestamp) >= 1'000'000) {
		/* EVENT
		 * The optical flow's latest data are missing or 1 s old.
		 */
		reporter.healthFailure(NavModes::All, health_component_t::optical_flow,
				       events::ID("check_optical_flow_sensor_invalid"), events::LogLevel::Error,
				       "No valid optical flow data");
	}
}

void ImuConsistencyChecks::checkAndReport(const Context &context, Report &reporter)
{
	sensors_status_imu_s imu;

	if (context.isArmed() || !_sensors_status_imu_sub.copy(&imu)) {
		return;
	}

	for (uint8_t i = 0; i < 4; i++) {
		const float inconsistency = imu.accel_inconsistency_m_s_s[i];
		const float threshold = _param_com_arm_imu_acc.get();

		if (imu.accel_device_ids[i] != 0 && inconsistency > threshold) {
			/* EVENT
			 * @arg1 instance
			 * @arg2 inconsistency
			 * @arg3 threshold
			 * The accelerometer disagrees with the others by more than COM_ARM_IMU_ACC: recalibrate it.
			 */
			reporter.armingCheckFailure<uint8_t, float, float>(NavModes::All, health_component_t::accel,
					events::ID("check_imu_accel_inconsistent"), events::LogLevel::Warning,
					"Accel {1} inconsistent", i, inconsistency, threshold);
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(),
				  "Preflight Fail: Accel %u inconsistent - check cal", i);
			break;
		}
	}

	for (uint8_t i = 0; i < 4; i++) {
		const float inconsistency = imu.gyro_inconsistency_rad_s[i];
		const float threshold = _param_com_arm_imu_gyr.get();

		if (imu.gyro_device_ids[i] != 0 && inconsistency > threshold) {
			/* EVENT
			 * @arg1 instance
			 * @arg2 inconsistency
			 * @arg3 threshold
			 * The gyroscope disagrees with the others by more than COM_ARM_IMU_GYR: recalibrate it.
			 */
			reporter.armingCheckFailure<uint8_t, float, float>(NavModes::All, health_component_t::gyro,
					events::ID("check_imu_gyro_inconsistent"), events::LogLevel::Warning,
					"Gyro {1} inconsistent", i, inconsistency, threshold);
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(),
				  "Preflight Fail: Gyro %u inconsistent - check cal", i);
			break;
		}
	}
}
