/*
 * The magnetometer aggregation (see VehicleMagnetometer.hpp).
 */
#define MODULE_NAME "vehicle_magnetometer"

#include "VehicleMagnetometer.hpp"

#include "../data_validator/sensor_failover.hpp"

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <math.h>

namespace sensors
{

using matrix::Vector3f;

// The voter limits and the first advertisement are in place before ParametersUpdate(true), which
// loads the parameters without waiting for a parameter_update message. The mode is read only after
// that, because it decides whether further instances are advertised.
VehicleMagnetometer::VehicleMagnetometer() :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, vyr::wq_configurations::nav_and_controllers),
	_cycle_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle"))
{
	param_find("SENS_MAG_AUTOROT");

	// The timeout is 300 ms. The equal-value limit is a count of records, so its length in time
	// depends on the sensor: 1000 records last 10 s at 100 Hz.
	_voter.set_timeout(300000);
	_voter.set_equal_value_threshold(1000);

	_vehicle_magnetometer_pub[0].advertise();
	_sensor_preflight_mag_pub.advertise();

	ParametersUpdate(true);

	// One instance per slot: the instances follow the slots that name a sensor.
	if (!_param_sens_mag_mode.get()) {
		for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
			if (calibration::GetCalibrationParamInt32("MAG", "ID", i) != 0) {
				_vehicle_magnetometer_pub[i].advertise();
			}
		}
	}
}

// Stop() comes first because Run() uses the perf counter until the work item is gone.
VehicleMagnetometer::~VehicleMagnetometer()
{
	Stop();
	perf_free(_cycle_perf);
}

bool VehicleMagnetometer::Start()
{
	ScheduleNow();
	return true;
}

void VehicleMagnetometer::Stop()
{
	Deinit();

	for (vEDO::SubscriptionCallbackWorkItem &sub : _sensor_sub) {
		sub.unregisterCallback();
	}
}

// Clears the three accumulators together. They describe one averaging window, so resetting only
// some of them would shift the mean or its timestamp.
void VehicleMagnetometer::ResetSums()
{
	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		_timestamp_sample_sum[i] = 0;
		_data_sum[i].setZero();
		_data_sum_count[i] = 0;
	}
}

// Returns true when the parameters were read again. Run() then skips sensor switching and the
// failover check for that cycle. Without force, the subscription's 1 s interval limits how often
// this happens.
bool VehicleMagnetometer::ParametersUpdate(bool force)
{
	if (!_parameter_update_sub.updated() && !force) {
		return false;
	}

	parameter_update_s update;
	_parameter_update_sub.copy(&update);

	// Has to be taken before updateParams() overwrites it, since the comparison below detects a
	// change of type.
	const int32_t comp_type_prev = _param_mag_comp_typ.get();
	updateParams();

	if (_param_sens_mag_sides.get() != _param_cal_mag_sides.get()) {
		const int32_t sides = _param_sens_mag_sides.get();
		param_set(param_find("CAL_MAG_SIDES"), &sides);
	}

	if (force || _param_mag_comp_typ.get() != comp_type_prev) {
		_mag_comp_type = static_cast<MagCompensationType>(_param_mag_comp_typ.get());

		if (_mag_comp_type == MagCompensationType::Current_inst0) {
			_battery_status_sub.ChangeInstance(0);

		} else if (_mag_comp_type == MagCompensationType::Current_inst1) {
			_battery_status_sub.ChangeInstance(1);

		} else if (_mag_comp_type != MagCompensationType::Throttle) {
			// With compensation disabled, UpdatePowerCompensation() returns without touching the
			// slots, so the last power value has to be cleared here or it would go on being
			// corrected for.
			for (calibration::Magnetometer &cal : _calibration) {
				cal.UpdatePower(0.f);
			}
		}
	}

	// The slots stay as they are in flight.
	if (_armed) {
		return true;
	}

	bool calibration_updated = false;

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		calibration::Magnetometer &cal = _calibration[i];
		// Count and priority are read before the slot reloads. They are the only way to tell below
		// whether its calibration or its configured priority changed.
		const uint8_t count = cal.calibration_count();
		const int32_t priority_old = cal.priority();
		cal.ParametersUpdate();
		const int32_t priority_new = cal.priority();

		if (priority_new < 1) {
			_priority[i] = 0;

		} else if (priority_new != priority_old) {
			if (_priority[i] == priority_old) {
				_priority[i] = static_cast<uint8_t>(priority_new);

			} else {
				// A failover penalty stays in force, moved by the change.
				const int32_t moved = _priority[i] + (priority_new - priority_old);
				// With a configured priority going from 50 to 75, a compass penalised to 1 becomes
				// 1 + 25 = 26. Going from 50 to 25 gives 1 - 25 = -24, which is held at 1: 0 would
				// mean disabled, not merely penalised.
				_priority[i] = static_cast<uint8_t>(moved < 1 ? 1 : (moved > 100 ? 100 : moved));
			}
		}

		// The online bias and the stored in-flight estimates were worked out against the slot's
		// former calibration. Applied on top of a new one they would correct the same error again,
		// so both are dropped.
		if (!cal.enabled() || cal.calibration_count() != count) {
			_calibration_estimator_bias[i].setZero();

			for (MagCal &entry : _mag_cal) {
				if (entry.device_id == cal.device_id()) {
					entry = MagCal{};
				}
			}
		}

		if (cal.calibration_count() != count) {
			calibration_updated = true;
		}
	}

	if (calibration_updated) {
		// Marks the moment from which bias estimates count as made with the present calibration.
		// The sums are cleared as well, so that no mean mixes samples corrected in two different
		// ways.
		_last_calibration_update = hrt_absolute_time();
		ResetSums();
	}

	return true;
}

// Hands each slot the power figure that its Correct() call uses later in the same cycle. When the
// source has no new message, the slots keep the previous figure.
void VehicleMagnetometer::UpdatePowerCompensation()
{
	switch (_mag_comp_type) {
	case MagCompensationType::Disabled:
		return;

	case MagCompensationType::Throttle:
		// Thrust counts only while armed. Disarmed, the case breaks out of the switch and the loop
		// at the end sets the power to 0.
		if (_armed) {
			vehicle_thrust_setpoint_s thrust;

			if (_vehicle_thrust_setpoint_0_sub.update(&thrust)) {
				// The length of the thrust vector is the power: (0.3, 0, -0.4) gives 0.5.
				const float power = Vector3f{thrust.xyz}.norm();

				for (calibration::Magnetometer &cal : _calibration) {
					cal.UpdatePower(power);
				}
			}

			return;
		}

		break;

	case MagCompensationType::Current_inst0:
	case MagCompensationType::Current_inst1: {
			battery_status_s battery;

			if (_battery_status_sub.update(&battery)) {
				// The coefficients are per kA.
				for (calibration::Magnetometer &cal : _calibration) {
					// A current of 20 A is passed on as 0.02.
					cal.UpdatePower(battery.current_a * 0.001f);
				}
			}

			return;
		}

	default:
		break;
	}

	for (calibration::Magnetometer &cal : _calibration) {
		cal.UpdatePower(0.f);
	}
}

// Uses each new estimate in two ways: as a bias that Run() subtracts from the corrected samples,
// and, for an uncalibrated sensor on the ground, as a stored offset.
void VehicleMagnetometer::UpdateMagBiasEstimate()
{
	magnetometer_bias_estimate_s estimate;

	if (!_magnetometer_bias_estimate_sub.update(&estimate)) {
		return;
	}

	bool external_mag_available = false;

	// This needs a pass of its own. The decision to disable an internal compass in slot 0 may
	// depend on an external one in a higher slot.
	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (_calibration[i].external() && _calibration[i].enabled() && estimate.valid[i] && estimate.stable[i]) {
			external_mag_available = true;
		}
	}

	bool parameters_saved = false;

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (!estimate.valid[i]) {
			continue;
		}

		// An estimate made before the slot last changed belongs to the old calibration.
		if (estimate.timestamp > _last_calibration_update) {
			_calibration_estimator_bias[i] = Vector3f{estimate.bias_x[i], estimate.bias_y[i], estimate.bias_z[i]};
		}

		calibration::Magnetometer &cal = _calibration[i];

		// Storing is limited to disarmed vehicles and to slots without a calibration, so an
		// existing calibration is not replaced from here.
		if (_param_sens_mag_autocal.get() && !_armed && estimate.stable[i] && cal.device_id() != 0 && !cal.calibrated()) {
			const Vector3f old_offset = cal.offset();
			const Vector3f new_offset = cal.BiasCorrectedSensorOffset(_calibration_estimator_bias[i]);

			if (cal.set_offset(new_offset)) {
				// An internal compass next to a stable external one only adds disturbance.
				if (!cal.external() && external_mag_available) {
					cal.disable();
				}

				cal.ParametersSave(i, false);
				parameters_saved = true;

				VYR_INFO("mag %d (%lu) setting offsets [%.3f, %.3f, %.3f]->[%.3f, %.3f, %.3f]", i,
					 static_cast<unsigned long>(cal.device_id()), static_cast<double>(old_offset(0)),
					 static_cast<double>(old_offset(1)), static_cast<double>(old_offset(2)),
					 static_cast<double>(new_offset(0)), static_cast<double>(new_offset(1)),
					 static_cast<double>(new_offset(2)));

				// The bias is now part of the offset, and keeping it would subtract it twice. With
				// a raw 0.3 and a bias of 0.1 the field is 0.2 before and after; without this line
				// it would fall to 0.1.
				_calibration_estimator_bias[i].setZero();
			}
		}
	}

	// One notification covers all slots stored in the loop. The new time keeps estimates made
	// before the change from being taken up as bias again.
	if (parameters_saved) {
		param_notify_changes();
		_last_calibration_update = hrt_absolute_time();
	}
}

// Works in two phases. While armed it only collects, each estimator instance overwriting its own
// entry in _mag_cal with its latest good estimate. In the first cycle that finds the vehicle
// disarmed, the entries are fused into the offsets, stored and cleared, so parameters are not
// written from here in flight.
void VehicleMagnetometer::UpdateMagCalibration()
{
	if (_armed) {
		const hrt_abstime now = hrt_absolute_time();

		for (int k = 0; k < ESTIMATOR_COUNT; k++) {
			estimator_sensor_bias_s bias;

			if (!_estimator_sensor_bias_subs[k].update(&bias)) {
				continue;
			}

			// An estimate can be published after now was read. The timestamps are unsigned, so the
			// subtraction alone would wrap to a huge age and reject the newest data; the first
			// comparison prevents that.
			const bool fresh = (bias.timestamp > now) || (now - bias.timestamp < 1000000);
			const Vector3f variance{bias.mag_bias_variance};
			bool variance_ok = true;

			for (int axis = 0; axis < 3; axis++) {
				// Each axis has to lie strictly between the bounds. A NaN variance fails both
				// comparisons and is rejected too.
				variance_ok = variance_ok && (variance(axis) > 2.4999999e-8f) && (variance(axis) < 0.00125f);
			}

			if (!fresh || bias.mag_device_id == 0 || !bias.mag_bias_valid || !bias.mag_bias_stable || !variance_ok) {
				continue;
			}

			for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
				if (_calibration[i].device_id() == bias.mag_device_id) {
					// The published field already has _calibration_estimator_bias removed, so the
					// filter learns only what remains. Adding that bias back gives the full error
					// relative to the stored calibration.
					const Vector3f learned = Vector3f{bias.mag_bias} + _calibration_estimator_bias[i];
					_mag_cal[k] = MagCal{bias.mag_device_id, _calibration[i].BiasCorrectedSensorOffset(learned), variance};
					_in_flight_mag_cal_available = true;
					break;
				}
			}
		}

		return;
	}

	if (!_in_flight_mag_cal_available) {
		return;
	}

	bool calibration_param_save_needed = false;

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		calibration::Magnetometer &cal = _calibration[i];

		if (cal.device_id() == 0) {
			continue;
		}

		// Each magnetometer's estimates are fused from the same prior.
		Vector3f state_variance{2.5e-6f, 2.5e-6f, 2.5e-6f};

		// Entries for the same compass are fused one after another. The offset is read anew each
		// time, so a later estimate starts from the result of the earlier one.
		for (int k = 0; k < ESTIMATOR_COUNT; k++) {
			const MagCal &entry = _mag_cal[k];

			if (entry.device_id == 0 || entry.device_id != cal.device_id()) {
				continue;
			}

			const Vector3f old_offset = cal.offset();
			Vector3f new_offset = old_offset;

			for (int axis = 0; axis < 3; axis++) {
				// The gain weighs the prior against the estimate's variance. With 2.5e-6 against
				// 1e-4 it is about 0.024, so an offset of 0.05 with a learned 0.55 moves to about
				// 0.062. With 2.6e-8 it is about 0.99 and the learned value is nearly adopted. The
				// state variance then shrinks by the same gain, which gives the next estimate
				// slightly less weight.
				const float gain = state_variance(axis) / (state_variance(axis) + entry.variance(axis));
				new_offset(axis) = old_offset(axis) - gain * (old_offset(axis) - entry.offset(axis));
				state_variance(axis) = fmaxf((1.f - gain) * state_variance(axis), 0.f);
			}

			if (cal.set_offset(new_offset)) {
				VYR_INFO("%d (%lu) EST:%d offset: [%.3f, %.3f, %.3f]->[%.3f, %.3f, %.3f] (full [%.3f, %.3f, %.3f])", i,
					 static_cast<unsigned long>(cal.device_id()), k, static_cast<double>(old_offset(0)),
					 static_cast<double>(old_offset(1)), static_cast<double>(old_offset(2)),
					 static_cast<double>(new_offset(0)), static_cast<double>(new_offset(1)),
					 static_cast<double>(new_offset(2)), static_cast<double>(entry.offset(0)),
					 static_cast<double>(entry.offset(1)), static_cast<double>(entry.offset(2)));

				cal.ParametersSave(-1, false);
				_calibration_estimator_bias[i].setZero();
				calibration_param_save_needed = true;
			}
		}
	}

	if (calibration_param_save_needed) {
		param_notify_changes();
		_last_calibration_update = hrt_absolute_time();
	}

	// Cleared along with the flag, so that the next disarming fuses only what was learned in that
	// flight.
	for (MagCal &entry : _mag_cal) {
		entry = MagCal{};
	}

	_in_flight_mag_cal_available = false;
}

// One cycle takes in parameters and the armed state, refreshes the corrections, feeds new samples
// to the voter and the sums, picks a sensor, publishes the means that are due, and finally reports
// health. The order matters: samples have to be corrected with this cycle's values, and publishing
// depends on the selection made just before.
void VehicleMagnetometer::Run()
{
	perf_begin(_cycle_perf);

	const hrt_abstime time_now_us = hrt_absolute_time();

	bool parameter_update = ParametersUpdate();

	vehicle_control_mode_s control_mode;

	if (_vehicle_control_mode_sub.update(&control_mode)) {
		_armed = control_mode.flag_armed;
	}

	for (calibration::Magnetometer &cal : _calibration) {
		cal.SensorCorrectionsUpdate();
	}

	// Both run before any sample is read, because Correct() uses the power and the result has the
	// bias subtracted.
	UpdatePowerCompensation();
	UpdateMagBiasEstimate();

	bool updated[MAX_SENSOR_COUNT] {};

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (!_advertised[i]) {
			// A sensor not seen yet is looked for once a second.
			if (_last_publication_timestamp[i] == 0 || time_now_us > _last_publication_timestamp[i] + 1000000) {
				_advertised[i] = _sensor_sub[i].advertised();
				_last_publication_timestamp[i] = time_now_us;
			}

			if (!_advertised[i]) {
				continue;
			}
		}

		sensor_mag_s report;

		// At most four queued records per sensor are handled in a cycle, which bounds its run
		// time.
		for (int queued = 0; queued < 4 && _sensor_sub[i].update(&report); queued++) {
			calibration::Magnetometer &cal = _calibration[i];

			// Another device on this instance needs its own calibration. The working priority
			// restarts from that device's setting, and a negative one becomes 0 because _priority
			// is unsigned.
			if (cal.device_id() != report.device_id) {
				cal.set_device_id(report.device_id);
				_priority[i] = static_cast<uint8_t>(cal.priority() < 0 ? 0 : cal.priority());
			}

			if (!cal.enabled()) {
				continue;
			}

			if (!_sensor_taken_in[i]) {
				_sensor_taken_in[i] = true;

				if (i > 0) {
					if (_voter.add_new_validator() == nullptr) {
						VYR_ERR("failed to add validator for %s %i", cal.SensorString(), i);
					}

					// A new validator only takes the group's timeout: a compass that joins later
					// would otherwise count as stale after the inertial sensors' 100 equal values.
					_voter.set_equal_value_threshold(1000);
				}

				// While nothing is selected, each newly found sensor may wake the work item. The
				// first selection below removes these callbacks and leaves just one.
				if (_selected_sensor_sub_index < 0) {
					_sensor_sub[i].registerCallback();
				}

				// Applies the parameters to the slot that has just received its device. Setting
				// the flag puts off switching and the failover check to a later cycle.
				ParametersUpdate(true);
				parameter_update = true;
			}

			const Vector3f corrected = cal.Correct(Vector3f{report.x, report.y, report.z}) - _calibration_estimator_bias[i];
			float data[3];
			corrected.copyTo(data);
			// The voter gets the working priority, which includes any failover penalty, not the
			// configured one.
			_voter.put(i, report.timestamp, data, report.error_count, _priority[i]);

			_timestamp_sample_sum[i] += report.timestamp_sample;
			_data_sum[i] += corrected;
			_data_sum_count[i]++;
			_last_data[i] = corrected;
			updated[i] = true;
		}
	}

	int best_index = -1;
	_voter.get_best(time_now_us, &best_index);

	// best_index stays negative when the voter has no candidate, and the former selection is then
	// kept.
	if (best_index >= 0 && best_index != _selected_sensor_sub_index && !parameter_update) {
		for (vEDO::SubscriptionCallbackWorkItem &sub : _sensor_sub) {
			sub.unregisterCallback();
		}

		if (_param_sens_mag_mode.get() && _selected_sensor_sub_index >= 0) {
			VYR_INFO("%s switch from #%d -> #%d", _calibration[_selected_sensor_sub_index].SensorString(),
				 _selected_sensor_sub_index, best_index);
		}

		_selected_sensor_sub_index = static_cast<int8_t>(best_index);
		_sensor_sub[_selected_sensor_sub_index].registerCallback();
	}

	if (_param_sens_mag_rate.get() > 0.f) {
		// A rate of 15 Hz gives 66666 us.
		const uint64_t interval_us = static_cast<uint64_t>(1e6f / _param_sens_mag_rate.get());

		for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
			if (!updated[i] || _data_sum_count[i] == 0) {
				continue;
			}

			// The mean sample time is what gets compared with the interval. With 10 ms samples at
			// 15 Hz, six samples put it 65 ms after the last one, which is too early; the seventh
			// brings it to 70 ms, so seven samples are averaged.
			const hrt_abstime timestamp_sample = _timestamp_sample_sum[i] / static_cast<uint64_t>(_data_sum_count[i]);

			if (timestamp_sample < _last_publication_timestamp[i] + interval_us) {
				continue;   // keep accumulating
			}

			bool publish = (time_now_us <= timestamp_sample + 1000000);
			int instance = i;

			if (_param_sens_mag_mode.get()) {
				// Only the selected sensor goes out, on instance 0, and only while the voter
				// reports no error for it.
				publish = publish && (i == _selected_sensor_sub_index) && (_voter.get_sensor_state(i) == 0);
				instance = 0;

			} else if (publish && !_vehicle_magnetometer_pub[i].advertised()) {
				// Advertise the enabled lower slots first so that instance numbers follow them.
				for (int lower = 0; lower < i; lower++) {
					if (_calibration[lower].priority() > 0) {
						_vehicle_magnetometer_pub[lower].advertise();
					}
				}

				_vehicle_magnetometer_pub[i].advertise();
			}

			if (publish) {
				const Vector3f mean = _data_sum[i] * (1.f / static_cast<float>(_data_sum_count[i]));
				vehicle_magnetometer_s out{};
				out.timestamp_sample = timestamp_sample;
				out.device_id = _calibration[i].device_id();
				mean.copyTo(out.magnetometer_ga);
				out.calibration_count = _calibration[i].calibration_count();
				out.timestamp = hrt_absolute_time();
				_vehicle_magnetometer_pub[instance].publish(out);
			}

			// Runs even when nothing was published, so the sums of unselected sensors start afresh
			// and a later switch does not begin with an old mean.
			_last_publication_timestamp[i] = timestamp_sample;
			_timestamp_sample_sum[i] = 0;
			_data_sum[i].setZero();
			_data_sum_count[i] = 0;
		}
	}

	// A failover during a cycle with a parameter update is not lost: _last_failover_count is left
	// unchanged, so a later cycle still sees the difference.
	if (_param_sens_mag_mode.get() && !parameter_update) {
		CheckFailover(time_now_us);
	}

	if (!_armed) {
		calcMagInconsistency();
	}

	UpdateMagCalibration();
	UpdateStatus();

	// At the latest 50 ms from now, whether or not the selected sensor reports.
	ScheduleDelayed(50000);

	perf_end(_cycle_perf);
}

// Acts once for each change of the voter's failover count: it reports the failed sensor and lowers
// its working priority, so that it does not win straight back when its data returns.
void VehicleMagnetometer::CheckFailover(const hrt_abstime &time_now_us)
{
	if (_last_failover_count == _voter.failover_count()) {
		return;
	}

	const uint32_t flags = _voter.failover_state();
	const int failover_index = _voter.failover_index();

	// The range check protects the per-sensor arrays indexed with failover_index below.
	if (flags != DataValidator::ERROR_FLAG_NO_ERROR && failover_index >= 0 && failover_index < MAX_SENSOR_COUNT) {
		// One report per compass and 3 s; the penalty below is applied regardless. The first is
		// always sent (a compass failing within 3 s of boot went unreported).
		hrt_abstime &last_error_message = _last_error_message[failover_index];

		if (last_error_message == 0 || time_now_us > last_error_message + 3000000) {
			const char *no_data = (flags & DataValidator::ERROR_FLAG_NO_DATA) ? " OFF" : "";
			const char *stale = (flags & DataValidator::ERROR_FLAG_STALE_DATA) ? " STALE" : "";
			const char *timeout = (flags & DataValidator::ERROR_FLAG_TIMEOUT) ? " TIMEOUT" : "";
			const char *error_count = (flags & DataValidator::ERROR_FLAG_HIGH_ERRCOUNT) ? " ERR CNT" : "";
			const char *error_density = (flags & DataValidator::ERROR_FLAG_HIGH_ERRDENSITY) ? " ERR DNST" : "";

			mavlink_vasprintf(MAVLINK_LOG_SEVERITY_EMERGENCY, &_mavlink_log_pub, "%s #%i failed: %s%s%s%s%s!\t", "MAG",
					  failover_index, no_data, stale, timeout, error_count, error_density);
			VYR_ERR("%s #%i failed: %s%s%s%s%s!\t", "MAG", failover_index, no_data, stale, timeout, error_count,
				error_density);

			/* EVENT
			 * @arg1 index
			 * @arg2 reasons
			 * Land immediately and check the system.
			 */
			events::send<uint8_t, sensor_failover_reason_t>(events::ID("sensor_failover_mag"), events::LogLevel::Emergency,
					"Magnetometer sensor #{1} failure: {2}", static_cast<uint8_t>(failover_index), failover_reasons(flags));

			last_error_message = time_now_us;
		}

		// The failed sensor drops to the lowest priority that still votes.
		_priority[failover_index] = 1;
	}

	_last_failover_count = _voter.failover_count();
}

// Compares the selected compass with at most two others by the angle between their field vectors,
// so differing field strengths alone do not count. The larger filtered angle is published.
void VehicleMagnetometer::calcMagInconsistency()
{
	if (_selected_sensor_sub_index < 0) {
		return;
	}

	const Vector3f primary = _last_data[_selected_sensor_sub_index];
	int check_index = 0;

	for (int i = 0; i < MAX_SENSOR_COUNT && check_index < 2; i++) {
		if (i == _selected_sensor_sub_index || !_advertised[i] || _priority[i] == 0) {
			continue;
		}

		const matrix::Quatf rotation(_last_data[i], primary, 1e-5f);
		const float angle = matrix::AxisAnglef(rotation).norm();
		// A low-pass with a weight of 0.05 per cycle: a steady angle is about half reached after
		// 14 cycles, and a single disturbed sample moves the result by only a twentieth.
		_mag_angle_diff[check_index] = 0.95f * _mag_angle_diff[check_index] + 0.05f * angle;
		check_index++;
	}

	sensor_preflight_mag_s preflight{};
	preflight.mag_inconsistency_angle = fmaxf(_mag_angle_diff[0], _mag_angle_diff[1]);
	preflight.timestamp = hrt_absolute_time();
	_sensor_preflight_mag_pub.publish(preflight);
}

// Needs a selected sensor, because the status names a primary device.
void VehicleMagnetometer::UpdateStatus()
{
	if (_selected_sensor_sub_index < 0) {
		return;
	}

	Vector3f mean{};
	int count = 0;

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (_calibration[i].device_id() != 0 && _calibration[i].enabled()) {
			mean += _last_data[i];
			count++;
		}
	}

	if (count > 0) {
		mean /= static_cast<float>(count);
	}

	sensors_status_s status{};
	status.device_id_primary = _calibration[_selected_sensor_sub_index].device_id();

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (_calibration[i].device_id() != 0) {
			// The difference is filtered as a vector before its length is taken, so noise of
			// changing sign averages out. Two sensors reading 0.20 and 0.22 on one axis have a
			// mean of 0.21, and each settles at an inconsistency of 0.01.
			_sensor_diff[i] = 0.95f * _sensor_diff[i] + 0.05f * (_last_data[i] - mean);
			status.device_ids[i] = _calibration[i].device_id();
			status.inconsistency[i] = _sensor_diff[i].norm();
			status.healthy[i] = (_voter.get_sensor_state(i) == 0);
			status.priority[i] = _voter.get_sensor_priority(i);
			status.enabled[i] = _calibration[i].enabled();
			status.external[i] = _calibration[i].external();

		} else {
			// NAN tells an empty slot apart from a sensor in perfect agreement, which would show
			// 0.
			status.inconsistency[i] = NAN;
		}
	}

	status.timestamp = hrt_absolute_time();
	_sensors_status_mag_pub.publish(status);
}

void VehicleMagnetometer::PrintStatus()
{
	if (_selected_sensor_sub_index >= 0) {
		VYR_INFO_RAW("[vehicle_magnetometer] selected %s: %lu (%d)\n", _calibration[_selected_sensor_sub_index].SensorString(),
			     static_cast<unsigned long>(_calibration[_selected_sensor_sub_index].device_id()),
			     _selected_sensor_sub_index);
	}

	_voter.print();

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (_advertised[i] && _priority[i] > 0) {
			_calibration[i].PrintStatus();
		}
	}
}

} // namespace sensors
