/*
 * The IMU voter (see VotedSensorsUpdate.hpp).
 */
#define MODULE_NAME "sensors"

#include "VotedSensorsUpdate.hpp"

#include "../data_validator/sensor_failover.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <lib/sensor_calibration/Utilities.hpp>
#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <inttypes.h>

namespace sensors
{

// Turns the integrated samples of up to four IMUs into one sensor_combined record and announces
// which accelerometer and gyro it came from. Each cycle enters at sensorsPoll: imuPoll converts
// new records to rates, caches them per instance, feeds both voters and settles an index per
// sensor kind, then the inconsistency filters and the status message work from that cache. Arrays
// indexed by vehicle_imu instance tie the steps together, with priority 0 meaning excluded and
// device id 0 meaning not yet read. A parameter change raises a flag that freezes the choice until
// the end of the next cycle.
VotedSensorsUpdate::VotedSensorsUpdate(ModuleParams *parent, bool hil_enabled,
				       vEDO::SubscriptionCallbackWorkItem(&vehicle_imu_sub)[MAX_SENSOR_COUNT]) :
	ModuleParams(parent),
	_vehicle_imu_sub(vehicle_imu_sub),
	_hil_enabled(hil_enabled)
{
	_sensor_selection_pub.advertise();
	_sensors_status_imu_pub.advertise();

	if (_hil_enabled) {
		// Simulated sensors arrive over a link with its own jitter.
		_accel.voter.set_timeout(500000);
		_gyro.voter.set_timeout(500000);
	}

	// Must come before parametersUpdate: initSensorClass resets a new instance to
	// DEFAULT_PRIORITY, which would overwrite a priority already taken from the calibration.
	initializeSensors();
	parametersUpdate();
}

void VotedSensorsUpdate::initializeSensors()
{
	initSensorClass(_gyro, MAX_SENSOR_COUNT);
	initSensorClass(_accel, MAX_SENSOR_COUNT);
}

// Safe to repeat as instances appear: the advertised flag lets each one through once, so a later
// call neither resets a priority lowered by a failover nor adds a second validator for it.
void VotedSensorsUpdate::initSensorClass(SensorData &data, uint8_t sensor_count_max)
{
	bool added = false;

	for (uint8_t i = 0; i < sensor_count_max; i++) {
		if (!data.advertised[i] && data.subscription[i].advertised()) {
			data.advertised[i] = true;
			data.priority[i] = DEFAULT_PRIORITY;
			data.priority_configured[i] = DEFAULT_PRIORITY;

			// The group starts with one validator, for instance 0.
			if (i > 0) {
				if (data.voter.add_new_validator() == nullptr) {
					VYR_ERR("failed to add validator for sensor %s %i", data.subscription[i].get_topic()->o_name, i);

				} else {
					added = true;
				}
			}
		}
	}

	if (sensor_count_max > data.subscription_count) {
		data.subscription_count = sensor_count_max;
	}

	// Added instances hold only the default priority so far. Going through parametersUpdate
	// applies their calibrated PRIO and also keeps the current choice for the next cycle.
	if (added) {
		parametersUpdate();
	}
}

// Moves the voting priority by the change in the configured one instead of copying it. priority is
// what votes, priority_configured remembers the PRIO last applied, and the distance between them
// is the failover penalty.
void VotedSensorsUpdate::updatePriority(SensorData &data, const char *sensor_type, uint8_t index, uint32_t device_id)
{
	const int8_t slot = calibration::FindCurrentCalibrationIndex(sensor_type, device_id);

	// Without a calibration slot for this device there is no PRIO to follow, so the instance keeps
	// the priority it has.
	if (slot < 0) {
		return;
	}

	const int32_t configured = calibration::GetCalibrationParamInt32(sensor_type, "PRIO", static_cast<uint8_t>(slot));

	if (configured != data.priority_configured[index]) {
		// A priority lowered by a failover keeps its penalty when the configured one moves.
		const int32_t changed = data.priority[index] + configured - data.priority_configured[index];
		// With PRIO going from 50 to 75, a healthy sensor moves from 50 to 75 and a failed one
		// from 1 to 1 + 75 - 50 = 26. Going from 50 to 30 would give the failed one -19, which is
		// held at 1, because 0 is reserved for a sensor disabled by its PRIO. Back from 0 to 50,
		// the result is 0 + 50 - 0 = 50.
		data.priority[index] = (configured == 0) ? 0 : math::constrain(changed, static_cast<int32_t>(1),
				       static_cast<int32_t>(100));
		data.priority_configured[index] = configured;
	}
}

void VotedSensorsUpdate::parametersUpdate()
{
	// Stays set until the end of the next sensorsPoll, where imuPoll sees it and skips both the
	// vote and the failover check.
	_parameter_update = true;
	updateParams();

	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		// A look at the latest record that leaves the owner's subscription where it is.
		vEDO::Subscription imu_sub{ORB_ID(vehicle_imu), i};
		vehicle_imu_s imu{};

		// This pass also reaches instances at priority 0, which imuPoll no longer reads, so it is
		// the way back for a sensor whose PRIO is raised from 0. Instances that have not published
		// are left for imuPoll, which looks up their priority when it first sees their device ids.
		if (imu_sub.copy(&imu) && imu.timestamp != 0 && imu.accel_device_id != 0 && imu.gyro_device_id != 0) {
			updatePriority(_accel, "ACC", i, imu.accel_device_id);
			updatePriority(_gyro, "GYRO", i, imu.gyro_device_id);
		}
	}
}

// Works in three stages: take in new records, settle best_a and best_g, then fill raw and publish
// a changed selection. raw is filled from the cache, so it is written even in a cycle where the
// selected IMU brought nothing new.
void VotedSensorsUpdate::imuPoll(sensor_combined_s &raw)
{
	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		vehicle_imu_s imu_report;

		// One record carries both sensors, so a priority of 0 on either one excludes the whole
		// IMU. The priorities are tested first, which leaves the record of an excluded IMU unread.
		if ((_accel.priority[i] > 0) && (_gyro.priority[i] > 0) && _vehicle_imu_sub[i].update(&imu_report)) {
			// An integral of no time has no rate.
			if (imu_report.delta_velocity_dt == 0 || imu_report.delta_angle_dt == 0) {
				continue;
			}

			// The result of the copy is not checked; the zeroed record gives error counts of 0 if
			// nothing is copied.
			vehicle_imu_status_s imu_status{};
			_vehicle_imu_status_subs[i].copy(&imu_status);

			// A sensor seen for the first time (or replaced) votes with its slot's priority at
			// once, not only from the next parameter change.
			if (imu_report.accel_device_id != _accel_device_id[i]) {
				updatePriority(_accel, "ACC", i, imu_report.accel_device_id);
			}

			if (imu_report.gyro_device_id != _gyro_device_id[i]) {
				updatePriority(_gyro, "GYRO", i, imu_report.gyro_device_id);
			}

			// Stored before the priority is tested again, so the lookup above runs once per device
			// and not on every sample.
			_accel_device_id[i] = imu_report.accel_device_id;
			_gyro_device_id[i] = imu_report.gyro_device_id;

			// Tested a second time because updatePriority may just have set a priority to 0 for a
			// device that is disabled in its calibration slot.
			if ((_accel.priority[i] <= 0) || (_gyro.priority[i] <= 0)) {
				continue;
			}

			// The deltas are integrals over a time in microseconds, so 1e6 / dt turns them into
			// rates: 0.0245 m/s over 2500 us gives 9.8 m/s^2, and 0.0025 rad over 5000 us gives
			// 0.5 rad/s.
			const matrix::Vector3f accel = matrix::Vector3f{imu_report.delta_velocity} * 1e6f / static_cast<float>
						       (imu_report.delta_velocity_dt);
			const matrix::Vector3f gyro = matrix::Vector3f{imu_report.delta_angle} * 1e6f / static_cast<float>
						      (imu_report.delta_angle_dt);

			sensor_combined_s &data = _last_sensor_data[i];
			data.timestamp = imu_report.timestamp_sample;
			gyro.copyTo(data.gyro_rad);
			data.gyro_integral_dt = imu_report.delta_angle_dt;
			accel.copyTo(data.accelerometer_m_s2);
			data.accelerometer_integral_dt = imu_report.delta_velocity_dt;
			data.accelerometer_clipping = imu_report.delta_velocity_clipping;
			data.gyro_clipping = imu_report.delta_angle_clipping;
			data.accel_calibration_count = imu_report.accel_calibration_count;
			data.gyro_calibration_count = imu_report.gyro_calibration_count;

			_last_accel_timestamp[i] = imu_report.timestamp_sample;

			float values[3];
			accel.copyTo(values);
			// The voter learns the priority only here, together with a sample, so a failover
			// penalty reaches it with that sensor's next record.
			_accel.voter.put(i, imu_report.timestamp, values, imu_status.accel_error_count,
					 static_cast<uint8_t>(_accel.priority[i]));
			gyro.copyTo(values);
			_gyro.voter.put(i, imu_report.timestamp, values, imu_status.gyro_error_count,
					static_cast<uint8_t>(_gyro.priority[i]));
		}
	}

	// Starting from the last choice is what keeps it in place when the vote below is skipped.
	int best_a = _accel.last_best_vote;
	int best_g = _gyro.last_best_vote;

	// After a parameter change the choice stands for this cycle.
	if (!_parameter_update) {
		const hrt_abstime now = hrt_absolute_time();
		_accel.voter.get_best(now, &best_a);
		_gyro.voter.get_best(now, &best_g);

		// Once _selection carries a timestamp this branch is taken in every mode 0 cycle, with or
		// without a new record, so the last selection stays in force.
		if (!_param_sens_imu_mode.get() && ((_selection.timestamp != 0) || _sensor_selection_sub.updated())) {
			// The estimator selector chooses: follow its record.
			if (_sensor_selection_sub.update(&_selection)) {
				// The smoothed deviations start again from zero with each new selection record.
				for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
					_accel_diff[i].setZero();
					_gyro_diff[i].setZero();
				}
			}

			for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
				// Instances not yet read have id 0, as does an empty selection, so without the
				// test for 0 they would match each other. If no instance carries the selected id,
				// the voter's result from above stands.
				if ((_accel_device_id[i] != 0) && (_accel_device_id[i] == _selection.accel_device_id)) {
					best_a = i;
				}

				if ((_gyro_device_id[i] != 0) && (_gyro_device_id[i] == _selection.gyro_device_id)) {
					best_g = i;
				}
			}

		} else {
			checkFailover(_accel, "Accel", Kind::accel);
			checkFailover(_gyro, "Gyro", Kind::gyro);
		}
	}

	// "No index" is -1: only an index 0..3 names an IMU.
	const bool accel_valid = (best_a >= 0) && (best_a < MAX_SENSOR_COUNT) && (_accel_device_id[best_a] != 0);
	const bool gyro_valid = (best_g >= 0) && (best_g < MAX_SENSOR_COUNT) && (_gyro_device_id[best_g] != 0);

	// Both must be valid before anything is written, so raw never mixes a new gyro sample with an
	// old accelerometer one from a failed choice.
	if (accel_valid && gyro_valid) {
		const sensor_combined_s &gyro_data = _last_sensor_data[best_g];
		const sensor_combined_s &accel_data = _last_sensor_data[best_a];

		// The two sensors may come from different IMUs. The record carries the gyro's sample time,
		// and setRelativeTimestamps expresses the accelerometer's time against it.
		raw.timestamp = gyro_data.timestamp;
		memcpy(raw.gyro_rad, gyro_data.gyro_rad, sizeof(raw.gyro_rad));
		raw.gyro_integral_dt = gyro_data.gyro_integral_dt;
		raw.gyro_clipping = gyro_data.gyro_clipping;
		raw.gyro_calibration_count = gyro_data.gyro_calibration_count;

		memcpy(raw.accelerometer_m_s2, accel_data.accelerometer_m_s2, sizeof(raw.accelerometer_m_s2));
		raw.accelerometer_integral_dt = accel_data.accelerometer_integral_dt;
		raw.accelerometer_clipping = accel_data.accelerometer_clipping;
		raw.accel_calibration_count = accel_data.accel_calibration_count;

		// The index alone is not enough: another device may have appeared in the same slot, or the
		// selection record may name a device that was not found. In both cases the id in
		// _selection has to be brought in line.
		if ((_accel.last_best_vote != best_a) || (_selection.accel_device_id != _accel_device_id[best_a])) {
			_accel.last_best_vote = static_cast<uint8_t>(best_a);
			_selection.accel_device_id = _accel_device_id[best_a];
			_selection_changed = true;
		}

		if ((_gyro.last_best_vote != best_g) || (_selection.gyro_device_id != _gyro_device_id[best_g])) {
			_gyro.last_best_vote = static_cast<uint8_t>(best_g);
			_selection.gyro_device_id = _gyro_device_id[best_g];
			_selection_changed = true;
			// Only a gyro change moves the wake-up, since the module runs on the selected gyro's
			// IMU; a new accelerometer is simply read in that rhythm.
			registerSelectedGyroCallback(_selection.gyro_device_id);
		}
	}

	// Published by the voter in mode 1, and in mode 0 until the estimator selector has spoken.
	if ((_param_sens_imu_mode.get() || (_selection.timestamp == 0)) && _selection_changed) {
		// A selection naming only one sensor is held back. _selection_changed then stays set, so
		// publishing is tried again in the next cycle.
		if ((_selection.accel_device_id != 0) && (_selection.gyro_device_id != 0)) {
			// The stamp also ends publishing in mode 0, because the condition above asks for a
			// timestamp of 0 there.
			_selection.timestamp = hrt_absolute_time();
			_sensor_selection_pub.publish(_selection);
			_selection_changed = false;
		}

		for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
			_accel_diff[i].setZero();
			_gyro_diff[i].setZero();
		}
	}
}

void VotedSensorsUpdate::registerSelectedGyroCallback(uint32_t gyro_device_id)
{
	// All callbacks are dropped first, so the previous gyro's instance stops waking the module. If
	// no instance carries the requested id, none is registered afterwards.
	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		_vehicle_imu_sub[i].unregisterCallback();
	}

	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		vEDO::Subscription imu_sub{ORB_ID(vehicle_imu), i};
		vehicle_imu_s imu{};

		if (imu_sub.copy(&imu) && (imu.gyro_device_id != 0) && (imu.gyro_device_id == gyro_device_id)) {
			_vehicle_imu_sub[i].registerCallback();
		}
	}
}

bool VotedSensorsUpdate::checkFailover(SensorData &data, const char *sensor_name, Kind kind)
{
	// The counter is compared with the one stored at the end of this method, so each failover is
	// handled once. With simulated sensors nothing is reported and no priority is lowered.
	if (data.last_failover_count == data.voter.failover_count() || _hil_enabled) {
		return false;
	}

	const uint32_t flags = data.voter.failover_state();
	const int failover_index = data.voter.failover_index();

	// A switch without error flags means the voter preferred another sensor, not that one failed,
	// so it is only logged and costs no priority.
	if (flags == DataValidator::ERROR_FLAG_NO_ERROR) {
		if (failover_index != -1) {
			VYR_INFO("%s sensor switch from #%i", sensor_name, failover_index);
		}

	} else if (failover_index >= 0 && failover_index < MAX_SENSOR_COUNT) {
		const hrt_abstime now = hrt_absolute_time();

		// One report per IMU and 3 s; the penalty below is applied regardless.
		hrt_abstime &last_error_message = _last_error_message[failover_index];

		// The time is kept per IMU, not per sensor kind: if both sensors of IMU 1 fail in one
		// cycle, the accelerometer is checked first and reported, and the gyro stays silent but
		// still loses its priority.
		if (last_error_message == 0 || now - last_error_message > 3000000) {
			// Several flags can be set at once and their texts are joined: no data plus timeout on
			// accelerometer 1 ends in "OFF TIMEOUT!".
			const char *no_data = (flags & DataValidator::ERROR_FLAG_NO_DATA) ? " OFF" : "";
			const char *stale = (flags & DataValidator::ERROR_FLAG_STALE_DATA) ? " STALE" : "";
			const char *timeout = (flags & DataValidator::ERROR_FLAG_TIMEOUT) ? " TIMEOUT" : "";
			const char *error_count = (flags & DataValidator::ERROR_FLAG_HIGH_ERRCOUNT) ? " ERR CNT" : "";
			const char *error_density = (flags & DataValidator::ERROR_FLAG_HIGH_ERRDENSITY) ? " ERR DNST" : "";

			mavlink_vasprintf(MAVLINK_LOG_SEVERITY_EMERGENCY, &_mavlink_log_pub, "%s #%i fail: %s%s%s%s%s!\t",
					  sensor_name, failover_index, no_data, stale, timeout, error_count, error_density);
			VYR_ERR("%s #%i fail: %s%s%s%s%s!\t", sensor_name, failover_index, no_data, stale, timeout, error_count,
				error_density);

			/* EVENT
			 * @group health
			 * @arg1 sensor_type
			 * @arg2 index
			 * @arg3 reasons
			 * A sensor failed and the voter switched to another one.
			 */
			events::send<sensor_type_t, uint8_t, sensor_failover_reason_t>(events::ID("sensor_failover"),
					events::LogLevel::Emergency, "{1} sensor #{2} failure: {3}",
					static_cast<sensor_type_t>(kind), static_cast<uint8_t>(failover_index), failover_reasons(flags));

			// Moved only when a report goes out, so suppressed failures do not prolong the
			// silence.
			last_error_message = now;
		}

		// The failed sensor drops to the lowest priority that still votes.
		data.priority[failover_index] = 1;
	}

	data.last_failover_count = data.voter.failover_count();
	return true;
}

void VotedSensorsUpdate::calcAccelInconsistency()
{
	matrix::Vector3f mean{};
	uint8_t count = 0;

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if ((_accel_device_id[i] != 0) && (_accel.priority[i] > 0)) {
			mean += matrix::Vector3f{_last_sensor_data[i].accelerometer_m_s2};
			count++;
		}
	}

	// Guards the division below before any IMU has been read or when all are disabled.
	if (count == 0) {
		return;
	}

	mean /= static_cast<float>(count);

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if ((_accel_device_id[i] != 0) && (_accel.priority[i] > 0)) {
			// Each cycle takes 5 % of the new deviation, so a steady 0.1 shows as 0.005 after one
			// cycle and about 0.064 after 20. The smoothing counts cycles, not time, so its speed
			// follows the module's rate.
			_accel_diff[i] = _accel_diff[i] * 0.95f + (matrix::Vector3f{_last_sensor_data[i].accelerometer_m_s2} - mean) * 0.05f;
		}
	}
}

// Same filter as for the accelerometers, but with its own count, since a gyro's priority can
// differ from that of the accelerometer in the same IMU.
void VotedSensorsUpdate::calcGyroInconsistency()
{
	matrix::Vector3f mean{};
	uint8_t count = 0;

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if ((_gyro_device_id[i] != 0) && (_gyro.priority[i] > 0)) {
			mean += matrix::Vector3f{_last_sensor_data[i].gyro_rad};
			count++;
		}
	}

	if (count == 0) {
		return;
	}

	mean /= static_cast<float>(count);

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if ((_gyro_device_id[i] != 0) && (_gyro.priority[i] > 0)) {
			_gyro_diff[i] = _gyro_diff[i] * 0.95f + (matrix::Vector3f{_last_sensor_data[i].gyro_rad} - mean) * 0.05f;
		}
	}
}

void VotedSensorsUpdate::sensorsPoll(sensor_combined_s &raw)
{
	// Has to run first: the deviations and the status below use the samples, device ids,
	// priorities and selection it updates.
	imuPoll(raw);

	calcAccelInconsistency();
	calcGyroInconsistency();

	// Zeroed, so the entries of absent or disabled sensors go out with device id 0 and not
	// healthy.
	sensors_status_imu_s status{};
	status.accel_device_id_primary = _selection.accel_device_id;
	status.gyro_device_id_primary = _selection.gyro_device_id;

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if ((_accel_device_id[i] != 0) && (_accel.priority[i] > 0)) {
			status.accel_device_ids[i] = _accel_device_id[i];
			status.accel_inconsistency_m_s_s[i] = _accel_diff[i].norm();
			status.accel_healthy[i] = (_accel.voter.get_sensor_state(i) == DataValidator::ERROR_FLAG_NO_ERROR);
			status.accel_priority[i] = _accel.voter.get_sensor_priority(i);
		}

		if ((_gyro_device_id[i] != 0) && (_gyro.priority[i] > 0)) {
			status.gyro_device_ids[i] = _gyro_device_id[i];
			status.gyro_inconsistency_rad_s[i] = _gyro_diff[i].norm();
			status.gyro_healthy[i] = (_gyro.voter.get_sensor_state(i) == DataValidator::ERROR_FLAG_NO_ERROR);
			status.gyro_priority[i] = _gyro.voter.get_sensor_priority(i);
		}
	}

	status.timestamp = hrt_absolute_time();
	_sensors_status_imu_pub.publish(status);

	// Cleared only after the whole cycle, so a parameter change holds the choice for exactly one
	// imuPoll.
	_parameter_update = false;
}

// Expects raw as filled by sensorsPoll. With a gyro sample at 1000400 us and an accelerometer
// sample at 1000150 us the result is -250; the signed casts keep such a negative difference from
// wrapping.
void VotedSensorsUpdate::setRelativeTimestamps(sensor_combined_s &raw)
{
	// last_best_vote starts at 0 and is set only from an index checked against MAX_SENSOR_COUNT,
	// so it can be used here directly. A time of 0 means that this accelerometer has not been read
	// yet, and the field is left as it was.
	const uint64_t accel_timestamp = _last_accel_timestamp[_accel.last_best_vote];

	if (accel_timestamp != 0) {
		raw.accelerometer_timestamp_relative = static_cast<int32_t>(static_cast<int64_t>(accel_timestamp) -
						       static_cast<int64_t>(raw.timestamp));
	}
}

void VotedSensorsUpdate::printStatus()
{
	// The number in brackets is the vehicle_imu instance; the device id is 0 as long as nothing
	// has been selected.
	vyr_printf("selected gyro: %" PRIu32 " (%u)\n", _selection.gyro_device_id, _gyro.last_best_vote);
	_gyro.voter.print();

	vyr_printf("\n");
	vyr_printf("selected accel: %" PRIu32 " (%u)\n", _selection.accel_device_id, _accel.last_best_vote);
	_accel.voter.print();
}

} // namespace sensors
