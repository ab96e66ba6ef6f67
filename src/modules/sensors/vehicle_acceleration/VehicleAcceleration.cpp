/*
 * The acceleration filter (see VehicleAcceleration.hpp).
 */
#define MODULE_NAME "sensors"

#include "VehicleAcceleration.hpp"

#include "../common/low_pass_cutoff.hpp"
#include "../common/primary_estimator.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <vyr/print.h>
#include <vyr_common/log.h>

#include <cmath>

namespace sensors
{

using matrix::Vector3f;

namespace
{
// In microseconds. Each run arms it again, so a silent accelerometer still gets a run about every
// 10 ms in which a new selection can be acted on.
constexpr hrt_abstime kWatchdogInterval = 10'000;
// Also caps the wake-up divider in CheckAndUpdateFilters(): waiting for more records than the
// queue holds would lose samples before they are filtered.
constexpr int kRecordsPerCycle = 8; // the sample topic's queue depth
} // namespace

VehicleAcceleration::VehicleAcceleration() :
	ModuleParams(nullptr),
	ScheduledWorkItem("vehicle_acceleration", vyr::wq_configurations::nav_and_controllers)
{
	_vehicle_acceleration_pub.advertise();
}

VehicleAcceleration::~VehicleAcceleration()
{
	Stop();
}

bool VehicleAcceleration::Start()
{
	// Parameters first: nothing runs this item before a callback is registered.
	ParametersUpdate(true);

	if (!_sensor_selection_sub.registerCallback()) {
		VYR_ERR("callback registration failed");
		return false;
	}

	// The accelerometer is selected by the first run, on this item's own thread.
	ScheduleNow();
	return true;
}

void VehicleAcceleration::Stop()
{
	if (_stop_requested.load()) {
		return;
	}

	// Set before the callbacks go: a run that still starts returns at its first check and does not
	// arm the watchdog again.
	_stop_requested.store(true);
	_sensor_selection_sub.unregisterCallback();
	_sensor_sub.unregisterCallback();
	ScheduleClear();
	Deinit();
}

// Takes the sample rate from the vehicle_imu_status instance that reports the calibrated device. A
// first or changed rate sets the wake-up divider and the filter together; otherwise only the
// cutoff is compared.
void VehicleAcceleration::CheckAndUpdateFilters()
{
	const uint32_t device_id = _calibration.device_id();

	for (vEDO::Subscription &sub : _vehicle_imu_status_subs) {
		vehicle_imu_status_s status;

		if ((device_id == 0) || !sub.advertised() || !sub.copy(&status) || (status.timestamp == 0)
		    || (status.accel_device_id != device_id)) {
			continue;
		}

		const float rate_hz = status.accel_rate_hz;

		if (!std::isfinite(rate_hz) || (rate_hz <= 0.f)) {
			continue;
		}

		// Rate estimates jitter, so up to 1 % is ignored: from 1000 Hz, 1005 Hz changes nothing
		// (0.5 %), while 1020 Hz (2 %) reconfigures and restarts the filter.
		if (!std::isfinite(_filter_sample_rate) || (fabsf(rate_hz - _filter_sample_rate) / rate_hz > 0.01f)) {
			_filter_sample_rate = rate_hz;

			// Wake every n records so that the output comes at about the integration rate.
			const int32_t integ_rate = _param_imu_integ_rate.get();
			float n = 1.f;

			if (integ_rate > 0) {
				// 1000 Hz at an integration rate of 200 gives 5. 8000 Hz would give 40 and is held
				// at 8, so the output then comes at about 1000 Hz.
				n = math::constrain(roundf(rate_hz / static_cast<float>(integ_rate)), 1.f, static_cast<float>(kRecordsPerCycle));
			}

			_sensor_sub.set_required_updates(static_cast<uint8_t>(n));

			_lp_filter.set_cutoff_frequency(_filter_sample_rate, _param_imu_accel_cutoff.get());
			// Restarting from the last corrected sample keeps the output at the present level
			// instead of letting it settle from zero.
			_lp_filter.reset(_acceleration_prev);
			return;
		}

		break;
	}

	// Same rate (or none known): only a changed cutoff reconfigures the filter.
	if (fabsf(_lp_filter.get_cutoff_freq() - LowPassCutoffInEffect(_filter_sample_rate,
			_param_imu_accel_cutoff.get())) > 0.1f) {
		_lp_filter.set_cutoff_frequency(_filter_sample_rate, _param_imu_accel_cutoff.get());
		_lp_filter.reset(_acceleration_prev);
	}
}

// Returns true only when another accelerometer has been taken over. Run() passes that on as the
// force flag, so corrections and bias are loaded for the new device even if their topics have not
// changed.
bool VehicleAcceleration::SensorSelectionUpdate(bool force)
{
	// A device id of 0 means no accelerometer is in use, so the search goes on at every run
	// without a new selection message.
	if (!_sensor_selection_sub.updated() && (_calibration.device_id() != 0) && !force) {
		return false;
	}

	// Zeroed, so that a failed copy reads as "nothing selected" below.
	sensor_selection_s sensor_selection{};
	_sensor_selection_sub.copy(&sensor_selection);

	const uint32_t device_id = sensor_selection.accel_device_id;

	if ((device_id == 0) || (device_id == _calibration.device_id())) {
		return false;
	}

	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		vEDO::Subscription sub{ORB_ID(sensor_accel), i};
		sensor_accel_s record;

		if (!sub.copy(&record) || (record.timestamp == 0) || (record.device_id != device_id)) {
			continue;
		}

		_sensor_sub.unregisterCallback();

		if (_sensor_sub.ChangeInstance(i) && _sensor_sub.registerCallback()) {
			_bias.setZero();
			// Must precede CheckAndUpdateFilters(), which finds the rate by this id.
			_calibration.set_device_id(device_id);
			_missing_sensor_reported = 0;
			CheckAndUpdateFilters();
			return true;
		}
	}

	// Retried at every run while the selection names it: reported once.
	if (device_id != _missing_sensor_reported) {
		VYR_ERR("unable to find or subscribe to selected sensor (%lu)", static_cast<unsigned long>(device_id));
		_missing_sensor_reported = device_id;
	}

	_calibration.set_device_id(0);
	return false;
}

void VehicleAcceleration::ParametersUpdate(bool force)
{
	if (!_parameter_update_sub.updated() && !force) {
		return;
	}

	// The contents are not used; the copy marks the update as read.
	parameter_update_s param_update;
	_parameter_update_sub.copy(&param_update);

	updateParams();
	_calibration.ParametersUpdate();
	CheckAndUpdateFilters();
}

void VehicleAcceleration::SensorBiasUpdate(bool force)
{
	FollowPrimaryEstimator(_estimator_selector_status_sub, _estimator_sensor_bias_sub);

	if (_estimator_sensor_bias_sub.updated() || force) {
		estimator_sensor_bias_s bias;

		// A failed copy keeps the bias as it was.
		if (_estimator_sensor_bias_sub.copy(&bias)) {
			if (bias.accel_device_id == _calibration.device_id()) {
				_bias = Vector3f{bias.accel_bias};

			} else {
				// The estimator's bias belongs to a different accelerometer and says nothing about
				// this one.
				_bias.setZero();
			}
		}
	}
}

void VehicleAcceleration::Run()
{
	if (_stop_requested.load()) {
		return;
	}

	// Watchdog: the cycle runs even when the accelerometer stops.
	ScheduleDelayed(kWatchdogInterval);

	// Selection comes first, so that calibration, corrections and bias all belong to the device
	// whose records are filtered below.
	const bool selection_updated = SensorSelectionUpdate();
	ParametersUpdate();
	_calibration.SensorCorrectionsUpdate(selection_updated);
	SensorBiasUpdate(selection_updated);

	if (!std::isfinite(_filter_sample_rate)) {
		CheckAndUpdateFilters();

		if (!std::isfinite(_filter_sample_rate)) {
			// Without a rate the filter cannot be set up, so the records stay unread; the next run
			// tries again.
			return;
		}
	}

	sensor_accel_s sensor_data;
	int records = 0;

	// Every record is filtered; the output comes once the queue is empty.
	while ((records < kRecordsPerCycle) && _sensor_sub.update(&sensor_data)) {
		records++;

		// A single NaN would stay in the recursive filter's state and spoil every later output. If
		// the bad record is the last one queued, this run publishes nothing.
		if (!std::isfinite(sensor_data.x) || !std::isfinite(sensor_data.y) || !std::isfinite(sensor_data.z)) {
			continue;
		}

		// The bias applies to the calibrated, rotated value: (0.5, 1.1, -9.8) with a bias of (0.1,
		// 0.2, 0.3) gives (0.4, 0.9, -10.1).
		const Vector3f acceleration = _calibration.Correct(Vector3f{sensor_data.x, sensor_data.y, sensor_data.z}) - _bias;
		const Vector3f filtered = _lp_filter.apply(acceleration);
		_acceleration_prev = acceleration;

		// With five records waiting, the first four only advance the filter and the fifth is
		// published.
		if (!_sensor_sub.updated()) {
			vehicle_acceleration_s v{};
			v.timestamp_sample = sensor_data.timestamp_sample;
			filtered.copyTo(v.xyz);
			v.timestamp = hrt_absolute_time();
			_vehicle_acceleration_pub.publish(v);
			return;
		}
	}
}

void VehicleAcceleration::PrintStatus()
{
	vyr_printf("[vehicle_acceleration] selected sensor: %lu, rate: %.1f Hz, estimated bias: [%.4f %.4f %.4f]\n",
		   static_cast<unsigned long>(_calibration.device_id()), static_cast<double>(_filter_sample_rate),
		   static_cast<double>(_bias(0)), static_cast<double>(_bias(1)), static_cast<double>(_bias(2)));

	_calibration.PrintStatus();
}

} // namespace sensors
