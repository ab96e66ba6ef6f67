/*
 * The background gyroscope calibration (see gyro_calibration.hpp).
 */
#define MODULE_NAME "gyro_calibration"

#include "gyro_calibration.hpp"

#include <lib/parameters/param.h>
#include <vyr_platform_common/module_usage.h>

#include <math.h>
#include <new>

// Averages each gyro's thermally corrected rate while the vehicle is disarmed and still, then
// stores the mean as that gyro's offset. Run() passes a chain of gates (exit, arming, system
// calibration, parameters) before update_gyros() and update_accels() collect samples, and either
// of them ends the cycle by returning false. update_offsets() is reached only after 5 s without a
// Reset(). Since Reset() clears the means of all sensors together, a disturbance on one gyro costs
// the others their samples too.
extern "C" int gyro_calibration_main(int argc, char *argv[]);

GyroCalibration::GyroCalibration() :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, vyr::wq_configurations::lp_default),
	_loop_interval_perf(perf_alloc(PC_INTERVAL, MODULE_NAME": interval")),
	_calibration_updated_perf(perf_alloc(PC_COUNT, MODULE_NAME": calibration updated"))
{
}

GyroCalibration::~GyroCalibration()
{
	// Run() counts into _loop_interval_perf, so the work item is deinitialised before the counters
	// are freed.
	Deinit();
	perf_free(_loop_interval_perf);
	perf_free(_calibration_updated_perf);
}

int GyroCalibration::task_spawn(int argc, char *argv[])
{
	GyroCalibration *instance = new (std::nothrow) GyroCalibration();

	if (instance == nullptr) {
		VYR_ERR("alloc failed");
		return -1;
	}

	_object.store(instance);
	_task_id = task_id_is_work_queue;
	instance->start();
	return 0;
}

void GyroCalibration::start()
{
	ScheduleOnInterval(INTERVAL_US);
}

// Drops the samples and restarts the 5 s wait, but keeps device ids, reference temperatures,
// reference accelerations and the variances of stored offsets. A zero update time also suspends
// the silence check until the next record.
void GyroCalibration::Reset()
{
	for (int i = 0; i < MAX_SENSORS; i++) {
		_gyro_mean[i].reset();
		_gyro_last_update[i] = 0;
	}

	_last_calibration_update = hrt_absolute_time();
}

void GyroCalibration::Run()
{
	if (should_exit()) {
		ScheduleClear();
		exit_and_cleanup();
		return;
	}

	perf_count(_loop_interval_perf);

	vehicle_status_s vehicle_status;

	if (_vehicle_status_sub.update(&vehicle_status)) {
		const bool armed = vehicle_status.arming_state == vehicle_status_s::ARMING_STATE_ARMED;

		if (armed != _armed) {
			ScheduleOnInterval(armed ? ARMED_INTERVAL_US : INTERVAL_US);
			_armed = armed;
			Reset();
			return;
		}

		if (vehicle_status.calibration_enabled != _system_calibrating) {
			_system_calibrating = vehicle_status.calibration_enabled;
			Reset();
			return;
		}
	}

	// Tested after the status poll, so that an armed cycle can still notice disarming.
	if (_armed) {
		return;
	}

	// A calibration procedure owns the sensors and their slots.
	if (_system_calibrating) {
		// Resetting in each cycle keeps moving the 5 s wait forward, so it counts from the end of
		// the procedure.
		Reset();
		return;
	}

	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		updateParams();

		for (calibration::Gyroscope &cal : _gyro_calibration) {
			cal.ParametersUpdate();
		}

		Reset();
		// Replaces the time Reset() has just set: the wait counts from the parameter change, not
		// from when it was noticed.
		_last_calibration_update = update.timestamp;
		return;
	}

	const hrt_abstime now = hrt_absolute_time();

	if (!update_gyros(now) || !update_accels()) {
		return;
	}

	// Learn for at least 5 s of stillness.
	if (now < _last_calibration_update + 5000000) {
		return;
	}

	// All gyros must pass before any offset is written, so one noisy gyro holds back the rest.
	for (int i = 0; i < MAX_SENSORS; i++) {
		if (_gyro_calibration[i].device_id() == 0) {
			continue;
		}

		if (_gyro_mean[i].count() < 3) {
			Reset();
			return;
		}

		// Too much spread: the vehicle was not still enough.
		if (_gyro_mean[i].variance().norm_squared() > 1e-6f) {
			Reset();
			return;
		}
	}

	update_offsets();
}

bool GyroCalibration::update_gyros(hrt_abstime now)
{
	for (int i = 0; i < MAX_SENSORS; i++) {
		sensor_gyro_s gyro;

		// Every queued record: taking one per cycle would fall ever further behind a gyro that
		// publishes no faster than the cycle, and its records would look stale.
		for (int queued = 0; queued < kMaxRecordsPerCycle && _sensor_gyro_subs[i].update(&gyro); queued++) {
			if (isfinite(gyro.temperature)) {
				// The offset follows the temperature: a step starts over at the new one.
				if (!isfinite(_temperature[i]) || fabsf(_temperature[i] - gyro.temperature) > 1.f) {
					_temperature[i] = gyro.temperature;
					Reset();
					return false;
				}

			} else {
				_temperature[i] = NAN;
			}

			if (_gyro_calibration[i].device_id() != gyro.device_id) {
				_gyro_calibration[i].set_device_id(gyro.device_id);
				Reset();
				return false;
			}

			_gyro_calibration[i].SensorCorrectionsUpdate();
			const matrix::Vector3f raw{gyro.x, gyro.y, gyro.z};
			// The stored offset is not subtracted, so the mean is itself the new offset, not a
			// correction to the old one.
			_gyro_mean[i].update(raw - _gyro_calibration[i].thermal_offset());
			_gyro_last_update[i] = gyro.timestamp;
		}

		// Written as a sum because a record may be stamped after `now`, where an unsigned
		// difference would wrap.
		if (_gyro_last_update[i] != 0 && now > _gyro_last_update[i] + 100000) {
			_gyro_calibration[i].set_device_id(0);
			_gyro_calibration[i].Reset();
			Reset();
			return false;
		}
	}

	return true;
}

bool GyroCalibration::update_accels()
{
	for (int i = 0; i < MAX_SENSORS; i++) {
		sensor_accel_s accel;

		if (_sensor_accel_subs[i].update(&accel)) {
			const matrix::Vector3f a{accel.x, accel.y, accel.z};

			// 0.25 is 0.5 squared, which saves a square root. The reference starts at zero, so the
			// first record at rest already restarts learning.
			if ((a - _acceleration[i]).norm_squared() > 0.25f) {
				_acceleration[i] = a;
				Reset();
				return false;
			}

			// More than 1.3 g: not standing still.
			if (a.norm_squared() > 162.52794f) {
				Reset();
				return false;
			}
		}
	}

	return true;
}

void GyroCalibration::update_offsets()
{
	bool calibration_updated = false;

	for (int i = 0; i < MAX_SENSORS; i++) {
		calibration::Gyroscope &cal = _gyro_calibration[i];

		if (cal.device_id() == 0 || _gyro_mean[i].count() <= 100) {
			continue;
		}

		const matrix::Vector3f offset = cal.offset();
		const matrix::Vector3f mean{_gyro_mean[i].mean()};
		const matrix::Vector3f variance{_gyro_mean[i].variance()};
		bool take = !cal.calibrated();

		for (int axis = 0; axis < 3; axis++) {
			const float change = mean(axis) - offset(axis);

			// A change that stands out of the noise, or an estimate ten times better.
			if (variance(axis) < change * change || variance(axis) < 0.1f * _gyro_cal_variance[i](axis)) {
				take = true;
			}
		}

		if (take && cal.set_offset(mean)) {
			// Recorded only once the slot accepted the offset, so later estimates are compared
			// with the one in use.
			_gyro_cal_variance[i] = variance;
			VYR_INFO("gyro %d (%lu) updating offsets [%.3f, %.3f, %.3f]->[%.3f, %.3f, %.3f] %.1f degC", i,
				 static_cast<unsigned long>(cal.device_id()), static_cast<double>(offset(0)), static_cast<double>(offset(1)),
				 static_cast<double>(offset(2)), static_cast<double>(mean(0)), static_cast<double>(mean(1)),
				 static_cast<double>(mean(2)), static_cast<double>(_temperature[i]));
			perf_count(_calibration_updated_perf);
			calibration_updated = true;
		}
	}

	if (!calibration_updated) {
		return;
	}

	bool saved = false;

	for (int i = 0; i < MAX_SENSORS; i++) {
		if (_gyro_calibration[i].device_id() != 0 && _gyro_calibration[i].ParametersSave(i, false)) {
			saved = true;
		}
	}

	if (saved) {
		param_notify_changes();
	}

	// The next estimate starts from fresh samples instead of ones already used.
	Reset();
}

int GyroCalibration::print_status()
{
	for (int i = 0; i < MAX_SENSORS; i++) {
		if (_gyro_calibration[i].device_id() != 0) {
			const matrix::Vector3f mean{_gyro_mean[i].mean()};
			const matrix::Vector3f variance{_gyro_mean[i].variance()};
			VYR_INFO_RAW("gyro %d (%lu), [%.5f, %.5f, %.5f] var: [%.9f, %.9f, %.9f] %.1f degC (count %d)\n", i,
				     static_cast<unsigned long>(_gyro_calibration[i].device_id()), static_cast<double>(mean(0)),
				     static_cast<double>(mean(1)), static_cast<double>(mean(2)), static_cast<double>(variance(0)),
				     static_cast<double>(variance(1)), static_cast<double>(variance(2)), static_cast<double>(_temperature[i]),
				     _gyro_mean[i].count());
		}
	}

	perf_print_counter(_loop_interval_perf);
	perf_print_counter(_calibration_updated_perf);
	return 0;
}

int GyroCalibration::custom_command(int argc, char *argv[])
{
	return print_usage("unknown command");
}

int GyroCalibration::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("gyro_calibration", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

int gyro_calibration_main(int argc, char *argv[])
{
	return GyroCalibration::main(argc, argv);
}
