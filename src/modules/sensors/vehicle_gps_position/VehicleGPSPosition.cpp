/*
 * The vehicle's satellite navigation solution (see VehicleGPSPosition.hpp).
 */
#define MODULE_NAME "sensors"

#include "VehicleGPSPosition.hpp"

#include <vyr/print.h>

namespace sensors
{

namespace
{
// In microseconds, so 300 ms: the longest wait Run() asks for before its next cycle when no
// receiver wakes it.
constexpr hrt_abstime kGpsWatchdogInterval = 300'000;
} // namespace

VehicleGPSPosition::VehicleGPSPosition() :
	ModuleParams(nullptr),
	ScheduledWorkItem("vehicle_gps_position", vyr::wq_configurations::nav_and_controllers),
	_cycle_perf(perf_alloc(PC_ELAPSED, "vehicle_gps_position: cycle"))
{
	_vehicle_gps_position_pub.advertise();
}

VehicleGPSPosition::~VehicleGPSPosition()
{
	// Comes before the counter is freed, because Run() still uses it; does nothing if Stop() was
	// already called.
	Stop();
	perf_free(_cycle_perf);
}

bool VehicleGPSPosition::Start()
{
	// Forced, so the callbacks and blending settings are in place before the first cycle even if
	// no parameter update is pending.
	ParametersUpdate(true);
	ScheduleNow();
	return true;
}

void VehicleGPSPosition::Stop()
{
	if (_stop_requested.load()) {
		return;
	}

	// Set first so that a later Run() returns before it re-arms its delay; callbacks go before
	// ScheduleClear() so that new samples cannot queue another cycle after it.
	_stop_requested.store(true);

	for (vEDO::SubscriptionCallbackWorkItem &sub : _sensor_gps_sub) {
		sub.unregisterCallback();
	}

	ScheduleClear();
	Deinit();
}

void VehicleGPSPosition::ParametersUpdate(bool force)
{
	if (!_parameter_update_sub.updated() && !force) {
		return;
	}

	parameter_update_s update;
	_parameter_update_sub.copy(&update);
	updateParams();

	_sensor_gps_sub[0].registerCallback();

	// With a zero mask, receiver 1 gets its callback only once Run() has seen data from it.
	if (_param_sens_gps_mask.get() != 0) {
		_sensor_gps_sub[1].registerCallback();
	}

	const int32_t mask = _param_sens_gps_mask.get();
	_gps_blending.setBlendingUseSpeedAccuracy(mask & BLEND_MASK_USE_SPD_ACC);
	_gps_blending.setBlendingUseHPosAccuracy(mask & BLEND_MASK_USE_HPOS_ACC);
	_gps_blending.setBlendingUseVPosAccuracy(mask & BLEND_MASK_USE_VPOS_ACC);
	_gps_blending.setBlendingTimeConstant(_param_sens_gps_tau.get());
	_gps_blending.setPrimaryInstance(_param_sens_gps_prime.get());
}

void VehicleGPSPosition::Run()
{
	if (_stop_requested.load()) {
		return;
	}

	perf_begin(_cycle_perf);

	ParametersUpdate();

	bool any_gps_updated = false;

	for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
		sensor_gps_s gps_data;

		// Polls every receiver, whichever one caused the wake-up; the first sample from an
		// unregistered receiver earns it a callback.
		if (_sensor_gps_sub[i].update(&gps_data)) {
			_gps_blending.setGpsData(gps_data, i);

			if (!_sensor_gps_sub[i].registered()) {
				_sensor_gps_sub[i].registerCallback();
			}

			any_gps_updated = true;
		}
	}

	// A cycle without new samples neither updates the blending nor publishes.
	if (any_gps_updated) {
		_gps_blending.update(hrt_absolute_time());

		if (_gps_blending.isNewOutputDataAvailable()) {
			sensor_gps_s gps_output = _gps_blending.getOutputGpsData();

			// A blended solution belongs to no single receiver, so its device id is cleared.
			if (_gps_blending.getSelectedGps() == GpsBlending::GPS_MAX_RECEIVERS_BLEND) {
				gps_output.device_id = 0;
			}

			_vehicle_gps_position_pub.publish(gps_output);
		}
	}

	ScheduleDelayed(kGpsWatchdogInterval);

	perf_end(_cycle_perf);
}

void VehicleGPSPosition::PrintStatus()
{
	vyr_printf("[vehicle_gps_position] selected GPS: %d\n", _gps_blending.getSelectedGps());
}

} // namespace sensors
