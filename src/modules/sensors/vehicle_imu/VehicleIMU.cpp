/*
 * Integration of one inertial unit (see VehicleIMU.hpp).
 */
#define MODULE_NAME "sensors"

#include "VehicleIMU.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <vyr/print.h>
#include <vyr_common/workqueue/WorkItemSingleShot.hpp>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <algorithm>
#include <float.h>
#include <inttypes.h>

namespace sensors
{

// Derives both integrators' limits, the watchdog time and the gyro wake-up count from intervals in
// microseconds, which must be above zero as they are divisors. The gyro count is chosen first and
// the rest follows from it. With 5000 us to integrate, a 125 us gyro and a 625 us accelerometer:
// 40 gyro records ready at 39.5 * 125 = 4938 us, 8 accelerometer records ready at 7.5 * 625 = 4688
// us, a 1000 us timeout and a wake-up every 5 records.
IntegratorConfiguration ComputeIntegratorConfiguration(float integration_interval_us, float accel_interval_us,
		float gyro_interval_us)
{
	IntegratorConfiguration config{};

	// As many gyro records as fit the integration interval; above 8 an even count, so the
	// wake-up count below can divide it.
	int gyro_samples = std::max(1, static_cast<int>(roundf(integration_interval_us / gyro_interval_us)));

	// Rounding half the interval and doubling makes the count even: 5000 us at 450 us per record
	// gives 11 at first, then 2 * round(5.56) = 12.
	if (gyro_samples > 8) {
		gyro_samples = std::max(1, 2 * static_cast<int>(roundf((integration_interval_us / 2.f) / gyro_interval_us)));
	}

	// The field and the integrator's sample counter are 8 bits wide, so a larger count would wrap.
	// The accelerometer count below uses the limited value, which keeps both integrals about
	// equally long.
	config.gyro_samples = static_cast<uint8_t>(std::min(gyro_samples, 255));
	// Ready half a record early, so a record that comes a little early still closes the integral.
	config.gyro_reset_interval_us = static_cast<uint32_t>(roundf((config.gyro_samples - 0.5f) * gyro_interval_us));

	// The accelerometer records that span the same time as the gyro integral.
	const int accel_samples = std::max(1, static_cast<int>(roundf(roundf(gyro_interval_us * config.gyro_samples) /
					    accel_interval_us)));
	config.accel_samples = static_cast<uint8_t>(std::min(accel_samples, 255));
	config.accel_reset_interval_us = static_cast<uint32_t>(roundf((config.accel_samples - 0.5f) * accel_interval_us));

	// The time of 8 queued records, halved, within 1 ms to 20 ms.
	const int queue_time_us = static_cast<int>(std::min(8.f * accel_interval_us, 8.f * gyro_interval_us));
	// At 1000 us per record the queue holds 8000 us, so the timeout is 4000 us. Records of 10 ms
	// or slower for both sensors would give 40 ms or more and are held at 20 ms.
	config.backup_schedule_timeout_us = queue_time_us < 2000 ? 1000 : static_cast<uint32_t>(std::min(queue_time_us / 2,
					    20000));

	// Wake up every k gyro records, k dividing the (halved while above 8) gyro count.
	int s = config.gyro_samples;
	// Tries 8 downwards, and s is halved again on each try while it is still above 8. For 40
	// records: k = 8 tests 20, k = 7 tests 10, k = 6 tests 5, and k = 5 divides 5. For 16 records
	// the first try already tests 8 and keeps k = 8. If nothing fits, the loop ends at 1, a
	// wake-up for every record.
	int k = 8;

	while (k > 1) {
		if (s > 8) {
			s /= 2;
		}

		if (s % k == 0) {
			break;
		}

		k--;
	}

	config.gyro_wakeup_count = static_cast<uint8_t>(k);
	return config;
}

// Sets up subscriptions, counters and provisional limits, but registers no callback and schedules
// nothing: that is left to Start(). The gyro subscription is the one handed this work item, since
// the gyro paces the runs; the accelerometer is polled from Run().
VehicleIMU::VehicleIMU(int instance, uint8_t accel_index, uint8_t gyro_index, const vyr::wq_config_t &config) :
	ModuleParams(nullptr),
	ScheduledWorkItem("vehicle_imu", config),
	_sensor_accel_sub(ORB_ID(sensor_accel), accel_index),
	_sensor_gyro_sub(this, ORB_ID(sensor_gyro), gyro_index),
	_instance(static_cast<uint8_t>(instance)),
	_accel_generation_gap_perf(perf_alloc(PC_COUNT, "vehicle_imu: accel data gap")),
	_gyro_generation_gap_perf(perf_alloc(PC_COUNT, "vehicle_imu: gyro data gap"))
{
	// Until the real record intervals are known: integrals of 8 records or one integration
	// interval, and a wake-up every 4 gyro records.
	const int32_t rate = math::constrain(_param_imu_integ_rate.get(), static_cast<int32_t>(50), static_cast<int32_t>(1000));
	// The limits on the rate keep the divisor away from zero and the interval between 1000 us
	// (1000 Hz) and 20000 us (50 Hz); 200 Hz gives 5000 us.
	_imu_integration_interval_us = 1000000 / rate;
	const float interval_s = static_cast<float>(1000000 / rate) * 1e-6f;

	_accel_integrator.set_reset_samples(8);
	_accel_integrator.set_reset_interval(interval_s);
	_gyro_integrator.set_reset_samples(8);
	_gyro_integrator.set_reset_interval(interval_s);
	_sensor_gyro_sub.set_required_updates(4);

	// Advertised now so that instance numbers follow the order the units are created in.
	_vehicle_imu_pub.advertise();
	_vehicle_imu_status_pub.advertise();
}

// Stop() comes first because a run still in progress may count into the perf counters freed after
// it. If the owner has already called Stop(), the call here returns at once.
VehicleIMU::~VehicleIMU()
{
	Stop();
	perf_free(_accel_generation_gap_perf);
	perf_free(_gyro_generation_gap_perf);
}

// Parameters are loaded by force before the callback is registered, so the first run already has
// its calibration and integration interval. The immediate run does not wait for a gyro record; it
// arms the watchdog, which then covers a gyro that stays quiet from the beginning.
bool VehicleIMU::Start()
{
	ParametersUpdate(true);
	_sensor_gyro_sub.registerCallback();
	ScheduleNow();
	return true;
}

// Ends the item for good: nothing here or in Start() clears the stop flag, so later runs return
// immediately. Call it from outside the item's own work queue, because it blocks until markers
// have run on that queue.
void VehicleIMU::Stop()
{
	if (_stop_requested.load()) {
		return;
	}

	// From here a run returns at once without scheduling itself again.
	_stop_requested.store(true);
	// The callback goes before the schedule is cleared; the other way round, a gyro record
	// arriving between the two steps could queue the item again.
	_sensor_gyro_sub.unregisterCallback();
	ScheduleClear();

	// A run in progress may have armed the watchdog once more: wait for it on the queue, clear
	// again, and wait for a run the watchdog queued meanwhile. Then nothing runs this item any
	// more and its owner may delete it.
	for (int round = 0; round < 2 && attached(); round++) {
		// The marker's function does nothing; what counts is that wait() returns once the queue
		// has got to it. Waiting inside the loop body also keeps the marker alive until it has
		// run.
		vyr::WorkItemSingleShot marker(*this, [](void *) {}, nullptr);
		marker.ScheduleNow();
		marker.wait();
		ScheduleClear();
	}

	Deinit();
}

// Reloads parameters when a change was announced or when forced, and returns whether it did. Run()
// uses the result to leave in-flight calibration alone in a run that has just reloaded. Values
// needed for comparison are read before updateParams() replaces them.
bool VehicleIMU::ParametersUpdate(bool force)
{
	if (!_parameter_update_sub.updated() && !force) {
		return false;
	}

	parameter_update_s param_update;
	// Copying marks the update as seen; without it updated() would stay true and the parameters
	// would be reloaded on every run.
	_parameter_update_sub.copy(&param_update);

	const int32_t imu_integ_rate_prev = _param_imu_integ_rate.get();
	const uint8_t accel_calibration_count = _accel_calibration.calibration_count();
	const uint8_t gyro_calibration_count = _gyro_calibration.calibration_count();

	updateParams();
	_accel_calibration.ParametersUpdate();
	_gyro_calibration.ParametersUpdate();
	_notify_clipping = _param_sens_imu_clpnoti.get();

	const hrt_abstime now = hrt_absolute_time();

	// A changed calibration makes the learned offsets stale, and the next ones wait a while.
	if (_accel_calibration.calibration_count() != accel_calibration_count) {
		_accel_cal_available = false;
		// The time is set into the future on purpose. Run() learns once now exceeds it by one
		// second, so the next learning comes after the quiet period plus that second.
		_in_flight_calibration_check_timestamp_last = now + INFLIGHT_CALIBRATION_QUIET_PERIOD_US;

		// Learned offsets were computed on top of the previous calibration. Left in place, they
		// would later be fused and written over the new one.
		for (InFlightCalibration &learned : _accel_learned_calibration) {
			learned = InFlightCalibration{};
		}
	}

	if (_gyro_calibration.calibration_count() != gyro_calibration_count) {
		_gyro_cal_available = false;
		_in_flight_calibration_check_timestamp_last = now + INFLIGHT_CALIBRATION_QUIET_PERIOD_US;

		for (InFlightCalibration &learned : _gyro_learned_calibration) {
			learned = InFlightCalibration{};
		}
	}

	const int32_t rate = _param_imu_integ_rate.get();
	const int32_t rate_constrained = math::constrain(rate, static_cast<int32_t>(50), static_cast<int32_t>(1000));

	// An out-of-range rate is written back, so the stored parameter shows the value in use: 2000
	// becomes 1000 and 10 becomes 50. It is saved without notification so that this correction
	// does not set off another round of updates, and update() then brings the member in line.
	if (rate != rate_constrained) {
		VYR_WARN("IMU_INTEG_RATE updated %ld -> %lu", static_cast<long>(rate), static_cast<unsigned long>(rate_constrained));
		param_set_no_notification(_param_imu_integ_rate.handle(), &rate_constrained);
		_param_imu_integ_rate.update();
	}

	_imu_integration_interval_us = 1000000 / rate_constrained;

	// Compared after the correction above, so going from 1000 to an out-of-range 5000 ends at 1000
	// again and asks for no new configuration.
	if (_param_imu_integ_rate.get() != imu_integ_rate_prev) {
		_update_integrator_config = true;
	}

	return true;
}

// One run reloads parameters, re-arms the watchdog, then moves queued gyro and accelerometer
// records into the integrators until both integrals are ready and Publish() has sent them.
// In-flight calibration comes last. Wake-ups come from the gyro callback, from the watchdog, or
// from the one-second delay while a sensor is disabled.
void VehicleIMU::Run()
{
	if (_stop_requested.load()) {
		return;
	}

	const hrt_abstime now_us = hrt_absolute_time();
	const bool parameters_updated = ParametersUpdate();

	if (!_accel_calibration.enabled() || !_gyro_calibration.enabled()) {
		// Disabled: look again once a second.
		_sensor_gyro_sub.unregisterCallback();
		// With the callback gone, this delay is what brings the item back. ParametersUpdate() has
		// already run above, so a sensor enabled again is noticed within about a second.
		ScheduleDelayed(1000000);
		return;
	}

	// Enabled again after being disabled: wake on the gyro again.
	if (!_sensor_gyro_sub.registered()) {
		_sensor_gyro_sub.registerCallback();
	}

	// Watchdog: run even when the gyro stops. It counts from the next expected gyro wake-up, so
	// that it never cuts in ahead of a regular one (which would take records before a whole
	// integral is there and leave them waiting for the next timeout).
	ScheduleDelayed(_gyro_wakeup_period_us + _backup_schedule_timeout_us);

	vehicle_control_mode_s vehicle_control_mode;

	// Without a new message _armed keeps its last value.
	if (_vehicle_control_mode_sub.update(&vehicle_control_mode)) {
		_armed = vehicle_control_mode.flag_armed;
	}

	// Set again by UpdateGyro() or UpdateAccel() when a record was lost, and then kept for the
	// rest of this run, so the remaining passes catch up too.
	_data_gap = false;

	// The pass limit bounds the time one run holds the queue. A pass takes at most one gyro
	// record, so 8 passes cover the largest wake-up count of 8 records; what is left over waits
	// for the next wake-up.
	for (int pass = 0; pass < 8 && (_sensor_gyro_sub.updated() || _sensor_accel_sub.updated()); pass++) {
		bool updated = false;

		// Falling behind (records waiting longer than a record interval): catch up at once.
		bool consume_all_gyro = !_intervals_configured || _data_gap;

		// The latency is measured by Publish() from the gyro record's publication to that of the
		// integral. With records every 1000 us, a mean latency of 1200 us means that newer records
		// are already waiting.
		if (!consume_all_gyro && _sensor_gyro_sub.updated()
		    && _gyro_publish_latency_mean_us.count() > 2 && _gyro_mean_interval_us.count() > 2
		    && _gyro_publish_latency_mean_us.mean() > _gyro_mean_interval_us.mean()) {
			consume_all_gyro = true;
		}

		// Normally a ready integral is left as it is, and further gyro records stay queued for the
		// next one. While catching up, the integral may grow past its configured count instead.
		if (consume_all_gyro || !_gyro_integrator.integral_ready()) {
			updated = UpdateGyro();
		}

		// The accelerometer follows the gyro up to half an accelerometer record.
		for (int i = 0; i < 8 && _sensor_accel_sub.updated(); i++) {
			// With the gyro at 10000 us and 1000 us accelerometer records, a last accelerometer
			// sample at 9400 us is behind and one at 9600 us is not. The comparison is made in
			// double because a float cannot hold microsecond timestamps exactly once they pass
			// about 16.8 million, or 17 seconds.
			const bool behind_gyro = static_cast<double>(_accel_timestamp_sample_last)
						 < static_cast<double>(_gyro_timestamp_sample_last) - 0.5 * static_cast<double>(_accel_interval_us);

			// A ready accelerometer integral still takes records while it lags the gyro, so that
			// both deltas end at nearly the same time. Otherwise the loop stops and leaves the
			// records for the next integral.
			if (!_accel_integrator.integral_ready() || !_intervals_configured || _data_gap || behind_gyro) {
				if (UpdateAccel()) {
					updated = true;
				}

			} else {
				break;
			}
		}

		if (_update_integrator_config || !_intervals_configured) {
			UpdateIntegratorConfiguration();
		}

		// While catching up, publishing is put off until the gyro queue is empty, so the waiting
		// records end up in one longer integral rather than in several late ones.
		if ((consume_all_gyro || _data_gap) && _sensor_gyro_sub.updated()) {
			continue;
		}

		// Both must be ready before the call, because Publish() takes the accelerometer integral
		// first and would lose it if the gyro then had none. A successful publication ends the
		// run's loop.
		if (_intervals_configured && _accel_integrator.integral_ready() && _gyro_integrator.integral_ready()) {
			if (Publish()) {
				break;
			}
		}

		// No record was taken in this pass, so another one would find the same state.
		if (!updated) {
			break;
		}
	}

	// Learning and saving take turns. While armed, or while a sensor is uncalibrated, estimates
	// are collected about once a second. Disarmed runs that do not collect write out what has been
	// learned, so a calibrated vehicle saves after it is disarmed, and an uncalibrated one on the
	// ground saves in a run soon after learning.
	if (_param_sens_imu_autocal.get() && !parameters_updated) {
		if ((_armed || !_accel_calibration.calibrated() || !_gyro_calibration.calibrated())
		    && (now_us > _in_flight_calibration_check_timestamp_last + 1000000)) {

			SensorCalibrationUpdate();
			_in_flight_calibration_check_timestamp_last = now_us;

		} else if (!_armed) {
			if (_accel_cal_available) {
				SensorCalibrationSaveAccel();
			}

			if (_gyro_cal_available) {
				SensorCalibrationSaveGyro();
			}
		}
	}
}

// Takes one record, if there is one, through the checks, the interval statistics and the
// integrator. The previous timestamp and generation are needed for the checks and for the time
// step, so they are replaced only after use.
bool VehicleIMU::UpdateAccel()
{
	sensor_accel_s accel;

	if (!_sensor_accel_sub.update(&accel)) {
		return false;
	}

	// Silence is judged from the timestamps, separately from lost records: it is counted and
	// restarts the integral, but does not by itself set _data_gap.
	const bool silent = SilentGap(accel.timestamp_sample, _accel_timestamp_sample_last);

	if (silent) {
		perf_count(_accel_generation_gap_perf);
	}

	// Consecutive generations mean that no record was missed. Intervals are measured only then,
	// since a lost record would make one look twice as long and pull the mean away from the true
	// rate.
	if (_sensor_accel_sub.get_last_generation() == _accel_last_generation + 1) {
		// The record is still used. Its step comes out zero or negative further down, for example
		// -200 us as -0.0002 s, and the integrator answers that by restarting at this sample.
		if (accel.timestamp_sample <= _accel_timestamp_sample_last) {
			VYR_ERR("%d - accel %" PRIu32 " timestamp error timestamp_sample: %" PRIu64 ", previous timestamp_sample: %" PRIu64,
				_instance, accel.device_id, accel.timestamp_sample, _accel_timestamp_sample_last);

		} else if (_accel_timestamp_sample_last != 0 && !silent) {
			const float interval_us = static_cast<float>(accel.timestamp_sample - _accel_timestamp_sample_last);
			_accel_mean_interval_us.update(interval_us);
			// A record can stand for several raw samples: 1250 us with 2 samples is 625 us per raw
			// sample. The lower limit of 1 avoids dividing by a count of zero.
			_accel_fifo_mean_interval_us.update(interval_us / std::max(accel.samples, static_cast<uint8_t>(1)));

			// A measured rate that left the spread of its mean asks for a new configuration.
			const int count = _accel_mean_interval_us.count();

			// Checked at every tenth interval, so that a single odd one does not trigger a new
			// configuration straight away.
			if (count > 2 && count % 10 == 0) {
				const float deviation = _accel_mean_interval_us.mean() - _accel_interval_us;

				// Squares are compared to avoid a root: the mean must be more than one standard
				// deviation from the configured interval. With 1000 us configured, a mean of 1030
				// us and a variance of 400, 900 > 400 asks for a new configuration. The isfinite()
				// test is needed because a comparison with NaN would be false.
				if (!isfinite(_accel_interval_us) || deviation * deviation > _accel_mean_interval_us.variance()) {
					_update_integrator_config = true;
				}
			}
		}

		if (accel.timestamp < accel.timestamp_sample) {
			VYR_ERR("%d - accel %" PRIu32 " timestamp (%" PRIu64 ") < timestamp_sample (%" PRIu64 ")",
				_instance, accel.device_id, accel.timestamp, accel.timestamp_sample);
		}

	} else {
		// Tells Run() to take the waiting records without regard to ready integrals.
		_data_gap = true;
		perf_count(_accel_generation_gap_perf);
	}

	_accel_last_generation = _sensor_accel_sub.get_last_generation();

	_accel_calibration.set_device_id(accel.device_id);

	// A changed error count sends the status with the next integral that passes the checks in
	// Publish(), instead of waiting for the regular interval.
	if (accel.error_count != _status.accel_error_count) {
		_publish_status = true;
		_status.accel_error_count = accel.error_count;
	}

	if (isfinite(accel.temperature)) {
		// Publish() resets the sum to NAN, and adding to NAN would stay NAN, so the first reading
		// is assigned rather than added.
		if (_accel_temperature_sum_count == 0 || !isfinite(_accel_temperature_sum)) {
			_accel_temperature_sum = accel.temperature;
			_accel_temperature_sum_count = 1;

		} else {
			_accel_temperature_sum += accel.temperature;
			_accel_temperature_sum_count++;
		}
	}

	// The first record after creation, and the first after the sensor was silent, only seed the
	// previous sample: a zero step restarts the integral at it instead of spanning the silence.
	const float dt = (_accel_timestamp_sample_last == 0 || silent) ? 0.f :
			 static_cast<float>(static_cast<int64_t>(accel.timestamp_sample - _accel_timestamp_sample_last)) * 1e-6f;
	// Must follow both the silence check and the time step, which need the previous value.
	_accel_timestamp_sample_last = accel.timestamp_sample;

	// Raw samples are integrated; the calibration is applied to the integral.
	const matrix::Vector3f accel_raw{accel.x, accel.y, accel.z};
	_raw_accel_mean.update(accel_raw);
	_accel_integrator.put(accel_raw, dt);

	UpdateClipping(accel.clip_counter, _accel_calibration, _status.accel_clipping, _delta_velocity_clipping,
		       accel.timestamp_sample, true);
	return true;
}

// The gyro counterpart of UpdateAccel(), with the same order of steps. It also keeps the record's
// publication time, which Publish() needs for its latency.
bool VehicleIMU::UpdateGyro()
{
	sensor_gyro_s gyro;

	if (!_sensor_gyro_sub.update(&gyro)) {
		return false;
	}

	const bool silent = SilentGap(gyro.timestamp_sample, _gyro_timestamp_sample_last);

	if (silent) {
		perf_count(_gyro_generation_gap_perf);
	}

	if (_sensor_gyro_sub.get_last_generation() == _gyro_last_generation + 1) {
		if (gyro.timestamp_sample <= _gyro_timestamp_sample_last) {
			VYR_ERR("%d - gyro %" PRIu32 " timestamp error timestamp_sample: %" PRIu64 ", previous timestamp_sample: %" PRIu64,
				_instance, gyro.device_id, gyro.timestamp_sample, _gyro_timestamp_sample_last);

		} else if (_gyro_timestamp_sample_last != 0 && !silent) {
			// As for the accelerometer, intervals that include lost records, silence or a bad
			// timestamp are left out of the means.
			const float interval_us = static_cast<float>(gyro.timestamp_sample - _gyro_timestamp_sample_last);
			_gyro_mean_interval_us.update(interval_us);
			_gyro_fifo_mean_interval_us.update(interval_us / std::max(gyro.samples, static_cast<uint8_t>(1)));

			const int count = _gyro_mean_interval_us.count();

			if (count > 2 && count % 10 == 0) {
				const float deviation = _gyro_mean_interval_us.mean() - _gyro_interval_us;

				if (!isfinite(_gyro_interval_us) || deviation * deviation > _gyro_mean_interval_us.variance()) {
					_update_integrator_config = true;
				}
			}
		}

		if (gyro.timestamp < gyro.timestamp_sample) {
			VYR_ERR("%d - gyro %" PRIu32 " timestamp (%" PRIu64 ") < timestamp_sample (%" PRIu64 ")",
				_instance, gyro.device_id, gyro.timestamp, gyro.timestamp_sample);
		}

	} else {
		// A lost gyro record makes Run() empty the gyro queue before it publishes.
		_data_gap = true;
		perf_count(_gyro_generation_gap_perf);
	}

	_gyro_last_generation = _sensor_gyro_sub.get_last_generation();

	_gyro_calibration.set_device_id(gyro.device_id);

	if (gyro.error_count != _status.gyro_error_count) {
		_publish_status = true;
		_status.gyro_error_count = gyro.error_count;
	}

	if (isfinite(gyro.temperature)) {
		if (_gyro_temperature_sum_count == 0 || !isfinite(_gyro_temperature_sum)) {
			_gyro_temperature_sum = gyro.temperature;
			_gyro_temperature_sum_count = 1;

		} else {
			_gyro_temperature_sum += gyro.temperature;
			_gyro_temperature_sum_count++;
		}
	}

	// As in UpdateAccel(), a zero step makes the integrator start again at this sample. The
	// difference is cast to a signed type so that a timestamp going backwards gives a negative
	// step, not a huge positive one.
	const float dt = (_gyro_timestamp_sample_last == 0 || silent) ? 0.f :
			 static_cast<float>(static_cast<int64_t>(gyro.timestamp_sample - _gyro_timestamp_sample_last)) * 1e-6f;
	_gyro_timestamp_sample_last = gyro.timestamp_sample;
	// Publication time, as opposed to the sample time above; the latency compared in Run() starts
	// here.
	_gyro_timestamp_last = gyro.timestamp;

	const matrix::Vector3f gyro_raw{gyro.x, gyro.y, gyro.z};
	_raw_gyro_mean.update(gyro_raw);
	_gyro_integrator.put(gyro_raw, dt);

	UpdateClipping(gyro.clip_counter, _gyro_calibration, _status.gyro_clipping, _delta_angle_clipping,
		       gyro.timestamp_sample, false);
	return true;
}

// Adds one record's clipped samples to the running totals of the status and sets the axis bits of
// the current integral. The bits stay until Publish() sends and clears them, while the totals keep
// growing. The accel flag selects which notification state and message to use.
void VehicleIMU::UpdateClipping(const uint8_t clip_counter[3], const calibration::VectorCalibration &calibration,
				uint32_t totals[3], uint8_t &clipping_bits, hrt_abstime timestamp_sample, bool accel)
{
	if (clip_counter[0] == 0 && clip_counter[1] == 0 && clip_counter[2] == 0) {
		return;
	}

	// Counts are per sensor axis: rotate them into the body and round to whole samples.
	const matrix::Vector3f clipping = calibration.rotation() * matrix::Vector3f{
		static_cast<float>(clip_counter[0]), static_cast<float>(clip_counter[1]), static_cast<float>(clip_counter[2])};
	const uint8_t axis_bits[3] {vehicle_imu_s::CLIPPING_X, vehicle_imu_s::CLIPPING_Y, vehicle_imu_s::CLIPPING_Z};

	for (int axis = 0; axis < 3; axis++) {
		// The absolute value is needed because a rotation can turn a count negative. With 10
		// clipped samples on sensor x and a 45 degree yaw, body x and y both get 7.07, rounded to
		// 7.
		const uint32_t count = static_cast<uint32_t>(roundf(fabsf(clipping(axis))));
		totals[axis] += count;

		if (count > 0) {
			clipping_bits |= axis_bits[axis];
		}
	}

	_publish_status = true;

	// References, so the assignments at the end update the state of the sensor being handled, and
	// a message about one sensor does not hold back the other's.
	hrt_abstime &last_time = accel ? _last_accel_clipping_notify_time : _last_gyro_clipping_notify_time;
	uint64_t &last_total = accel ? _last_accel_clipping_notify_total_count : _last_gyro_clipping_notify_total_count;

	// Two conditions limit the messages: more than 3 s of sample time since the last one and more
	// than 1000 further clipped samples. After a message at a total of 1500, the next needs at
	// least 2501. Both marks move only when a message is sent.
	if (_notify_clipping && calibration.enabled() && (timestamp_sample > last_time + 3000000)) {
		// Widened before adding, so that three large 32-bit totals cannot wrap.
		const uint64_t total = static_cast<uint64_t>(totals[0]) + totals[1] + totals[2];

		if (total > last_total + 1000) {
			if (accel) {
				mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, &_mavlink_log_pub, "Accel %u clipping, not safe to fly!\t",
						  _instance);
				VYR_WARN("Accel %u clipping, not safe to fly!\t", _instance);
				/* EVENT
				 * @group health
				 * @arg1 instance
				 * The accelerometer saturated many times within a few seconds: the vehicle is not safe to fly.
				 */
				events::send<uint8_t>(events::ID("vehicle_imu_accel_clipping"), events::LogLevel::Critical,
						      "Accel {1} clipping, not safe to fly!", _instance);

			} else {
				mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, &_mavlink_log_pub, "Gyro %u clipping, not safe to fly!\t",
						  _instance);
				VYR_WARN("Gyro %u clipping, not safe to fly!\t", _instance);
				/* EVENT
				 * @group health
				 * @arg1 instance
				 * The gyroscope saturated many times within a few seconds: the vehicle is not safe to fly.
				 */
				events::send<uint8_t>(events::ID("vehicle_imu_gyro_clipping"), events::LogLevel::Critical,
						      "Gyro {1} clipping, not safe to fly!", _instance);
			}

			last_time = timestamp_sample;
			last_total = total;
		}
	}
}

// Applies limits computed from the measured intervals. With two or fewer intervals from either
// sensor it returns and leaves the request pending, so Run() tries again on a later pass.
void VehicleIMU::UpdateIntegratorConfiguration()
{
	if (_accel_mean_interval_us.count() <= 2 || _gyro_mean_interval_us.count() <= 2) {
		return;
	}

	const float accel_interval_us = _accel_mean_interval_us.mean();
	const float gyro_interval_us = _gyro_mean_interval_us.mean();

	const IntegratorConfiguration config = ComputeIntegratorConfiguration(static_cast<float>(_imu_integration_interval_us),
					       accel_interval_us, gyro_interval_us);

	// Only the limits change: the samples integrated so far are kept, so a running integral may
	// become ready at once under a lower limit.
	_gyro_integrator.set_reset_samples(config.gyro_samples);
	_gyro_integrator.set_reset_interval(static_cast<float>(config.gyro_reset_interval_us) * 1e-6f);
	_accel_integrator.set_reset_samples(config.accel_samples);
	_accel_integrator.set_reset_interval(static_cast<float>(config.accel_reset_interval_us) * 1e-6f);
	_backup_schedule_timeout_us = config.backup_schedule_timeout_us;
	// Run() adds this to the backup timeout. With 5 records of 125 us it is 625 us, so a 1000 us
	// timeout puts the watchdog at 1625 us.
	_gyro_wakeup_period_us = static_cast<uint32_t>(config.gyro_wakeup_count * gyro_interval_us);
	_sensor_gyro_sub.set_required_updates(config.gyro_wakeup_count);
	_sensor_gyro_sub.registerCallback();

	// Kept as the reference for the drift check in UpdateAccel() and UpdateGyro(): the next
	// configuration is requested when the measured mean moves away from these values.
	_accel_interval_us = accel_interval_us;
	_gyro_interval_us = gyro_interval_us;

	_update_integrator_config = false;
	_intervals_configured = true;
}

// Takes both integrals, calibrates them, sends the status when it is due and then the integral
// itself. A return of false after an integral was taken means that its samples are dropped, not
// kept for a later call.
bool VehicleIMU::Publish()
{
	matrix::Vector3f delta_velocity;
	uint32_t accel_integral_dt = 0;

	if (!_accel_integrator.reset(delta_velocity, accel_integral_dt)) {
		return false;
	}

	// The coning term belongs to the integral about to be taken.
	const matrix::Vector3f coning = _gyro_integrator.accumulated_coning();
	matrix::Vector3f delta_angle;
	uint32_t gyro_integral_dt = 0;

	if (!_gyro_integrator.reset(delta_angle, gyro_integral_dt)) {
		return false;
	}

	// The times are divisors below, so an integral that rounds to 0 us must not get further.
	if (!_accel_calibration.enabled() || !_gyro_calibration.enabled() || accel_integral_dt == 0 || gyro_integral_dt == 0) {
		return false;
	}

	const hrt_abstime now = hrt_absolute_time();
	const float gyro_dt_s = static_cast<float>(gyro_integral_dt) * 1e-6f;
	const float accel_dt_s = static_cast<float>(accel_integral_dt) * 1e-6f;

	// Gyro: calibrate the mean rate over the integral.
	_gyro_calibration.SensorCorrectionsUpdate();
	// The correction applies to a rate, not to a delta, hence the division and the multiplication
	// by the same time: 0.01 over 5000 us is a rate of 2 per second. The coning correction is
	// already part of this delta.
	const matrix::Vector3f angular_velocity = _gyro_calibration.Correct(delta_angle / gyro_dt_s);
	delta_angle = angular_velocity * gyro_dt_s;
	// A slow average of the change from one integral to the next: a change of norm 1 adds 0.01,
	// and the old value keeps 99 percent. It has to come before the previous rate is replaced.
	_status.gyro_vibration_metric = 0.99f * _status.gyro_vibration_metric + 0.01f * (angular_velocity -
					_angular_velocity_prev).norm();
	_angular_velocity_prev = angular_velocity;
	// Weighted with the integral's time, so that dividing by the total time in the status gives a
	// time-weighted mean even when integrals differ in length.
	_coning_norm_accum += coning.norm() * gyro_dt_s;
	_coning_norm_accum_total_time_s += gyro_dt_s;

	// Accelerometer likewise.
	_accel_calibration.SensorCorrectionsUpdate();
	const matrix::Vector3f acceleration = _accel_calibration.Correct(delta_velocity / accel_dt_s);
	delta_velocity = acceleration * accel_dt_s;
	_status.accel_vibration_metric = 0.99f * _status.accel_vibration_metric + 0.01f * (acceleration -
					 _acceleration_prev).norm();
	_acceleration_prev = acceleration;

	// Guards the unsigned subtraction: a status time not before now gives 0 rather than a huge
	// elapsed time.
	const hrt_abstime elapsed = (now > _status.timestamp) ? now - _status.timestamp : 0;

	// The rates and variances below need a few samples first. An early status requested before
	// that is not lost, because _publish_status is cleared only after publishing.
	if (_raw_accel_mean.count() > 2 && _raw_gyro_mean.count() > 2
	    && _accel_mean_interval_us.count() > 2 && _gyro_mean_interval_us.count() > 2
	    && (_publish_status || elapsed >= kIMUStatusPublishingInterval)) {

		_status.accel_device_id = _accel_calibration.device_id();
		_status.gyro_device_id = _gyro_calibration.device_id();

		// Intervals are in microseconds, so 1250 us becomes 800 Hz. The raw rates use the
		// per-sample intervals and are higher when records carry several samples.
		_status.accel_rate_hz = 1e6f / _accel_mean_interval_us.mean();
		_status.accel_raw_rate_hz = 1e6f / _accel_fifo_mean_interval_us.mean();
		_status.gyro_rate_hz = 1e6f / _gyro_mean_interval_us.mean();
		_status.gyro_raw_rate_hz = 1e6f / _gyro_fifo_mean_interval_us.mean();

		// Raw statistics in the body frame.
		const matrix::Dcmf &accel_rotation = _accel_calibration.rotation();
		const matrix::Vector3f mean_accel = accel_rotation * matrix::Vector3f{_raw_accel_mean.mean()};
		// Variances do not rotate like a vector: the whole covariance C is rotated as R * C * R^T
		// and its diagonal taken. A 90 degree yaw, for example, swaps the x and y variances.
		const matrix::Vector3f var_accel = matrix::SquareMatrix3f{accel_rotation * _raw_accel_mean.covariance() *
						   accel_rotation.transpose()}.diag();
		mean_accel.copyTo(_status.mean_accel);
		var_accel.copyTo(_status.var_accel);

		const matrix::Dcmf &gyro_rotation = _gyro_calibration.rotation();
		const matrix::Vector3f mean_gyro = gyro_rotation * matrix::Vector3f{_raw_gyro_mean.mean()};
		const matrix::Vector3f var_gyro = matrix::SquareMatrix3f{gyro_rotation * _raw_gyro_mean.covariance() *
						  gyro_rotation.transpose()}.diag();
		mean_gyro.copyTo(_status.mean_gyro);
		var_gyro.copyTo(_status.var_gyro);

		_status.temperature_accel = (_accel_temperature_sum_count > 0 && isfinite(_accel_temperature_sum)) ?
					    _accel_temperature_sum / static_cast<float>(_accel_temperature_sum_count) : NAN;
		_status.temperature_gyro = (_gyro_temperature_sum_count > 0 && isfinite(_gyro_temperature_sum)) ?
					   _gyro_temperature_sum / static_cast<float>(_gyro_temperature_sum_count) : NAN;

		if (_coning_norm_accum_total_time_s > 0.f) {
			_status.delta_angle_coning_metric = _coning_norm_accum / _coning_norm_accum_total_time_s;
		}

		// Unlike the means further down, the coning sums start again after every status, including
		// one sent early.
		_coning_norm_accum = 0.f;
		_coning_norm_accum_total_time_s = 0.f;

		// Also the start of the next elapsed time, so an early status moves the regular one back
		// as well.
		_status.timestamp = now;
		_vehicle_imu_status_pub.publish(_status);
		_publish_status = false;

		// A status forced early by an event keeps accumulating; a regular one starts afresh.
		if (elapsed >= kIMUStatusPublishingInterval) {
			_raw_accel_mean.reset();
			_raw_gyro_mean.reset();
			_accel_temperature_sum = NAN;
			_accel_temperature_sum_count = 0;
			_gyro_temperature_sum = NAN;
			_gyro_temperature_sum_count = 0;
		}
	}

	vehicle_imu_s imu{};
	// The last gyro sample marks the end of the integral; the accelerometer has been brought close
	// to it in Run().
	imu.timestamp_sample = _gyro_timestamp_sample_last;
	imu.accel_device_id = _accel_calibration.device_id();
	imu.gyro_device_id = _gyro_calibration.device_id();
	delta_angle.copyTo(imu.delta_angle);
	delta_velocity.copyTo(imu.delta_velocity);
	imu.delta_angle_dt = gyro_integral_dt;
	imu.delta_velocity_dt = accel_integral_dt;
	imu.delta_angle_clipping = _delta_angle_clipping;
	imu.delta_velocity_clipping = _delta_velocity_clipping;
	imu.accel_calibration_count = _accel_calibration.calibration_count();
	imu.gyro_calibration_count = _gyro_calibration.calibration_count();
	imu.timestamp = hrt_absolute_time();
	_vehicle_imu_pub.publish(imu);

	// Cleared only once published. If Publish() returns early, the bits carry over to the next
	// integral that is sent.
	_delta_angle_clipping = 0;
	_delta_velocity_clipping = 0;

	// This mean decides in Run() whether the gyro has to catch up. The one below starts at the
	// sample time and so also includes the delay before the gyro record was published.
	_gyro_publish_latency_mean_us.update(static_cast<float>(imu.timestamp - _gyro_timestamp_last));
	_gyro_update_latency_mean_us.update(static_cast<float>(imu.timestamp - _gyro_timestamp_sample_last));
	return true;
}

// Collects stable bias estimates, one slot per estimator instance, where a newer estimate replaces
// the older. Nothing is applied here: the slots wait for CommitLearned(), called once the vehicle
// is disarmed.
void VehicleIMU::SensorCalibrationUpdate()
{
	const hrt_abstime now = hrt_absolute_time();

	for (int i = 0; i < kEstimatorInstances; i++) {
		estimator_sensor_bias_s bias;

		// An estimate more than a second old is skipped, and the slot keeps what it held.
		if (!_estimator_sensor_bias_subs[i].update(&bias) || now > bias.timestamp + 1000000) {
			continue;
		}

		// The device id ties an estimate to this unit's sensor; an estimator may be reporting on
		// another one. An id of 0 is ruled out so that two unset ids do not count as a match.
		if (bias.accel_bias_valid && bias.accel_bias_stable && _accel_calibration.device_id() != 0
		    && bias.accel_device_id == _accel_calibration.device_id()) {
			const matrix::Vector3f accel_bias{bias.accel_bias};
			_accel_learned_calibration[i].offset = _accel_calibration.BiasCorrectedSensorOffset(accel_bias);
			_accel_learned_calibration[i].bias_variance = matrix::Vector3f{bias.accel_bias_variance};
			_accel_learned_calibration[i].valid = true;
			_accel_cal_available = true;
		}

		if (bias.gyro_bias_valid && bias.gyro_bias_stable && _gyro_calibration.device_id() != 0
		    && bias.gyro_device_id == _gyro_calibration.device_id()) {
			const matrix::Vector3f gyro_bias{bias.gyro_bias};
			// The transposed rotation takes the bias from the body back to the sensor axes, in
			// which the offset is kept. The slot holds the complete new offset, not a change to
			// the present one.
			_gyro_learned_calibration[i].offset = _gyro_calibration.offset() + _gyro_calibration.rotation().transpose() * gyro_bias;
			_gyro_learned_calibration[i].bias_variance = matrix::Vector3f{bias.gyro_bias_variance};
			_gyro_learned_calibration[i].valid = true;
			_gyro_cal_available = true;
		}
	}
}

// Merges the valid slots into one offset and empties them, so an estimate is used once. Without a
// valid slot it returns false and leaves offset_estimate untouched.
bool VehicleIMU::FuseLearned(InFlightCalibration (&entries)[kEstimatorInstances], matrix::Vector3f &offset_estimate)
{
	matrix::Vector3f variance{};
	bool any = false;

	for (InFlightCalibration &entry : entries) {
		if (!entry.valid) {
			continue;
		}

		if (!any) {
			offset_estimate = entry.offset;
			variance = entry.bias_variance;
			any = true;

		} else {
			// Inverse-variance weighting per axis.
			for (int axis = 0; axis < 3; axis++) {
				const float v_e = variance(axis);
				const float v_n = entry.bias_variance(axis);
				const float sum = v_e + v_n;
				// Each side is weighted with the other's variance, so the more certain one counts
				// more. With an estimate of 0.1 at variance 1 and an entry of 0.5 at variance 3,
				// the result is 0.25 * 0.5 + 0.75 * 0.1 = 0.2 with variance 0.75.
				offset_estimate(axis) = (v_e / sum) * entry.offset(axis) + (v_n / sum) * offset_estimate(axis);
				variance(axis) = v_e * v_n / sum;
			}
		}

		entry = InFlightCalibration{};
	}

	return any;
}

// Shared by both sensors: fuses the learned offsets and, if the change is large enough, applies
// and saves them. The slots are used up even when the change is too small. min_change_sq is the
// square of the smallest offset change worth saving.
template<class Calibration>
void VehicleIMU::CommitLearned(Calibration &calibration, InFlightCalibration (&entries)[kEstimatorInstances],
			       float min_change_sq, uint8_t topic_instance)
{
	matrix::Vector3f offset_estimate{};

	if (!FuseLearned(entries, offset_estimate)) {
		return;
	}

	const matrix::Vector3f offset_prev = calibration.offset();

	// An uncalibrated sensor takes the offset however small the change. set_offset() is called
	// last, so it has no effect on a calibrated sensor whose change is below the limit, and its
	// false result skips the saving.
	if (((offset_prev - offset_estimate).norm_squared() > min_change_sq || !calibration.calibrated())
	    && calibration.set_offset(offset_estimate)) {

		VYR_INFO("%s %d (%" PRIu32 ") offset committed: [%.3f %.3f %.3f]->[%.3f %.3f %.3f])",
			 calibration.SensorString(), _instance, calibration.device_id(),
			 (double)offset_prev(0), (double)offset_prev(1), (double)offset_prev(2),
			 (double)offset_estimate(0), (double)offset_estimate(1), (double)offset_estimate(2));

		// Written without notification; announced once.
		if (calibration.ParametersSave(topic_instance)) {
			param_notify_changes();
		}

		// Set ahead of the present time, as in ParametersUpdate(), to hold off further learning
		// for a while after a commit.
		_in_flight_calibration_check_timestamp_last = hrt_absolute_time() + INFLIGHT_CALIBRATION_QUIET_PERIOD_US;
	}
}

// The limit 0.0025 is 0.05 squared. The flag is cleared whether or not anything was saved, so
// Run() does not come back here until a new estimate has been learned.
void VehicleIMU::SensorCalibrationSaveAccel()
{
	CommitLearned(_accel_calibration, _accel_learned_calibration, 0.0025f, _sensor_accel_sub.get_instance());
	_accel_cal_available = false;
}

// As for the accelerometer, with a limit of 0.01 squared.
void VehicleIMU::SensorCalibrationSaveGyro()
{
	CommitLearned(_gyro_calibration, _gyro_learned_calibration, 1e-4f, _sensor_gyro_sub.get_instance());
	_gyro_cal_available = false;
}

void VehicleIMU::PrintStatus()
{
	// With fewer than two intervals there is no spread to show, so 0 is printed.
	const auto sd = [](const math::WelfordMean<float> &m) {
		return m.count() > 1 ? sqrtf(m.variance()) : 0.f;
	};

	vyr_printf("[vehicle_imu] %u - Accel: %" PRIu32 ", interval: %.1f us (SD %.1f us), Gyro: %" PRIu32
		   ", interval: %.1f us (SD %.1f us)\n",
		   _instance, _accel_calibration.device_id(), (double)_accel_mean_interval_us.mean(),
		   (double)sd(_accel_mean_interval_us), _gyro_calibration.device_id(),
		   (double)_gyro_mean_interval_us.mean(), (double)sd(_gyro_mean_interval_us));

	perf_print_counter(_accel_generation_gap_perf);
	perf_print_counter(_gyro_generation_gap_perf);

	_accel_calibration.PrintStatus();
	_gyro_calibration.PrintStatus();
}

} // namespace sensors
